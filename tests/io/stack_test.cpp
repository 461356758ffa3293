// Stack locations and completion routines: IoCallDriver moves down one
// location, a routine set with IoSetCompletionRoutine runs for the statuses
// it asked for with the upper device, sees PendingReturned, and can take
// the request back with STATUS_MORE_PROCESSING_REQUIRED to complete it
// again later; requests the driver allocates itself are freed by it.
#include "io_fixture.h"

namespace {

class StackTest : public IoTest {};

struct Seen {
    int Calls = 0;
    PDEVICE_OBJECT Device = nullptr;
    BOOLEAN PendingReturned = FALSE;
    NTSTATUS Answer = STATUS_SUCCESS;
};

NTSTATUS OnDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto* S = static_cast<Seen*>(Context);
    S->Calls++;
    S->Device = DeviceObject;
    S->PendingReturned = Irp->PendingReturned;
    return S->Answer;
}

TEST_F(StackTest, CompletionRoutineRunsForTheStatusesItAskedFor) {
    struct Case {
        const char* Name;
        bool OnSuccess, OnError;
        ULONG Code;
        int Calls;
    } Cases[] = {
        {"success wanted, success", true, false, iotest::IoctlEcho, 1},
        {"success wanted, error", true, false, 0x12345678, 0},
        {"error wanted, error", false, true, 0x12345678, 1},
        {"error wanted, success", false, true, iotest::IoctlEcho, 0},
    };
    for (const Case& C : Cases) {
        PIRP Irp = IoAllocateIrp(2, FALSE);
        ASSERT_NE(Irp, nullptr);
        // This test is the upper "driver": it owns location 2 and sets a
        // routine for when the device below is done.
        IoSetNextIrpStackLocation(Irp);
        PIO_STACK_LOCATION Mine = IoGetCurrentIrpStackLocation(Irp);
        Mine->DeviceObject = nullptr;
        PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
        Next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        Next->Parameters.DeviceIoControl.IoControlCode = C.Code;
        Seen S;
        S.Answer = STATUS_MORE_PROCESSING_REQUIRED;
        IoSetCompletionRoutine(Irp, OnDone, &S, C.OnSuccess, C.OnError, FALSE);
        IoCallDriver(iotest::TheState().Device, Irp);
        EXPECT_EQ(S.Calls, C.Calls) << C.Name;
        if (C.Calls == 0) {
            continue; // the request went all the way up and is gone
        }
        EXPECT_EQ(S.Device, nullptr) << C.Name; // our location names no device
        EXPECT_EQ(Irp->CurrentLocation, 2) << C.Name;
        IoFreeIrp(Irp);
    }
}

TEST_F(StackTest, PendingRequestForwardedThroughAFilterKeepsItsPendingMark) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Iosb), STATUS_PENDING);
    PIRP Irp = iotest::TakeParked();
    ASSERT_NE(Irp, nullptr);
    EXPECT_TRUE(IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED);
    iotest::CompleteParked(Irp, STATUS_SUCCESS);
    EXPECT_EQ(Iosb.Status, STATUS_SUCCESS);
    Close(Handle);
}

TEST_F(StackTest, CopiedLocationCarriesTheParametersButNotTheRoutine) {
    PIRP Irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(Irp, nullptr);
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION Current = IoGetCurrentIrpStackLocation(Irp);
    Current->MajorFunction = IRP_MJ_READ;
    Current->Parameters.Read.Length = 512;
    Current->CompletionRoutine = OnDone;
    Current->Control = SL_INVOKE_ON_SUCCESS | SL_PENDING_RETURNED;
    IoCopyCurrentIrpStackLocationToNext(Irp);
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    EXPECT_EQ(Next->MajorFunction, IRP_MJ_READ);
    EXPECT_EQ(Next->Parameters.Read.Length, 512u);
    EXPECT_EQ(Next->CompletionRoutine, nullptr);
    EXPECT_EQ(Next->Control, 0);
    IoSkipCurrentIrpStackLocation(Irp);
    EXPECT_EQ(Irp->CurrentLocation, 3);
    IoFreeIrp(Irp);
}

TEST_F(StackTest, CallingWithoutALocationLeftIsReported) {
    PIRP Irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(Irp, nullptr);
    IoSetNextIrpStackLocation(Irp);
    EXPECT_EQ(IoCallDriver(iotest::TheState().Device, Irp), STATUS_INVALID_DEVICE_REQUEST);
    IoFreeIrp(Irp);
    ExpectedFindings = {"no stack location left"};
}

} // namespace
