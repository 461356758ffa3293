// Fast mutexes: a count and a synchronization event, as on Windows. Held at
// APC_LEVEL, not recursive; a second acquisition by the owner and a release
// by anyone else are reported. Each thread keeps the fast mutexes it holds
// with the routine that took each, so that a call made while one holds the
// IRQL at APC_LEVEL (a Zw open, which runs at PASSIVE_LEVEL only) names it,
// and so does a thread that ends holding one.
#include "hosted/verifier.h"
#include "internal.h"
#include "platform/ex.h"

using namespace hosted::ke::internal;

namespace {

// Takes and releases fast mutexes through Count, which is 1 when free, 0 when held and one lower
// for each waiter. A taker that finds the mutex held sleeps on the event until a release wakes it,
// then records itself as owner and in its thread's table. Owner and OldIrql belong to the holder,
// so a release deals with both before it gives Count back. Threads that do not hold the mutex also
// read Owner, hence the relaxed atomic access.
PKTHREAD OwnerOf(PFAST_MUTEX M) {
    return __atomic_load_n(&M->Owner, __ATOMIC_RELAXED);
}

void SetOwner(PFAST_MUTEX M, PKTHREAD Owner) {
    __atomic_store_n(&M->Owner, Owner, __ATOMIC_RELAXED);
}

std::string Describe(PFAST_MUTEX M) {
    return DescribeObject("fast mutex", M);
}

// When the table is full the mutex is still held but goes unlisted, so NoteReleased later finds no
// entry and changes nothing.
void NoteHeld(const char* Call, PKTHREAD t, PFAST_MUTEX M, const void* Caller) {
    if (t->FastMutexCount == HOSTED_MAX_HELD_FAST_MUTEXES) {
        hosted::verifier::Report(Call, M, Describe(M).c_str(),
                                 "more than " + std::to_string(HOSTED_MAX_HELD_FAST_MUTEXES) +
                                     " fast mutexes held at once");
        return;
    }
    t->FastMutexes[t->FastMutexCount++] = {M, Caller};
}

void NoteReleased(PKTHREAD t, PFAST_MUTEX M) {
    for (ULONG i = 0; i < t->FastMutexCount; i++) {
        if (t->FastMutexes[i].Mutex == M) {
            // Closing the gap keeps the entries in the order they were taken: releasing A from A,
            // B, C leaves B, C.
            for (ULONG j = i + 1; j < t->FastMutexCount; j++) {
                t->FastMutexes[j - 1] = t->FastMutexes[j];
            }
            t->FastMutexCount--;
            return;
        }
    }
}

} // namespace

namespace hosted::ke::internal {

// Only reports: the mutexes stay held and the table is unchanged. When completes the sentence
// after the thread's name.
void ReportHeldFastMutexes(const char* Call, PKTHREAD Thread, const char* When) {
    for (ULONG i = 0; i < Thread->FastMutexCount; i++) {
        const auto& held = Thread->FastMutexes[i];
        hosted::verifier::Report(Call, held.Mutex, Describe(held.Mutex).c_str(),
                                 "taken by " + DescribeCode(held.Caller) + " and still held when " +
                                     DescribeThread(Thread) + " " + When);
    }
}

} // namespace hosted::ke::internal

void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = 1;
    SetOwner(FastMutex, nullptr);
    FastMutex->Contention = 0;
    // A synchronization event resets itself after releasing one waiter, so each release hands the
    // mutex to a single thread.
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
    FastMutex->OldIrql = 0;
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    PKTHREAD t = CurrentThread();
    const void* caller = __builtin_return_address(0);
    if (t->Irql > APC_LEVEL) {
        hosted::verifier::Report("ExAcquireFastMutex", FastMutex, Describe(FastMutex).c_str(),
                                 "acquired at " + IrqlName(t->Irql) + " by " +
                                     DescribeCode(caller) +
                                     "; it is acquired at APC_LEVEL or "
                                     "below");
    }
    // Without the early return the thread would wait for an event that only its own release can
    // set. Count is left alone, so a single release still frees the mutex.
    if (OwnerOf(FastMutex) == t) {
        hosted::verifier::Report("ExAcquireFastMutex", FastMutex, Describe(FastMutex).c_str(),
                                 "acquired again by its owner " + DescribeCode(caller) +
                                     " (fast mutexes are not recursive)");
        return;
    }
    KIRQL old;
    // A thread already above APC_LEVEL keeps its level, since KeRaiseIrql must not be used to
    // lower it.
    KeRaiseIrql(t->Irql > APC_LEVEL ? t->Irql : KIRQL(APC_LEVEL), &old);
    // With the mutex held at 0, a second taker brings Count to -1 and waits. The release brings it
    // back to 0, sees that this is not 1 and sets the event; 0 is then already right for the new
    // owner.
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_add_fetch(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    }
    SetOwner(FastMutex, t);
    // Stored only once the mutex is held, because the previous holder needs its own value until it
    // releases.
    FastMutex->OldIrql = old;
    NoteHeld("ExAcquireFastMutex", t, FastMutex, caller);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    PKTHREAD t = CurrentThread();
    KIRQL old;
    KeRaiseIrql(t->Irql > APC_LEVEL ? t->Irql : KIRQL(APC_LEVEL), &old);
    // Swaps 1 for 0 or changes nothing, so a failed try leaves no waiter counted in Count.
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
        KeLowerIrql(old);
        return FALSE;
    }
    SetOwner(FastMutex, t);
    FastMutex->OldIrql = old;
    NoteHeld("ExTryToAcquireFastMutex", t, FastMutex, __builtin_return_address(0));
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    PKTHREAD t = CurrentThread();
    if (OwnerOf(FastMutex) != t) {
        hosted::verifier::Report("ExReleaseFastMutex", FastMutex, Describe(FastMutex).c_str(),
                                 "released by " + DescribeThread(t) + " in " +
                                     DescribeCode(__builtin_return_address(0)) +
                                     ", which does not own it");
        return;
    }
    // Read before Count goes up, as the next holder may overwrite the field at once.
    KIRQL old = KIRQL(FastMutex->OldIrql);
    NoteReleased(t, FastMutex);
    SetOwner(FastMutex, nullptr);
    if (InterlockedIncrement(&FastMutex->Count) != 1) {
        KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
    }
    // Comes last, so the thread stays at its raised level until the mutex is handed over.
    KeLowerIrql(old);
}
