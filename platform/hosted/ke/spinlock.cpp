// Spin locks that really exclude: the lock word holds the owning thread
// while taken. Each thread keeps the list of spin locks it holds, so the
// verifier can name a lock held across a blocking wait, at thread end, or
// taken against an order a fixture declared.
#include <set>

#include "hosted/fault.h"
#include "hosted/ke.h"
#include "hosted/simulation.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::ke::internal;

namespace {

// Size mirrors Pairs.size() and is written only under Lock, so readers can skip the mutex while no
// order is declared.
struct OrderTable {
    std::mutex Lock;
    std::set<std::pair<PKSPIN_LOCK, PKSPIN_LOCK>> Pairs; // (first, second)
    std::atomic<size_t> Size{0};
};

// Never deleted, so locks taken while static objects are destroyed still find a live table.
OrderTable& Orders() {
    static OrderTable* t = new OrderTable;
    return *t;
}

// Looks for the pair (Lock, held lock): a hit means Lock should have come first. After declaring
// (A, B), taking A while holding B finds {A, B} and reports; taking B while holding A looks up {B,
// A} and finds nothing. Only declared pairs count: (A, B) and (B, C) do not imply (A, C).
void CheckOrder(const char* Call, PKTHREAD t, PKSPIN_LOCK Lock) {
    OrderTable& o = Orders();
    if (o.Size.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::lock_guard guard(o.Lock);
    for (ULONG i = 0; i < t->HeldCount; i++) {
        if (o.Pairs.count({Lock, t->Held[i]}) != 0) {
            char held[32];
            std::snprintf(held, sizeof(held), "%p", static_cast<void*>(t->Held[i]));
            hosted::verifier::Report(Call, Lock, "spin lock",
                                     std::string("taken while spin lock ") + held +
                                         " is held, against the declared order (this lock "
                                         "comes first)");
        }
    }
}

void AcquireLock(const char* Call, PKSPIN_LOCK Lock) {
    PKTHREAD t = CurrentThread();
    ULONG_PTR self = reinterpret_cast<ULONG_PTR>(t);
    // A relaxed load is enough, as only this thread stores its own pointer here through this
    // function.
    if (__atomic_load_n(Lock, __ATOMIC_RELAXED) == self) {
        // On Windows this spins for ever. Report it and carry on without the
        // second hold so the test ends with a finding instead of a hang.
        hosted::verifier::Report(Call, Lock, "spin lock",
                                 "acquired again by the thread that holds it (deadlock)");
        // The list of held locks gets no second entry, so the first release frees the lock and a
        // second one is reported as not held.
        return;
    }
    // Checked before the attempt, so a wrong order is reported even if the thread then blocks for
    // good.
    if (t->HeldCount != 0) {
        CheckOrder(Call, t, Lock);
    }
    hosted::sim::Point(Call);
    unsigned spins = 0;
    for (;;) {
        // Must be reset on each pass: a failed exchange writes the current owner into it, and the
        // next exchange would then match that owner and steal the lock.
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(Lock, &expected, self, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            break;
        }
        if (spins == 0) {
            t->BlockedIn.store(Call);
        }
        ++spins;
        // Under the scheduler the holder runs only once this thread stops.
        if (hosted::sim::Controls() && hosted::sim::WaitUntil(Call, [Lock] {
                // Evaluated by whichever thread makes the scheduling decision, so it only reads. A
                // zero here is no reservation; the exchange above still decides who gets the lock.
                return __atomic_load_n(Lock, __ATOMIC_RELAXED) == 0;
            })) {
            continue;
        }
        // Reached without the scheduler or once its schedule is given up. The first 64 failed
        // attempts retry at once, from the 65th on each one yields.
        if (spins > 64) {
            std::this_thread::yield();
        }
    }
    if (spins != 0) {
        t->BlockedIn.store(nullptr);
    }
    // When the list is full the lock stays taken but unrecorded; ReleaseLock can still free it
    // because it goes by the lock word.
    if (t->HeldCount < HOSTED_MAX_HELD_SPIN_LOCKS) {
        t->Held[t->HeldCount++] = Lock;
    } else {
        hosted::verifier::Report(Call, Lock, "spin lock",
                                 "more than " + std::to_string(HOSTED_MAX_HELD_SPIN_LOCKS) +
                                     " spin locks held at once");
    }
    // A test may act here while the lock is held.
    hosted::fault::Reached(Call, Lock);
}

void ReleaseLock(const char* Call, PKSPIN_LOCK Lock) {
    PKTHREAD t = CurrentThread();
    ULONG_PTR self = reinterpret_cast<ULONG_PTR>(t);
    ULONG_PTR owner = __atomic_load_n(Lock, __ATOMIC_RELAXED);
    if (owner != self) {
        hosted::verifier::Report(Call, Lock, "spin lock",
                                 owner == 0 ? "released while not held"
                                            : "released by a thread that does not hold it");
        return;
    }
    // Locks may be released in any order, and the rest keep theirs: releasing B from [A, B, C]
    // leaves [A, C].
    for (ULONG i = 0; i < t->HeldCount; i++) {
        if (t->Held[i] == Lock) {
            for (ULONG j = i + 1; j < t->HeldCount; j++) {
                t->Held[j - 1] = t->Held[j];
            }
            t->HeldCount--;
            break;
        }
    }
    // Pairs with the acquire exchange in AcquireLock, so the next owner sees everything written
    // under the lock.
    __atomic_store_n(Lock, ULONG_PTR(0), __ATOMIC_RELEASE);
    hosted::sim::Point(Call);
}

} // namespace

namespace hosted::ke {

// Orders are kept by address and in one direction; declaring the same pair twice changes nothing.
void DeclareSpinLockOrder(PKSPIN_LOCK First, PKSPIN_LOCK Second) {
    OrderTable& o = Orders();
    std::lock_guard guard(o.Lock);
    o.Pairs.insert({First, Second});
    o.Size.store(o.Pairs.size());
}

} // namespace hosted::ke

namespace hosted::ke::internal {

void ClearSpinLockOrders() {
    OrderTable& o = Orders();
    std::lock_guard guard(o.Lock);
    o.Pairs.clear();
    o.Size.store(0);
}

// Drops each pair with either lock in [Begin, End), so a later lock at a reused address does not
// inherit its order. For 0x1000 to 0x1040, a lock at 0x1040 itself stays.
void ForgetSpinLockOrdersIn(uintptr_t Begin, uintptr_t End) {
    OrderTable& o = Orders();
    if (o.Size.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::lock_guard guard(o.Lock);
    auto inside = [&](PKSPIN_LOCK l) {
        auto a = reinterpret_cast<uintptr_t>(l);
        return a >= Begin && a < End;
    };
    for (auto it = o.Pairs.begin(); it != o.Pairs.end();) {
        if (inside(it->first) || inside(it->second)) {
            it = o.Pairs.erase(it);
        } else {
            ++it;
        }
    }
    o.Size.store(o.Pairs.size());
}

// Writes the lock words directly, since ReleaseLock accepts only the calling thread as owner and
// would shift the list during this walk.
void ReportHeldSpinLocks(const char* Call, PKTHREAD Thread, const char* When) {
    for (ULONG i = 0; i < Thread->HeldCount; i++) {
        hosted::verifier::Report(Call, Thread->Held[i], "spin lock",
                                 std::string("still held when ") + DescribeThread(Thread) + " " +
                                     When);
        // Let it go, so that other threads do not spin for ever behind a
        // thread that will never release it: the test ends with the finding.
        __atomic_store_n(Thread->Held[i], ULONG_PTR(0), __ATOMIC_RELEASE);
    }
    Thread->HeldCount = 0;
}

// Returns false after reporting. Held locks are reported one by one and end the check, so the
// raised IRQL that comes with them does not add a second finding.
bool CheckBlockingWait(const char* Call, const void* Object) {
    PKTHREAD t = CurrentThread();
    if (t->HeldCount != 0) {
        for (ULONG i = 0; i < t->HeldCount; i++) {
            char waited[32];
            std::snprintf(waited, sizeof(waited), "%p", Object);
            hosted::verifier::Report(Call, t->Held[i], "spin lock",
                                     std::string("held across a blocking wait on ") + waited);
        }
        return false;
    }
    if (t->Irql >= DISPATCH_LEVEL) {
        hosted::verifier::Report(Call, Object, "wait object",
                                 "blocking wait at IRQL " + std::to_string(t->Irql) +
                                     " (DISPATCH_LEVEL or above)");
        return false;
    }
    return true;
}

} // namespace hosted::ke::internal

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    __atomic_store_n(SpinLock, ULONG_PTR(0), __ATOMIC_RELAXED);
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    PKTHREAD t = CurrentThread();
    if (t->Irql > DISPATCH_LEVEL) {
        hosted::verifier::Report("KeAcquireSpinLock", SpinLock, "spin lock",
                                 "acquired above DISPATCH_LEVEL");
    }
    // Saved before the raise, which itself precedes the attempt, so the thread already spins at
    // DISPATCH_LEVEL. A higher level is reported but left unchanged.
    KIRQL old = t->Irql;
    if (t->Irql < DISPATCH_LEVEL) {
        t->Irql = DISPATCH_LEVEL;
    }
    // The caller's OldIrql is written only after this returns, so a waiting thread does not
    // overwrite a value the current holder may keep in shared storage.
    AcquireLock("KeAcquireSpinLock", SpinLock);
    *OldIrql = old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    // Must precede the lowering, or the thread would briefly hold the lock below DISPATCH_LEVEL.
    ReleaseLock("KeReleaseSpinLock", SpinLock);
    KeLowerIrql(NewIrql);
}

// Leaves the IRQL alone; a level that is too low is reported and the lock is taken anyway.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (CurrentThread()->Irql < DISPATCH_LEVEL) {
        hosted::verifier::Report("KeAcquireSpinLockAtDpcLevel", SpinLock, "spin lock",
                                 "acquired below DISPATCH_LEVEL");
    }
    AcquireLock("KeAcquireSpinLockAtDpcLevel", SpinLock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    ReleaseLock("KeReleaseSpinLockFromDpcLevel", SpinLock);
}

// Only a snapshot: another thread may take the lock before the caller acts on TRUE. It is FALSE
// for the owner too.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
    return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0;
}
