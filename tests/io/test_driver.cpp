// The I/O manager's test driver (see test_driver.h).
#include "test_driver.h"

#include <cstring>

#include "platform/guard.h"

namespace iotest {
// Not file-local: the verifier names the routines it reports by their
// exported names.

UNICODE_STRING DeviceName = RTL_CONSTANT_STRING(u"\\Device\\IoTest");
// Win32 device names are looked up under this directory, so the link lets user-mode code open the
// device. DriverEntry creates it and Unload removes it.
UNICODE_STRING LinkName = RTL_CONSTANT_STRING(u"\\??\\IoTest");

// Fills in the result before completing, since the IRP belongs to the I/O manager afterwards and
// may be gone. The status comes back from the argument, not from the IRP, so a dispatch routine
// can return this call directly.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Dispatch routines call this first, while the IRP is still theirs. The tests read the state after
// completion, when the IRP may no longer exist.
void Record(PIRP Irp) {
    State& S = TheState();
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    // A copy by value, so the parameters outlive the IRP. The pointers saved below are kept as
    // plain values and their targets may be gone by the time a test compares them.
    S.LastStack = *Stack;
    S.LastIrpFlags = Irp->Flags;
    S.LastIrp = Irp;
    S.LastRequestorMode = Irp->RequestorMode;
    S.LastRequestorPid = IoGetRequestorProcessId(Irp);
    S.LastMdl = Irp->MdlAddress;
    S.LastSystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    S.LastUserBuffer = Irp->UserBuffer;
}

// What a cancel routine does with a parked request once it owns it.
void CancelOwned(PIRP Irp) {
    State& S = TheState();
    {
        // The entry may be missing: TakeParked removes it before it tries for the cancel routine,
        // and if it loses that race the request is completed here all the same. The lock is
        // dropped at the end of this block, before the completion.
        std::lock_guard<std::mutex> Guard(S.Lock);
        for (auto It = S.Parked.begin(); It != S.Parked.end(); ++It) {
            if (It->Irp == Irp) {
                S.Parked.erase(It);
                break;
            }
        }
    }
    InterlockedIncrement(&S.CancelsRun);
    Complete(Irp, STATUS_CANCELLED, 0);
}

// Entered with the cancel spin lock held. The IRQL has to be read before the lock is released,
// because the release lowers it.
void CancelParked(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    State& S = TheState();
    S.CancelIrql = KeGetCurrentIrql();
    // Derived from the IRQL, as holding a spin lock means running at DISPATCH_LEVEL.
    S.CancelHeldLock = S.CancelIrql == DISPATCH_LEVEL;
    // CancelIrql is the level saved when the lock was taken for this cancellation. The release
    // comes before CancelOwned, which takes a mutex and completes the request.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    CancelOwned(Irp);
}

// The fault: the cancel spin lock is kept.
void CancelKeepingTheLock(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    CancelOwned(Irp);
}

// Parks the request; Mark = FALSE forgets IoMarkIrpPending (a fault).
// S.Lock guards the list only: completing and signalling happen outside
// it, so that a thread the kernel lets run meanwhile can take the lock.
NTSTATUS Park(PIRP Irp, bool Cancellable, bool Mark = true, PDRIVER_CANCEL Routine = CancelParked) {
    State& S = TheState();
    bool Cancelled = false;
    {
        // Held from setting the cancel routine until the entry is in the list. A cancel routine
        // that starts in between waits for this lock in CancelOwned and then finds the entry;
        // otherwise it could search too early and a finished request would stay listed.
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (Cancellable) {
            IoSetCancelRoutine(Irp, Routine);
            // A cancel that came before the routine was set found nothing to call, so the flag is
            // looked at afterwards. Getting the routine back means the request is still ours and
            // is completed below. Getting null means the routine has been claimed by the
            // cancellation, which will remove the entry and complete the request.
            Cancelled = Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr;
        }
        if (!Cancelled) {
            if (Mark) {
                IoMarkIrpPending(Irp);
            }
            S.Parked.push_back({Irp, Cancellable});
        }
    }
    if (Cancelled) {
        // This path has not marked the request pending, so the final status is returned and not
        // STATUS_PENDING.
        return Complete(Irp, STATUS_CANCELLED, 0);
    }
    // Once the lock is dropped another thread may take and complete the request, so from here on
    // the IRP is not touched.
    KeSetEvent(&S.ParkedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// Copies straight between the caller's own addresses, with neither a system buffer nor an MDL
// between them. This works only in the context of the process that made the call.
NTSTATUS Neither(PIRP Irp, PIO_STACK_LOCATION Stack) {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG InLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG OutLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID In = Stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PVOID Out = Irp->UserBuffer;
    ULONG Copied = 0;
    // An exception from the probes or the copy becomes the status of the request instead of
    // leaving the driver.
    SEH_TRY {
        if (Irp->RequestorMode == UserMode) {
            // Just for user-mode requests, since a kernel caller's addresses would fail the probe.
            // Alignment 1 accepts any address, and a length of 0 is not probed at all.
            ProbeForRead(In, InLength, 1);
            ProbeForWrite(Out, OutLength, 1);
        }
        Copied = InLength < OutLength ? InLength : OutLength;
        if (Copied != 0) {
            // The shorter length wins: 10 bytes in and 4 out copies 4. With nothing to copy, the
            // pointers are not used and may be null.
            memcpy(Out, In, Copied);
        }
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        Status = GetExceptionCode();
        // A copy may have stopped halfway, so no bytes are reported.
        Copied = 0;
    }
    SEH_END;
    // Placed after the guarded block, so an exception raised during completion is not taken for a
    // bad buffer.
    return Complete(Irp, Status, Copied);
}

void ParkedDone(PDEVICE_OBJECT, PIRP) {}

// Serves device controls and file system controls alike; DriverEntry registers it for both.
NTSTATUS DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Record(Irp);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG InLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG OutLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    // For buffered codes this one buffer holds the input on entry and the output on completion.
    auto* System = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IoctlEcho: {
        // The result is as long as the input, so a shorter output is refused before anything is
        // changed.
        if (OutLength < InLength) {
            return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        for (ULONG I = 0; I < InLength / 2; ++I) {
            UCHAR T = System[I];
            System[I] = System[InLength - 1 - I];
            System[InLength - 1 - I] = T;
        }
        return Complete(Irp, STATUS_SUCCESS, InLength);
    }
    case IoctlFillDirect: {
        // A zero-length output buffer gets no MDL, so null is an ordinary case here.
        if (Irp->MdlAddress == nullptr) {
            return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        // The system address is valid in whatever process is current. Null means that the pages
        // could not be mapped.
        PVOID Out = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
        if (Out == nullptr) {
            return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        // The length comes from the MDL, so exactly the described bytes are filled, and the same
        // count is reported.
        memset(Out, 0x5A, MmGetMdlByteCount(Irp->MdlAddress));
        return Complete(Irp, STATUS_SUCCESS, MmGetMdlByteCount(Irp->MdlAddress));
    }
    case IoctlSumInDirect: {
        if (Irp->MdlAddress == nullptr) {
            return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        auto* In =
            static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority));
        ULONG Sum = 0;
        for (ULONG I = 0; I < MmGetMdlByteCount(Irp->MdlAddress); ++I) {
            Sum += In[I];
        }
        // The sum goes to the test through the shared state and not through the output, so
        // Information is 0. Bytes 1, 2 and 3 give 6.
        TheState().LastSum = Sum;
        return Complete(Irp, STATUS_SUCCESS, 0);
    }
    case IoctlNeither:
        return Neither(Irp, Stack);
    case IoctlPend:
        return Park(Irp, true);
    case IoctlPendNoCancel:
        // Without a cancel routine a cancel cannot finish the request; it stays parked until
        // TakeParked hands it out.
        return Park(Irp, false);
    case IoctlCompleteTwice:
        Complete(Irp, STATUS_SUCCESS, 0);
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case IoctlPendUnmarked:
        return Park(Irp, true, false);
    case IoctlMarkedButSuccess:
        IoMarkIrpPending(Irp);
        Complete(Irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    case IoctlParkedButSuccess:
        Park(Irp, true, false);
        return STATUS_SUCCESS;
    case IoctlPendNeither:
    case IoctlPendDirect:
        // Parks just as IoctlPend does. The way the buffers are passed is encoded in the control
        // code and handled by the I/O manager before the driver runs.
        return Park(Irp, true);
    case IoctlStayInCriticalRegion:
        KeEnterCriticalRegion();
        return Complete(Irp, STATUS_SUCCESS, 0);
    case IoctlPendKeepingCancelLock:
        return Park(Irp, true, true, CancelKeepingTheLock);
    case IoctlTouchAfterComplete:
        Complete(Irp, STATUS_SUCCESS, 0);
        Irp->IoStatus.Information = 1;
        return STATUS_SUCCESS;
    case IoctlCompletePending:
        IoMarkIrpPending(Irp);
        Complete(Irp, STATUS_PENDING, 0);
        return STATUS_PENDING;
    case IoctlLeak:
        IoMarkIrpPending(Irp);
        return STATUS_PENDING;
    case IoctlCompleteWithCancel:
        IoSetCancelRoutine(Irp, ParkedDone);
        return Complete(Irp, STATUS_SUCCESS, 0);
    case IoctlNeedsRead:
        return Complete(Irp, STATUS_SUCCESS, 0);
    case IoctlCompleteUnderLock: {
        KIRQL Old;
        KeAcquireSpinLock(&TheState().SpinLock, &Old);
        memset(System, 'L', OutLength);
        Complete(Irp, STATUS_SUCCESS, OutLength);
        KeReleaseSpinLock(&TheState().SpinLock, Old);
        return STATUS_SUCCESS;
    }
    case IoctlReportUnwritten:
        return Complete(Irp, STATUS_SUCCESS, OutLength);
    case IoctlOverreport:
        memset(System, 'O', InLength > OutLength ? InLength : OutLength);
        return Complete(Irp, STATUS_SUCCESS, OutLength + 100);
    default:
        // Codes unknown to this switch are offered here next. True leads to a plain success, false
        // to STATUS_INVALID_DEVICE_REQUEST.
        if (kefaults::DeviceControl(DeviceObject, Irp,
                                    Stack->Parameters.DeviceIoControl.IoControlCode)) {
            return Complete(Irp, STATUS_SUCCESS, 0);
        }
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS Create(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Record(Irp);
    State& S = TheState();
    InterlockedIncrement(&S.Creates);
    PFILE_OBJECT File = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    // A UNICODE_STRING carries its length in bytes and need not end in a zero, so the character
    // count is passed: Length 8 gives 4 characters. A null Buffer is replaced because a string
    // cannot be assigned from null.
    S.LastFileName.assign(File->FileName.Buffer != nullptr ? File->FileName.Buffer : u"",
                          File->FileName.Length / sizeof(WCHAR));
    // For a create, Information tells what was done with the file, not a byte count.
    return Complete(Irp, STATUS_SUCCESS, FILE_OPENED);
}

NTSTATUS Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Record(Irp);
    InterlockedIncrement(&TheState().Cleanups);
    // Kept apart from LastRequestorPid, which the close request that follows overwrites.
    TheState().CleanupPid = IoGetRequestorProcessId(Irp);
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS Close(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Record(Irp);
    InterlockedIncrement(&TheState().Closes);
    TheState().CloseIrql = KeGetCurrentIrql();
    // Set after the count and the IRQL are stored, so a thread woken by the event finds both in
    // place.
    KeSetEvent(&TheState().ClosedEvent, IO_NO_INCREMENT, FALSE);
    return Complete(Irp, STATUS_SUCCESS, 0);
}

// Reads fill the buffer with 0x33; everything else is recorded and succeeds.
NTSTATUS Read(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Record(Irp);
    ULONG Length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    // A zero-length read comes without an MDL, so the address is asked for only when there are
    // bytes to fill.
    if (Length != 0) {
        PVOID Out = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
        memset(Out, 0x33, Length);
    }
    // The full length is reported whatever the offset; this device has no end of file.
    return Complete(Irp, STATUS_SUCCESS, Length);
}

NTSTATUS Other(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Record(Irp);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    // Unlock-all shares its major function with the single lock and unlock requests, so the minor
    // function has to be checked as well.
    if (Stack->MajorFunction == IRP_MJ_LOCK_CONTROL && Stack->MinorFunction == IRP_MN_UNLOCK_ALL) {
        InterlockedIncrement(&TheState().UnlockAlls);
    }
    // Queries succeed with 0 bytes returned, so the caller's buffer gets no data from this driver.
    return Complete(Irp, STATUS_SUCCESS, 0);
}

// Undoes DriverEntry, taking the link away before the device that it names.
void Unload(PDRIVER_OBJECT DriverObject) {
    State& S = TheState();
    IoDeleteSymbolicLink(&LinkName);
    if (!S.LeakDeviceAtUnload) {
        IoDeleteDevice(S.Device);
    }
    kefaults::Delete();
}

State& TheState() {
    // Built on the first call and shared by driver and tests for the life of the process, which is
    // why Reset exists.
    static State S;
    return S;
}

// Brings the shared state back to its start. It clears Driver and Device and so has to run before
// DriverEntry, not after. A field added to State needs a line here, or its value carries over into
// the next test.
void Reset() {
    State& S = TheState();
    std::lock_guard<std::mutex> Guard(S.Lock);
    S.Driver = nullptr;
    S.Device = nullptr;
    S.LeakDeviceAtUnload = false;
    S.Creates = S.Cleanups = S.Closes = S.UnlockAlls = 0;
    S.LastStack = {};
    S.LastIrpFlags = 0;
    S.LastIrp = nullptr;
    S.LastRequestorMode = KernelMode;
    S.LastRequestorPid = 0;
    S.CleanupPid = 0;
    S.LastMdl = nullptr;
    S.LastSystemBuffer = S.LastUserBuffer = nullptr;
    S.LastFileName.clear();
    S.LastSum = 0;
    S.CancelsRun = 0;
    S.CloseIrql = PASSIVE_LEVEL;
    S.CancelIrql = PASSIVE_LEVEL;
    S.CancelHeldLock = false;
    S.TakenInTwoSteps = 0;
    // Just forgets the entries; no request is completed by this.
    S.Parked.clear();
    // Notification events stay signalled once set, so they are made anew here. This must happen
    // before Park or Close signals them.
    KeInitializeEvent(&S.ParkedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&S.ClosedEvent, NotificationEvent, FALSE);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    State& S = TheState();
    S.Driver = DriverObject;
    NTSTATUS Status =
        IoCreateDevice(DriverObject, 0, &DeviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &S.Device);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = IoCreateSymbolicLink(&LinkName, &DeviceName);
    if (!NT_SUCCESS(Status)) {
        // Unload is not called for a driver whose entry routine failed, so the device has to be
        // deleted here.
        IoDeleteDevice(S.Device);
        return Status;
    }
    // Reads and writes then arrive with an MDL, which Read depends on. Control requests are not
    // affected, as their code decides the buffering.
    S.Device->Flags |= DO_DIRECT_IO;
    // As a disk's: unbuffered reads and writes must come in whole sectors.
    S.Device->SectorSize = 512;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = Create;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = Close;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    // The parameters of both requests have the same layout, so DeviceControl can read the
    // DeviceIoControl fields for either.
    DriverObject->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = DeviceControl;
    DriverObject->MajorFunction[IRP_MJ_READ] = Read;
    // Major functions not assigned here keep the I/O manager's default, which fails the request
    // with STATUS_INVALID_DEVICE_REQUEST.
    for (UCHAR Major :
         {IRP_MJ_WRITE, IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION,
          IRP_MJ_QUERY_VOLUME_INFORMATION, IRP_MJ_DIRECTORY_CONTROL, IRP_MJ_LOCK_CONTROL,
          IRP_MJ_FLUSH_BUFFERS, IRP_MJ_QUERY_SECURITY, IRP_MJ_SET_SECURITY}) {
        DriverObject->MajorFunction[Major] = Other;
    }
    DriverObject->DriverUnload = Unload;
    // Comes after the last early return, so a failed entry leaves nothing behind for
    // kefaults::Delete to undo.
    kefaults::Initialize();
    return STATUS_SUCCESS;
}

// Hands the oldest parked request that can still be had to the caller, who must then complete it.
// Returns null if there is none.
PIRP TakeParked() {
    State& S = TheState();
    std::lock_guard<std::mutex> Guard(S.Lock);
    // A request lost to its cancellation is dropped from the list and the next one is tried. With
    // two parked and the first being cancelled, the second is returned.
    while (!S.Parked.empty()) {
        // A copy, because the erase on the next line would leave a reference dangling.
        State::Parking First = S.Parked.front();
        S.Parked.erase(S.Parked.begin());
        // A request without a cancel routine is ours outright; one whose
        // routine is already gone belongs to its cancellation.
        if (!First.Cancellable || IoSetCancelRoutine(First.Irp, nullptr) != nullptr) {
            return First.Irp;
        }
    }
    return nullptr;
}

// The fault: the request leaves its cancel routine in two steps, a look at
// Cancel and, after the driver's own bookkeeping under its spin lock, a
// clear of the routine whose answer is ignored. A cancel in between runs
// the routine, which completes the request, and the caller completes it
// again.
PIRP TakeParkedInTwoSteps() {
    State& S = TheState();
    PIRP Irp;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (S.Parked.empty()) {
            return nullptr;
        }
        Irp = S.Parked.front().Irp;
        S.Parked.erase(S.Parked.begin());
    }
    if (Irp->Cancel) {
        return nullptr;
    }
    KIRQL Old;
    KeAcquireSpinLock(&S.SpinLock, &Old);
    S.TakenInTwoSteps++;
    KeReleaseSpinLock(&S.SpinLock, Old);
    IoSetCancelRoutine(Irp, nullptr);
    return Irp;
}

void CompleteParked(PIRP Irp, NTSTATUS Status) {
    // Fetched up front, since the stack location may not be read after the completion.
    ULONG OutLength =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    // A system buffer exists for buffered requests; for the other kinds the output is left
    // unwritten here.
    if (Irp->AssociatedIrp.SystemBuffer != nullptr) {
        memset(Irp->AssociatedIrp.SystemBuffer, 'P', OutLength);
    }
    // NT_ERROR holds for codes of error severity alone, so a success or a warning still reports
    // the full output length.
    Complete(Irp, Status, NT_ERROR(Status) ? 0 : OutLength);
}

void CompleteParkedThenTouch(PIRP Irp) {
    CompleteParked(Irp, STATUS_SUCCESS);
    Irp->IoStatus.Information = 1;
}

// Writes the output of a parked request through one of three addresses for the same buffer, then
// completes it with the full length. The raw user address is the default.
void CompleteParkedThrough(PIRP Irp, Through Address, UCHAR Fill) {
    ULONG Length = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID Out = Irp->UserBuffer;
    if (Address == Through::MdlUserAddress) {
        // This is the address in the requesting process, meaningful only while that process is
        // current, unlike the system address below.
        Out = MmGetMdlVirtualAddress(Irp->MdlAddress);
    } else if (Address == Through::MdlSystemAddress) {
        Out = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    }
    memset(Out, Fill, Length);
    Complete(Irp, STATUS_SUCCESS, Length);
}

// Tells whether the output buffer can be written from the current context. The request is not
// completed, so it still belongs to the caller.
NTSTATUS ProbeParkedOutput(PIRP Irp) {
    NTSTATUS Status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(
            Irp->UserBuffer,
            IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength, 1);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        // A failed probe raises an exception, whose code becomes the answer.
        Status = GetExceptionCode();
    }
    SEH_END;
    return Status;
}

size_t ParkedCount() {
    State& S = TheState();
    // Parking and cancelling may happen on other threads, so the size is read under the lock. It
    // can be out of date as soon as the function returns.
    std::lock_guard<std::mutex> Guard(S.Lock);
    return S.Parked.size();
}

} // namespace iotest
