// Cancellation: the cancel routine is an atomic exchange; IoCancelIrp marks
// the request, calls the routine with the cancel spin lock held and answers
// TRUE, or answers FALSE when no routine is set (the request stays with its
// driver); NtCancelIoFile cancels the caller's requests on a file. Rundown:
// a thread that ends has its requests cancelled and waits for them; a
// process that ends has its requests cancelled and completed before its
// handles close; a request its driver does not give back within the cancel
// time-out is reported.
#include <atomic>
#include <thread>

#include "hosted/clock.h"
#include "io_fixture.h"

namespace {

class CancelTest : public IoTest {};

void RoutineA(PDEVICE_OBJECT, PIRP) {}
void RoutineB(PDEVICE_OBJECT, PIRP) {}

TEST_F(CancelTest, SetCancelRoutineExchangesAndReturnsThePreviousRoutine) {
    PIRP Irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(Irp, nullptr);
    EXPECT_EQ(IoSetCancelRoutine(Irp, RoutineA), nullptr);
    EXPECT_EQ(IoSetCancelRoutine(Irp, RoutineB), RoutineA);
    EXPECT_EQ(IoSetCancelRoutine(Irp, nullptr), RoutineB);
    EXPECT_EQ(Irp->CancelRoutine, nullptr);
    IoFreeIrp(Irp);
}

TEST_F(CancelTest, CancelRunsTheRoutineWithTheCancelSpinLockHeld) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Iosb), STATUS_PENDING);
    IO_STATUS_BLOCK CancelIosb = {};
    {
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtCancelIoFile(Handle, &CancelIosb), STATUS_SUCCESS);
    }
    EXPECT_EQ(iotest::TheState().CancelsRun, 1);
    EXPECT_TRUE(iotest::TheState().CancelHeldLock);
    EXPECT_EQ(iotest::TheState().CancelIrql, DISPATCH_LEVEL);
    EXPECT_EQ(Iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(iotest::ParkedCount(), 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    Close(Handle);
}

TEST_F(CancelTest, CancelOfARequestWithoutRoutineAnswersFalseAndLeavesItPending) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {STATUS_ALERTED, 0};
    ASSERT_EQ(Control(Handle, iotest::IoctlPendNoCancel, nullptr, 0, nullptr, 0, &Iosb),
              STATUS_PENDING);
    PIRP Irp = iotest::TheState().Parked.front().Irp;
    EXPECT_FALSE(IoCancelIrp(Irp));
    EXPECT_TRUE(Irp->Cancel);
    EXPECT_EQ(Iosb.Status, STATUS_ALERTED); // still pending
    EXPECT_EQ(iotest::TheState().CancelsRun, 0);
    // The driver sees the mark and finishes the request itself.
    ASSERT_EQ(iotest::TakeParked(), Irp);
    iotest::CompleteParked(Irp, STATUS_CANCELLED);
    EXPECT_EQ(Iosb.Status, STATUS_CANCELLED);
    Close(Handle);
}

TEST_F(CancelTest, CancelOnlyTouchesTheCallingThreadsRequests) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK First = {}, Second = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &First), STATUS_PENDING);
    // The other thread stays (busy in user mode) while its request is
    // cancelled: a thread that ends takes its requests with it.
    std::atomic<int> Step{0};
    std::thread Other([&] {
        EXPECT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Second),
                  STATUS_PENDING);
        Step = 1;
        while (Step.load() != 2) {
            std::this_thread::yield();
        }
    });
    while (Step.load() != 1) {
        std::this_thread::yield();
    }
    IO_STATUS_BLOCK CancelIosb = {};
    {
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtCancelIoFile(Handle, &CancelIosb), STATUS_SUCCESS);
    }
    EXPECT_EQ(First.Status, STATUS_CANCELLED);
    EXPECT_EQ(iotest::ParkedCount(), 1u);
    {
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtCancelIoFileEx(Handle, &Second, &CancelIosb), STATUS_SUCCESS);
        EXPECT_EQ(NtCancelIoFileEx(Handle, &Second, &CancelIosb), STATUS_NOT_FOUND);
    }
    EXPECT_EQ(iotest::TheState().CancelsRun, 2);
    // Its final stage is the other thread's, which runs it as it ends.
    Step = 2;
    Other.join();
    EXPECT_EQ(Second.Status, STATUS_CANCELLED);
    Close(Handle);
}

TEST_F(CancelTest, ThreadEndCancelsItsRequestsAndWaitsForThem) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {STATUS_ALERTED, 0};
    std::thread Requester([&] {
        EXPECT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Iosb),
                  STATUS_PENDING);
    });
    Requester.join();
    EXPECT_EQ(iotest::TheState().CancelsRun, 1);
    EXPECT_EQ(iotest::ParkedCount(), 0u);
    EXPECT_EQ(Iosb.Status, STATUS_CANCELLED);
    // The handle is still open: no cleanup came to rescue the request.
    EXPECT_EQ(iotest::TheState().Cleanups, 0);
    Close(Handle);
}

// A request its driver holds without a cancel routine holds up the end of
// its thread or process for the cancel time-out, then is reported with its
// device and given up: its completion, when it comes, leaves the caller's
// status block alone.
TEST_F(CancelTest, RequestThatCannotBeCancelledIsReportedAtTheEndOfItsThreadOrProcess) {
    struct Case {
        const char* Name;
        bool WholeProcess;
        const char* Call;
        const char* Ending;
    };
    const Case Cases[] = {
        {"thread", false, "IoCancelThreadIo", "of its cancellation at the end of thread "},
        {"process", true, "hosted::ps::TerminateProcess",
         "of its cancellation at the end of process \"app\""},
    };
    for (const Case& C : Cases) {
        hosted::verifier::ClearViolations();
        HANDLE Handle = OpenOrFail();
        LONG Cleanups = iotest::TheState().Cleanups;
        IO_STATUS_BLOCK Iosb = {STATUS_ALERTED, 0};
        std::thread Ending([&] {
            EXPECT_EQ(Control(Handle, iotest::IoctlPendNoCancel, nullptr, 0, nullptr, 0, &Iosb),
                      STATUS_PENDING)
                << C.Name;
            if (C.WholeProcess) {
                hosted::ps::TerminateProcess(App);
            }
        });
        ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1)) << C.Name;
        hosted::clock::AdvanceMs(5 * 60 * 1000);
        Ending.join();
        std::vector<hosted::verifier::Violation> Seen = hosted::verifier::Violations();
        ASSERT_EQ(Seen.size(), 1u) << C.Name;
        EXPECT_EQ(Seen[0].Call, C.Call) << C.Name;
        for (const char* Part :
             {"(DEVICE_CONTROL on device \\Device\\IoTest)",
              ", sent to the IRP_MJ_DEVICE_CONTROL dispatch routine iotest::DeviceControl of "
              "\\Driver\\IoTest, was not back"}) {
            EXPECT_NE(Seen[0].Text.find(Part), std::string::npos) << Seen[0].Text;
        }
        EXPECT_NE(Seen[0].Text.find(std::string("was not back within 5 minutes ") + C.Ending),
                  std::string::npos)
            << Seen[0].Text;
        EXPECT_NE(Seen[0].Text.find("no cancel routine"), std::string::npos) << Seen[0].Text;
        // The driver lets it go at last: the caller had given it up.
        iotest::CompleteParked(iotest::TakeParked(), STATUS_SUCCESS);
        EXPECT_EQ(Iosb.Status, STATUS_ALERTED) << C.Name;
        hosted::verifier::ClearViolations();
        if (C.WholeProcess) {
            // The process's handles closed after the rundown.
            EXPECT_EQ(iotest::TheState().Cleanups, Cleanups + 1);
            hosted::ps::ReleaseProcess(App);
            App = nullptr;
        } else {
            Close(Handle);
        }
    }
}

TEST_F(CancelTest, ProcessExitCancelsItsRequestsThenClosesItsHandles) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Iosb), STATUS_PENDING);
    EXPECT_EQ(iotest::TheState().LastRequestorPid, hosted::ps::ProcessId(App));
    hosted::ps::TerminateProcess(App);
    EXPECT_EQ(iotest::TheState().CancelsRun, 1);
    EXPECT_EQ(Iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(iotest::TheState().Cleanups, 1);
    EXPECT_EQ(iotest::TheState().Closes, 1);
    // Cleanup went out on behalf of the process that owned the handle.
    EXPECT_EQ(iotest::TheState().CleanupPid, hosted::ps::ProcessId(App));
}

} // namespace
