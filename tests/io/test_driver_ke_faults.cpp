// The test driver's faults against the kernel's IRQL and APC rules and the
// rules of raised statuses, each in a routine of its own so that the
// verifier's report can name it: the driver's ERESOURCE taken without a
// critical region or under a spin lock, a Zw open while a fast mutex is
// held, a Zw close under a spin lock, IoCallDriver at HIGH_LEVEL, a user
// buffer probed with no guard, and a filter that continues a raised status.
// Kept apart from the I/O manager's faults in test_driver.cpp, whose
// DeviceControl hands these codes here.
#include "test_driver.h"

namespace iotest::kefaults {

// The driver's own objects, from DriverEntry to unload. Globals of their own
// name, so that the reports can say where the object lives.
ERESOURCE Resource;
FAST_MUTEX Mutex;
KSPIN_LOCK SpinLock;

namespace {

UNICODE_STRING Self = RTL_CONSTANT_STRING(u"\\Device\\IoTest");
UNICODE_STRING Link = RTL_CONSTANT_STRING(u"\\??\\IoTest");

void AttributesOfSelf(POBJECT_ATTRIBUTES Attributes) {
    InitializeObjectAttributes(Attributes, &Self, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr,
                               nullptr);
}

} // namespace

void Initialize() {
    ExInitializeResourceLite(&Resource);
    ExInitializeFastMutex(&Mutex);
    KeInitializeSpinLock(&SpinLock);
}

void Delete() {
    ExDeleteResourceLite(&Resource);
}

// Dispatch routines run with normal kernel APCs enabled: a thread suspended
// while it holds the resource would stall every other thread on it.
[[gnu::noinline]] void AcquireWithoutCriticalRegion() {
    ExAcquireResourceSharedLite(&Resource, TRUE);
    ExReleaseResourceLite(&Resource);
}

// Resources are taken at APC_LEVEL or below; a spin lock holds DISPATCH_LEVEL.
[[gnu::noinline]] void AcquireUnderSpinLock() {
    KIRQL Old;
    KeAcquireSpinLock(&SpinLock, &Old);
    if (ExAcquireResourceExclusiveLite(&Resource, FALSE)) {
        ExReleaseResourceLite(&Resource);
    }
    KeReleaseSpinLock(&SpinLock, Old);
}

// A fast mutex holds APC_LEVEL; Zw calls run at PASSIVE_LEVEL only.
[[gnu::noinline]] void OpenUnderFastMutex() {
    HANDLE Handle = nullptr;
    OBJECT_ATTRIBUTES Attributes;
    AttributesOfSelf(&Attributes);
    IO_STATUS_BLOCK Iosb = {};
    ExAcquireFastMutex(&Mutex);
    NTSTATUS Status = ZwOpenFile(&Handle, GENERIC_READ, &Attributes, &Iosb,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    ExReleaseFastMutex(&Mutex);
    if (NT_SUCCESS(Status)) {
        ZwClose(Handle);
    }
}

// The handle is one to the driver's link, whose close sends no request.
[[gnu::noinline]] void CloseUnderSpinLock() {
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Link, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr);
    HANDLE Handle = nullptr;
    if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&Handle, GENERIC_READ, &Attributes))) {
        return;
    }
    KIRQL Old;
    KeAcquireSpinLock(&SpinLock, &Old);
    ZwClose(Handle);
    KeReleaseSpinLock(&SpinLock, Old);
}

// IoCallDriver runs at DISPATCH_LEVEL or below. The request's event, status
// block and buffer outlive the call, and the wait is for the event whatever
// the status: a request completed at HIGH_LEVEL may finish its last stage
// after IoCallDriver returned.
KEVENT CallDone;
IO_STATUS_BLOCK CallIosb;
UCHAR CallByte;

[[gnu::noinline]] void CallDriverAtHighLevel(PDEVICE_OBJECT Device) {
    KeInitializeEvent(&CallDone, NotificationEvent, FALSE);
    CallByte = 1;
    PIRP Irp = IoBuildDeviceIoControlRequest(IoctlEcho, Device, &CallByte, 1, &CallByte, 1, FALSE,
                                             &CallDone, &CallIosb);
    if (Irp == nullptr) {
        return;
    }
    KIRQL Old;
    KeRaiseIrql(HIGH_LEVEL, &Old);
    IoCallDriver(Device, Irp);
    KeLowerIrql(Old);
    KeWaitForSingleObject(&CallDone, Executive, KernelMode, FALSE, nullptr);
}

// A probe raises when the caller's pointer is bad; with no guard around it
// nothing takes the exception.
[[gnu::noinline]] void ProbeWithoutGuard(PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    PVOID In = Stack->Parameters.DeviceIoControl.Type3InputBuffer;
    ULONG Length = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ProbeForRead(In, Length, 1);
    volatile UCHAR First = Length != 0 ? *static_cast<volatile UCHAR*>(In) : 0;
    (void)First;
}

// A raised status cannot go on where it was raised: the search goes past
// the filter that asks for it, to the outer guard.
[[gnu::noinline]] void ContinueAfterRaise() {
    SEH_TRY {
        SEH_TRY {
            ExRaiseStatus(STATUS_INVALID_PARAMETER);
        }
        SEH_EXCEPT(EXCEPTION_CONTINUE_EXECUTION) {}
        SEH_END;
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {}
    SEH_END;
}

bool DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Code) {
    switch (Code) {
    case IoctlResourceWithoutCriticalRegion:
        AcquireWithoutCriticalRegion();
        return true;
    case IoctlResourceUnderSpinLock:
        AcquireUnderSpinLock();
        return true;
    case IoctlZwOpenUnderFastMutex:
        OpenUnderFastMutex();
        return true;
    case IoctlZwCloseUnderSpinLock:
        CloseUnderSpinLock();
        return true;
    case IoctlCallDriverAtHighLevel:
        CallDriverAtHighLevel(DeviceObject);
        return true;
    case IoctlProbeWithoutGuard:
        ProbeWithoutGuard(Irp);
        return true;
    case IoctlContinueAfterRaise:
        ContinueAfterRaise();
        return true;
    default:
        return false;
    }
}

} // namespace iotest::kefaults
