// Fast mutexes: a count and a synchronization event, as on Windows. Held at
// APC_LEVEL, not recursive; a second acquisition by the owner and a release
// by anyone else are reported.
#include "hosted/verifier.h"
#include "internal.h"
#include "platform/ex.h"

using namespace hosted::ke::internal;

namespace {

PKTHREAD OwnerOf(PFAST_MUTEX M) {
    return __atomic_load_n(&M->Owner, __ATOMIC_RELAXED);
}

void SetOwner(PFAST_MUTEX M, PKTHREAD Owner) {
    __atomic_store_n(&M->Owner, Owner, __ATOMIC_RELAXED);
}

} // namespace

void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = 1;
    SetOwner(FastMutex, nullptr);
    FastMutex->Contention = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
    FastMutex->OldIrql = 0;
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    PKTHREAD t = CurrentThread();
    if (t->Irql > APC_LEVEL) {
        hosted::verifier::Report("ExAcquireFastMutex", FastMutex, "fast mutex",
                                 "acquired above APC_LEVEL");
    }
    if (OwnerOf(FastMutex) == t) {
        hosted::verifier::Report("ExAcquireFastMutex", FastMutex, "fast mutex",
                                 "acquired again by its owner (fast mutexes are not recursive)");
        return;
    }
    KIRQL old;
    KeRaiseIrql(t->Irql > APC_LEVEL ? t->Irql : KIRQL(APC_LEVEL), &old);
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_add_fetch(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    }
    SetOwner(FastMutex, t);
    FastMutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    PKTHREAD t = CurrentThread();
    KIRQL old;
    KeRaiseIrql(t->Irql > APC_LEVEL ? t->Irql : KIRQL(APC_LEVEL), &old);
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
        KeLowerIrql(old);
        return FALSE;
    }
    SetOwner(FastMutex, t);
    FastMutex->OldIrql = old;
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    PKTHREAD t = CurrentThread();
    if (OwnerOf(FastMutex) != t) {
        hosted::verifier::Report("ExReleaseFastMutex", FastMutex, "fast mutex",
                                 "released by " + DescribeThread(t) + ", which does not own it");
        return;
    }
    KIRQL old = KIRQL(FastMutex->OldIrql);
    SetOwner(FastMutex, nullptr);
    if (InterlockedIncrement(&FastMutex->Count) != 1) {
        KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
    }
    KeLowerIrql(old);
}
