// IRP_MJ_READ: every read of a file on the volume goes to the service,
// which answers with the data. Before the 176-byte request is queued the
// caller's buffer is locked (the completion fills it from the service's
// thread), dirty cached data of the range is written back so the service
// reads what the application wrote, and the oplock and byte-range-lock
// checks are made under the FCB's main resource, held shared until the
// request is queued. Paging reads (the cache and memory managers filling
// pages) take no lock and no check here: their callers hold the FCB's
// resources already.
#include "core/dispatch.h"
#include "core/resource_lock.h"
#include "core/routes.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/cc.h"
#include "platform/rtl.h"

namespace {

// The request to the service: the handle's context, the per-request flags
// and the range.
void FillReadRequest(PEVENT_REQUEST Request, PCCB Ccb, ULONG FileFlags, LONGLONG Offset,
                     ULONG Length) {
    Request->Context = Ccb->UserContext;
    Request->FileFlags |= FileFlags;
    READ_REQUEST_PAYLOAD Payload{};
    Payload.ByteOffset = Offset;
    Payload.BufferLength = Length;
    RtlCopyMemory(Request->Payload, &Payload, sizeof(Payload));
}

// Writes back the cached data of the range, so that the service's answer
// is what the application last wrote through the cache.
void FlushCachedRange(PFCB Fcb, LARGE_INTEGER Offset, ULONG Length) {
    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchRead:179");
    TarvoAcquireFcbPagingResource(Fcb, TRUE, "TarvoDispatchRead:180");
    SEH_TRY_FINALLY {
        CcFlushCache(&Fcb->SectionObjectPointers, &Offset, Length, nullptr);
    }
    SEH_FINALLY {
        TarvoReleaseFcbPagingResource(Fcb);
        TarvoReleaseFcbResource(Fcb);
    }
    SEH_END_FINALLY;
}

} // namespace

NTSTATUS TarvoDispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    ULONG Length = IrpSp->Parameters.Read.Length;
    NTSTATUS Status = STATUS_INVALID_PARAMETER;
    ULONG_PTR Information = 0;
    PFCB Fcb = nullptr;
    BOOLEAN Held = FALSE;

    SEH_TRY_FINALLY {
        // A read of nothing is done before either of these, by the start
        // every transfer shares.
        if (Length != 0 && IrpSp->MinorFunction == IRP_MN_COMPLETE) {
            Irp->MdlAddress = nullptr;
            Status = STATUS_SUCCESS;
            SEH_LEAVE;
        }
        if (Length != 0 && FileObject == nullptr) {
            // Nothing to read from: a buffer that can be mapped is handed
            // back as it stands.
            if (Irp->MdlAddress == nullptr) {
                Status = STATUS_INVALID_DEVICE_REQUEST;
            } else if (TarvoIrpBuffer(Irp) == nullptr) {
                Status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                Status = STATUS_SUCCESS;
                Information = Length;
            }
            SEH_LEAVE;
        }
        TARVO_HANDLE_BLOCKS Blocks;
        if (!TarvoStartTransfer(DeviceObject, FileObject, Length, STATUS_INVALID_DEVICE_REQUEST,
                                &Blocks, &Status)) {
            SEH_LEAVE;
        }
        PCCB Ccb = Blocks.Ccb;
        PDCB Dcb = Blocks.Dcb;
        Fcb = Blocks.Fcb;

        LARGE_INTEGER Offset = IrpSp->Parameters.Read.ByteOffset;
        if (TarvoIsOffsetMarker(Offset, FILE_USE_FILE_POINTER_POSITION)) {
            Offset = FileObject->CurrentByteOffset;
        }
        if (Irp->MdlAddress == nullptr) {
            // The MDL stays with the IRP: the I/O manager frees it at
            // completion, so the request is queued without BufferLocked.
            Status = TarvoLockUserBuffer(Irp, Length);
            if (!NT_SUCCESS(Status)) {
                SEH_LEAVE;
            }
        }
        TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_READ);
        if (Fcb->BlockUserModeDispatch) {
            // The special files read as empty.
            Status = STATUS_SUCCESS;
            SEH_LEAVE;
        }
        if (ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DIRECTORY) {
            Status = STATUS_INVALID_PARAMETER;
            SEH_LEAVE;
        }

        BOOLEAN PagingIo = (Irp->Flags & IRP_PAGING_IO) != 0;
        ULONG FileFlags = TarvoTransferFlags(Irp, FileObject);

        // From the offset the read really starts at, also for a read at the
        // current position.
        if (!PagingIo && FileObject->SectionObjectPointer != nullptr &&
            FileObject->SectionObjectPointer->DataSectionObject != nullptr) {
            FlushCachedRange(Fcb, Offset, Length);
        }

        PEVENT_REQUEST Request = TarvoAllocateRequest(Dcb, Irp, TARVO_REQUEST_FIXED_SIZE, Ccb);
        if (Request == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        FillReadRequest(Request, Ccb, FileFlags, Offset.QuadPart, Length);

        if (PagingIo) {
            Status = TarvoQueueRequest(DeviceObject, Irp, Request, 0);
            SEH_LEAVE;
        }
        TarvoAcquireFcbResource(Fcb, FALSE, "TarvoDispatchRead:225");
        Held = TRUE;
        Status = TarvoCheckOplock(Fcb, Irp, Request, TarvoOplockComplete, TarvoPrePostIrp);
        if (Status == STATUS_PENDING) {
            SEH_LEAVE; // the oplock package holds the IRP and the request
        }
        if (Status != STATUS_SUCCESS) {
            TarvoFreeEventRequest(Request);
            SEH_LEAVE;
        }
        if (!FsRtlCheckLockForReadAccess(&Fcb->FileLock, Irp)) {
            TarvoFreeEventRequest(Request);
            Status = STATUS_FILE_LOCK_CONFLICT;
            SEH_LEAVE;
        }
        Status = TarvoQueueRequest(DeviceObject, Irp, Request, 0);
    }
    SEH_FINALLY {
        if (Held) {
            TarvoReleaseFcbResource(Fcb);
        }
        // An exception unwinding through here is completed by the top-level
        // dispatch.
        if (!AbnormalTermination()) {
            TarvoCompleteIrp(Irp, Status, Information);
        }
    }
    SEH_END_FINALLY;
    return Status;
}

void TarvoCompleteRead(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply, const UCHAR* Data) {
    PIRP Irp = Entry->Irp;
    PIO_STACK_LOCATION IrpSp = Entry->IrpSp;
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PCCB Ccb = FileObject != nullptr ? TarvoCcbFromBlock(FileObject->FsContext2) : nullptr;
    if (Ccb != nullptr) {
        Ccb->UserContext = Reply->Context;
    }

    PUCHAR Buffer = (PUCHAR)TarvoIrpBuffer(Irp);
    ULONG Length = IrpSp->Parameters.Read.Length;
    ULONG Returned = Reply->BufferLength;
    NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR Information = 0;
    // A reply that carries more than was asked for is refused. The data lie
    // within what the service sent: the channel has checked that the record
    // covers its BufferLength. They are copied once, straight from the
    // reply into the caller's buffer.
    if (Length != 0 && Buffer != nullptr && Length >= Returned) {
        RtlCopyMemory(Buffer, Data, Returned);
        // What the service did not fill reads as zeros.
        RtlZeroMemory(Buffer + Returned, Length - Returned);
        Status = Reply->Status;
        Information = Returned;
        if (NT_SUCCESS(Status) && Returned != 0 && FileObject != nullptr &&
            (FileObject->Flags & FO_SYNCHRONOUS_IO) && !(Irp->Flags & IRP_PAGING_IO)) {
            FileObject->CurrentByteOffset.QuadPart = (LONGLONG)Reply->Result;
        }
    }
    if (Entry->BufferLocked & TARVO_BUFFER_LOCKED) {
        TarvoUnlockUserBuffer(Irp);
        Entry->BufferLocked &= ~TARVO_BUFFER_LOCKED;
    }
    TarvoCompleteIrp(Irp, Status, Information);
}
