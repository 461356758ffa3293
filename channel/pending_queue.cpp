// The queues of the channel and what is done to whole queues: parked-IRP
// entries from their lookaside list, deadlines, record queueing, detaching
// a queue under the ownership rule, and cancelling or re-dispatching all
// its IRPs (event release, the delivery thread). Parking itself is in
// park.cpp, cancel routines in cancel.cpp.
#include "channel/channel.h"
#include "core/dispatch.h"
#include "core/driver.h"
#include "platform/rtl.h"

void TarvoInitializePendingQueue(PPENDING_QUEUE Queue) {
    InitializeListHead(&Queue->ListHead);
    KeInitializeEvent(&Queue->NotEmpty, NotificationEvent, FALSE);
    KeInitializeSpinLock(&Queue->Lock);
}

PPENDING_ENTRY TarvoAllocatePendingEntry() {
    PPENDING_ENTRY Entry =
        (PPENDING_ENTRY)ExAllocateFromNPagedLookasideList(&TarvoPendingEntryLookasideList);
    if (Entry != nullptr) {
        RtlZeroMemory(Entry, sizeof(*Entry));
        InitializeListHead(&Entry->Link);
        InitializeListHead(&Entry->IndexLink);
    }
    return Entry;
}

namespace {

PLIST_ENTRY IndexBucket(PDCB Dcb, ULONG Serial) {
    PLIST_ENTRY Bucket = &Dcb->ReplyIndex[Serial & (TARVO_REPLY_INDEX_BUCKETS - 1)];
    if (Bucket->Flink == nullptr) {
        InitializeListHead(Bucket);
    }
    return Bucket;
}

} // namespace

void TarvoIndexEntry(PDCB Dcb, PPENDING_ENTRY Entry) {
    InsertTailList(IndexBucket(Dcb, Entry->SerialNumber), &Entry->IndexLink);
}

PPENDING_ENTRY TarvoFindIndexedEntry(PDCB Dcb, ULONG Serial) {
    PLIST_ENTRY Bucket = IndexBucket(Dcb, Serial);
    for (PLIST_ENTRY Link = Bucket->Flink; Link != Bucket; Link = Link->Flink) {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(Link, PENDING_ENTRY, IndexLink);
        if (Entry->SerialNumber == Serial) {
            return Entry;
        }
    }
    return nullptr;
}

void TarvoUnlinkEntry(PPENDING_ENTRY Entry) {
    RemoveEntryList(&Entry->Link);
    InitializeListHead(&Entry->Link);
    // An entry that never went through TarvoAllocatePendingEntry has no
    // index link at all.
    if (Entry->IndexLink.Flink != nullptr) {
        RemoveEntryList(&Entry->IndexLink);
        InitializeListHead(&Entry->IndexLink);
    }
}

void TarvoFreePendingEntry(PPENDING_ENTRY Entry) {
    ExFreeToNPagedLookasideList(&TarvoPendingEntryLookasideList, Entry);
}

void TarvoComputeDeadline(LONGLONG* Deadline, ULONG TimeoutMs) {
    LARGE_INTEGER Now;
    KeQueryTickCount(&Now);
    // 32-bit unsigned arithmetic: the largest time-out (300000 ms) keeps the
    // product below 2^32.
    ULONG Ticks = (ULONG)(TimeoutMs * 10000u) / KeQueryTimeIncrement();
    *Deadline = Now.QuadPart + Ticks;
}

void TarvoQueueRecord(PPENDING_QUEUE Queue, PEVENT_REQUEST Record) {
    ExInterlockedInsertTailList(&Queue->ListHead, &TarvoWrapperOfRecord(Record)->Link,
                                &Queue->Lock);
    KeSetEvent(&Queue->NotEmpty, IO_NO_INCREMENT, FALSE);
}

void TarvoDetachQueue(PPENDING_QUEUE Queue, PLIST_ENTRY Private) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&Queue->Lock, &OldIrql);
    while (!IsListEmpty(&Queue->ListHead)) {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(Queue->ListHead.Flink, PENDING_ENTRY, Link);
        TarvoUnlinkEntry(Entry);
        PIRP Irp = Entry->Irp;
        if (Irp == nullptr) {
            TarvoFreePendingEntry(Entry);
            continue;
        }
        BOOLEAN IsOpen = Entry->IrpSp->MajorFunction == IRP_MJ_CREATE;
        if (IoSetCancelRoutine(Irp, nullptr) != nullptr || IsOpen) {
            TarvoSetIrpEntry(Irp, nullptr);
            InsertTailList(Private, &Entry->Link);
        } else {
            InitializeListHead(&Entry->Link);
            Entry->Orphaned = TRUE;
        }
    }
    KeClearEvent(&Queue->NotEmpty);
    KeReleaseSpinLock(&Queue->Lock, OldIrql);
}

void TarvoFailOwnedEntry(PDEVICE_OBJECT DeviceObject, PPENDING_ENTRY Entry, NTSTATUS Status) {
    PIRP Irp = Entry->Irp;
    if (Entry->IrpSp->MajorFunction == IRP_MJ_CREATE) {
        // The open completion releases the FCB and CCB the open attached.
        TarvoFailOpen(DeviceObject, Entry, Status);
    } else {
        TarvoDiscardWriteRecord(Irp);
        TarvoCompleteIrp(Irp, Status, 0);
    }
    TarvoFreePendingEntry(Entry);
}

void TarvoCancelQueue(PPENDING_QUEUE Queue) {
    LIST_ENTRY Private;
    InitializeListHead(&Private);
    TarvoDetachQueue(Queue, &Private);
    while (!IsListEmpty(&Private)) {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(RemoveHeadList(&Private), PENDING_ENTRY, Link);
        TarvoFailOwnedEntry(Entry->IrpSp->DeviceObject, Entry, STATUS_CANCELLED);
    }
}

void TarvoRedispatchQueue(PPENDING_QUEUE Queue) {
    LIST_ENTRY Private;
    InitializeListHead(&Private);
    TarvoDetachQueue(Queue, &Private);
    while (!IsListEmpty(&Private)) {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(RemoveHeadList(&Private), PENDING_ENTRY, Link);
        PIRP Irp = Entry->Irp;
        PDEVICE_OBJECT Device = Entry->IrpSp->DeviceObject;
        if (Entry->IrpSp->MajorFunction == IRP_MJ_CREATE && TarvoIsDeviceUnusable(Device)) {
            // The dispatch would refuse it before the open path could
            // release what its first pass attached: failed here instead.
            TarvoFailOwnedEntry(Device, Entry, STATUS_NO_SUCH_DEVICE);
            continue;
        }
        TarvoFreePendingEntry(Entry);
        TarvoWaitOpenCancel();
        TarvoTopLevelDispatch(Device, Irp);
    }
}

void TarvoFreeRecordQueue(PPENDING_QUEUE Queue) {
    LIST_ENTRY Private;
    InitializeListHead(&Private);
    KIRQL OldIrql;
    KeAcquireSpinLock(&Queue->Lock, &OldIrql);
    while (!IsListEmpty(&Queue->ListHead)) {
        InsertTailList(&Private, RemoveHeadList(&Queue->ListHead));
    }
    KeClearEvent(&Queue->NotEmpty);
    KeReleaseSpinLock(&Queue->Lock, OldIrql);
    // Freed outside the lock; a waiter on a record's event is woken so it
    // never waits for a delivery that will not come.
    while (!IsListEmpty(&Private)) {
        PLIST_ENTRY Link = RemoveHeadList(&Private);
        PEVENT_REQUEST_WRAPPER Wrapper = CONTAINING_RECORD(Link, EVENT_REQUEST_WRAPPER, Link);
        if (Wrapper->DeliveredEvent != nullptr) {
            KeSetEvent(Wrapper->DeliveredEvent, IO_NO_INCREMENT, FALSE);
        }
        TarvoFreeEventRequest(TarvoRecordOfLink(Link));
    }
}
