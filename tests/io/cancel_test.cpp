// Cancellation: the cancel routine is an atomic exchange; IoCancelIrp marks
// the request, calls the routine with the cancel spin lock held and answers
// TRUE, or answers FALSE when no routine is set (the request stays with its
// driver); NtCancelIoFile cancels the caller's requests on a file; a
// process that ends has its requests cancelled and its handles closed.
#include <thread>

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
    std::thread Other([&] {
        EXPECT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Second),
                  STATUS_PENDING);
    });
    Other.join();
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
    EXPECT_EQ(Second.Status, STATUS_CANCELLED);
    Close(Handle);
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
