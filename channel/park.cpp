// Parking IRPs: a request handed to the service waits on the DCB's
// AwaitingReplyList with its serial number and deadline while its record
// waits on OutgoingRecordList; a service thread's IOCTL_EVENT_WAIT waits on
// ServiceWaitList until the delivery thread (delivery.cpp) fills it.
#include "channel/channel.h"
#include "core/dispatch.h"
#include "core/log.h"
#include "core/routes.h"

NTSTATUS TarvoQueueRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, PEVENT_REQUEST Record,
                           ULONG Flags) {
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    if (Vcb == nullptr) {
        TarvoFreeEventRequest(Record);
        return STATUS_INVALID_PARAMETER;
    }
    PDCB Dcb = Vcb->Dcb;
    NTSTATUS Status;
    UCHAR MajorFunction = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    if (MajorFunction != IRP_MJ_WRITE && Record->Length > TARVO_REQUEST_LIMIT) {
        InterlockedIncrement64((volatile LONGLONG*)&Vcb->OversizedRequestsMetric);
        TARVO_LOG_CONTEXT Context = TarvoLogContextOf(DeviceObject);
        Status =
            TarvoLogError(&Context, STATUS_INVALID_PARAMETER,
                          TARVO_WIDE("Received a too large buffer to handle for Major IRP %xh, "
                                     "canceling it."),
                          (ULONG)MajorFunction);
    } else {
        Status = TarvoParkIrp(DeviceObject, Irp, Record, &Dcb->AwaitingReplyList, Flags, TRUE, 0);
    }
    // Queued only once parked with its serial number, so a reply can never
    // arrive for an IRP that is not on AwaitingReplyList yet.
    if (Status == STATUS_PENDING) {
        TarvoDeliverOrQueueRecord(Dcb, Record);
    } else {
        TarvoFreeEventRequest(Record);
    }
    return Status;
}

namespace {

// TarvoParkIrp; Signal says whether the queue's NotEmpty event is set for
// the new entry.
NTSTATUS ParkIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PEVENT_REQUEST Record, PPENDING_QUEUE Queue,
                 ULONG Flags, BOOLEAN Refuse, NTSTATUS ForcedStatus, BOOLEAN Signal) {
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    PDCB Dcb = Vcb != nullptr ? Vcb->Dcb : nullptr;
    if (Vcb != nullptr && Refuse && TarvoIsVolumeUnusable(Vcb)) {
        return STATUS_NO_SUCH_DEVICE;
    }

    PPENDING_ENTRY Entry = TarvoAllocatePendingEntry();
    if (Entry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    Entry->FileObject = IrpSp->FileObject;
    Entry->BufferLocked = Flags;
    Entry->ForcedStatus = ForcedStatus;
    Entry->Irp = Irp;
    Entry->IrpSp = IrpSp;
    Entry->Queue = Queue;

    if (Dcb != nullptr) {
        // Written once by the mount request before the volume exists, so
        // read without a lock: parking runs on every thread of the mount,
        // some of them holding FCB locks, which come after the DCB resource.
        TarvoComputeDeadline(&Entry->Deadline, Dcb->IrpTimeout);
    } else {
        TarvoComputeDeadline(&Entry->Deadline, TARVO_DEFAULT_IRP_TIMEOUT_MS);
    }

    KIRQL OldIrql;
    KeAcquireSpinLock(&Queue->Lock, &OldIrql);
    // Asked again under the lock: a release that began after the first test
    // has set its flag before it empties this queue under the same lock, so
    // the entry is either refused here or taken by that release.
    if (Vcb != nullptr && Refuse && TarvoIsVolumeUnusable(Vcb)) {
        KeReleaseSpinLock(&Queue->Lock, OldIrql);
        TarvoFreePendingEntry(Entry);
        return STATUS_NO_SUCH_DEVICE;
    }
    if (Record != nullptr && Dcb != nullptr) {
        // Drawn under the queue's lock, so the queue stays in serial order.
        // 0 is skipped when the counter wraps: it names no request.
        ULONG Serial;
        do {
            Serial = (ULONG)InterlockedIncrement((volatile LONG*)&Dcb->SerialNumberCounter);
        } while (Serial == 0);
        Record->SerialNumber = Serial;
        Entry->SerialNumber = Serial;
    }
    // The entry is published before the cancel routine is set: a cancel
    // routine called from here on finds it and waits for this lock.
    TarvoSetIrpEntry(Irp, Entry);
    IoSetCancelRoutine(Irp, IrpSp->MajorFunction == IRP_MJ_CREATE ? TarvoCancelOpen
                                                                  : TarvoCancelPendingIrp);
    if (ReadBooleanAcquire(&Irp->Cancel) && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        // Cancelled before it could be parked: the cancel routine will not
        // run, the caller completes the IRP.
        TarvoSetIrpEntry(Irp, nullptr);
        KeReleaseSpinLock(&Queue->Lock, OldIrql);
        TarvoFreePendingEntry(Entry);
        return STATUS_CANCELLED;
    }
    IoMarkIrpPending(Irp);
    InsertTailList(&Queue->ListHead, &Entry->Link);
    if (Dcb != nullptr && Queue == &Dcb->AwaitingReplyList && Entry->SerialNumber != 0) {
        TarvoIndexEntry(Dcb, Entry);
    }
    Entry->Orphaned = FALSE;
    if (Signal) {
        KeSetEvent(&Queue->NotEmpty, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&Queue->Lock, OldIrql);
    return STATUS_PENDING;
}

} // namespace

NTSTATUS TarvoParkIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PEVENT_REQUEST Record,
                      PPENDING_QUEUE Queue, ULONG Flags, BOOLEAN Refuse, NTSTATUS ForcedStatus) {
    return ParkIrp(DeviceObject, Irp, Record, Queue, Flags, Refuse, ForcedStatus, TRUE);
}

NTSTATUS TarvoEventWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    if (Vcb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (TarvoIsVolumeUnusable(Vcb)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Every service thread sets it, and opens read it: one atomic store.
    InterlockedExchange8((volatile CHAR*)&Vcb->HasEventWait, TRUE);
    // The delivery thread is woken only when records are queued: a record
    // queued from now on finds this wait and is copied into it by its
    // requester (TarvoDeliverOrQueueRecord takes this queue's lock first).
    // One queued before, which found no wait, is left for the thread.
    PDCB Dcb = Vcb->Dcb;
    NTSTATUS Status = ParkIrp(DeviceObject, Irp, nullptr, &Dcb->ServiceWaitList, 0, TRUE, 0, FALSE);
    if (Status == STATUS_PENDING) {
        KIRQL OldIrql;
        KeAcquireSpinLock(&Dcb->OutgoingRecordList.Lock, &OldIrql);
        BOOLEAN Queued = !IsListEmpty(&Dcb->OutgoingRecordList.ListHead);
        KeReleaseSpinLock(&Dcb->OutgoingRecordList.Lock, OldIrql);
        if (Queued) {
            KeSetEvent(&Dcb->ServiceWaitList.NotEmpty, IO_NO_INCREMENT, FALSE);
        }
    }
    return Status;
}
