// Kernel APCs: work queued to a thread runs in that thread, at
// PASSIVE_LEVEL, when it waits (the wait is interrupted and goes on
// afterwards), when its IRQL drops to PASSIVE_LEVEL, and at its end; a
// thread that has ended refuses new APCs.
#include <atomic>
#include <thread>

#include "hosted/ke.h"
#include "kernel_fixture.h"
#include "platform/ob.h"

namespace {

class ApcTest : public KernelTest {};

// An APC that notes the thread and IRQL it ran at and may set an event.
struct NoteApc {
    // Run casts the KernelApc pointer it receives straight back to NoteApc, which works only while
    // this stays the first member. The object must also outlive its run, since the routine writes
    // its notes into it.
    hosted::ke::KernelApc Apc{};
    // Null until the APC has run. It is stored after Irql, so a thread that loads a non-null value
    // here can read Irql as well.
    std::atomic<PKTHREAD> RanIn{nullptr};
    // Starts at a value other than PASSIVE_LEVEL, so an APC that never ran cannot pass the IRQL
    // check.
    KIRQL Irql = 0xFF;
    PKEVENT Then = nullptr;

    NoteApc() { Apc.Routine = Run; }
    static void Run(hosted::ke::KernelApc* Apc) {
        auto* Self = reinterpret_cast<NoteApc*>(Apc);
        Self->Irql = KeGetCurrentIrql();
        Self->RanIn.store(KeGetCurrentThread());
        // The event is set last: whoever waits for it finds both notes written.
        if (Self->Then != nullptr) {
            KeSetEvent(Self->Then, IO_NO_INCREMENT, FALSE);
        }
    }
};

TEST_F(ApcTest, AnApcInterruptsAWaitRunsInTheWaiterAndTheWaitGoesOn) {
    KEVENT Started, Go;
    KeInitializeEvent(&Started, NotificationEvent, FALSE);
    KeInitializeEvent(&Go, NotificationEvent, FALSE);
    std::atomic<PKTHREAD> Waiter{nullptr};
    // STATUS_PENDING marks a wait that has not returned yet. The wait has no time-out and is not
    // alertable, so its return replaces the mark with STATUS_WAIT_0.
    std::atomic<NTSTATUS> Result{STATUS_PENDING};
    std::thread T([&] {
        Waiter.store(KeGetCurrentThread());
        KeSetEvent(&Started, IO_NO_INCREMENT, FALSE);
        Result = KeWaitForSingleObject(&Go, Executive, KernelMode, FALSE, nullptr);
    });
    KeWaitForSingleObject(&Started, Executive, KernelMode, FALSE, nullptr);
    KEVENT Ran;
    KeInitializeEvent(&Ran, NotificationEvent, FALSE);
    NoteApc Apc;
    Apc.Then = &Ran;
    // Started is set just before the wait on Go, so the waiter may be blocked already or still on
    // its way there; the APC has to run in either case.
    ASSERT_TRUE(hosted::ke::QueueKernelApc(Waiter.load(), &Apc.Apc));
    KeWaitForSingleObject(&Ran, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(Apc.RanIn.load(), Waiter.load());
    EXPECT_EQ(Apc.Irql, PASSIVE_LEVEL);
    // The APC did not end the wait.
    EXPECT_EQ(Result.load(), STATUS_PENDING);
    KeSetEvent(&Go, IO_NO_INCREMENT, FALSE);
    T.join();
    EXPECT_EQ(Result.load(), STATUS_WAIT_0);
}

TEST_F(ApcTest, AnApcQueuedAtDispatchLevelRunsWhenTheIrqlDrops) {
    KIRQL Old;
    KeRaiseIrql(DISPATCH_LEVEL, &Old);
    NoteApc Apc;
    ASSERT_TRUE(hosted::ke::QueueKernelApc(KeGetCurrentThread(), &Apc.Apc));
    // Offers a delivery while still at DISPATCH_LEVEL: the null RanIn below then shows that the
    // IRQL holds the APC back, not the lack of a chance to run.
    hosted::ke::DeliverKernelApcs();
    EXPECT_EQ(Apc.RanIn.load(), nullptr);
    // The APC runs in this thread before KeLowerIrql returns, so the checks that follow need no
    // event.
    KeLowerIrql(Old);
    EXPECT_EQ(Apc.RanIn.load(), KeGetCurrentThread());
    EXPECT_EQ(Apc.Irql, PASSIVE_LEVEL);
}

TEST_F(ApcTest, AnApcThatSatisfiesItsOwnThreadsWaitEndsThatWait) {
    KEVENT Go;
    KeInitializeEvent(&Go, NotificationEvent, FALSE);
    NoteApc Apc;
    // Only the APC sets Go, so the waiter has to notice an event signalled by its own thread in
    // the middle of the wait; otherwise the join below would hang.
    Apc.Then = &Go;
    std::atomic<PKTHREAD> Waiter{nullptr};
    KEVENT Started;
    KeInitializeEvent(&Started, NotificationEvent, FALSE);
    std::atomic<bool> Queued{false};
    std::thread T([&] {
        Waiter.store(KeGetCurrentThread());
        KeSetEvent(&Started, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(&Go, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    });
    KeWaitForSingleObject(&Started, Executive, KernelMode, FALSE, nullptr);
    Queued = hosted::ke::QueueKernelApc(Waiter.load(), &Apc.Apc);
    T.join();
    EXPECT_TRUE(Queued.load());
    EXPECT_EQ(Apc.RanIn.load(), Waiter.load());
}

TEST_F(ApcTest, ADelayIsInterruptedForApcsAndKeepsItsDeadline) {
    KEVENT Started;
    KeInitializeEvent(&Started, NotificationEvent, FALSE);
    std::atomic<PKTHREAD> Sleeper{nullptr};
    std::atomic<bool> Woke{false};
    std::thread T([&] {
        Sleeper.store(KeGetCurrentThread());
        KeSetEvent(&Started, IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER Second;
        // Negative means relative, in units of 100 ns: 10,000,000 units are one second, the same
        // span as the AdvanceMs(1000) further down.
        Second.QuadPart = -10 * 1000 * 1000;
        KeDelayExecutionThread(KernelMode, FALSE, &Second);
        Woke = true;
    });
    KeWaitForSingleObject(&Started, Executive, KernelMode, FALSE, nullptr);
    // Holds the APC until the delay is registered with the clock. Queued earlier, it could run
    // before the delay began and interrupt nothing.
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    KEVENT Ran;
    KeInitializeEvent(&Ran, NotificationEvent, FALSE);
    NoteApc Apc;
    Apc.Then = &Ran;
    ASSERT_TRUE(hosted::ke::QueueKernelApc(Sleeper.load(), &Apc.Apc));
    KeWaitForSingleObject(&Ran, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(Apc.RanIn.load(), Sleeper.load());
    // The sleeper must stand as a timed waiter again before the clock moves. No test time has
    // passed so far, so Woke can only be false unless the APC itself ended the delay.
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    EXPECT_FALSE(Woke.load());
    hosted::clock::AdvanceMs(1000);
    T.join();
    EXPECT_TRUE(Woke.load());
}

TEST_F(ApcTest, AThreadRunsWhatIsQueuedAtItsEndAndRefusesApcsAfterwards) {
    KEVENT Started, Go;
    KeInitializeEvent(&Started, NotificationEvent, FALSE);
    KeInitializeEvent(&Go, NotificationEvent, FALSE);
    PKTHREAD Thread = nullptr;
    std::thread T([&] {
        Thread = KeGetCurrentThread();
        // Keeps the thread object alive past the thread's end, because the test still compares it
        // and queues to it after the join. The matching dereference is the last step.
        ObReferenceObject(Thread);
        KeSetEvent(&Started, IO_NO_INCREMENT, FALSE);
        // Waits and ends above PASSIVE_LEVEL, where no APC runs, so only
        // the end of the thread runs what was queued.
        KIRQL Old;
        KeRaiseIrql(APC_LEVEL, &Old);
        KeWaitForSingleObject(&Go, Executive, KernelMode, FALSE, nullptr);
    });
    KeWaitForSingleObject(&Started, Executive, KernelMode, FALSE, nullptr);
    NoteApc Early;
    ASSERT_TRUE(hosted::ke::QueueKernelApc(Thread, &Early.Apc));
    // Go is not set yet, so the thread is still held at APC_LEVEL and this check cannot race with
    // its end.
    EXPECT_EQ(Early.RanIn.load(), nullptr);
    KeSetEvent(&Go, IO_NO_INCREMENT, FALSE);
    T.join();
    EXPECT_EQ(Early.RanIn.load(), Thread);
    NoteApc Late;
    EXPECT_FALSE(hosted::ke::QueueKernelApc(Thread, &Late.Apc));
    ObDereferenceObject(Thread);
}

} // namespace
