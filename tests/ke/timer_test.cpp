// Timers and DPCs on the test clock: one-shot and periodic timers fall due
// only when the clock is advanced, in due order, and their DPCs run at
// DISPATCH_LEVEL on the timer thread before the next timer fires.
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "platform/ex.h"

namespace {

class TimerTest : public KernelTest {};

struct Firing {
    int Id;
    ULONGLONG At; // interrupt time when the DPC ran
    KIRQL Irql;
};

std::mutex FiringsLock;
std::vector<Firing> Firings;

void RecordDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID) {
    std::lock_guard guard(FiringsLock);
    Firings.push_back(
        {int(reinterpret_cast<intptr_t>(Context)), KeQueryInterruptTime(), KeGetCurrentIrql()});
}

std::vector<Firing> TakeFirings() {
    std::lock_guard guard(FiringsLock);
    auto out = Firings;
    Firings.clear();
    return out;
}

LARGE_INTEGER RelativeMs(LONGLONG Ms) {
    LARGE_INTEGER t;
    t.QuadPart = -Ms * 10000;
    return t;
}

TEST_F(TimerTest, OneShotTimerFiresAtItsDueTimeWithItsDpc) {
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&dpc, RecordDpc, reinterpret_cast<PVOID>(7));
    ULONGLONG start = KeQueryInterruptTime();
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(100), &dpc));
    hosted::clock::AdvanceMs(99);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(TakeFirings().empty());
    hosted::clock::AdvanceMs(5);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    auto firings = TakeFirings();
    ASSERT_EQ(firings.size(), 1u);
    EXPECT_EQ(firings[0].Id, 7);
    EXPECT_EQ(firings[0].At, start + 100 * 10000); // the clock stood at the due time
    EXPECT_EQ(firings[0].Irql, DISPATCH_LEVEL);
    EXPECT_FALSE(KeCancelTimer(&timer)); // one-shot: no longer set
}

TEST_F(TimerTest, PeriodicTimerFiresOncePerPeriodInOrder) {
    KTIMER slow, fast;
    KDPC slowDpc, fastDpc;
    KeInitializeTimerEx(&slow, SynchronizationTimer);
    KeInitializeTimerEx(&fast, SynchronizationTimer);
    KeInitializeDpc(&slowDpc, RecordDpc, reinterpret_cast<PVOID>(1));
    KeInitializeDpc(&fastDpc, RecordDpc, reinterpret_cast<PVOID>(2));
    ULONGLONG start = KeQueryInterruptTime();
    KeSetTimerEx(&slow, RelativeMs(50), 50, &slowDpc);
    KeSetTimerEx(&fast, RelativeMs(20), 20, &fastDpc);
    hosted::clock::AdvanceMs(100);
    auto firings = TakeFirings();
    // Due times: fast 20 40 60 80 100, slow 50 100 (fast was set later, so at
    // 100 the slow timer, queued first for that time, fires first).
    std::vector<std::pair<int, ULONGLONG>> expected = {{2, 20}, {2, 40},  {1, 50}, {2, 60},
                                                       {2, 80}, {1, 100}, {2, 100}};
    ASSERT_EQ(firings.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(firings[i].Id, expected[i].first) << i;
        EXPECT_EQ(firings[i].At, start + expected[i].second * 10000) << i;
    }
    EXPECT_TRUE(KeCancelTimer(&slow));
    EXPECT_TRUE(KeCancelTimer(&fast));
    hosted::clock::AdvanceMs(1000);
    EXPECT_TRUE(TakeFirings().empty());
}

TEST_F(TimerTest, DueTimeZeroFiresAtOnceAndAWaiterWakesPerPeriod) {
    // The shape of a driver's periodic worker: first pass at once, then one
    // per period, stopped by an event.
    KTIMER timer;
    KEVENT stop;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    KeSetTimerEx(&timer, zero, 5000, nullptr);
    std::atomic<int> passes{0};
    std::thread worker([&] {
        PVOID objects[2] = {&stop, &timer};
        while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                        nullptr) == STATUS_WAIT_1) {
            passes++;
        }
    });
    // A thread waiting on a timer counts as parked on the clock.
    for (int expected = 1; expected <= 3; expected++) {
        ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
        while (passes.load() < expected) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
        hosted::clock::AdvanceMs(5000);
    }
    while (passes.load() < 4) {
        std::this_thread::yield();
    }
    KeSetEvent(&stop, IO_NO_INCREMENT, FALSE);
    worker.join();
    EXPECT_EQ(passes.load(), 4);
    KeCancelTimer(&timer);
}

TEST_F(TimerTest, ResettingATimerReplacesItsDueTime) {
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&dpc, RecordDpc, reinterpret_cast<PVOID>(3));
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(10), &dpc));
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(30), &dpc)); // was set
    hosted::clock::AdvanceMs(20);
    EXPECT_TRUE(TakeFirings().empty());
    hosted::clock::AdvanceMs(10);
    EXPECT_EQ(TakeFirings().size(), 1u);
}

TEST_F(TimerTest, QueuedDpcRunsAndCanBeRemovedFirst) {
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, reinterpret_cast<PVOID>(9));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    auto firings = TakeFirings();
    ASSERT_EQ(firings.size(), 1u);
    EXPECT_EQ(firings[0].Irql, DISPATCH_LEVEL);
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
}

TEST_F(TimerTest, TimerLeftSetAtStopIsReported) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(1000), nullptr);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"timer", "still set at Stop"})) << findings;
}

} // namespace
