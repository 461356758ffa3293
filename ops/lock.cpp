// IRP_MJ_LOCK_CONTROL: byte-range lock and unlock requests. By default the
// driver keeps a file's locks itself, in the FCB's FileLock, through the
// FsRtl file-lock package, which grants, refuses, parks (a lock that may
// wait for a conflicting one to go) and completes each request; reads and
// writes check against the same set (ops/read.cpp, ops/write.cpp) and
// cleanup releases a handle's locks (files/cleanup.cpp). On a mount with
// the locks-in-service flag every request goes to the service instead, as
// a record naming the file, the range, the key and the flags, and
// TarvoCompleteLock (channel/flush_lock_completion.cpp) completes it from
// the reply; the driver's own set then stays empty. The volume's special
// files never reach the service: their locks are kept here on every mount.
// The FCB's main resource is held exclusively to the end of the dispatch,
// so that no read (which holds it shared) and no oplock request (which
// counts the locks) runs meanwhile; oplock breaks the request needs are
// waited for before it is taken.
#include "core/dispatch.h"
#include "core/resource_lock.h"
#include "core/routes.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/fsrtl.h"
#include "platform/rtl.h"

namespace {

// The record for the service: the range, the key and the FCB's name.
// NULL when pool is exhausted. Caller holds the FCB's main resource.
PEVENT_REQUEST BuildLockRequest(PDCB Dcb, PIRP Irp, PCCB Ccb, PFCB Fcb) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    ULONG NameLength = Fcb->FileName.Length;
    PEVENT_REQUEST Request =
        TarvoAllocateRequest(Dcb, Irp, TARVO_REQUEST_FIXED_SIZE + NameLength, Ccb);
    if (Request == nullptr) {
        return nullptr;
    }
    Request->Context = Ccb->UserContext;
    LOCK_REQUEST_PAYLOAD Payload{};
    Payload.ByteOffset = IrpSp->Parameters.LockControl.ByteOffset.QuadPart;
    Payload.LockLength = IrpSp->Parameters.LockControl.Length != nullptr
                             ? IrpSp->Parameters.LockControl.Length->QuadPart
                             : 0;
    Payload.Key = IrpSp->Parameters.LockControl.Key;
    Payload.FileNameLength = NameLength;
    RtlCopyMemory(Request->Payload, &Payload, sizeof(Payload));
    RtlCopyMemory(Request->Payload + TARVO_LOCK_NAME_OFFSET, Fcb->FileName.Buffer, NameLength);
    return Request;
}

} // namespace

NTSTATUS TarvoDispatchLock(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    TARVO_HANDLE_BLOCKS Blocks;
    if (!TarvoHandleBlocks(DeviceObject, FileObject, &Blocks)) {
        TarvoCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    PCCB Ccb = Blocks.Ccb;
    PFCB Fcb = Blocks.Fcb;
    PDCB Dcb = Blocks.Dcb;
    NTSTATUS Status = STATUS_INVALID_PARAMETER;
    // Set once the IRP is the file-lock package's or the channel's: the
    // dispatch must not complete it again.
    BOOLEAN HandedOver = FALSE;

    BOOLEAN Local = !Dcb->LocksInService || Fcb->BlockUserModeDispatch;
    TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_LOCK_CONTROL);
    if (Local && (ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DIRECTORY)) {
        TarvoCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    if (Local) {
        // Oplock breaks are waited for before the resource is taken: their
        // acknowledgement takes it shared, so a wait with it held
        // exclusively would never end.
        for (;;) {
            Status = TarvoCheckOplock(Fcb, Irp, nullptr, nullptr, nullptr);
            if (Status != STATUS_SUCCESS) {
                TarvoCompleteIrp(Irp, Status, 0);
                return Status;
            }
            TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchLock:172");
            // A break that began meanwhile is waited for the same way.
            if (!Dcb->OplocksEnabled ||
                FsRtlCheckOplockEx(&Fcb->Oplock, Irp, OPLOCK_FLAG_COMPLETE_IF_OPLOCKED, nullptr,
                                   nullptr, nullptr) != STATUS_OPLOCK_BREAK_IN_PROGRESS) {
                break;
            }
            TarvoReleaseFcbResource(Fcb);
        }
    } else {
        TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchLock:172");
    }
    SEH_TRY_FINALLY {
        if (!Local) {
            PEVENT_REQUEST Request = BuildLockRequest(Dcb, Irp, Ccb, Fcb);
            if (Request == nullptr) {
                Status = STATUS_INSUFFICIENT_RESOURCES;
                SEH_LEAVE;
            }
            Status = TarvoQueueRequest(DeviceObject, Irp, Request, 0);
            SEH_LEAVE;
        }
        HandedOver = TRUE;
        Status = FsRtlProcessFileLock(&Fcb->FileLock, Irp, nullptr);
    }
    SEH_FINALLY {
        TarvoReleaseFcbResource(Fcb);
        // An exception unwinding through here is completed by the top-level
        // dispatch.
        if (!HandedOver && !AbnormalTermination()) {
            TarvoCompleteIrp(Irp, Status, 0);
        }
    }
    SEH_END_FINALLY;
    return Status;
}
