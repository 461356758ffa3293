// IRP_MJ_WRITE: every write of a file on the volume goes to the service
// with its data. A write whose record fits in 32768 bytes travels in that
// record; a larger one is queued as a 176-byte notice while the full record
// stays with the IRP (the channel's stored write record) until the service
// fetches it by the notice's serial number. Before queueing, the cached
// range is written back and purged so that the cache never holds older data
// than the service, and the oplock check is made under the FCB's main
// resource, held shared until the request is queued. Paging writes (the
// cache and memory managers writing pages back) take no lock and no check
// here: their callers hold the FCB's resources already.
#include "core/dispatch.h"
#include "core/log.h"
#include "core/resource_lock.h"
#include "core/routes.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/cc.h"
#include "platform/rtl.h"

namespace {

// Writes back and purges the cached data of the range (of the whole file
// when Offset is NULL).
void FlushAndPurgeCachedRange(PFCB Fcb, PLARGE_INTEGER Offset, ULONG Length) {
    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchWrite:122");
    TarvoAcquireFcbPagingResource(Fcb, TRUE, "TarvoDispatchWrite:123");
    SEH_TRY_FINALLY {
        CcFlushCache(&Fcb->SectionObjectPointers, Offset, Length, nullptr);
        CcPurgeCacheSection(&Fcb->SectionObjectPointers, Offset, Length, FALSE);
    }
    SEH_FINALLY {
        TarvoReleaseFcbPagingResource(Fcb);
        TarvoReleaseFcbResource(Fcb);
    }
    SEH_END_FINALLY;
}

// The full write record: header, fields and the caller's data from byte
// 66. STATUS_INVALID_USER_BUFFER when the caller's buffer cannot be read;
// the record is then freed.
NTSTATUS FillWriteRecord(PEVENT_REQUEST Record, PCCB Ccb, ULONG FileFlags, LONGLONG Offset,
                         ULONG Length, const VOID* Buffer) {
    Record->Context = Ccb->UserContext;
    Record->FileFlags |= FileFlags;
    WRITE_REQUEST_PAYLOAD Fields{};
    Fields.ByteOffset = Offset;
    Fields.BufferLength = Length;
    Fields.BufferOffset = TARVO_WRITE_DATA_OFFSET;
    RtlCopyMemory(Record->Payload, &Fields, sizeof(Fields));
    NTSTATUS Status = STATUS_SUCCESS;
    SEH_TRY {
        RtlCopyMemory((PUCHAR)Record + TARVO_WRITE_DATA_OFFSET, Buffer, Length);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        Status = STATUS_INVALID_USER_BUFFER;
    }
    SEH_END;
    return Status;
}

// The 176-byte notice of a split write: the full record's first 66 bytes,
// its own length and the full record's size.
PEVENT_REQUEST BuildWriteNotice(PDCB Dcb, PIRP Irp, PCCB Ccb, PEVENT_REQUEST Full) {
    PEVENT_REQUEST Notice = TarvoAllocateRequest(Dcb, Irp, TARVO_REQUEST_FIXED_SIZE, Ccb);
    if (Notice == nullptr) {
        return nullptr;
    }
    RtlCopyMemory(Notice, Full, TARVO_WRITE_DATA_OFFSET);
    Notice->Length = TARVO_REQUEST_FIXED_SIZE;
    ULONG RequestLength = Full->Length;
    RtlCopyMemory(Notice->Payload + offsetof(WRITE_REQUEST_PAYLOAD, RequestLength), &RequestLength,
                  sizeof(RequestLength));
    return Notice;
}

} // namespace

NTSTATUS TarvoDispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    ULONG Length = IrpSp->Parameters.Write.Length;
    NTSTATUS Status = STATUS_INVALID_PARAMETER;
    PFCB Fcb = nullptr;
    BOOLEAN Held = FALSE;

    SEH_TRY_FINALLY {
        TARVO_HANDLE_BLOCKS Blocks;
        if (!TarvoStartTransfer(DeviceObject, FileObject, Length, STATUS_INVALID_PARAMETER, &Blocks,
                                &Status)) {
            SEH_LEAVE;
        }
        PCCB Ccb = Blocks.Ccb;
        PDCB Dcb = Blocks.Dcb;
        Fcb = Blocks.Fcb;
        TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_WRITE);
        if (ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DIRECTORY) {
            Status = STATUS_INVALID_PARAMETER;
            SEH_LEAVE;
        }
        // Read here, in the caller's context: nothing is locked.
        PVOID Buffer = TarvoIrpBuffer(Irp);
        if (Buffer == nullptr) {
            Status = STATUS_INVALID_PARAMETER;
            SEH_LEAVE;
        }

        LARGE_INTEGER Offset = IrpSp->Parameters.Write.ByteOffset;
        BOOLEAN Append = TarvoIsOffsetMarker(Offset, FILE_WRITE_TO_END_OF_FILE);
        BOOLEAN PagingIo = (Irp->Flags & IRP_PAGING_IO) != 0;
        BOOLEAN Synchronous = (FileObject->Flags & FO_SYNCHRONOUS_IO) != 0;
        ULONG FileFlags = TarvoTransferFlags(Irp, FileObject);
        if (Append) {
            FileFlags |= TARVO_FLAG_WRITE_TO_END_OF_FILE;
        }
        // The offset sent: a synchronous handle's current position stands in
        // for the marker; other handles send the marker as it is.
        BOOLEAN AtPosition = TarvoIsOffsetMarker(Offset, FILE_USE_FILE_POINTER_POSITION);
        if (AtPosition && Synchronous) {
            Offset = FileObject->CurrentByteOffset;
            AtPosition = FALSE;
        }

        // The cached range the write replaces, from where it really starts:
        // the whole file for an append and wherever the service decides the
        // offset (the marker of a handle without a position of its own).
        if (!PagingIo && FileObject->SectionObjectPointer != nullptr &&
            FileObject->SectionObjectPointer->DataSectionObject != nullptr) {
            FlushAndPurgeCachedRange(Fcb, Append || AtPosition ? nullptr : &Offset, Length);
        }
        if (Append && PagingIo) {
            // A page written back has a place; one at end of file has none.
            Status = STATUS_SUCCESS;
            SEH_LEAVE;
        }

        ULONGLONG Total = (ULONGLONG)TARVO_REQUEST_FIXED_SIZE + Length;
        if (Total > MAXULONG) {
            TARVO_LOG_CONTEXT LogContext = {DeviceObject->DriverObject, IRP_MJ_WRITE};
            Status = TarvoLogError(&LogContext, STATUS_INVALID_PARAMETER,
                                   TARVO_WIDE("Write with unsupported total size: %I64u"), Total);
            SEH_LEAVE;
        }
        PEVENT_REQUEST Full = TarvoAllocateRequest(Dcb, Irp, (ULONG)Total, Ccb);
        if (Full == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        Status = FillWriteRecord(Full, Ccb, FileFlags, Offset.QuadPart, Length, Buffer);
        if (!NT_SUCCESS(Status)) {
            TarvoFreeEventRequest(Full);
            SEH_LEAVE;
        }

        PEVENT_REQUEST Queued = Full;
        if (Total > TARVO_REQUEST_LIMIT) {
            Queued = BuildWriteNotice(Dcb, Irp, Ccb, Full);
            if (Queued == nullptr) {
                TarvoFreeEventRequest(Full);
                Status = STATUS_INSUFFICIENT_RESOURCES;
                SEH_LEAVE;
            }
            TarvoStoreWriteRecord(Irp, Full);
        }
        if (!PagingIo) {
            TarvoAcquireFcbResource(
                Fcb, FALSE, Queued == Full ? "TarvoDispatchWrite:237" : "TarvoDispatchWrite:298");
            Held = TRUE;
            Status = TarvoCheckOplock(Fcb, Irp, Queued, TarvoOplockComplete, TarvoPrePostIrp);
            if (Status == STATUS_PENDING) {
                SEH_LEAVE; // the oplock package holds the IRP and the request
            }
            if (Status != STATUS_SUCCESS) {
                TarvoFreeEventRequest(Queued);
                TarvoDiscardWriteRecord(Irp);
                SEH_LEAVE;
            }
        }
        Status = TarvoQueueRequest(DeviceObject, Irp, Queued, 0);
        if (Status != STATUS_PENDING) {
            // Refused: the queue freed what it was given, not the stored
            // record.
            TarvoDiscardWriteRecord(Irp);
        }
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

void TarvoCompleteWrite(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply) {
    PIRP Irp = Entry->Irp;
    PFILE_OBJECT FileObject = Entry->IrpSp->FileObject;
    PCCB Ccb = FileObject != nullptr ? TarvoCcbFromBlock(FileObject->FsContext2) : nullptr;
    if (Ccb != nullptr) {
        Ccb->UserContext = Reply->Context;
    }
    NTSTATUS Status = Reply->Status;
    ULONG Written = Reply->BufferLength;
    if (Written > Entry->IrpSp->Parameters.Write.Length) {
        // More written than was given: the count cannot be true, and a
        // caller that trusted it would step past its own buffer.
        TarvoCompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    if (NT_SUCCESS(Status) && Written != 0 && FileObject != nullptr &&
        (FileObject->Flags & FO_SYNCHRONOUS_IO) && !(Irp->Flags & IRP_PAGING_IO)) {
        FileObject->CurrentByteOffset.QuadPart = (LONGLONG)Reply->Result;
    }
    TarvoCompleteIrp(Irp, Status, Written);
}
