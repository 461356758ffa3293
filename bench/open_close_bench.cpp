// Open+close round trips on memfs through the whole road, on the hosted
// kernel with the real clock: an application process's threads each open
// their own file on M: (NtCreateFile: the I/O manager, the driver's create
// dispatch with its FCB and CCB, the open record, the channel, the service
// library's decoding, memfs, the reply, the open completion) and close it
// (NtClose: the cleanup round trip, then the close record the service gets
// without anyone waiting).
//
//   MemFsOpenClose/service_threads:N        round trips per second, p50, p99
//   MemFsOpenWithOpenFiles/open_files:K     the same with K handles to other
//                                           files held open meanwhile, and
//                                           the driver's pool (tag TARV) per
//                                           held handle: its FCB, CCB and
//                                           names
//
// The pending entry and the request record of an open exist only while the
// open is parked; their sizes are reported beside the held bytes.
#include <cstdio>
#include <memory>

#include "core/control_blocks.h"
#include "hosted/ke.h"
#include "memfs_rig.h"
#include "roundtrip_harness.h"

namespace {

namespace native = tarvo::service::native;
using tarvo_bench::MemFsRig;

std::u16string Numbered(const char16_t* Prefix, size_t N) {
    std::string Digits = std::to_string(N);
    return Prefix + std::u16string(Digits.begin(), Digits.end());
}

void Skip(benchmark::State& State, const std::string& Why) {
    State.SkipWithError(Why.c_str());
    for (auto _ : State) {
    }
}

// The closed loop of open+close on each application thread's own file.
void OpenCloseLoop(benchmark::State& State, MemFsRig& Rig) {
    for (int Index = 0; Index < tarvo_bench::ApplicationThreads; ++Index) {
        Rig.Fs.Add(Numbered(u"\\f", Index), false);
    }
    {
        hosted::ps::Attach As(Rig.Application);
        HANDLE Probe = Rig.Open(u"\\f0");
        if (Probe == nullptr) {
            return Skip(State, "an open of a file on the volume fails");
        }
        native::Close(Probe);
    }
    tarvo_bench::ClosedLoop Loop([&Rig](int) { hosted::ps::AttachThread(Rig.Application); },
                                 [&Rig](int Index) {
                                     HANDLE Handle = Rig.Open(Numbered(u"\\f", Index));
                                     return Handle != nullptr && NT_SUCCESS(native::Close(Handle));
                                 },
                                 [](int) { hosted::ps::AttachThread(nullptr); });
    tarvo_bench::RunIterations(State, Loop);
}

void MemFsOpenClose(benchmark::State& State) {
    MemFsRig Rig((unsigned)State.range(0));
    if (!Rig.Ready()) {
        return Skip(State, Rig.Why);
    }
    OpenCloseLoop(State, Rig);
}

void MemFsOpenWithOpenFiles(benchmark::State& State) {
    const size_t Held = (size_t)State.range(0);
    MemFsRig Rig(4);
    if (!Rig.Ready()) {
        return Skip(State, Rig.Why);
    }
    std::shared_ptr<void> Acting = native::ActFor(Rig.Application);
    for (size_t N = 0; N < Held; ++N) {
        Rig.Fs.Add(Numbered(u"\\held", N), false);
    }
    hosted::ke::PoolUse Before = hosted::ke::PoolInUse(TARVO_POOL_TAG);
    std::vector<HANDLE> Handles;
    Handles.reserve(Held);
    for (size_t N = 0; N < Held; ++N) {
        HANDLE Handle = Rig.Open(Numbered(u"\\held", N));
        if (Handle == nullptr) {
            for (HANDLE H : Handles) {
                native::Close(H);
            }
            return Skip(State, "opening the held files failed at " + std::to_string(N));
        }
        Handles.push_back(Handle);
    }
    hosted::ke::PoolUse After = hosted::ke::PoolInUse(TARVO_POOL_TAG);
    OpenCloseLoop(State, Rig);
    State.counters["held_bytes_per_handle"] = (double)(After.Bytes - Before.Bytes) / (double)Held;
    State.counters["held_blocks_per_handle"] =
        (double)(After.Blocks - Before.Blocks) / (double)Held;
    State.counters["pending_entry_bytes"] = (double)sizeof(PENDING_ENTRY);
    for (HANDLE H : Handles) {
        native::Close(H);
    }
}

BENCHMARK(MemFsOpenClose)
    ->ArgName("service_threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

BENCHMARK(MemFsOpenWithOpenFiles)
    ->ArgName("open_files")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

BENCHMARK_MAIN();
