// IRP_MJ_FLUSH_BUFFERS: the file object gives up its cache map (the cache
// manager writes its dirty data back on its own schedule) and the service
// is asked to flush the file; TarvoCompleteFlush (channel/
// flush_lock_completion.cpp) completes the request from the reply. A flush
// on a handle that cannot be used any more (another mount's, a stale one,
// a volume going away) succeeds without effect, and so does one on the
// volume's special files, which the service never hears of. The FCB's main
// resource is held shared from before the record is built until it is
// queued, as for a read.
#include "core/dispatch.h"
#include "core/resource_lock.h"
#include "core/routes.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/cc.h"

NTSTATUS TarvoDispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    TARVO_HANDLE_BLOCKS Blocks;
    if (!TarvoHandleBlocks(DeviceObject, FileObject, &Blocks)) {
        TarvoCompleteIrp(Irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    PCCB Ccb = Blocks.Ccb;
    PFCB Fcb = Blocks.Fcb;
    PDCB Dcb = Blocks.Dcb;
    TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_FLUSH_BUFFERS);
    if (Fcb->BlockUserModeDispatch) {
        TarvoCompleteIrp(Irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }

    NTSTATUS Status = STATUS_SUCCESS;
    TarvoAcquireFcbResource(Fcb, FALSE, "TarvoDispatchFlush:61");
    SEH_TRY_FINALLY {
        PEVENT_REQUEST Request = TarvoAllocateRequest(Dcb, Irp, TARVO_REQUEST_FIXED_SIZE, Ccb);
        if (Request == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        Request->Context = Ccb->UserContext;
        CcUninitializeCacheMap(FileObject, nullptr, nullptr);
        Status = TarvoCheckOplock(Fcb, Irp, Request, TarvoOplockComplete, TarvoPrePostIrp);
        if (Status == STATUS_SUCCESS) {
            Status = TarvoQueueRequest(DeviceObject, Irp, Request, 0);
        } else if (Status != STATUS_PENDING) {
            TarvoFreeEventRequest(Request);
        }
    }
    SEH_FINALLY {
        TarvoReleaseFcbResource(Fcb);
        // An exception unwinding through here is completed by the top-level
        // dispatch.
        if (!AbnormalTermination()) {
            TarvoCompleteIrp(Irp, Status, 0);
        }
    }
    SEH_END_FINALLY;
    return Status;
}
