// The closed-loop load both round-trip benchmarks share: a fixed number of
// application threads, each making one synchronous call after another, with
// the latency of every call recorded. One benchmark iteration is a fixed
// number of calls per thread; its wall time is reported as the iteration's
// (manual) time, so the throughput printed is round trips per second of the
// whole system, and the median and 99th percentile come from every call of
// the run. The process's CPU time and context switches over the run are
// reported per round trip too (the service and, for FUSE, the kernel's
// side of the round trip are in the same process).
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo_bench {

// Application threads of a run unless it says otherwise.
inline constexpr int ApplicationThreads = 8;
// Calls per application thread per iteration.
inline constexpr int CallsPerIteration = 250;

class ClosedLoop {
  public:
    // Setup runs once on each application thread before its first call
    // (opening its handle, attaching to its process); Call makes one round
    // trip and returns false when it failed; Teardown runs on the thread at
    // the end.
    ClosedLoop(std::function<void(int)> Setup, std::function<bool(int)> Call,
               std::function<void(int)> Teardown, int Applications = ApplicationThreads)
        : Setup(std::move(Setup)), Call(std::move(Call)), Teardown(std::move(Teardown)),
          Applications(Applications) {
        for (int Index = 0; Index < Applications; ++Index) {
            Threads.emplace_back([this, Index] { Run(Index); });
        }
    }

    ~ClosedLoop() {
        {
            std::lock_guard Guard(Lock);
            Stopping = true;
            ++Generation;
        }
        Wake.notify_all();
        for (std::thread& Thread : Threads) {
            Thread.join();
        }
    }

    // Runs one iteration on every thread and returns its wall time.
    double Iterate() {
        auto Start = std::chrono::steady_clock::now();
        {
            std::lock_guard Guard(Lock);
            Remaining = Applications;
            ++Generation;
        }
        Wake.notify_all();
        std::unique_lock Guard(Lock);
        Done.wait(Guard, [this] { return Remaining == 0; });
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    }

    // Fills the counters from every call so far; CpuSeconds and Switches
    // are the process's over the run.
    void Report(benchmark::State& State, double CpuSeconds = 0, double Switches = 0) {
        std::vector<double> All;
        {
            std::lock_guard Guard(Lock);
            All = Latencies;
        }
        std::sort(All.begin(), All.end());
        auto At = [&All](double Fraction) {
            return All.empty() ? 0.0
                               : All[std::min(All.size() - 1, (size_t)(Fraction * All.size()))];
        };
        State.counters["p50_us"] = At(0.50);
        State.counters["p99_us"] = At(0.99);
        State.counters["failed"] = (double)Failures.load();
        double Calls = All.empty() ? 1.0 : (double)All.size();
        State.counters["cpu_us_per_rt"] = CpuSeconds * 1e6 / Calls;
        State.counters["switches_per_rt"] = Switches / Calls;
        State.SetItemsProcessed((int64_t)All.size());
    }

  private:
    void Run(int Index) {
        Setup(Index);
        uint64_t Seen = 0;
        std::vector<double> Mine;
        for (;;) {
            {
                std::unique_lock Guard(Lock);
                Wake.wait(Guard, [&] { return Generation != Seen; });
                Seen = Generation;
                if (Stopping) {
                    break;
                }
            }
            Mine.clear();
            for (int I = 0; I < CallsPerIteration; ++I) {
                auto Before = std::chrono::steady_clock::now();
                bool Ok = Call(Index);
                auto After = std::chrono::steady_clock::now();
                if (!Ok) {
                    Failures.fetch_add(1);
                }
                Mine.push_back(std::chrono::duration<double, std::micro>(After - Before).count());
            }
            {
                std::lock_guard Guard(Lock);
                Latencies.insert(Latencies.end(), Mine.begin(), Mine.end());
                --Remaining;
            }
            Done.notify_all();
        }
        Teardown(Index);
    }

    std::function<void(int)> Setup;
    std::function<bool(int)> Call;
    std::function<void(int)> Teardown;
    int Applications;
    std::vector<std::thread> Threads;
    std::mutex Lock;
    std::condition_variable Wake;
    std::condition_variable Done;
    uint64_t Generation = 0;
    int Remaining = 0;
    bool Stopping = false;
    std::vector<double> Latencies;
    std::atomic<int> Failures{0};
};

// The process's CPU seconds (user and system) and context switches
// (voluntary and involuntary) so far.
struct ProcessUsage {
    double CpuSeconds = 0;
    double Switches = 0;
    static ProcessUsage Now() {
        rusage Usage{};
        getrusage(RUSAGE_SELF, &Usage);
        auto Seconds = [](const timeval& Time) { return Time.tv_sec + Time.tv_usec * 1e-6; };
        return {Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime),
                (double)(Usage.ru_nvcsw + Usage.ru_nivcsw)};
    }
};

// Runs the benchmark's iterations on Loop with manual time.
inline void RunIterations(benchmark::State& State, ClosedLoop& Loop) {
    ProcessUsage Before = ProcessUsage::Now();
    for (auto _ : State) {
        State.SetIterationTime(Loop.Iterate());
    }
    ProcessUsage After = ProcessUsage::Now();
    Loop.Report(State, After.CpuSeconds - Before.CpuSeconds, After.Switches - Before.Switches);
}

} // namespace tarvo_bench
