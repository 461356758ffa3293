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
#include "core/driver.h"
#include "hosted/kernel.h"
#include "hosted/ke.h"
#include "hosted/process.h"
#include "hosted/verifier.h"
#include "platform/io.h"
#include "roundtrip_harness.h"
#include "service/file_system.h"
#include "service/memfs/memfs.h"
#include "service/native_calls.h"
#include "service/service.h"

namespace {

namespace native = tarvo::service::native;

// The driver loaded and memfs mounted at M: by the service library, its
// workers waiting.
class MemFsRig {
  public:
    MemFsRig(unsigned ServiceThreads) {
        hosted::BootOptions Options;
        Options.TestClock = false;
        hosted::Boot(Options);
        if (!NT_SUCCESS(hosted::LoadDriver(u"VantorQuillon", DriverEntry, &Driver))) {
            Why = "the driver did not load";
            Driver = nullptr;
            return;
        }
        ServiceProcess = hosted::ps::CreateProcess("memfs");
        Application = hosted::ps::CreateProcess("application");
        Handler = std::make_unique<tarvo::service::FileSystemHandler>(Fs.Table());
        tarvo::service::MountOptions Mount;
        Mount.MountPoint = u"M:";
        Mount.Threads = ServiceThreads;
        tarvo::service::ServiceSettings Settings;
        Settings.Process = ServiceProcess;
        auto Mounted = tarvo::service::Service::Mount(Mount, *Handler, Settings);
        if (!Mounted) {
            Why = Mounted.Error().Message;
            return;
        }
        Served = std::move(Mounted.Value());
        if (!Served->WaitUntilWaiting()) {
            Why = "the volume went away before the service's first wait";
        }
    }

    ~MemFsRig() {
        if (Served) {
            Served->Unmount();
            Served.reset();
        }
        for (PEPROCESS P : {Application, ServiceProcess}) {
            if (P != nullptr) {
                hosted::ps::TerminateProcess(P);
                hosted::ps::ReleaseProcess(P);
            }
        }
        if (Driver != nullptr) {
            hosted::UnloadDriver(Driver);
        }
        hosted::Shutdown();
        std::string Findings = hosted::verifier::Check();
        if (!Findings.empty()) {
            std::fprintf(stderr, "verifier:\n%s", Findings.c_str());
        }
    }

    bool Ready() const { return Why.empty(); }

    // Opens a file of the volume from the application process.
    HANDLE Open(const std::u16string& Name) {
        native::FileOpen Request;
        Request.Path = u"\\??\\M:" + Name;
        HANDLE Handle = nullptr;
        return NT_SUCCESS(native::OpenFile(Request, &Handle).Status) ? Handle : nullptr;
    }

    std::string Why;
    tarvo::memfs::MemFs Fs;
    PEPROCESS Application = nullptr;

  private:
    PDRIVER_OBJECT Driver = nullptr;
    PEPROCESS ServiceProcess = nullptr;
    std::unique_ptr<tarvo::service::FileSystemHandler> Handler;
    std::unique_ptr<tarvo::service::Service> Served;
};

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
