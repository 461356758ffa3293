// Deferred deletion of the devices of unmounted volumes. An unmount cannot
// delete its disk and volume devices at once (opens and requests may still
// reference them), so it queues them on the global record's
// PendingDeleteList; the deletion thread, one per driver, runs a deletion
// pass every 5 seconds until unload sets DeletionThreadStopEvent.
#include "core/driver.h"

// Interval of the deletion passes, in milliseconds.
#define TARVO_DELETION_PERIOD_MS 5000

// One pass over PendingDeleteList. Nothing is queued there yet: the unmount
// path that fills the list brings the pass with it.
void TarvoDeleteMarkedDevices(PTARVO_GLOBAL Global) {
    UNREFERENCED_PARAMETER(Global);
}

void TarvoDeviceDeletionThread(PVOID Context) {
    PTARVO_GLOBAL Global = (PTARVO_GLOBAL)Context;
    KTIMER Timer;
    KeInitializeTimerEx(&Timer, SynchronizationTimer);
    LARGE_INTEGER DueTime;
    DueTime.QuadPart = 0;
    KeSetTimerEx(&Timer, DueTime, TARVO_DELETION_PERIOD_MS, nullptr);

    // The stop event comes first so that unload wins over a due pass.
    PVOID Objects[2] = {&Global->DeletionThreadStopEvent, &Timer};
    KWAIT_BLOCK WaitBlocks[2];
    for (;;) {
        NTSTATUS Status = KeWaitForMultipleObjects(2, Objects, WaitAny, Executive, KernelMode,
                                                   FALSE, nullptr, WaitBlocks);
        if (Status != STATUS_WAIT_1) {
            break;
        }
        TarvoDeleteMarkedDevices(Global);
    }
    KeCancelTimer(&Timer);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
