// IRP_MJ_CLEANUP: the last user handle of a file object closed. The file's
// cached data is written back and purged, the service is told and, on its
// answer (TarvoCompleteCleanup), the handle's share access, byte-range locks
// and change-notification waits go, whatever the service said. The CCB and
// its FCB reference stay until the close. Cleanup of the handle that armed
// the keepalive unmounts the volume. The keepalive and notification files
// never reach the service.
#include "core/dispatch.h"
#include "core/routes.h"
#include "core/log.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "ops/ops.h"

namespace {

// The keepalive handle's cleanup: the handle that armed the keepalive takes
// the volume down with it. The flag is taken under the FCB resource, so one
// cleanup alone can start the unmount; the unmount runs without it.
void CleanupKeepalive(PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchCleanup:92");
    BOOLEAN Armed = Ccb->IsKeepaliveActive;
    Ccb->IsKeepaliveActive = FALSE;
    TarvoReleaseFcbResource(Fcb);
    if (!Armed) {
        return;
    }
    if (TarvoIsVolumeUnusable(Vcb)) {
        TarvoLogInfo(
            &Vcb->LogContext,
            TARVO_WIDE("Ignoring keepalive close because unmount is already in progress."));
        return;
    }
    TarvoLogInfo(&Vcb->LogContext, TARVO_WIDE("Unmounting due to keepalive close."));
    TarvoUnmount(Vcb->Dcb);
}

} // namespace

NTSTATUS TarvoDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    PCCB Ccb = FileObject != nullptr ? (PCCB)FileObject->FsContext2 : nullptr;
    // Volume opens, another mount's handles and handles of a volume going
    // away have nothing to clean up here.
    if (FileObject == nullptr || Vcb == nullptr || !TarvoCheckCCB(Vcb->Dcb, Ccb) ||
        TarvoFcbFromBlock(Ccb->Fcb) == nullptr) {
        TarvoCompleteIrp(Irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    PDCB Dcb = Vcb->Dcb;
    PFCB Fcb = Ccb->Fcb;
    TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_CLEANUP);
    if (Fcb->IsKeepaliveFile) {
        CleanupKeepalive(Vcb, Fcb, Ccb);
    }
    if (Fcb->BlockUserModeDispatch) {
        TarvoCompleteIrp(Irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }

    FlushFcb(Fcb, FileObject);
    NTSTATUS Status = STATUS_SUCCESS;
    PEVENT_REQUEST Request = nullptr;
    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchCleanup:119");
    SEH_TRY_FINALLY {
        Request = TarvoAllocateRequest(Dcb, Irp, TARVO_REQUEST_FIXED_SIZE, Ccb);
        if (Request == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        FileObject->Flags |= FO_CLEANUP_COMPLETE;
        Request->Context = Ccb->UserContext;
        Request->FileFlags |= (ULONG)ReadAcquire(&Ccb->Flags);
        Status = TarvoCheckOplock(Fcb, Irp, Request, TarvoOplockComplete, TarvoPrePostIrp);
    }
    SEH_FINALLY {
        TarvoReleaseFcbResource(Fcb);
    }
    SEH_END_FINALLY;

    if (Status == STATUS_PENDING) {
        return STATUS_PENDING; // the oplock package holds the IRP and the request
    }
    if (Status != STATUS_SUCCESS) {
        TarvoFreeEventRequest(Request);
        TarvoCompleteIrp(Irp, Status, 0);
        return Status;
    }
    Status = TarvoQueueRequest(DeviceObject, Irp, Request, 0);
    TarvoCompleteIrp(Irp, Status, 0);
    return Status;
}

void TarvoCompleteCleanup(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply) {
    PIRP Irp = Entry->Irp;
    PFILE_OBJECT FileObject = Entry->IrpSp->FileObject;
    PCCB Ccb = TarvoCcbFromFileObject(FileObject);
    PFCB Fcb = Ccb != nullptr ? TarvoFcbFromBlock(Ccb->Fcb) : nullptr;
    if (Fcb == nullptr) {
        TarvoCompleteIrp(Irp, Reply->Status, 0);
        return;
    }
    PVCB Vcb = Fcb->Vcb;
    Ccb->UserContext = Reply->Context;
    NTSTATUS Status = Reply->Status;

    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoCompleteCleanup:197");
    if (Ccb->ShareAccessRecorded) {
        IoRemoveShareAccess(FileObject, &Fcb->ShareAccess);
        Ccb->ShareAccessRecorded = FALSE;
    }
    BOOLEAN Directory = (ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DIRECTORY) != 0;
    if (ReadAcquire(&Ccb->Flags) & TARVO_FLAG_DELETE_ON_CLOSE) {
        TarvoNotifyReportFcbChange(
            Fcb, Directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME,
            FILE_ACTION_REMOVED);
    }
    TarvoReleaseFcbResource(Fcb);

    FsRtlFastUnlockAll(&Fcb->FileLock, FileObject, IoGetRequestorProcess(Irp), nullptr);
    if (Directory && Vcb->NotifySync != nullptr) {
        FsRtlNotifyCleanup(Vcb->NotifySync, &Vcb->DirNotifyList, Ccb);
    }
    TarvoCompleteIrp(Irp, Status, 0);
}
