// The delivery thread of a mount: it sleeps until records or service waits
// arrive (or an open is due for re-dispatch), copies queued request records
// into the output buffers of parked IOCTL_EVENT_WAIT IRPs and completes
// them. Records are copied once, straight into the service's buffer; all
// queue work is done under the queues' spin locks without allocation. A
// request whose record finds a service wait parked and nothing queued
// before it skips the thread: the requesting thread fills and completes
// that wait itself (TarvoDeliverOrQueueRecord), which saves two thread
// wake-ups per round trip.
#include "channel/channel.h"
#include "core/dispatch.h"
#include "core/driver.h"
#include "platform/rtl.h"

namespace {

// The objects the thread waits on, in this order (the index says why it
// woke).
enum DELIVERY_WAKE {
    DeliveryRelease = 0,
    DeliveryRecords,
    DeliveryWaits,
    DeliveryGlobalWaits,
    DeliveryGlobalNotices,
    DeliveryRedispatch,
    DeliveryObjectCount
};

// Takes the first wait IRP of Waits that nobody is cancelling. Called with
// the locks of both queues held. NULL when Waits is empty.
PPENDING_ENTRY TakeWaitLocked(PPENDING_QUEUE Waits) {
    while (!IsListEmpty(&Waits->ListHead)) {
        PPENDING_ENTRY Entry =
            CONTAINING_RECORD(RemoveHeadList(&Waits->ListHead), PENDING_ENTRY, Link);
        if (Entry->Irp == nullptr) {
            TarvoFreePendingEntry(Entry);
            continue;
        }
        if (IoSetCancelRoutine(Entry->Irp, nullptr) == nullptr) {
            // Its cancel routine runs or will run and frees the entry.
            InitializeListHead(&Entry->Link);
            Entry->Orphaned = TRUE;
            continue;
        }
        TarvoSetIrpEntry(Entry->Irp, nullptr);
        return Entry;
    }
    return nullptr;
}

// Copies Record into the wait the caller owns and completes the wait.
void FillWait(PPENDING_ENTRY Wait, PEVENT_REQUEST Record) {
    PIRP Irp = Wait->Irp;
    ULONG Length = Record->Length;
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Record, Length);
    PEVENT_REQUEST_WRAPPER Wrapper = TarvoWrapperOfRecord(Record);
    if (Wrapper->DeliveredEvent != nullptr) {
        KeSetEvent(Wrapper->DeliveredEvent, IO_NO_INCREMENT, FALSE);
    }
    TarvoFreeEventRequest(Record);
    TarvoFreePendingEntry(Wait);
    TarvoCompleteIrp(Irp, STATUS_SUCCESS, Length);
}

} // namespace

void TarvoDeliverOrQueueRecord(PDCB Dcb, PEVENT_REQUEST Record) {
    PPENDING_QUEUE Waits = &Dcb->ServiceWaitList;
    PPENDING_QUEUE Records = &Dcb->OutgoingRecordList;
    PPENDING_ENTRY Wait = nullptr;
    BOOLEAN Fits = FALSE;
    KIRQL OldIrql;
    KeAcquireSpinLock(&Waits->Lock, &OldIrql);
    KeAcquireSpinLockAtDpcLevel(&Records->Lock);
    // Only when nothing is queued before it, so records still reach the
    // service in the order they were queued.
    if (IsListEmpty(&Records->ListHead)) {
        Wait = TakeWaitLocked(Waits);
    }
    if (Wait != nullptr) {
        Fits = Wait->Irp->AssociatedIrp.SystemBuffer != nullptr &&
               Record->Length <= Wait->IrpSp->Parameters.DeviceIoControl.OutputBufferLength;
    }
    if (!Fits) {
        // As the delivery thread would do with it: queued at the tail for
        // the next wait (a wait too small for it completes empty).
        InsertTailList(&Records->ListHead, &TarvoWrapperOfRecord(Record)->Link);
    }
    KeReleaseSpinLockFromDpcLevel(&Records->Lock);
    KeReleaseSpinLock(&Waits->Lock, OldIrql);

    if (Fits) {
        FillWait(Wait, Record);
        return;
    }
    if (Wait != nullptr) {
        PIRP Irp = Wait->Irp;
        TarvoFreePendingEntry(Wait);
        TarvoCompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    KeSetEvent(&Records->NotEmpty, IO_NO_INCREMENT, FALSE);
}

void TarvoDeliverRecords(PPENDING_QUEUE Waits, PPENDING_QUEUE Records, BOOLEAN Batching) {
    LIST_ENTRY Filled;
    InitializeListHead(&Filled);
    PPENDING_ENTRY Current = nullptr;
    PUCHAR Output = nullptr;
    ULONG Room = 0;

    KIRQL OldIrql;
    KeAcquireSpinLock(&Waits->Lock, &OldIrql);
    KeAcquireSpinLockAtDpcLevel(&Records->Lock);
    while (!IsListEmpty(&Records->ListHead)) {
        if (!Batching || Current == nullptr) {
            Current = TakeWaitLocked(Waits);
            if (Current == nullptr) {
                break;
            }
            InsertTailList(&Filled, &Current->Link);
            Current->SerialNumber = 0; // bytes delivered so far
            Output = (PUCHAR)Current->Irp->AssociatedIrp.SystemBuffer;
            Room = Current->IrpSp->Parameters.DeviceIoControl.OutputBufferLength;
        }
        PLIST_ENTRY Link = RemoveHeadList(&Records->ListHead);
        PEVENT_REQUEST Record = TarvoRecordOfLink(Link);
        if (Output != nullptr && Record->Length <= Room) {
            RtlCopyMemory(Output, Record, Record->Length);
            Output += Record->Length;
            Current->SerialNumber += Record->Length;
            Room -= Record->Length;
            PEVENT_REQUEST_WRAPPER Wrapper = TarvoWrapperOfRecord(Record);
            if (Wrapper->DeliveredEvent != nullptr) {
                KeSetEvent(Wrapper->DeliveredEvent, IO_NO_INCREMENT, FALSE);
            }
            TarvoFreeEventRequest(Record);
        } else {
            // Too long for this buffer: it waits for the next one, and this
            // wait completes with what it holds.
            InsertTailList(&Records->ListHead, Link);
            Current = nullptr;
        }
    }
    KeClearEvent(&Records->NotEmpty);
    KeClearEvent(&Waits->NotEmpty);
    KeReleaseSpinLockFromDpcLevel(&Records->Lock);
    KeReleaseSpinLock(&Waits->Lock, OldIrql);

    while (!IsListEmpty(&Filled)) {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(RemoveHeadList(&Filled), PENDING_ENTRY, Link);
        PIRP Irp = Entry->Irp;
        ULONG Delivered = Entry->SerialNumber;
        TarvoFreePendingEntry(Entry);
        TarvoCompleteIrp(Irp, Delivered != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES,
                         Delivered);
    }
}

NTSTATUS TarvoStartDeliveryThread(PDCB Dcb) {
    KeResetEvent(&Dcb->ReleaseEvent);
    return TarvoStartSystemThread(TarvoDeliveryThread, Dcb, &Dcb->ReleaseEvent,
                                  &Dcb->DeliveryThread);
}

void TarvoDeliveryThread(PVOID Context) {
    PDCB Dcb = (PDCB)Context;
    PTARVO_GLOBAL Global = Dcb->Global;
    PKWAIT_BLOCK WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(
        DriverPoolType, sizeof(KWAIT_BLOCK) * DeliveryObjectCount, TARVO_POOL_TAG);
    if (WaitBlocks == nullptr) {
        PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
    }
    PVOID Objects[DeliveryObjectCount];
    Objects[DeliveryRelease] = &Dcb->ReleaseEvent;
    Objects[DeliveryRecords] = &Dcb->OutgoingRecordList.NotEmpty;
    Objects[DeliveryWaits] = &Dcb->ServiceWaitList.NotEmpty;
    Objects[DeliveryGlobalWaits] = &Global->GlobalServiceWaitList.NotEmpty;
    Objects[DeliveryGlobalNotices] = &Global->GlobalNoticeList.NotEmpty;
    Objects[DeliveryRedispatch] = &Dcb->RedispatchList.NotEmpty;

    for (;;) {
        NTSTATUS Status = KeWaitForMultipleObjects(DeliveryObjectCount, Objects, WaitAny, Executive,
                                                   KernelMode, FALSE, nullptr, WaitBlocks);
        ULONG Index = (ULONG)(Status - STATUS_WAIT_0);
        if (Index == DeliveryRelease || Index >= DeliveryObjectCount) {
            break;
        }
        switch (Index) {
        case DeliveryRecords:
        case DeliveryWaits:
            TarvoDeliverRecords(&Dcb->ServiceWaitList, &Dcb->OutgoingRecordList,
                                Dcb->BatchingEnabled);
            break;
        case DeliveryGlobalWaits:
        case DeliveryGlobalNotices:
            // No control code parks IRPs on the global wait list, so global
            // notices stay queued; the pass only clears the events.
            TarvoDeliverRecords(&Global->GlobalServiceWaitList, &Global->GlobalNoticeList,
                                Dcb->BatchingEnabled);
            break;
        case DeliveryRedispatch:
            TarvoRedispatchQueue(&Dcb->RedispatchList);
            break;
        default:
            break;
        }
    }
    ExFreePoolWithTag(WaitBlocks, TARVO_POOL_TAG);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
