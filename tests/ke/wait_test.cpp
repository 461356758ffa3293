// Waits over events, semaphores and several objects at once, with time-outs
// on the test clock (threads park on the clock; the test advances it).
#include <atomic>
#include <thread>

#include "kernel_fixture.h"
#include "platform/ex.h"

namespace {

// Checks how waits on events and semaphores are satisfied, time out and clean up after themselves.
// A wait that has to block runs on a std::thread; the test first calls WaitForTimedWaiters until
// that thread is parked, then sets an object or advances the clock, joins, and reads the result.
// That order matters: a clock advanced before the waiter has parked would leave its relative due
// time still ahead, and the join would hang. Waits that need no blocking are made on the test
// thread itself, often through Poll.
class WaitTest : public KernelTest {};

// Negative due times are relative and count units of 100 ns, so 50 ms becomes -500000.
LARGE_INTEGER RelativeMs(LONGLONG Ms) {
    LARGE_INTEGER t;
    t.QuadPart = -Ms * 10000;
    return t;
}

// Tests an object without blocking. It is a real wait and not just a read: success clears a
// synchronization event or takes one from a semaphore's count.
NTSTATUS Poll(PVOID Object) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, &zero);
}

// One row: how the event is set up, what two polls in a row return, and the signal state left
// after them.
struct EventCase {
    const char* Name;
    EVENT_TYPE Type;
    BOOLEAN Initial;
    bool Set;
    NTSTATUS First;
    NTSTATUS Second;
    LONG StateAfter;
};

TEST_F(WaitTest, EventKindsAndStates) {
    const EventCase cases[] = {
        {"notification set stays set", NotificationEvent, FALSE, true, STATUS_WAIT_0, STATUS_WAIT_0,
         1},
        {"synchronization set wakes one", SynchronizationEvent, FALSE, true, STATUS_WAIT_0,
         STATUS_TIMEOUT, 0},
        {"initially signalled notification", NotificationEvent, TRUE, false, STATUS_WAIT_0,
         STATUS_WAIT_0, 1},
        {"initially signalled synchronization", SynchronizationEvent, TRUE, false, STATUS_WAIT_0,
         STATUS_TIMEOUT, 0},
        {"never set", NotificationEvent, FALSE, false, STATUS_TIMEOUT, STATUS_TIMEOUT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        KEVENT event;
        KeInitializeEvent(&event, c.Type, c.Initial);
        if (c.Set) {
            // KeSetEvent returns the previous state, which is 0 because the rows that set the
            // event start it clear.
            EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        }
        EXPECT_EQ(Poll(&event), c.First);
        // The second poll tells the two kinds apart: a notification event is still signalled,
        // while a synchronization event was used up by the first.
        EXPECT_EQ(Poll(&event), c.Second);
        EXPECT_EQ(KeReadStateEvent(&event), c.StateAfter);
    }
}

TEST_F(WaitTest, ResetAndClearReportPreviousState) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    // The event starts signalled, so the set reports 1. The first reset then finds 1 and the
    // second finds 0.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // KeClearEvent returns nothing, so its effect is checked with a poll.
    KeClearEvent(&event);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

TEST_F(WaitTest, SemaphoreCountsAndLimit) {
    KSEMAPHORE sem;
    // Starts at 2 with a limit of 3: two polls take the count to 0 and the third times out.
    KeInitializeSemaphore(&sem, 2, 3);
    EXPECT_EQ(Poll(&sem), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&sem), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&sem), STATUS_TIMEOUT);
    // Returns the count before the release, 0, and fills the semaphore to its limit of 3.
    EXPECT_EQ(KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 3, FALSE), 0);
    NTSTATUS raised = STATUS_SUCCESS;
    // One more would make 4, over the limit. The call raises a status instead of returning one,
    // and the count must stay at 3.
    SEH_TRY {
        KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 1, FALSE);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        raised = GetExceptionCode();
    }
    SEH_END;
    EXPECT_EQ(raised, STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    EXPECT_EQ(sem.Header.SignalState, 3);
}

TEST_F(WaitTest, TimedWaitEndsExactlyAtItsDueTime) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Atomic because the test reads it while the waiter is still running; STATUS_PENDING marks a
    // wait that has not ended.
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        LARGE_INTEGER timeout = RelativeMs(50);
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    // At 49 of 50 ms the waiter must still be parked; the single millisecond added below reaches
    // the due time exactly.
    hosted::clock::AdvanceMs(49);
    EXPECT_EQ(hosted::clock::TimedWaiters(), 1u);
    EXPECT_EQ(result.load(), STATUS_PENDING);
    hosted::clock::AdvanceMs(1);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

TEST_F(WaitTest, SignalBeforeTimeOutWins) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] {
        LARGE_INTEGER timeout = RelativeMs(1000);
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    // The clock is not advanced in this test, so only the signal can end the wait.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result, STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&event), 0); // consumed by the waiter
    EXPECT_EQ(hosted::clock::TimedWaiters(), 0u);
}

TEST_F(WaitTest, AbsoluteTimeOutFollowsSystemTime) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] {
        LARGE_INTEGER due;
        // A positive due time is an absolute system time: 200000 units, or 20 ms, after the
        // reading in now. That reading is taken before the thread starts, so thread start-up does
        // not shift the due time.
        due.QuadPart = now.QuadPart + 20 * 10000;
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &due);
    });
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    hosted::clock::AdvanceMs(20);
    waiter.join();
    EXPECT_EQ(result, STATUS_TIMEOUT);

    LARGE_INTEGER past;
    past.QuadPart = now.QuadPart - 1;
    // The due time has already passed, so the wait ends at once on the test thread without the
    // clock moving.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
}

TEST_F(WaitTest, WaitAnyReturnsTheIndexOfTheSignalledObject) {
    KEVENT events[6];
    PVOID objects[6];
    for (int i = 0; i < 6; i++) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        objects[i] = &events[i];
    }
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    // The wait links these blocks into the events' lists, so the array has to outlive the wait;
    // the waiter is joined before it goes out of scope.
    KWAIT_BLOCK blocks[6];
    // Three objects fit the thread's own wait blocks, so no array is passed. Success also clears
    // events[1], which leaves all six events clear for the second wait.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                       nullptr),
              STATUS_WAIT_1);

    // Six objects (more than a thread's own wait blocks) with an array.
    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] {
        LARGE_INTEGER timeout = RelativeMs(5000);
        result = KeWaitForMultipleObjects(6, objects, WaitAny, Executive, KernelMode, FALSE,
                                          &timeout, blocks);
    });
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    KeSetEvent(&events[4], IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result, STATUS_WAIT_0 + 4);
    for (auto& e : events) {
        EXPECT_TRUE(IsListEmpty(&e.Header.WaitListHead)); // every wait block unlinked
    }
}

TEST_F(WaitTest, WaitAllTakesAllOrNothing) {
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&a, &b};
    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] {
        LARGE_INTEGER timeout = RelativeMs(1000);
        result = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE,
                                          &timeout, nullptr);
    });
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(&a), 1); // not taken while b is still clear
    // Now both events are signalled, and the waiter takes both in one step, which leaves both
    // clear.
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result, STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);

    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // b is still clear, so this poll fails, and a must stay signalled: a failed wait for all may
    // not use up part of its objects.
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&a), 1);
}

TEST_F(WaitTest, WaitAllTimesOutOnTheTestClock) {
    KEVENT a, b;
    // a is signalled throughout, so b alone holds the wait back until its time-out.
    KeInitializeEvent(&a, NotificationEvent, TRUE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    PVOID objects[2] = {&a, &b};
    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] {
        LARGE_INTEGER timeout = RelativeMs(30);
        result = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE,
                                          &timeout, nullptr);
    });
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    hosted::clock::AdvanceMs(30);
    waiter.join();
    EXPECT_EQ(result, STATUS_TIMEOUT);
    // A timed-out wait has to unlink its blocks from both events, the signalled one included.
    EXPECT_TRUE(IsListEmpty(&a.Header.WaitListHead));
    EXPECT_TRUE(IsListEmpty(&b.Header.WaitListHead));
}

TEST_F(WaitTest, DelayParksUntilTheClockPassesIt) {
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        LARGE_INTEGER interval = RelativeMs(1000);
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
        done = true;
    });
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    // One millisecond short of the interval, the sleeper must still be parked.
    hosted::clock::AdvanceMs(999);
    EXPECT_EQ(hosted::clock::TimedWaiters(), 1u);
    EXPECT_FALSE(done.load());
    hosted::clock::AdvanceMs(1);
    sleeper.join();
    EXPECT_TRUE(done.load());
}

TEST_F(WaitTest, ManyWaitersOnOneNotificationEventAllWake) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; i++) {
        waiters.emplace_back([&] {
            // Far longer than the test needs. The time-out makes each thread count as a timed
            // waiter, which the check for eight below relies on.
            LARGE_INTEGER timeout = RelativeMs(100000);
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) ==
                STATUS_WAIT_0) {
                woken++;
            }
        });
    }
    // All eight must be parked before the set. A late thread would find the event still signalled
    // and pass without having been woken.
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(8));
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 8);
}

TEST_F(WaitTest, MisusedWaitsAreReported) {
    // Zero-filled but never passed to KeInitializeEvent, so the wait is refused and not left to
    // block.
    KEVENT uninitialised = {};
    EXPECT_EQ(Poll(&uninitialised), STATUS_INVALID_PARAMETER);

    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; i++) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    // Four objects exceed the three wait blocks a thread has of its own. The call still answers,
    // with index 0 since all are signalled, and the misuse shows up in the findings.
    EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                       nullptr),
              STATUS_WAIT_0);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"KeWaitForSingleObject", "before it was initialised"}))
        << findings;
    EXPECT_TRUE(HasFinding(findings, {"KeWaitForMultipleObjects", "without a wait block array"}))
        << findings;
}

} // namespace
