// Remove locks: a count of the requests in flight on a device, biased by one
// for the device itself, so that removal can wait for them. Once
// IoReleaseRemoveLockAndWait has started, new acquisitions fail with
// STATUS_DELETE_PENDING and the waiter wakes when the count reaches zero.
// The lock size the caller passes must be this record's size or 32, the
// size of the record on 64-bit Windows; anything else is reported.
#include "hosted/verifier.h"
#include "internal.h"

namespace {

bool CheckSize(const char* Call, PIO_REMOVE_LOCK Lock, ULONG RemlockSize) {
    if (RemlockSize == sizeof(IO_REMOVE_LOCK) || RemlockSize == 32) {
        return true;
    }
    hosted::verifier::Report(Call, Lock, "remove lock", "lock size is neither 32 nor the record's");
    return false;
}

void Release(PIO_REMOVE_LOCK Lock) {
    LONG Count = InterlockedDecrement(&Lock->Common.IoCount);
    if (Count < 0) {
        hosted::verifier::Report("IoReleaseRemoveLock", Lock, "remove lock",
                                 "released more often than acquired");
    }
    if (Count == 0) {
        KeSetEvent(&Lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

} // namespace

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                              ULONG HighWatermark, ULONG RemlockSize) {
    if (!CheckSize("IoInitializeRemoveLock", Lock, RemlockSize)) {
        return;
    }
    Lock->Common.Removed = FALSE;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
    Lock->Tag = AllocateTag;
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                               ULONG RemlockSize) {
    if (!CheckSize("IoAcquireRemoveLock", RemoveLock, RemlockSize)) {
        return STATUS_INVALID_PARAMETER;
    }
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST)) {
        Release(RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    if (CheckSize("IoReleaseRemoveLock", RemoveLock, RemlockSize)) {
        Release(RemoveLock);
    }
}

void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    if (!CheckSize("IoReleaseRemoveLockAndWait", RemoveLock, RemlockSize)) {
        return;
    }
    __atomic_store_n(&RemoveLock->Common.Removed, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST);
    // The caller's own acquisition, then the bias; other holders still count.
    InterlockedDecrement(&RemoveLock->Common.IoCount);
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {
        KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE,
                              nullptr);
    }
}
