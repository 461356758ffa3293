// The time-out thread of a mount: every 5 seconds, and at once when asked
// (a cancelled open, a failed oplock wait), it fails the requests on the
// DCB's AwaitingReplyList whose deadline has passed or that were marked
// due. Opens fail through the open completion so their FCB and CCB are
// released. A request whose deadline passed before the service armed its
// keepalive handle means the service is stuck at start-up: the volume is
// unmounted (an open failed early because it was cancelled or its oplock
// wait failed does not count). A pause of the thread longer than 7 seconds
// is taken as a sleep of the machine, and that wake-up's check is skipped.
#include "channel/channel.h"
#include "core/dispatch.h"
#include "core/driver.h"
#include "core/log.h"

namespace {

// The objects the thread waits on, in this order.
enum TIMEOUT_WAKE { TimeoutStop = 0, TimeoutCheck, TimeoutTick, TimeoutObjectCount };

void NoteOpenEnd(PPENDING_ENTRY Entry, BOOLEAN TimedOut) {
    PFILE_OBJECT FileObject = Entry->FileObject;
    PCCB Ccb = FileObject != nullptr ? TarvoCcbFromBlock(FileObject->FsContext2) : nullptr;
    PFCB Fcb = Ccb != nullptr ? TarvoFcbFromBlock(Ccb->Fcb) : nullptr;
    if (Fcb != nullptr) {
        InterlockedOr(&Fcb->OplockEventHistory,
                      TimedOut ? TARVO_OPLOCK_EVENT_TIMED_OUT : TARVO_OPLOCK_EVENT_CANCELLED);
    }
}

} // namespace

NTSTATUS TarvoStartTimeoutThread(PDCB Dcb) {
    return TarvoStartSystemThread(TarvoTimeoutThread, Dcb, &Dcb->TimeoutThreadStopEvent,
                                  &Dcb->TimeoutThread);
}

void TarvoTimeoutThread(PVOID Context) {
    PDCB Dcb = (PDCB)Context;
    TARVO_LOG_CONTEXT LogContext;
    LogContext.IoObject = Dcb->DeviceObject->DriverObject;
    LogContext.MajorFunctionCode = 0;

    KTIMER Timer;
    KeInitializeTimerEx(&Timer, SynchronizationTimer);
    LARGE_INTEGER DueTime;
    DueTime.QuadPart = 0; // the first check runs at once
    KeSetTimerEx(&Timer, DueTime, TARVO_TIMEOUT_PERIOD_MS, nullptr);

    PVOID Objects[TimeoutObjectCount];
    Objects[TimeoutStop] = &Dcb->TimeoutThreadStopEvent;
    Objects[TimeoutCheck] = &Dcb->TimeoutCheckEvent;
    Objects[TimeoutTick] = &Timer;

    for (;;) {
        LARGE_INTEGER Before;
        KeQuerySystemTime(&Before);
        NTSTATUS Status = KeWaitForMultipleObjects(TimeoutObjectCount, Objects, WaitAny, Executive,
                                                   KernelMode, FALSE, nullptr, nullptr);
        if (Status == STATUS_WAIT_0 + TimeoutStop ||
            (ULONG)(Status - STATUS_WAIT_0) >= TimeoutObjectCount) {
            break;
        }
        KeClearEvent(&Dcb->TimeoutCheckEvent);
        LARGE_INTEGER After;
        KeQuerySystemTime(&After);
        if (After.QuadPart - Before.QuadPart > TARVO_WAKE_FROM_SLEEP_PAUSE) {
            // Requests must not fail merely because the machine slept.
            TarvoLogInfo(&LogContext, TARVO_WIDE("Wake from sleep detected."));
            continue;
        }
        TarvoCheckTimeouts(Dcb);
    }
    KeCancelTimer(&Timer);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void TarvoCheckTimeouts(PDCB Dcb) {
    PPENDING_QUEUE Queue = &Dcb->AwaitingReplyList;
    LIST_ENTRY Due;
    InitializeListHead(&Due);

    KIRQL OldIrql;
    KeAcquireSpinLock(&Queue->Lock, &OldIrql);
    if (IsListEmpty(&Queue->ListHead)) {
        KeReleaseSpinLock(&Queue->Lock, OldIrql);
        return;
    }
    LARGE_INTEGER Now;
    KeQueryTickCount(&Now);
    // Set when a request failed here because its deadline passed: only that
    // says the service stopped answering. A cancelled open (deadline 0) or
    // one whose oplock wait failed is due at once for other reasons.
    BOOLEAN Expired = FALSE;
    PLIST_ENTRY Link = Queue->ListHead.Flink;
    while (Link != &Queue->ListHead) {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(Link, PENDING_ENTRY, Link);
        Link = Link->Flink;
        BOOLEAN Passed = Entry->Deadline != 0 && Now.QuadPart >= Entry->Deadline;
        if (Entry->ForcedStatus == 0 && !Passed) {
            continue;
        }
        TarvoUnlinkEntry(Entry);
        PIRP Irp = Entry->Irp;
        if (Irp == nullptr) {
            TarvoFreePendingEntry(Entry);
        } else if (Entry->IrpSp->MajorFunction == IRP_MJ_CREATE) {
            // An open's cancel routine only marks it: its taker owns it.
            IoSetCancelRoutine(Irp, nullptr);
            TarvoSetIrpEntry(Irp, nullptr);
            InsertTailList(&Due, &Entry->Link);
            Expired |= Passed;
        } else if (IoSetCancelRoutine(Irp, nullptr) != nullptr) {
            TarvoSetIrpEntry(Irp, nullptr);
            InsertTailList(&Due, &Entry->Link);
            Expired |= Passed;
        } else {
            // Its cancel routine runs or will run and frees the entry.
            InitializeListHead(&Entry->Link);
            Entry->Orphaned = TRUE;
        }
    }
    if (IsListEmpty(&Queue->ListHead)) {
        KeClearEvent(&Queue->NotEmpty);
    }
    KeReleaseSpinLock(&Queue->Lock, OldIrql);

    PVCB Vcb = Dcb->Vcb;
    BOOLEAN Unmount = Expired && (Vcb == nullptr || !ReadBooleanAcquire(&Vcb->IsKeepaliveActive));

    while (!IsListEmpty(&Due)) {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(RemoveHeadList(&Due), PENDING_ENTRY, Link);
        if (Entry->IrpSp->MajorFunction == IRP_MJ_CREATE) {
            // A deadline of 0 is the cancel routine's mark.
            BOOLEAN TimedOut = Entry->Deadline != 0;
            NoteOpenEnd(Entry, TimedOut);
            TarvoFailOpen(Dcb->DeviceObject, Entry,
                          TimedOut ? STATUS_INSUFFICIENT_RESOURCES : STATUS_CANCELLED);
            TarvoFreePendingEntry(Entry);
        } else {
            TarvoFailOwnedEntry(Dcb->DeviceObject, Entry, STATUS_INSUFFICIENT_RESOURCES);
        }
    }

    if (Unmount) {
        TARVO_LOG_CONTEXT LogContext = TarvoLogContextOf(Dcb->DeviceObject);
        TarvoLogInfo(
            &LogContext,
            TARVO_WIDE(
                "Unmounting due to operation timeout before keepalive handle was activated."));
        TarvoUnmount(Dcb);
    }
}

void TarvoFailOpen(PDEVICE_OBJECT DeviceObject, PPENDING_ENTRY Entry, NTSTATUS Status) {
    PIRP Irp = Entry->Irp;
    TarvoWaitOpenCancel();
    BOOLEAN InCriticalRegion = FALSE;
    BOOLEAN SetTopLevel = FALSE;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        KeEnterCriticalRegion();
        InCriticalRegion = TRUE;
    }
    if (IoGetTopLevelIrp() == nullptr) {
        IoSetTopLevelIrp(Irp);
        SetTopLevel = TRUE;
    }
    // The reply the service never sent.
    EVENT_INFORMATION Reply = {};
    Reply.Status = Status;

    SEH_TRY_FINALLY {
        SEH_TRY {
            TarvoCompleteCreate(Entry, &Reply);
        }
        SEH_EXCEPT(TarvoExceptionFilter(GetExceptionInformation())) {
            TarvoCompleteAfterException(DeviceObject, Irp, GetExceptionCode());
        }
        SEH_END;
    }
    SEH_FINALLY {
        if (SetTopLevel) {
            IoSetTopLevelIrp(nullptr);
        }
        if (InCriticalRegion) {
            KeLeaveCriticalRegion();
        }
    }
    SEH_END_FINALLY;
}
