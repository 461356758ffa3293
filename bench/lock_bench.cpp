// Byte-range lock and unlock pairs per second through the whole road: an
// application's NtLockFile and NtUnlockFile on a memfs volume whose locks
// the driver keeps (the file-lock package, no service round trip) and on
// one mounted with the locks-in-service flag (both calls go to memfs and
// back). Each application thread works on its own handle and range, so
// the pairs never conflict. Run: build/plain/bench/lock_bench.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "memfs_rig.h"

namespace {

using tarvo_bench::MemFsRig;
namespace native = tarvo::service::native;

constexpr int PairsPerThread = 2000;

// range(0): 1 = locks in the service; range(1): application threads.
void LockUnlockPairs(benchmark::State& State) {
    bool InService = State.range(0) != 0;
    int Threads = (int)State.range(1);
    std::vector<std::string> Flags;
    if (InService) {
        Flags.push_back("locks-in-service");
    }
    MemFsRig Rig(2, Flags);
    if (!Rig.Ready()) {
        State.SkipWithError(Rig.Why.c_str());
        for (auto _ : State) {
        }
        return;
    }
    Rig.Fs.Add(u"\\locked.bin", false);
    std::vector<HANDLE> Handles;
    {
        hosted::ps::Attach As(Rig.Application);
        for (int T = 0; T < Threads; ++T) {
            native::FileOpen Request;
            Request.Path = u"\\??\\M:\\locked.bin";
            Request.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
            Request.Options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
            HANDLE Handle = nullptr;
            if (!NT_SUCCESS(native::OpenFile(Request, &Handle).Status)) {
                State.SkipWithError("the test file did not open");
            }
            Handles.push_back(Handle);
        }
    }
    std::atomic<long> Failed{0};
    for (auto _ : State) {
        std::vector<std::thread> Workers;
        for (int T = 0; T < Threads; ++T) {
            Workers.emplace_back([&, T] {
                hosted::ps::Attach As(Rig.Application);
                LONGLONG Offset = (LONGLONG)T * 4096;
                for (int I = 0; I < PairsPerThread; ++I) {
                    if (!NT_SUCCESS(
                            native::LockFile(Handles[T], Offset, 4096, 0, true, true).Status) ||
                        !NT_SUCCESS(native::UnlockFile(Handles[T], Offset, 4096, 0).Status)) {
                        Failed++;
                    }
                }
            });
        }
        for (auto& W : Workers) {
            W.join();
        }
    }
    {
        hosted::ps::Attach As(Rig.Application);
        for (HANDLE Handle : Handles) {
            if (Handle != nullptr) {
                native::Close(Handle);
            }
        }
    }
    State.SetItemsProcessed(State.iterations() * Threads * PairsPerThread);
    State.counters["pairs_per_s"] = benchmark::Counter(
        (double)(State.iterations() * Threads * PairsPerThread), benchmark::Counter::kIsRate);
    State.counters["failed"] = (double)Failed.load();
}

BENCHMARK(LockUnlockPairs)
    ->ArgNames({"in_service", "threads"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
