// How the user-mode API (and the kernel's Zw calls) build a request on a
// file handle: the file object is looked up and its granted access checked,
// the caller's event taken, an IRP allocated with the requestor, status
// block, event and completion callback filled in, the caller's buffers
// attached by transfer method, and the IRP sent. Synchronous file objects
// serialise their requests and the call waits for the final status; other
// calls return STATUS_PENDING and complete through the event, the file
// handle or the callback.
#include <cstring>
#include <new>

#include "hosted/process.h"
#include "hosted/sections.h"
#include "internal.h"

namespace hosted::io::internal {
PEPROCESS CurrentHandleTable() {
    return PsGetCurrentProcess();
}

bool IsForeignKernelHandle(HANDLE Handle, KPROCESSOR_MODE Mode) {
    LONG_PTR Value = reinterpret_cast<LONG_PTR>(Handle);
    // The system process's own handles are kernel handles; a user process
    // may not name them.
    return Mode == UserMode && Value < -2 && PsGetCurrentProcess() != hosted::ps::SystemProcess();
}

PFILE_OBJECT ReferenceFileByHandle(HANDLE Handle, KPROCESSOR_MODE Mode, ACCESS_MASK* Granted,
                                   NTSTATUS* Status) {
    if (IsForeignKernelHandle(Handle, Mode)) {
        *Status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    PVOID Body = nullptr;
    *Status = hosted::ob::ReferenceByHandle(CurrentHandleTable(), Handle, &HostedFileType, &Body,
                                            Granted);
    return NT_SUCCESS(*Status) ? static_cast<PFILE_OBJECT>(Body) : nullptr;
}

NTSTATUS BeginRequest(Request& R, HANDLE FileHandle, ACCESS_MASK Required, ACCESS_MASK AnyOf,
                      HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                      PIO_STATUS_BLOCK IoStatusBlock, UCHAR MajorFunction, UCHAR MinorFunction,
                      KPROCESSOR_MODE Mode) {
    R = Request{};
    R.Mode = Mode;
    if (IoStatusBlock == nullptr) {
        return Mode == UserMode ? STATUS_ACCESS_VIOLATION : STATUS_INVALID_PARAMETER;
    }
    NTSTATUS Status;
    R.File = ReferenceFileByHandle(FileHandle, Mode, &R.Granted, &Status);
    if (R.File == nullptr) {
        return Status;
    }
    // Kernel-mode callers are trusted with whatever their handle allows.
    if (Mode == UserMode &&
        ((R.Granted & Required) != Required || (AnyOf != 0 && (R.Granted & AnyOf) == 0))) {
        ObfDereferenceObject(R.File);
        R.File = nullptr;
        return STATUS_ACCESS_DENIED;
    }
    if (Event != nullptr) {
        PVOID Body = nullptr;
        ACCESS_MASK Ignored;
        Status = hosted::ob::ReferenceByHandle(CurrentHandleTable(), Event, &HostedEventType, &Body,
                                               &Ignored);
        if (!NT_SUCCESS(Status)) {
            ObfDereferenceObject(R.File);
            R.File = nullptr;
            return Status;
        }
        R.Event = static_cast<PKEVENT>(Body);
        KeClearEvent(R.Event);
    }
    R.Synchronous = (R.File->Flags & FO_SYNCHRONOUS_IO) != 0;
    if (R.Synchronous) {
        KeWaitForSingleObject(&R.File->Lock, Executive, KernelMode, FALSE, nullptr);
        R.LockHeld = true;
    }
    KeClearEvent(&R.File->Event);
    R.Device = IoGetRelatedDeviceObject(R.File);
    R.Irp = AllocateIrp(R.Device->StackSize, true);
    if (R.Irp == nullptr) {
        return AbandonRequest(R, STATUS_INSUFFICIENT_RESOURCES);
    }
    IrpHeader* Header = HeaderOf(R.Irp);
    AssociateThread(R.Irp);
    Header->ReferencedFile = true;
    Header->ReferencedEvent = R.Event != nullptr;
    Header->CompletionCallback = ApcRoutine;
    Header->CompletionContext = ApcContext;
    ObfReferenceObject(R.File); // the IRP's own reference
    if (R.Event != nullptr) {
        ObfReferenceObject(R.Event);
    }
    R.Irp->RequestorMode = Mode;
    R.Irp->UserIosb = IoStatusBlock;
    R.Irp->UserEvent = R.Event;
    R.Irp->Tail.Overlay.OriginalFileObject = R.File;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->MajorFunction = MajorFunction;
    Stack->MinorFunction = MinorFunction;
    Stack->FileObject = R.File;
    return STATUS_SUCCESS;
}

bool AddUserBuffer(Request& R, PVOID* Buffer, SIZE_T Length, bool Output) {
    if (Length == 0 || R.Mode == KernelMode) {
        return true;
    }
    if (!IsPlausibleUserBuffer(*Buffer, Length)) {
        return false;
    }
    if (PVOID View = MakeUserView(R.Irp, *Buffer, Length, Output)) {
        *Buffer = View;
    }
    uint64_t Ticket = RegisterUserRange(PsGetCurrentProcess(), *Buffer, Length);
    if (Ticket == 0) {
        return false;
    }
    HeaderOf(R.Irp)->UserRanges.push_back(Ticket);
    return true;
}

namespace {

void EndCall(Request& R) {
    if (R.LockHeld) {
        KeSetEvent(&R.File->Lock, IO_NO_INCREMENT, FALSE);
        R.LockHeld = false;
    }
    if (R.Event != nullptr) {
        ObfDereferenceObject(R.Event);
        R.Event = nullptr;
    }
    if (R.File != nullptr) {
        ObfDereferenceObject(R.File);
        R.File = nullptr;
    }
}

} // namespace

NTSTATUS AbandonRequest(Request& R, NTSTATUS Status) {
    if (R.Irp != nullptr) {
        PIRP Irp = R.Irp;
        IrpHeader* Header = HeaderOf(Irp);
        ReleaseUserViews(Irp, false);
        for (PMDL Mdl = Irp->MdlAddress; Mdl != nullptr;) {
            PMDL Next = Mdl->Next;
            if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
                MmUnlockPages(Mdl);
            }
            IoFreeMdl(Mdl);
            Mdl = Next;
        }
        Irp->MdlAddress = nullptr;
        if (Irp->Flags & IRP_DEALLOCATE_BUFFER) {
            FreeSystemBuffer(Irp->AssociatedIrp.SystemBuffer);
        }
        for (void* Block : Header->Owned) {
            ::operator delete(Block);
        }
        Header->Owned.clear();
        if (Header->ReferencedFile) {
            ObfDereferenceObject(R.File);
        }
        if (Header->ReferencedEvent) {
            ObfDereferenceObject(R.Event);
        }
        ReleaseIrp(Irp);
        R.Irp = nullptr;
    }
    EndCall(R);
    return Status;
}

NTSTATUS SubmitRequest(Request& R, bool SynchronousApi) {
    PIRP Irp = R.Irp;
    KEVENT Done;
    PIO_STATUS_BLOCK Iosb = Irp->UserIosb;
    bool WaitOwn = SynchronousApi && !R.Synchronous && R.Event == nullptr;
    if (WaitOwn) {
        // A call that is synchronous by nature waits even on an
        // asynchronous file object.
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        Irp->UserEvent = &Done;
        Irp->Flags |= IRP_SYNCHRONOUS_API;
    } else if (SynchronousApi || R.Synchronous) {
        Irp->Flags |= IRP_SYNCHRONOUS_API;
    }
    PublishUserCall(Irp);
    // A user thread of an ending process starts no new I/O. Asked after the
    // IRP is published: either the exit hook's sweep of the process's IRPs
    // sees this one, or the process was already marked as ending when the
    // sweep began and the question below sees that. Kernel calls made while
    // the process runs down still go through.
    if (R.Mode == UserMode && hosted::ps::IsTerminating(HeaderOf(Irp)->Process)) {
        return AbandonRequest(R, STATUS_PROCESS_IS_TERMINATING);
    }
    R.Irp = nullptr;
    NoteRequest(R.Device, IoGetNextIrpStackLocation(Irp)->MajorFunction);
    PinIrp(Irp);
    NTSTATUS Status = IofCallDriver(R.Device, Irp);
    AwaitFinalStage(Irp, Status);
    // Pended: the caller's buffers are out of the driver's reach by their
    // user addresses until the final stage, which runs in this thread.
    if (Status == STATUS_PENDING && !IsFreed(Irp)) {
        CloseUserViews(Irp);
    }
    UnpinIrp(Irp);
    if (Status == STATUS_PENDING) {
        if (R.Synchronous) {
            KeWaitForSingleObject(&R.File->Event, Executive, R.Mode, FALSE, nullptr);
            Status = R.File->FinalStatus;
        } else if (WaitOwn) {
            KeWaitForSingleObject(&Done, Executive, R.Mode, FALSE, nullptr);
            Status = Iosb->Status;
        }
    }
    EndCall(R);
    return Status;
}

namespace {

// A buffer in the memory manager's view arena must lie in a view of the
// caller, one it may write when the request writes it.
bool InCallersView(const Request& R, const void* Buffer, SIZE_T Length, bool Write) {
    return R.Mode == KernelMode || Length == 0 || !hosted::mm::ArenaHolds(Buffer, Length) ||
           hosted::mm::IsViewRange(PsGetCurrentProcess(), Buffer, Length, Write);
}

} // namespace

NTSTATUS AttachSystemBuffer(Request& R, PVOID Input, ULONG InputLength, PVOID Output,
                            ULONG OutputLength) {
    ULONG Size = InputLength > OutputLength ? InputLength : OutputLength;
    if (Size == 0) {
        return STATUS_SUCCESS;
    }
    if (R.Mode == UserMode && (!IsPlausibleUserBuffer(Input, InputLength) ||
                               !IsPlausibleUserBuffer(Output, OutputLength))) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (!InCallersView(R, Input, InputLength, false) ||
        !InCallersView(R, Output, OutputLength, true)) {
        return STATUS_ACCESS_VIOLATION;
    }
    void* System = AllocateSystemBuffer(Size, Input, InputLength);
    if (System == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIRP Irp = R.Irp;
    Irp->AssociatedIrp.SystemBuffer = System;
    Irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (OutputLength != 0) {
        Irp->Flags |= IRP_INPUT_OPERATION;
        Irp->UserBuffer = Output;
        HeaderOf(Irp)->OutputLength = OutputLength;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AttachMdl(Request& R, PVOID Buffer, ULONG Length, LOCK_OPERATION Operation) {
    if (Length == 0) {
        return STATUS_SUCCESS;
    }
    if (!InCallersView(R, Buffer, Length, Operation != IoReadAccess)) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (!AddUserBuffer(R, &Buffer, Length, Operation != IoReadAccess)) {
        return STATUS_ACCESS_VIOLATION;
    }
    R.Irp->UserBuffer = Buffer;
    PMDL Mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, R.Irp);
    if (Mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS Status = STATUS_SUCCESS;
    SEH_TRY {
        MmProbeAndLockPages(Mdl, R.Mode, Operation);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        Status = GetExceptionCode();
        R.Irp->MdlAddress = nullptr;
        IoFreeMdl(Mdl);
    }
    SEH_END;
    return Status;
}

NTSTATUS AttachByDeviceFlags(Request& R, PVOID Buffer, ULONG Length, bool Output) {
    if (R.Mode == UserMode && !IsPlausibleUserBuffer(Buffer, Length)) {
        return STATUS_ACCESS_VIOLATION;
    }
    R.Irp->UserBuffer = Buffer;
    if (R.Device->Flags & DO_BUFFERED_IO) {
        return Output ? AttachSystemBuffer(R, nullptr, 0, Buffer, Length)
                      : AttachSystemBuffer(R, Buffer, Length, nullptr, 0);
    }
    if (R.Device->Flags & DO_DIRECT_IO) {
        return AttachMdl(R, Buffer, Length, Output ? IoWriteAccess : IoReadAccess);
    }
    if (!InCallersView(R, Buffer, Length, Output)) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (!AddUserBuffer(R, &Buffer, Length, Output)) {
        return STATUS_ACCESS_VIOLATION;
    }
    R.Irp->UserBuffer = Buffer;
    return STATUS_SUCCESS;
}

} // namespace hosted::io::internal
