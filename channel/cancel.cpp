// Cancel routines of parked IRPs. A parked request or service wait is
// completed here with STATUS_CANCELLED, unless someone took its entry off
// the queue first (the cancel-routine exchange decides, see channel.h). A
// parked open is only marked: the time-out pass completes it through the
// open completion, so its FCB and CCB are released the normal way. The
// open's cancel routine runs entirely under the cancel spin lock, which the
// open's owner takes once before completing it, so the two never overlap.
#include "channel/channel.h"
#include "core/dispatch.h"

void TarvoCancelPendingIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);

    // Set before the cancel routine was, and freed only by this routine once
    // the routine has been taken by the cancellation: it cannot go away here.
    PPENDING_ENTRY Entry = TarvoIrpEntry(Irp);
    if (Entry != nullptr) {
        PPENDING_QUEUE Queue = Entry->Queue;
        KIRQL OldIrql;
        KeAcquireSpinLock(&Queue->Lock, &OldIrql);
        if (!Entry->Orphaned) {
            TarvoUnlinkEntry(Entry);
        }
        TarvoDiscardWriteRecord(Irp);
        if (IsListEmpty(&Queue->ListHead)) {
            KeClearEvent(&Queue->NotEmpty);
        }
        Entry->Irp = nullptr;
        TarvoFreePendingEntry(Entry);
        TarvoSetIrpEntry(Irp, nullptr);
        KeReleaseSpinLock(&Queue->Lock, OldIrql);
    }
    TarvoCompleteIrp(Irp, STATUS_CANCELLED, 0);
}

namespace {

// Marks the open's entry due at once if it is linked on Queue. The entry is
// looked up by its IRP under the queue's lock, never through a pointer that
// another thread may be freeing: whoever takes an open's entry owns it
// whatever the cancel-routine exchange gives back.
BOOLEAN MarkOpenCancelled(PPENDING_QUEUE Queue, PIRP Irp) {
    BOOLEAN Marked = FALSE;
    KIRQL OldIrql;
    KeAcquireSpinLock(&Queue->Lock, &OldIrql);
    for (PLIST_ENTRY Link = Queue->ListHead.Flink; Link != &Queue->ListHead; Link = Link->Flink) {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(Link, PENDING_ENTRY, Link);
        if (Entry->Irp == Irp) {
            InterlockedExchange64(&Entry->Deadline, 0);
            Entry->ForcedStatus = STATUS_CANCELLED;
            Marked = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&Queue->Lock, OldIrql);
    return Marked;
}

} // namespace

void TarvoCancelOpen(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The open's owner may be taking it off its queue right now: it owns the
    // open whatever the exchange gave it, so before it completes the open it
    // waits for the cancel spin lock (TarvoWaitOpenCancel). Everything here
    // is therefore done before that lock is released, and the IRP is not
    // touched once it is.
    KIRQL CancelIrql = Irp->CancelIrql;
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    if (Vcb != nullptr && Vcb->Dcb != nullptr) {
        PDCB Dcb = Vcb->Dcb;
        // A parked open waits for its reply or for its re-dispatch. If it is
        // on neither, its taker owns it; a re-dispatched open finds
        // Irp->Cancel set when it is parked again and is refused there.
        if (MarkOpenCancelled(&Dcb->AwaitingReplyList, Irp) ||
            MarkOpenCancelled(&Dcb->RedispatchList, Irp)) {
            KeSetEvent(&Dcb->TimeoutCheckEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    IoReleaseCancelSpinLock(CancelIrql);
}

void TarvoWaitOpenCancel() {
    KIRQL Irql;
    IoAcquireCancelSpinLock(&Irql);
    IoReleaseCancelSpinLock(Irql);
}
