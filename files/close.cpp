// IRP_MJ_CLOSE: the last reference to a file object went. The CCB is freed
// and the handle's FCB reference dropped at once; the service is told with
// a request that gets no answer (serial number 0, no IRP waiting for it).
// A handle of a volume going away, or of another mount, is freed locally
// and the service hears nothing. Close never fails.
#include "core/dispatch.h"
#include "core/routes.h"
#include "core/log.h"
#include "core/resource_lock.h"
#include "files/files.h"

namespace {

// Under the FCB resource: what a cleanup that never completed (cancelled,
// timed out, or a volume going away) left recorded of the handle.
void DropShareAccess(PFILE_OBJECT FileObject, PFCB Fcb, PCCB Ccb) {
    if (Ccb->ShareAccessRecorded) {
        IoRemoveShareAccess(FileObject, &Fcb->ShareAccess);
        Ccb->ShareAccessRecorded = FALSE;
    }
}

} // namespace

NTSTATUS TarvoDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (FileObject == nullptr || DeviceObject->DeviceExtension == nullptr) {
        TarvoCompleteIrp(Irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    PCCB Ccb = (PCCB)FileObject->FsContext2;
    if (Vcb != nullptr && TarvoCheckCCB(Vcb->Dcb, Ccb) && TarvoFcbFromBlock(Ccb->Fcb) != nullptr) {
        PDCB Dcb = Vcb->Dcb;
        PFCB Fcb = Ccb->Fcb;
        TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_CLOSE);
        TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchClose:109");
        DropShareAccess(FileObject, Fcb, Ccb);
        PEVENT_REQUEST Request = nullptr;
        if (Fcb->BlockUserModeDispatch) {
            TarvoLogInfo(&Vcb->LogContext,
                         TARVO_WIDE("Closed file with user mode dispatch blocked: %wZ"),
                         &Fcb->FileName);
        } else {
            Request = TarvoAllocateRequest(Dcb, Irp, TARVO_REQUEST_FIXED_SIZE, Ccb);
            if (Request != nullptr) {
                Request->Context = Ccb->UserContext;
            }
        }
        TarvoFreeCCB(Ccb);
        TarvoReleaseFcbResource(Fcb);
        TarvoFreeFCB(Vcb, Fcb);
        if (Request != nullptr) {
            // No reply is awaited: the IRP is not parked.
            TarvoQueueRecord(&Dcb->OutgoingRecordList, Request);
        }
    } else if (FileObject->FsContext2 != nullptr) {
        // A handle that outlived its mount's use: freed here alone.
        PCCB Stale = TarvoCcbFromBlock(FileObject->FsContext2);
        PFCB Fcb = Stale != nullptr ? TarvoFcbFromBlock(Stale->Fcb) : nullptr;
        if (Fcb != nullptr) {
            TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchClose:89");
            DropShareAccess(FileObject, Fcb, Stale);
            TarvoFreeCCB(Stale);
            TarvoReleaseFcbResource(Fcb);
            TarvoFreeFCB((PVCB)DeviceObject->DeviceExtension, Fcb);
            FileObject->FsContext2 = nullptr;
        }
    }
    TarvoCompleteIrp(Irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}
