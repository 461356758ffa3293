// System threads and thread records: a system thread's handle gives a
// waitable thread object signalled at its end; PsTerminateSystemThread ends
// it from deep inside; threads still running at Stop, or ending inside a
// critical region or holding a resource, are reported. Also raising a status
// through the exception guards.
#include <atomic>
#include <thread>

#include "hosted/ke.h"
#include "hosted/object.h"
#include "hosted/process.h"
#include "kernel_fixture.h"
#include "platform/ex.h"

namespace {

// Runs system threads and borrowed std::threads against the hosted kernel and checks what their
// thread objects and the end-of-run report say. Start creates a thread and trades its handle for
// an object reference; Join waits on that object and drops the reference, so a test that calls
// Start must either Join or wait and dereference by hand. The thread routines hand results back
// through their context pointer, or end while still holding something. Tests about misuse then
// call Finish and search the text it returns.
class ThreadTest : public KernelTest {
  protected:
    // Starts Routine on a system thread and returns its referenced object.
    PKTHREAD Start(PKSTART_ROUTINE Routine, PVOID Context) {
        HANDLE handle = nullptr;
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       Routine, Context),
                  STATUS_SUCCESS);
        PVOID thread = nullptr;
        // The reference is taken before the handle is closed, so the object stays valid for the
        // caller after the handle and even the thread itself are gone.
        EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                            &thread, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        return static_cast<PKTHREAD>(thread);
    }
    // Gives up the reference that Start returned, so afterwards the pointer may be compared but
    // not used. The wait has no time-out: a thread that never ends hangs the test here.
    void Join(PKTHREAD Thread) {
        EXPECT_EQ(KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, nullptr),
                  STATUS_WAIT_0);
        ObDereferenceObject(Thread);
    }
};

// Written by the system thread and read by the test after Join, so the plain fields need no lock.
struct Probe {
    std::atomic<bool> RanToEnd{false};
    PKTHREAD Self = nullptr;
    BOOLEAN System = FALSE;
    // 0xFF is not an IRQL, so a routine that never ran cannot pass for one that ran at
    // PASSIVE_LEVEL, which is 0.
    KIRQL Irql = 0xFF;
    PEPROCESS Process = nullptr;
};

// Ends the thread one call below its start routine. RanToEnd turns true only if
// PsTerminateSystemThread comes back to its caller.
void Inner(Probe* p) {
    PsTerminateSystemThread(STATUS_SUCCESS);
    p->RanToEnd = true;
}

void ProbeRoutine(PVOID Context) {
    auto* p = static_cast<Probe*>(Context);
    p->Self = KeGetCurrentThread();
    p->System = PsIsSystemThread(PsGetCurrentThread());
    p->Irql = KeGetCurrentIrql();
    p->Process = PsGetCurrentProcess();
    // Has to come last: control does not return from here, so a field filled in after this call
    // would keep its default.
    Inner(p);
}

TEST_F(ThreadTest, SystemThreadRunsAndSignalsItsObjectAtItsEnd) {
    Probe probe;
    PKTHREAD thread = Start(ProbeRoutine, &probe);
    Join(thread);
    EXPECT_EQ(probe.Self, thread);
    EXPECT_TRUE(probe.System);
    EXPECT_EQ(probe.Irql, PASSIVE_LEVEL);
    EXPECT_EQ(probe.Process, hosted::ps::SystemProcess());
    EXPECT_FALSE(probe.RanToEnd.load()); // PsTerminateSystemThread did not return
    // Checked straight after Join, so the running count has to drop before a waiter on the thread
    // object is let go.
    EXPECT_EQ(hosted::ke::RunningSystemThreads(), 0u);
}

void ReturnAtOnce(PVOID) {}

TEST_F(ThreadTest, HandleIsAKernelHandleEvenFromAUserProcess) {
    PEPROCESS app = hosted::ps::CreateProcess("service");
    {
        // The thread is created with app as the current process. The block ends before app is
        // terminated, so the test thread has left it by then.
        hosted::ps::Attach attach(app);
        HANDLE handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       ReturnAtOnce, nullptr),
                  STATUS_SUCCESS);
        // The mask covers bits 31 to 63. A small user handle such as 0x44 gives 0, while a kernel
        // handle such as 0xFFFFFFFF80000044 does not.
        EXPECT_NE(reinterpret_cast<ULONG_PTR>(handle) & 0xFFFFFFFF80000000ull, 0u);
        PVOID thread = nullptr;
        // The same handle value must be refused when the caller counts as user mode, although the
        // KernelMode lookup below accepts it.
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, UserMode, &thread, nullptr),
                  STATUS_INVALID_HANDLE);
        ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                            &thread, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        Join(static_cast<PKTHREAD>(thread));
    }
    hosted::ps::TerminateProcess(app);
    hosted::ps::ReleaseProcess(app);
}

TEST_F(ThreadTest, ForeignThreadsGetTheirOwnRecords) {
    PKTHREAD mine = KeGetCurrentThread();
    PKTHREAD other = nullptr;
    HANDLE otherId = nullptr;
    // Joined at once, so other and otherId can be read without a lock. No reference is taken on
    // other, so it is only compared, never used as an object.
    std::thread([&] {
        other = KeGetCurrentThread();
        otherId = PsGetCurrentThreadId();
        EXPECT_FALSE(PsIsSystemThread(other));
    }).join();
    EXPECT_NE(mine, nullptr);
    EXPECT_NE(other, mine);
    EXPECT_NE(otherId, PsGetCurrentThreadId());
    EXPECT_EQ(KeGetCurrentThread(), mine);
}

// A thread_local whose destructor calls in the way a static rig's teardown
// does: constructed before the thread's first kernel call, so it is
// destroyed after whatever the kernel keeps per thread.
struct LateCaller {
    PKTHREAD Early = nullptr;
    PKTHREAD* Late = nullptr;
    // Runs while the thread is being torn down. The extra reference keeps the object alive past
    // the thread's end, and the test drops it after its checks.
    ~LateCaller() {
        PKTHREAD t = KeGetCurrentThread();
        ObReferenceObject(t);
        *Late = t;
    }
};

TEST_F(ThreadTest, ForeignThreadCallingInFromItsLastDestructorsKeepsItsRecord) {
    PKTHREAD early = nullptr;
    PKTHREAD late = nullptr;
    std::thread([&] {
        // Constructed when control reaches this declaration. Moved below KeGetCurrentThread, it
        // would be destroyed before the kernel's per-thread data, and the late call would no
        // longer be exercised.
        thread_local LateCaller Caller;
        Caller.Late = &late;
        Caller.Early = KeGetCurrentThread();
        early = Caller.Early;
    }).join();
    // join returns only after the thread's thread_local destructors have run, so late has been
    // written by now.
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late, early);
    // The record still ended with the thread: its object is signalled.
    LARGE_INTEGER now{};
    // A zero time-out makes this a poll: an object that was not signalled would give
    // STATUS_TIMEOUT instead of blocking.
    EXPECT_EQ(KeWaitForSingleObject(late, Executive, KernelMode, FALSE, &now), STATUS_WAIT_0);
    ObDereferenceObject(late);
}

struct Gate {
    KEVENT Release;
};

// Keeps a system thread alive until the test sets Release. The wait has no time-out, so the gate
// must be set, and must exist until the thread is past it.
void WaitOnGate(PVOID Context) {
    auto* g = static_cast<Gate*>(Context);
    KeWaitForSingleObject(&g->Release, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(ThreadTest, ThreadObjectWaitTimesOutWhileItRuns) {
    Gate gate;
    KeInitializeEvent(&gate.Release, NotificationEvent, FALSE);
    PKTHREAD thread = Start(WaitOnGate, &gate);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // The thread cannot pass the closed gate, so this poll times out whether or not the thread has
    // been scheduled yet.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(hosted::ke::RunningSystemThreads(), 1u);
    KeSetEvent(&gate.Release, IO_NO_INCREMENT, FALSE);
    Join(thread);
}

TEST_F(ThreadTest, ThreadStillRunningAtStopIsReported) {
    static Gate gate; // outlives the test: the thread is released after the check
    KeInitializeEvent(&gate.Release, NotificationEvent, FALSE);
    PKTHREAD thread = Start(WaitOnGate, &gate);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"system thread", "still running at Stop"})) << findings;
    // Let it end before the next test so that nothing of this one runs on.
    KeSetEvent(&gate.Release, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

// Shared by the thread that abandons the lock and the test that takes it again, so the test
// initialises it before starting the thread.
KSPIN_LOCK AbandonedLock;

// Returns without a release. Acquiring raised the thread to DISPATCH_LEVEL, which is 2, and
// nothing lowers it, so one omission yields both findings the test looks for.
void EndHoldingASpinLock(PVOID) {
    KIRQL old;
    KeAcquireSpinLock(&AbandonedLock, &old);
}

TEST_F(ThreadTest, SpinLockHeldAtThreadEndIsReportedAndLetGo) {
    KeInitializeSpinLock(&AbandonedLock);
    Join(Start(EndHoldingASpinLock, nullptr));
    KIRQL old;
    KeAcquireSpinLock(&AbandonedLock, &old); // does not spin for ever
    KeReleaseSpinLock(&AbandonedLock, old);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"PsTerminateSystemThread", "spin lock", "still held"}))
        << findings;
    EXPECT_TRUE(HasFinding(findings, {"PsTerminateSystemThread", "ended at IRQL 2"})) << findings;
}

void EndInsideCriticalRegionHoldingResource(PVOID Context) {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(static_cast<PERESOURCE>(Context), TRUE);
}

TEST_F(ThreadTest, ThreadEndingWithLocksHeldIsReported) {
    ERESOURCE resource;
    ExInitializeResourceLite(&resource);
    Join(Start(EndInsideCriticalRegionHoldingResource, &resource));
    // The owning thread is gone and cannot release the resource. Reinitialising drops its
    // ownership, so that the resource can be deleted before its stack storage ends.
    ExReinitializeResourceLite(&resource);
    ExDeleteResourceLite(&resource);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"PsTerminateSystemThread", "critical region"})) << findings;
    EXPECT_TRUE(HasFinding(findings, {"PsTerminateSystemThread", "ERESOURCE", "still held"}))
        << findings;
}

TEST_F(ThreadTest, ThreadObjectReferenceKeptAfterItsEndIsReported) {
    PKTHREAD thread = Start(ReturnAtOnce, nullptr);
    // Waiting first makes sure the thread has ended, so the finding is about the kept reference
    // and not about a running thread.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    std::string findings = Finish(); // the reference from Start is never dropped
    EXPECT_TRUE(HasFinding(findings, {"Thread object", "ObDereferenceObject"})) << findings;
    ObDereferenceObject(thread);
}

TEST_F(ThreadTest, RaisedStatusIsCaughtAndFinallyBlocksRun) {
    NTSTATUS caught = STATUS_SUCCESS;
    bool finallyRan = false;
    // The status raised in the inner block passes through the finally block on its way to the
    // handler. AbnormalTermination is true only when the block is left early, so finallyRan shows
    // both that the block ran and why.
    SEH_TRY {
        SEH_TRY_FINALLY {
            ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        }
        SEH_FINALLY {
            finallyRan = AbnormalTermination();
        }
        SEH_END_FINALLY;
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        caught = GetExceptionCode();
    }
    SEH_END;
    EXPECT_EQ(caught, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(finallyRan);
}

TEST_F(ThreadTest, PreviousModeIsPerThread) {
    EXPECT_EQ(ExGetPreviousMode(), KernelMode);
    {
        hosted::ke::PreviousModeScope scope(UserMode);
        EXPECT_EQ(ExGetPreviousMode(), UserMode);
        // Runs while this thread is still inside the UserMode scope. A mode kept in one global
        // would read UserMode here.
        std::thread([] { EXPECT_EQ(ExGetPreviousMode(), KernelMode); }).join();
    }
    EXPECT_EQ(ExGetPreviousMode(), KernelMode);
}

} // namespace
