// The end of an open's oplock wait. The oplock package calls this when the
// break the open waited for is acknowledged (or the wait failed): a
// successful wait sends the open back through dispatch on the delivery
// thread (RedispatchList), a failed one is made due at once so the time-out
// pass fails it through the open completion.
#include "channel/channel.h"
#include "core/dispatch.h"

void TarvoOplockCompleteCreate(PVOID Context, PIRP Irp) {
    PDEVICE_OBJECT DeviceObject = (PDEVICE_OBJECT)Context;
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS WaitStatus = Irp->IoStatus.Status;
    if (Vcb == nullptr) {
        // Not one of our volumes: nobody could ever re-dispatch or fail it.
        TarvoCompleteIrp(Irp, NT_SUCCESS(WaitStatus) ? STATUS_INVALID_PARAMETER : WaitStatus, 0);
        return;
    }
    PDCB Dcb = Vcb->Dcb;

    NTSTATUS Status;
    if (NT_SUCCESS(WaitStatus)) {
        if (IrpSp->MajorFunction == IRP_MJ_CREATE && IrpSp->FileObject != nullptr) {
            PCCB Ccb = TarvoCcbFromBlock(IrpSp->FileObject->FsContext2);
            if (Ccb != nullptr) {
                InterlockedOr(&Ccb->Flags, TARVO_FLAG_RETRY_OPEN);
                PFCB Fcb = TarvoFcbFromBlock(Ccb->Fcb);
                if (Fcb != nullptr) {
                    InterlockedOr(&Fcb->OplockEventHistory, TARVO_OPLOCK_EVENT_RETRY);
                }
            }
        }
        Status = TarvoParkIrp(DeviceObject, Irp, nullptr, &Dcb->RedispatchList, 0, TRUE, 0);
    } else {
        Status =
            TarvoParkIrp(DeviceObject, Irp, nullptr, &Dcb->AwaitingReplyList, 0, TRUE, WaitStatus);
        KeSetEvent(&Dcb->TimeoutCheckEvent, IO_NO_INCREMENT, FALSE);
    }
    if (Status != STATUS_PENDING) {
        // Not parked (volume going away, no entry, cancelled): nobody else
        // will ever see this open, so it is failed here, through the open
        // completion, which releases what the open attached. The entry it
        // is handed needs no pool.
        if (IrpSp->MajorFunction != IRP_MJ_CREATE) {
            TarvoCompleteIrp(Irp, Status, 0);
            return;
        }
        PENDING_ENTRY Entry = {};
        InitializeListHead(&Entry.Link);
        Entry.Irp = Irp;
        Entry.IrpSp = IrpSp;
        Entry.FileObject = IrpSp->FileObject;
        TarvoFailOpen(DeviceObject, &Entry, Status);
    }
}
