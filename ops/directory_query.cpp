// IRP_MJ_DIRECTORY_CONTROL: the routing of its two minor functions, and the
// directory query, which the service answers. A handle's first query fixes
// its search pattern (or, without one, that it lists everything); every
// query sends that pattern and the index to start from: the one the caller
// names, 0 for a restart, else where the handle's last answer ended. The
// service lays the entries out in the caller's class; the completion
// checks that they stay inside the answer before the caller sees them.
// Change notifications are parked in ops/directory_notify.cpp.
#include "core/dispatch.h"
#include "core/log.h"
#include "core/routes.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/rtl.h"

namespace {

// What a reply that cannot be handed to the caller is completed with: the
// service's answer is not what the protocol allows.
#define TARVO_BAD_LISTING_STATUS STATUS_INTERNAL_ERROR

// Fixes the handle's pattern with its first query: the caller's pattern, or
// TARVO_FLAG_MATCH_ALL without one. Later queries keep what the first one
// fixed. Two first queries on one asynchronous handle are kept apart by the
// handle's resource, so exactly one of them fixes it. Called with the CCB's
// resource held exclusively.
NTSTATUS CapturePattern_locked(PCCB Ccb, PUNICODE_STRING FileName) {
    if (Ccb->SearchPattern != nullptr || (ReadAcquire(&Ccb->Flags) & TARVO_FLAG_MATCH_ALL)) {
        return STATUS_SUCCESS;
    }
    if (FileName == nullptr) {
        InterlockedOr(&Ccb->Flags, (LONG)TARVO_FLAG_MATCH_ALL);
        return STATUS_SUCCESS;
    }
    ULONG Length = FileName->Length;
    PWCHAR Pattern =
        (PWCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, Length + sizeof(WCHAR), TARVO_POOL_TAG);
    if (Pattern == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Pattern, Length + sizeof(WCHAR));
    RtlCopyMemory(Pattern, FileName->Buffer, Length);
    Ccb->SearchPatternLength = Length;
    Ccb->SearchPattern = Pattern;
    return STATUS_SUCCESS;
}

// The index the query starts from: the caller's with SL_INDEX_SPECIFIED,
// else 0 for a restart, else where the handle's last answer ended.
ULONG StartIndex(PIO_STACK_LOCATION IrpSp, PCCB Ccb) {
    if (IrpSp->Flags & SL_INDEX_SPECIFIED) {
        return IrpSp->Parameters.QueryDirectory.FileIndex;
    }
    if (IrpSp->Flags & SL_RESTART_SCAN) {
        return 0;
    }
    return (ULONG)Ccb->NextFileIndex;
}

// The record: the handle's context, the class, the start, the caller's
// buffer size and the handle's pattern. Called with the CCB's resource
// held, which keeps the pattern fixed while it is copied.
PEVENT_REQUEST BuildQueryRecord_locked(PDCB Dcb, PIRP Irp, PIO_STACK_LOCATION IrpSp, PCCB Ccb,
                                       ULONG FileIndex) {
    ULONG PatternLength = Ccb->SearchPattern != nullptr ? Ccb->SearchPatternLength : 0;
    PEVENT_REQUEST Request =
        TarvoAllocateRequest(Dcb, Irp, TARVO_REQUEST_FIXED_SIZE + PatternLength, Ccb);
    if (Request == nullptr) {
        return nullptr;
    }
    Request->Context = Ccb->UserContext;
    DIRECTORY_REQUEST_PAYLOAD Payload{};
    Payload.FileInformationClass = (ULONG)IrpSp->Parameters.QueryDirectory.FileInformationClass;
    Payload.FileIndex = FileIndex;
    Payload.BufferLength = IrpSp->Parameters.QueryDirectory.Length;
    if (PatternLength != 0) {
        Payload.SearchPatternLength = PatternLength;
        Payload.SearchPatternOffset = 0;
        RtlCopyMemory((PUCHAR)Request + TARVO_DIRECTORY_PATTERN_OFFSET, Ccb->SearchPattern,
                      PatternLength);
    }
    RtlCopyMemory(Request->Payload, &Payload, sizeof(Payload));
    return Request;
}

} // namespace

NTSTATUS TarvoDispatchDirectoryControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    NTSTATUS Status = STATUS_INVALID_PARAMETER;
    if (FileObject != nullptr && Vcb != nullptr &&
        TarvoCheckCCB(Vcb->Dcb, (PCCB)FileObject->FsContext2)) {
        switch (IrpSp->MinorFunction) {
        case IRP_MN_QUERY_DIRECTORY:
            Status = TarvoQueryDirectory(DeviceObject, Irp);
            break;
        case IRP_MN_NOTIFY_CHANGE_DIRECTORY:
            Status = TarvoNotifyChangeDirectory(DeviceObject, Irp);
            break;
        default:
            break;
        }
    }
    TarvoCompleteIrp(Irp, Status, 0);
    return Status;
}

NTSTATUS TarvoQueryDirectory(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    PCCB Ccb = TarvoCcbFromBlock(IrpSp->FileObject->FsContext2);
    PFCB Fcb = Ccb != nullptr ? TarvoFcbFromBlock(Ccb->Fcb) : nullptr;
    if (Vcb == nullptr || Fcb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_DIRECTORY_CONTROL);

    ULONG Flags = 0;
    if (Irp->MdlAddress == nullptr) {
        NTSTATUS Locked = TarvoLockUserBuffer(Irp, IrpSp->Parameters.QueryDirectory.Length);
        if (!NT_SUCCESS(Locked)) {
            return Locked;
        }
        Flags = TARVO_BUFFER_LOCKED;
    }

    NTSTATUS Status = STATUS_SUCCESS;
    PEVENT_REQUEST Request = nullptr;
    ULONG FileIndex = 0;
    ExEnterCriticalRegionAndAcquireResourceExclusive(&Ccb->Resource);
    SEH_TRY_FINALLY {
        Status = CapturePattern_locked(Ccb, IrpSp->Parameters.QueryDirectory.FileName);
        if (!NT_SUCCESS(Status)) {
            SEH_LEAVE;
        }
        FileIndex = StartIndex(IrpSp, Ccb);
        Request = BuildQueryRecord_locked(Vcb->Dcb, Irp, IrpSp, Ccb, FileIndex);
        if (Request == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    SEH_FINALLY {
        ExReleaseResourceAndLeaveCriticalRegion(&Ccb->Resource);
    }
    SEH_END_FINALLY;
    if (Request == nullptr) {
        if (Flags & TARVO_BUFFER_LOCKED) {
            TarvoUnlockUserBuffer(Irp);
        }
        return Status;
    }
    // The completion checks the service's next index against the one sent:
    // the stack location is the driver's own, and nothing else reads this
    // field once the request is under way.
    IrpSp->Parameters.QueryDirectory.FileIndex = FileIndex;
    Status = TarvoQueueRequest(DeviceObject, Irp, Request, Flags);
    if (Status != STATUS_PENDING && (Flags & TARVO_BUFFER_LOCKED)) {
        TarvoUnlockUserBuffer(Irp);
    }
    return Status;
}

void TarvoCompleteDirectoryControl(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply) {
    PIRP Irp = Entry->Irp;
    PIO_STACK_LOCATION IrpSp = Entry->IrpSp;
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PCCB Ccb = TarvoCcbFromFileObject(FileObject);
    ULONG Length = IrpSp->Parameters.QueryDirectory.Length;
    ULONG Answered = Reply->BufferLength;
    PUCHAR Buffer = (PUCHAR)TarvoIrpBuffer(Irp);
    NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR Information = 0;

    if (Ccb != nullptr && Length != 0 && Buffer != nullptr && Length >= Answered) {
        // The handle's index moves under its resource, which the next
        // query of the handle reads it under.
        ExEnterCriticalRegionAndAcquireResourceExclusive(&Ccb->Resource);
        TARVO_LOG_CONTEXT Log = TarvoLogContextOf(IrpSp->DeviceObject);
        ULONG NextFileIndex = (ULONG)Reply->Result;
        ULONG SentIndex = IrpSp->Parameters.QueryDirectory.FileIndex;
        if (!TarvoDirectoryEntriesFit(IrpSp->Parameters.QueryDirectory.FileInformationClass,
                                      Reply->Buffer, Answered)) {
            // The caller would follow the chain out of its buffer.
            Status = TarvoLogError(&Log, TARVO_BAD_LISTING_STATUS,
                                   TARVO_WIDE("Directory listing answer of %lu bytes has an entry "
                                              "reaching outside it; the query fails."),
                                   Answered);
        } else if (NT_SUCCESS(Reply->Status) && Answered != 0 && NextFileIndex <= SentIndex) {
            // The caller's next query would list the same entries again,
            // for ever.
            Status = TarvoLogError(&Log, TARVO_BAD_LISTING_STATUS,
                                   TARVO_WIDE("Directory listing answer from index %lu says the "
                                              "next one starts at %lu, not after it; the query "
                                              "fails."),
                                   SentIndex, NextFileIndex);
        } else {
            RtlZeroMemory(Buffer, Length);
            RtlCopyMemory(Buffer, Reply->Buffer, Answered);
            Ccb->NextFileIndex = NextFileIndex;
            Ccb->UserContext = Reply->Context;
            Status = Reply->Status;
            Information = Answered;
        }
        ExReleaseResourceAndLeaveCriticalRegion(&Ccb->Resource);
    }
    if (Entry->BufferLocked & TARVO_BUFFER_LOCKED) {
        TarvoUnlockUserBuffer(Irp);
        Entry->BufferLocked &= ~TARVO_BUFFER_LOCKED;
    }
    TarvoCompleteIrp(Irp, Status, Information);
}
