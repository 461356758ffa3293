// IRP_MJ_SET_INFORMATION: the file position is set here alone; every other
// class goes to the service with the FCB's name and a copy of the caller's
// record (for a rename or link, the rename block of ops/rename.cpp). Before
// a rename the cached data of the file (of every file below a directory)
// and of the target is written back and purged; before an end-of-file set
// the cache is written back and purged, and a size that would cut a user's
// mapped view is refused. The completion applies the service's answer to
// the driver's own state (the delete-pending marks, the FCB's name after a
// rename) and reports the change to directory watchers.
//
// Paging requests (the memory manager making a file longer for a mapping)
// arrive with the FCB's resources held by their caller: they take no
// flush, and their completion takes no FCB resource either, or it would
// wait for the caller that waits for it.
#include "core/dispatch.h"
#include "core/log.h"
#include "core/resource_lock.h"
#include "core/routes.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/cc.h"
#include "platform/information.h"
#include "platform/mm.h"
#include "platform/rtl.h"

namespace {

BOOLEAN IsRenameOrLink(FILE_INFORMATION_CLASS Class) {
    return Class == FileRenameInformation || Class == FileLinkInformation;
}

// The rename's target: the CCB and FCB behind the directory the system
// opened for it, flushed like the file itself.
void FlushRenameTarget(PFILE_OBJECT Target) {
    if (Target == nullptr) {
        return;
    }
    PCCB Ccb = TarvoCcbFromBlock(Target->FsContext2);
    if (Ccb != nullptr) {
        FlushAllCachedFcb(TarvoFcbFromBlock(Ccb->Fcb), Target);
    }
}

// Before an end of file is set: a user's mapped view at or beyond it
// refuses the change; otherwise the cache is written back and emptied so
// that nothing cached lies beyond the new end.
NTSTATUS PrepareEndOfFile(PFCB Fcb, PFILE_OBJECT FileObject, const VOID* Caller, BOOLEAN PagingIo) {
    PSECTION_OBJECT_POINTERS Sections = FileObject->SectionObjectPointer;
    if (Sections == nullptr || ReadPointerAcquire(&Sections->DataSectionObject) == nullptr) {
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER EndOfFile = ((const FILE_END_OF_FILE_INFORMATION*)Caller)->EndOfFile;
    if (EndOfFile.QuadPart < 0) {
        // No file ends before its start; the memory manager is not asked.
        return STATUS_INVALID_PARAMETER;
    }
    if (!MmCanFileBeTruncated(Sections, &EndOfFile)) {
        return STATUS_USER_MAPPED_FILE;
    }
    if (PagingIo) {
        return STATUS_SUCCESS;
    }
    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchSetInformation:494");
    TarvoAcquireFcbPagingResource(Fcb, TRUE, "TarvoDispatchSetInformation:495");
    SEH_TRY_FINALLY {
        CcFlushCache(&Fcb->SectionObjectPointers, nullptr, 0, nullptr);
        CcPurgeCacheSection(&Fcb->SectionObjectPointers, nullptr, 0, FALSE);
    }
    SEH_FINALLY {
        TarvoReleaseFcbPagingResource(Fcb);
        TarvoReleaseFcbResource(Fcb);
    }
    SEH_END_FINALLY;
    return STATUS_SUCCESS;
}

// The set-information record: fields, the FCB's name and the information
// block. The name is copied under the FCB's NameLock, so a rename that
// completes meanwhile (possible only when the main resource is not held)
// is seen whole or not at all: when the length changed, the record is
// built again for the new one.
NTSTATUS BuildSetInformationRecord(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCCB Ccb,
                                   PEVENT_REQUEST* Built) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFCB Fcb = Ccb->Fcb;
    PDCB Dcb = TarvoVcbFromDevice(DeviceObject)->Dcb;
    FILE_INFORMATION_CLASS Class = IrpSp->Parameters.SetFile.FileInformationClass;
    ULONG Length = IrpSp->Parameters.SetFile.Length;
    PFILE_OBJECT Target = IsRenameOrLink(Class) ? IrpSp->Parameters.SetFile.FileObject : nullptr;
    const UCHAR* Caller = (const UCHAR*)Irp->AssociatedIrp.SystemBuffer;
    if (Caller == nullptr && Length != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    for (;;) {
        USHORT NameLength = TarvoFcbNameLength(Fcb);
        ULONGLONG Size = (ULONGLONG)TARVO_REQUEST_FIXED_SIZE + NameLength + Length +
                         TarvoRenameTargetRoom(Target);
        if (Size > MAXULONG) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PEVENT_REQUEST Record = TarvoAllocateRequest(Dcb, Irp, (ULONG)Size, Ccb);
        if (Record == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PUCHAR Bytes = (PUCHAR)Record;
        if (!TarvoCopyFcbName(Fcb, NameLength,
                              (PWCHAR)(Bytes + TARVO_SET_INFORMATION_NAME_OFFSET))) {
            TarvoFreeEventRequest(Record);
            continue;
        }
        Record->Context = Ccb->UserContext;
        if (Irp->Flags & IRP_PAGING_IO) {
            Record->FileFlags |= TARVO_FLAG_PAGING_IO;
        }
        SET_INFORMATION_REQUEST_PAYLOAD Fields;
        Fields.FileInformationClass = (ULONG)Class;
        Fields.BufferLength = Length;
        Fields.BufferOffset = TarvoSetInformationBlockOffset(NameLength);
        Fields.FileNameLength = NameLength;
        RtlCopyMemory(Record->Payload, &Fields, sizeof(Fields));
        PUCHAR Block = Bytes + Fields.BufferOffset;
        NTSTATUS Status = STATUS_SUCCESS;
        if (IsRenameOrLink(Class)) {
            Status = TarvoFillRenameBlock(Block, Caller, Length, Target);
        } else if (Length != 0) {
            RtlCopyMemory(Block, Caller, Length);
        }
        if (!NT_SUCCESS(Status)) {
            TarvoFreeEventRequest(Record);
            return Status;
        }
        *Built = Record;
        return STATUS_SUCCESS;
    }
}

} // namespace

NTSTATUS TarvoDispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    NTSTATUS Status = STATUS_INVALID_PARAMETER;
    PFCB Fcb = nullptr;
    BOOLEAN Held = FALSE;

    SEH_TRY_FINALLY {
        PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
        if (FileObject == nullptr || Vcb == nullptr) {
            SEH_LEAVE;
        }
        PCCB Ccb = TarvoCcbFromBlock(FileObject->FsContext2);
        if (!TarvoCheckCCB(Vcb->Dcb, Ccb) || TarvoFcbFromBlock(Ccb->Fcb) == nullptr) {
            SEH_LEAVE;
        }
        Fcb = Ccb->Fcb;
        BOOLEAN PagingIo = (Irp->Flags & IRP_PAGING_IO) != 0;
        TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_SET_INFORMATION);
        FILE_INFORMATION_CLASS Class = IrpSp->Parameters.SetFile.FileInformationClass;
        ULONG Length = IrpSp->Parameters.SetFile.Length;
        PVOID Caller = Irp->AssociatedIrp.SystemBuffer;

        // (SEH_LEAVE leaves the guarded body only outside a switch.)
        if (Class == FilePositionInformation) {
            if (Caller == nullptr || Length < sizeof(FILE_POSITION_INFORMATION)) {
                SEH_LEAVE;
            }
            FileObject->CurrentByteOffset = ((PFILE_POSITION_INFORMATION)Caller)->CurrentByteOffset;
            Status = STATUS_SUCCESS;
            SEH_LEAVE;
        }
        if (Class == FileRenameInformation) {
            FlushRenameTarget(IrpSp->Parameters.SetFile.FileObject);
            FlushAllCachedFcb(Fcb, FileObject);
        }
        if (Class == FileEndOfFileInformation) {
            if (Caller == nullptr || Length < sizeof(FILE_END_OF_FILE_INFORMATION)) {
                SEH_LEAVE;
            }
            Status = PrepareEndOfFile(Fcb, FileObject, Caller, PagingIo);
            if (!NT_SUCCESS(Status)) {
                SEH_LEAVE;
            }
        }

        if (!PagingIo || !Vcb->Dcb->PagingSetInfoUnlocked) {
            TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchSetInformation:553");
            Held = TRUE;
        }
        PEVENT_REQUEST Record = nullptr;
        Status = BuildSetInformationRecord(DeviceObject, Irp, Ccb, &Record);
        if (!NT_SUCCESS(Status)) {
            SEH_LEAVE;
        }
        Status = TarvoCheckOplock(Fcb, Irp, Record, TarvoOplockComplete, TarvoPrePostIrp);
        if (Status == STATUS_PENDING) {
            SEH_LEAVE; // the oplock package holds the IRP and the record
        }
        if (Status != STATUS_SUCCESS) {
            TarvoFreeEventRequest(Record);
            SEH_LEAVE;
        }
        Status = TarvoQueueRequest(DeviceObject, Irp, Record, 0);
    }
    SEH_FINALLY {
        if (Held) {
            TarvoReleaseFcbResource(Fcb);
        }
        if (!AbnormalTermination()) {
            TarvoCompleteIrp(Irp, Status, 0);
        }
    }
    SEH_END_FINALLY;
    return Status;
}

namespace {

// The delete mark of the handle, its file and its file object, set when the
// service accepted the file for deletion (unless an image section cannot
// go) and cleared when it took a delete back. The caller holds the CCB
// Resource and the FCB's main resource exclusively.
NTSTATUS ApplyDisposition(PFCB Fcb, PCCB Ccb, PFILE_OBJECT FileObject, BOOLEAN DeleteOnClose) {
    if (!DeleteOnClose) {
        InterlockedAnd(&Ccb->Flags, ~(LONG)TARVO_FLAG_DELETE_ON_CLOSE);
        InterlockedAnd(&Fcb->Flags, ~(LONG)TARVO_FLAG_DELETE_ON_CLOSE);
        FileObject->DeletePending = FALSE;
        return STATUS_SUCCESS;
    }
    if (!MmFlushImageSection(&Fcb->SectionObjectPointers, MmFlushForDelete)) {
        return STATUS_CANNOT_DELETE;
    }
    InterlockedOr(&Ccb->Flags, (LONG)TARVO_FLAG_DELETE_ON_CLOSE);
    InterlockedOr(&Fcb->Flags, (LONG)TARVO_FLAG_DELETE_ON_CLOSE);
    FileObject->DeletePending = TRUE;
    return STATUS_SUCCESS;
}

// What watchers hear of a change the service accepted. A paging request's
// completion holds no FCB resource, so it reports a copy of the name.
void ReportSetInformation(PFCB Fcb, PFILE_OBJECT FileObject, FILE_INFORMATION_CLASS Class,
                          PCUNICODE_STRING OldName, BOOLEAN NameStable) {
    ULONG NameFilter = (ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DIRECTORY)
                           ? FILE_NOTIFY_CHANGE_DIR_NAME
                           : FILE_NOTIFY_CHANGE_FILE_NAME;
    switch (Class) {
    case FileBasicInformation:
        TarvoNotifyReportFcbChange(Fcb,
                                   FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                       FILE_NOTIFY_CHANGE_LAST_ACCESS | FILE_NOTIFY_CHANGE_CREATION,
                                   FILE_ACTION_MODIFIED);
        break;
    case FileRenameInformation:
        TarvoReportRename(Fcb, OldName, NameFilter);
        break;
    case FileDispositionInformation:
        if (FileObject->DeletePending) {
            TarvoNotifyReportFcbChange(Fcb, NameFilter, FILE_ACTION_REMOVED);
        }
        break;
    case FileAllocationInformation:
    case FileEndOfFileInformation:
    case FileValidDataLengthInformation:
        if (NameStable) {
            TarvoNotifyReportFcbChange(Fcb, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);
        } else {
            UNICODE_STRING Name;
            if (NT_SUCCESS(TarvoCaptureFcbName(Fcb, &Name))) {
                TarvoNotifyReportChange(Fcb, &Name, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);
                ExFreePoolWithTag(Name.Buffer, TARVO_POOL_TAG);
            }
        }
        break;
    default:
        break;
    }
}

} // namespace

void TarvoCompleteSetInformation(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply) {
    PIRP Irp = Entry->Irp;
    PIO_STACK_LOCATION IrpSp = Entry->IrpSp;
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PCCB Ccb = TarvoCcbFromFileObject(FileObject);
    PFCB Fcb = Ccb != nullptr ? TarvoFcbFromBlock(Ccb->Fcb) : nullptr;
    if (Fcb == nullptr) {
        TarvoCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    PVCB Vcb = Fcb->Vcb;
    FILE_INFORMATION_CLASS Class = IrpSp->Parameters.SetFile.FileInformationClass;
    BOOLEAN PagingIo = (Irp->Flags & IRP_PAGING_IO) != 0;
    NTSTATUS Status = Reply->Status;
    BOOLEAN VcbHeld = FALSE;
    BOOLEAN FcbHeld = FALSE;
    UNICODE_STRING OldName = {};

    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Ccb->Resource, TRUE);
    if (NT_SUCCESS(Status) && Class == FileRenameInformation) {
        TarvoAcquireVcbResource(Vcb, TRUE, "TarvoCompleteSetInformation:784");
        VcbHeld = TRUE;
    }
    if (!PagingIo) {
        TarvoAcquireFcbResource(Fcb, TRUE, "TarvoCompleteSetInformation:787");
        FcbHeld = TRUE;
    }
    Ccb->UserContext = Reply->Context;
    if (NT_SUCCESS(Status)) {
        if (Class == FileDispositionInformation) {
            Status = ApplyDisposition(Fcb, Ccb, FileObject, (Reply->Result & 0xFF) != 0);
        } else if (Class == FileRenameInformation) {
            Status = TarvoReplaceFcbName(Vcb, Fcb, Reply->Buffer, Reply->BufferLength, &OldName);
        }
    }
    ExReleaseResourceLite(&Ccb->Resource);
    KeLeaveCriticalRegion();

    if (NT_SUCCESS(Status)) {
        ReportSetInformation(Fcb, FileObject, Class, &OldName, FcbHeld);
    }
    if (OldName.Buffer != nullptr) {
        ExFreePoolWithTag(OldName.Buffer, TARVO_POOL_TAG);
    }
    if (FcbHeld) {
        TarvoReleaseFcbResource(Fcb);
    }
    if (VcbHeld) {
        TarvoReleaseVcbResource(Vcb);
    }
    TarvoCompleteIrp(Irp, Status, Reply->BufferLength);
}
