// The extra latency an oplock break adds to a conflicting open: on a memfs
// volume mounted with oplocks, a holder thread opens the file and (unless
// the run holds none) takes a level 1 or batch oplock on it; the measured
// thread then opens the file for reading, which breaks the oplock and waits
// until the holder, woken by the break's completion, acknowledges it. The
// run without an oplock opens the same way beside the holder's handle, so
// the difference of the two is what the break costs: the break's
// completion, the holder's wake-up, its acknowledgement and the open's
// resumption. Only the conflicting open is timed; the holder's handle is
// opened and closed around it each time, so every open meets a fresh
// oplock. Five runs of 2,000 opens each; the median run is the figure (a
// shared machine's noise moves single runs). bench/run_oplock_break.sh
// prints the table and the differences.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "memfs_rig.h"

namespace {

using tarvo_bench::MemFsRig;
namespace native = tarvo::service::native;
using Clock = std::chrono::steady_clock;

// What the holder takes before each open.
enum class Held { None = 0, Level1 = 1, Batch = 2 };

// The holder: a thread of the application that, for each round, opens the
// file, takes the oplock, says it is ready, acknowledges the break as soon
// as it completes, and closes its handle when the round is over. Its own
// thread has to wait for its controls: their completions run on it.
class Holder {
  public:
    Holder(MemFsRig& Rig, Held Kind) : Rig(Rig), Kind(Kind), Thread([this] { Run(); }) {}
    ~Holder() {
        {
            std::lock_guard Guard(Lock);
            Stopping = true;
        }
        Changed.notify_all();
        Thread.join();
    }

    // Starts a round and returns once the holder's handle is open and its
    // oplock (if any) granted; FALSE when the holder could not get there.
    bool Arm() {
        std::unique_lock Guard(Lock);
        ++Round;
        Changed.notify_all();
        Changed.wait(Guard, [this] { return ArmedRound == Round; });
        return ArmedOk;
    }
    // Ends the round: the holder closes its handle (which ends what is left
    // of its oplock) and settles its controls.
    void Release() {
        std::unique_lock Guard(Lock);
        Released = Round;
        Changed.notify_all();
        Changed.wait(Guard, [this] { return DoneRound == Round; });
    }
    long Failures() const { return Failed; }

  private:
    void Run() {
        hosted::ps::Attach As(Rig.Application);
        unsigned long Seen = 0;
        for (;;) {
            {
                std::unique_lock Guard(Lock);
                Changed.wait(Guard, [&] { return Stopping || Round != Seen; });
                if (Stopping) {
                    return;
                }
                Seen = Round;
            }
            RunRound(Seen);
        }
    }

    void RunRound(unsigned long This) {
        native::FileOpen Request;
        Request.Path = u"\\??\\M:\\held.bin";
        Request.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        Request.Options = FILE_NON_DIRECTORY_FILE; // asynchronous: its oplock control pends
        HANDLE Handle = nullptr;
        bool Ok = NT_SUCCESS(native::OpenFile(Request, &Handle).Status);
        std::unique_ptr<native::PendingControl> Oplock;
        if (Ok && Kind != Held::None) {
            ULONG Code =
                Kind == Held::Level1 ? FSCTL_REQUEST_OPLOCK_LEVEL_1 : FSCTL_REQUEST_BATCH_OPLOCK;
            Oplock = native::StartFileSystemControl(Handle, Code, nullptr, 0, nullptr, 0);
            Ok = !Oplock->Completed(); // granted: it pends until broken
        }
        Signal(ArmedRound, This, Ok);

        // The break completes the oplock control; the acknowledgement goes
        // at once. It keeps level 2, which the close below ends.
        std::unique_ptr<native::PendingControl> Level2;
        if (Ok && Oplock) {
            native::IoResult Broken = Oplock->Finish();
            if (!NT_SUCCESS(Broken.Status)) {
                Failed++;
            }
            Level2 = native::StartFileSystemControl(Handle, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, nullptr,
                                                    0, nullptr, 0);
        }
        {
            std::unique_lock Guard(Lock);
            Changed.wait(Guard, [&] { return Released == This; });
        }
        if (Handle != nullptr) {
            native::Close(Handle);
        }
        if (Level2) {
            Level2->Finish();
        } else if (Oplock) {
            Oplock->Finish();
        }
        Signal(DoneRound, This, Ok);
    }

    void Signal(unsigned long& Field, unsigned long This, bool Ok) {
        std::lock_guard Guard(Lock);
        Field = This;
        ArmedOk = Ok;
        Changed.notify_all();
    }

    MemFsRig& Rig;
    Held Kind;
    std::mutex Lock;
    std::condition_variable Changed;
    unsigned long Round = 0;
    unsigned long ArmedRound = 0;
    unsigned long Released = 0;
    unsigned long DoneRound = 0;
    bool ArmedOk = false;
    bool Stopping = false;
    std::atomic<long> Failed{0};
    std::thread Thread;
};

// range(0): what the holder takes (0 none, 1 level 1, 2 batch).
void ConflictingOpen(benchmark::State& State) {
    Held Kind = (Held)State.range(0);
    MemFsRig Rig(2, {"oplocks"});
    if (!Rig.Ready()) {
        State.SkipWithError(Rig.Why.c_str());
        for (auto _ : State) {
        }
        return;
    }
    Rig.Fs.Add(u"\\held.bin", false);
    std::vector<double> Latencies;
    long Failed = 0;
    {
        Holder TheHolder(Rig, Kind);
        hosted::ps::Attach As(Rig.Application);
        for (auto _ : State) {
            if (!TheHolder.Arm()) {
                Failed++;
            }
            native::FileOpen Request;
            Request.Path = u"\\??\\M:\\held.bin";
            Request.Options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
            HANDLE Handle = nullptr;
            auto Before = Clock::now();
            NTSTATUS Status = native::OpenFile(Request, &Handle).Status;
            double Seconds = std::chrono::duration<double>(Clock::now() - Before).count();
            State.SetIterationTime(Seconds);
            Latencies.push_back(Seconds * 1e6);
            if (NT_SUCCESS(Status)) {
                native::Close(Handle);
            } else {
                Failed++;
            }
            TheHolder.Release();
        }
        Failed += TheHolder.Failures();
    }
    std::sort(Latencies.begin(), Latencies.end());
    auto At = [&](double Fraction) {
        return Latencies.empty() ? 0.0
                                 : Latencies[std::min(Latencies.size() - 1,
                                                      (size_t)(Fraction * Latencies.size()))];
    };
    double Sum = 0;
    for (double L : Latencies) {
        Sum += L;
    }
    State.counters["p50_us"] = At(0.50);
    State.counters["p99_us"] = At(0.99);
    State.counters["mean_us"] = Latencies.empty() ? 0.0 : Sum / (double)Latencies.size();
    State.counters["failed"] = (double)Failed;
    State.SetItemsProcessed((int64_t)Latencies.size());
    if (Failed != 0) {
        // Shown as the run's error, which no median of repetitions hides.
        State.SkipWithError("an open, the oplock or its acknowledgement failed");
    }
}

BENCHMARK(ConflictingOpen)
    ->ArgName("held")
    ->Arg((int)Held::None)
    ->Arg((int)Held::Level1)
    ->Arg((int)Held::Batch)
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
