// The simulation's scheduler on the kernel's own objects: a seed is one
// schedule, replayed step for step; timed waits cost no real time, the
// test clock jumping to each due time once every thread is blocked; a
// deadlock is reported with the thread that holds each lock; a poller's
// yield lets the thread it waits for run, and a thread that polls for ever
// is stopped by the step bound.
#include <atomic>
#include <set>

#include "hosted/simulation.h"
#include "ke/kernel_fixture.h"
#include "platform/ex.h"
#include "platform/ke.h"

namespace {

using hosted::sim::Options;
using hosted::sim::Result;
using hosted::sim::Strategy;

class SchedulerTest : public KernelTest {
  protected:
    static LARGE_INTEGER Relative(LONGLONG Ms) {
        LARGE_INTEGER Timeout;
        Timeout.QuadPart = -Ms * 10000;
        return Timeout;
    }
};

// Three threads pass a token around through two events and a semaphore,
// each step under a spin lock: enough choices for schedules to differ.
struct TokenRing {
    KEVENT Events[2];
    KSEMAPHORE Back;
    KSPIN_LOCK Lock = 0;
    std::vector<int> Order;

    TokenRing() {
        KeInitializeEvent(&Events[0], SynchronizationEvent, FALSE);
        KeInitializeEvent(&Events[1], SynchronizationEvent, FALSE);
        KeInitializeSemaphore(&Back, 0, 8);
    }
    void Note(int Who) {
        KIRQL Old;
        KeAcquireSpinLock(&Lock, &Old);
        Order.push_back(Who);
        KeReleaseSpinLock(&Lock, Old);
    }
    Result Run(const Options& O) {
        return hosted::sim::Run(
            O, {[this] {
                    for (int I = 0; I < 3; ++I) {
                        Note(0);
                        KeSetEvent(&Events[0], IO_NO_INCREMENT, FALSE);
                        KeWaitForSingleObject(&Back, Executive, KernelMode, FALSE, nullptr);
                    }
                },
                [this] {
                    for (int I = 0; I < 3; ++I) {
                        KeWaitForSingleObject(&Events[0], Executive, KernelMode, FALSE, nullptr);
                        Note(1);
                        KeSetEvent(&Events[1], IO_NO_INCREMENT, FALSE);
                    }
                },
                [this] {
                    for (int I = 0; I < 3; ++I) {
                        KeWaitForSingleObject(&Events[1], Executive, KernelMode, FALSE, nullptr);
                        Note(2);
                        KeReleaseSemaphore(&Back, IO_NO_INCREMENT, 1, FALSE);
                    }
                }});
    }
};

TEST_F(SchedulerTest, ASeedIsOneScheduleForEachStrategy) {
    for (Strategy How : {Strategy::Pct, Strategy::RoundRobin, Strategy::RandomWalk}) {
        SCOPED_TRACE(hosted::sim::StrategyName(How));
        std::set<std::string> Distinct;
        for (uint64_t Seed = 1; Seed <= 20; ++Seed) {
            Options O;
            O.Seed = Seed;
            O.How = How;
            O.Trace = true;
            TokenRing First, Again;
            Result A = First.Run(O);
            Result B = Again.Run(O);
            ASSERT_EQ(A.Failure, "");
            ASSERT_EQ(B.Failure, "");
            EXPECT_EQ(A.Trace, B.Trace) << "seed " << Seed;
            EXPECT_EQ(A.Steps, B.Steps);
            // The ring's order is fixed whatever the schedule.
            EXPECT_EQ(First.Order, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
            Distinct.insert(A.Trace);
        }
        EXPECT_GT(Distinct.size(), 1u) << "every seed gave the same schedule";
    }
}

TEST_F(SchedulerTest, TimedWaitsMoveTheClockOnlyWhenEveryThreadIsBlocked) {
    uint64_t Start = hosted::clock::InterruptTime();
    KEVENT Never;
    KeInitializeEvent(&Never, NotificationEvent, FALSE);
    NTSTATUS Waited = STATUS_SUCCESS;
    uint64_t DelayEnded = 0, WaitEnded = 0;
    for (uint64_t Seed = 1; Seed <= 8; ++Seed) {
        Options O;
        O.Seed = Seed;
        O.How = Seed % 2 ? Strategy::Pct : Strategy::RandomWalk;
        Start = hosted::clock::InterruptTime();
        Result R = hosted::sim::Run(O, {[&] {
                                            LARGE_INTEGER Ten = Relative(10000);
                                            KeDelayExecutionThread(KernelMode, FALSE, &Ten);
                                            DelayEnded = hosted::clock::InterruptTime();
                                        },
                                        [&] {
                                            LARGE_INTEGER Five = Relative(5000);
                                            Waited = KeWaitForSingleObject(
                                                &Never, Executive, KernelMode, FALSE, &Five);
                                            WaitEnded = hosted::clock::InterruptTime();
                                        }});
        ASSERT_EQ(R.Failure, "");
        EXPECT_EQ(Waited, STATUS_TIMEOUT);
        // Each wait ends at its own due time, not before and not later.
        EXPECT_EQ(WaitEnded - Start, 5000 * 10000ull);
        EXPECT_EQ(DelayEnded - Start, 10000 * 10000ull);
    }
}

TEST_F(SchedulerTest, DeadlockNamesEachThreadAndTheLocksItHolds) {
    FAST_MUTEX Mutexes[2];
    KEVENT Gates[2];
    for (int I = 0; I < 2; ++I) {
        ExInitializeFastMutex(&Mutexes[I]);
        KeInitializeEvent(&Gates[I], NotificationEvent, FALSE);
    }
    auto Holder = [&](int I) {
        return [&, I] {
            ExAcquireFastMutex(&Mutexes[I]);
            KeWaitForSingleObject(&Gates[I], Executive, KernelMode, FALSE, nullptr);
            ExReleaseFastMutex(&Mutexes[I]);
        };
    };
    Options O;
    O.Unstick = [&] {
        KeSetEvent(&Gates[0], IO_NO_INCREMENT, FALSE);
        KeSetEvent(&Gates[1], IO_NO_INCREMENT, FALSE);
    };
    Result R = hosted::sim::Run(O, {Holder(0), Holder(1)});
    EXPECT_NE(R.Failure.find("deadlock"), std::string::npos) << R.Failure;
    EXPECT_NE(R.Failure.find("seed 1"), std::string::npos) << R.Failure;
    for (const char* Thread : {"T0", "T1"}) {
        size_t Line = R.Failure.find(std::string("  ") + Thread);
        ASSERT_NE(Line, std::string::npos) << R.Failure;
        std::string Text = R.Failure.substr(Line, R.Failure.find('\n', Line) - Line);
        EXPECT_NE(Text.find("blocked in KeWaitForSingleObject"), std::string::npos) << Text;
        EXPECT_NE(Text.find("holds fast mutex"), std::string::npos) << Text;
    }
}

TEST_F(SchedulerTest, APollerLetsTheThreadItWaitsForRun) {
    // A poller that kept the baton at its yields would spin until the step
    // bound whenever it outranks the thread that sets its flag (with no
    // change points, nothing else would ever lower it).
    for (Strategy How : {Strategy::Pct, Strategy::RoundRobin, Strategy::RandomWalk}) {
        SCOPED_TRACE(hosted::sim::StrategyName(How));
        for (uint64_t Seed = 1; Seed <= 20; ++Seed) {
            KEVENT Step;
            KeInitializeEvent(&Step, NotificationEvent, FALSE);
            std::atomic<bool> Flag{false};
            Options O;
            O.Seed = Seed;
            O.How = How;
            O.Depth = 1;
            O.StepLimit = 1000;
            O.Unstick = [&] { Flag.store(true); };
            LARGE_INTEGER Zero{};
            Result R =
                hosted::sim::Run(O, {[&] {
                                         while (!Flag.load()) {
                                             KeDelayExecutionThread(KernelMode, FALSE, &Zero);
                                         }
                                     },
                                     [&] {
                                         KeSetEvent(&Step, IO_NO_INCREMENT, FALSE);
                                         KeResetEvent(&Step);
                                         Flag.store(true);
                                     }});
            EXPECT_EQ(R.Failure, "") << "seed " << Seed;
        }
    }
}

TEST_F(SchedulerTest, APollerThatNeverSeesItsFlagIsALivelock) {
    std::atomic<bool> Flag{false};
    Options O;
    O.StepLimit = 500;
    O.Unstick = [&] { Flag.store(true); };
    LARGE_INTEGER Zero{};
    Result R = hosted::sim::Run(O, {[&] {
                                    while (!Flag.load()) {
                                        KeDelayExecutionThread(KernelMode, FALSE, &Zero);
                                    }
                                }});
    EXPECT_NE(R.Failure.find("livelock"), std::string::npos) << R.Failure;
    EXPECT_NE(R.Failure.find("runnable at KeDelayExecutionThread"), std::string::npos) << R.Failure;
}

} // namespace
