// The oplock check of the operations on a file: before an operation's
// request goes to the service, the file's oplocks held by other opens may
// have to break. The oplock package then parks the IRP with its request
// record and, once the break is over, calls TarvoOplockComplete, which
// queues the record as the operation would have. A mount without oplocks
// passes every check.
#include "core/dispatch.h"
#include "ops/ops.h"

NTSTATUS TarvoCheckOplock(PFCB Fcb, PIRP Irp, PVOID Context,
                          POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                          POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    PVCB Vcb = TarvoVcbFromBlock(Fcb->Vcb);
    if (Vcb == nullptr || TarvoDcbFromBlock(Vcb->Dcb) == nullptr || !Vcb->Dcb->OplocksEnabled) {
        return STATUS_SUCCESS;
    }
    return FsRtlCheckOplock(&Fcb->Oplock, Irp, Context, CompletionRoutine, PostIrpRoutine);
}

void TarvoOplockComplete(PVOID Context, PIRP Irp) {
    PEVENT_REQUEST Record = (PEVENT_REQUEST)Context;
    NTSTATUS Status = Irp->IoStatus.Status;
    if (Status != STATUS_SUCCESS) {
        TarvoFreeEventRequest(Record);
        // A split write held by the break: its full record goes with it.
        TarvoDiscardWriteRecord(Irp);
        TarvoCompleteIrp(Irp, Status, 0);
        return;
    }
    PDEVICE_OBJECT DeviceObject = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
    Status = TarvoQueueRequest(DeviceObject, Irp, Record, 0);
    if (Status != STATUS_PENDING) {
        // Refused: the queue has freed the record (a split write's full
        // record is still the IRP's).
        TarvoDiscardWriteRecord(Irp);
        TarvoCompleteIrp(Irp, Status, 0);
    }
}

void TarvoPrePostIrp(PVOID, PIRP Irp) {
    IoMarkIrpPending(Irp);
}
