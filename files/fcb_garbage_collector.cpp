// The FCB garbage collector of a volume whose mount asked for one: an FCB
// whose last reference goes stays in the FCB table on the garbage list, so
// that a quick re-open of its name finds it again with its cache, oplock
// and lock state. One system thread per volume ages the list in passes
// paced by a periodic timer: the first pass that sees an FCB marks it, the
// next one deletes it. The thread sleeps while the list is empty and ends
// when the DCB's ReleaseEvent or its own stop event is set: the unmount
// sets the first and then stops and waits for it with
// TarvoWaitGarbageCollectorThread. It has a stop event of its own because
// its start must be able to stop it alone (when its thread object cannot
// be referenced) and clear that event again, which the release event,
// shared with the delivery thread, does not allow. FCBs still on the list
// when it stops stay there until the volume's teardown
// (TarvoReleaseFcbTable).
//
// The list, the marks and every deletion are handled under the VCB
// Resource held exclusively, so a revival by an open never meets a
// deletion; the collector waits with no lock held.
#include "core/driver.h"
#include "core/log.h"
#include "core/resource_lock.h"
#include "files/files.h"

namespace {

// The objects of the collector's waits, in this order: the two that stop
// it, then the one it waits for (the garbage event or the timer).
enum GARBAGE_WAKE { GarbageRelease = 0, GarbageStop, GarbageSecond, GarbageObjectCount };

// STATUS_SUCCESS once there is garbage, STATUS_CANCELLED when the
// collector must stop.
NTSTATUS WaitForFcbGarbage(PVCB Vcb) {
    PVOID Objects[GarbageObjectCount] = {
        &Vcb->Dcb->ReleaseEvent, &Vcb->FcbGarbageCollectorStopEvent, &Vcb->FcbGarbageListNotEmpty};
    NTSTATUS Status = KeWaitForMultipleObjects(GarbageObjectCount, Objects, WaitAny, Executive,
                                               KernelMode, FALSE, nullptr, nullptr);
    return Status == STATUS_WAIT_0 + GarbageSecond ? STATUS_SUCCESS : STATUS_CANCELLED;
}

// One aging run: passes on each timer expiry until a pass after the first
// leaves the list empty. STATUS_CANCELLED when the collector must stop.
NTSTATUS AgeAndDeleteFcbGarbage(PVCB Vcb, PKTIMER Timer) {
    PVOID Objects[GarbageObjectCount] = {&Vcb->Dcb->ReleaseEvent,
                                         &Vcb->FcbGarbageCollectorStopEvent, Timer};
    for (BOOLEAN FirstPass = TRUE;; FirstPass = FALSE) {
        TarvoAcquireVcbResource(Vcb, TRUE, "AgeAndDeleteFcbGarbage:353");
        if (FirstPass) {
            // Counted under the resource, which the metrics control reads
            // them under.
            Vcb->AgingRunsMetric++;
        }
        Vcb->GarbagePassesMetric++;
        ULONG Remaining = DeleteFcbGarbageAndGetRemainingCount(Vcb, FALSE);
        TarvoReleaseVcbResource(Vcb);
        if (Remaining == 0 && !FirstPass) {
            return STATUS_SUCCESS;
        }
        // An expiry that fell while the collector was idle is still
        // pending: the second pass of such a run follows at once.
        NTSTATUS Status = KeWaitForMultipleObjects(GarbageObjectCount, Objects, WaitAny, Executive,
                                                   KernelMode, FALSE, nullptr, nullptr);
        if (Status != STATUS_WAIT_0 + GarbageSecond) {
            return STATUS_CANCELLED;
        }
    }
}

void FcbGarbageCollectorRoutine(PVOID Context) {
    PVCB Vcb = (PVCB)Context;
    ULONG IntervalMs = Vcb->Dcb->FcbGarbageCollectionIntervalMs;
    KTIMER Timer;
    KeInitializeTimerEx(&Timer, SynchronizationTimer);
    LARGE_INTEGER DueTime;
    DueTime.QuadPart = 0;
    // A period beyond the timer's range would be negative: the longest one
    // it takes is as good as never.
    KeSetTimerEx(&Timer, DueTime, IntervalMs > (ULONG)MAXLONG ? MAXLONG : (LONG)IntervalMs,
                 nullptr);
    TarvoLogInfo(&Vcb->LogContext,
                 TARVO_WIDE("Starting FCB garbage collector with %lu ms interval."), IntervalMs);
    while (NT_SUCCESS(WaitForFcbGarbage(Vcb)) && NT_SUCCESS(AgeAndDeleteFcbGarbage(Vcb, &Timer))) {
    }
    TarvoLogInfo(&Vcb->LogContext, TARVO_WIDE("Stopping FCB garbage collector."));
    KeCancelTimer(&Timer);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

void TarvoStartFcbGarbageCollector(PVCB Vcb) {
    Vcb->FcbGarbageCollectorThread = nullptr;
    if (Vcb->Dcb->FcbGarbageCollectionIntervalMs == 0) {
        return;
    }
    // On failure the volume behaves as one without a collector: a thread
    // that started but could not be referenced has been stopped and waited
    // for, and its stop event cleared again.
    TarvoStartSystemThread(FcbGarbageCollectorRoutine, Vcb, &Vcb->FcbGarbageCollectorStopEvent,
                           &Vcb->FcbGarbageCollectorThread);
}

void TarvoWaitGarbageCollectorThread(PVCB Vcb) {
    PETHREAD Thread = (PETHREAD)InterlockedExchangePointer(
        (PVOID volatile*)&Vcb->FcbGarbageCollectorThread, nullptr);
    if (Thread == nullptr) {
        return;
    }
    KeSetEvent(&Vcb->FcbGarbageCollectorStopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(Thread);
}

ULONG DeleteFcbGarbageAndGetRemainingCount(PVCB Vcb, BOOLEAN Force) {
    ULONG Remaining = 0;
    PLIST_ENTRY Link = Vcb->FcbGarbageList.Flink;
    while (Link != &Vcb->FcbGarbageList) {
        PLIST_ENTRY Next = Link->Flink;
        PFCB Fcb = CONTAINING_RECORD(Link, FCB, GarbageListEntry);
        if (!Force && !Fcb->GracePeriodPassed) {
            Fcb->GracePeriodPassed = TRUE;
            Remaining++;
        } else {
            RemoveEntryList(&Fcb->GarbageListEntry);
            Fcb->GarbageListEntry.Flink = nullptr;
            TarvoAcquireFcbResource(Fcb, TRUE, "DeleteFcbGarbageAndGetRemainingCount:302");
            TarvoDeleteFCB(Vcb, Fcb);
        }
        Link = Next;
    }
    if (Remaining == 0) {
        KeClearEvent(&Vcb->FcbGarbageListNotEmpty);
    }
    return Remaining;
}

BOOLEAN TarvoScheduleFcbForGarbageCollection(PVCB Vcb, PFCB Fcb) {
    if (ReadPointerAcquire((PVOID volatile*)&Vcb->FcbGarbageCollectorThread) == nullptr) {
        return FALSE;
    }
    if (Fcb->GarbageListEntry.Flink != nullptr) {
        TarvoLogInfo(&Vcb->LogContext,
                     TARVO_WIDE("Warning: scheduled an FCB for garbage collection when it is ")
                         TARVO_WIDE("already scheduled."));
        return TRUE;
    }
    // It stays in the FCB table, where an open of its name finds it.
    Fcb->GracePeriodPassed = FALSE;
    InsertTailList(&Vcb->FcbGarbageList, &Fcb->GarbageListEntry);
    KeSetEvent(&Vcb->FcbGarbageListNotEmpty, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

BOOLEAN TarvoForceFcbGarbageCollection(PVCB Vcb) {
    if (ReadPointerAcquire((PVOID volatile*)&Vcb->FcbGarbageCollectorThread) == nullptr ||
        IsListEmpty(&Vcb->FcbGarbageList)) {
        return FALSE;
    }
    Vcb->ForcedCollectionsMetric++;
    DeleteFcbGarbageAndGetRemainingCount(Vcb, TRUE);
    return TRUE;
}
