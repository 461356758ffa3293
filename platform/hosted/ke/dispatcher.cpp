// Dispatcher objects and waits: events, semaphores, and the wait calls over
// them, timers and threads. Each object has its own small lock (the header's
// Lock word); a waiter links wait blocks onto the objects and sleeps on its
// own thread record, and a signaller claims a wait-any waiter by
// compare-exchange on its wait status, so no global lock sits on the path of
// KeSetEvent or KeWaitForSingleObject. Timed waits on the test clock park in
// the clock's due queue and end when a test advances the clock. A wait at
// PASSIVE_LEVEL runs the thread's kernel APCs when it starts and ends, and
// one queued while it sleeps interrupts it: the wait unlinks, the APCs run
// and the wait starts again (a time-out keeps its deadline).
#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "hosted/clock.h"
#include "hosted/ke.h"
#include "hosted/simulation.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::ke::internal;

namespace hosted::ke::internal {

// A spin lock, not recursive: a thread that takes the same header twice spins forever. After 64
// failed tries it gives up its time slice on each further try, so that a holder that was scheduled
// out can run and release.
void LockHeader(PDISPATCHER_HEADER Header) {
    unsigned spins = 0;
    while (__atomic_exchange_n(&Header->Lock, 1, __ATOMIC_ACQUIRE) != 0) {
        if (++spins > 64) {
            std::this_thread::yield();
        }
    }
}

void UnlockHeader(PDISPATCHER_HEADER Header) {
    __atomic_store_n(&Header->Lock, 0, __ATOMIC_RELEASE);
}

// The caller changes the state it wants seen first, then calls this. The word moves before
// Sleeping is read, so a thread about to sleep finds either the moved word or its waker; a thread
// that is not asleep costs no system call.
void WakeThread(PKTHREAD Thread) {
    Thread->WakeWord.fetch_add(1, std::memory_order_seq_cst);
    if (Thread->Sleeping.load(std::memory_order_seq_cst)) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Thread->WakeWord), FUTEX_WAKE_PRIVATE,
                INT_MAX, nullptr, nullptr, 0);
    }
}

// Returning proves nothing: a wake, the time limit or a signal can all end the sleep, so callers
// loop and look at their state again. Seen must have been read before that state was checked. A
// negative RelativeNs means no limit.
void SleepOnWakeWord(PKTHREAD Thread, uint32_t Seen, int64_t RelativeNs) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    if (hosted::sim::Controls()) {
        const char* Call = Thread->BlockedIn.load();
        if (hosted::sim::WaitUntil(Call != nullptr ? Call : "wait", [Thread, Seen] {
                return Thread->WakeWord.load(std::memory_order_acquire) != Seen;
            })) {
            return;
        }
    }
    // Either the waker sees Sleeping and makes the call, or this thread sees
    // the word moved and does not sleep.
    Thread->Sleeping.store(true, std::memory_order_seq_cst);
    if (Thread->WakeWord.load(std::memory_order_seq_cst) == Seen) {
        timespec Limit{};
        timespec* Timeout = nullptr;
        if (RelativeNs >= 0) {
            // 1,500,000,000 ns becomes 1 second and 500,000,000 ns; tv_nsec has to stay below one
            // second or the futex call rejects the time-out.
            Limit.tv_sec = time_t(RelativeNs / 1000000000);
            Limit.tv_nsec = long(RelativeNs % 1000000000);
            Timeout = &Limit;
        }
        // The kernel compares the word with Seen again before it sleeps, so a wake that lands
        // between the load above and this call makes the call return at once.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Thread->WakeWord), FUTEX_WAIT_PRIVATE, Seen,
                Timeout, nullptr, 0);
    }
    Thread->Sleeping.store(false, std::memory_order_seq_cst);
}

void InitializeHeader(PDISPATCHER_HEADER Header, UCHAR Type, LONG State) {
    Header->Type = Type;
    __atomic_store_n(&Header->SignalState, State, __ATOMIC_RELAXED);
    // This also makes Flink non-null, which is what Waitable and KeSetEvent take as the sign of an
    // initialised object.
    InitializeListHead(&Header->WaitListHead);
    __atomic_store_n(&Header->Lock, 0, __ATOMIC_RELAXED);
}

} // namespace hosted::ke::internal

namespace {

bool Signalled(PDISPATCHER_HEADER h) {
    return __atomic_load_n(&h->SignalState, __ATOMIC_RELAXED) > 0;
}

// Takes one unit of the signal for a satisfied waiter.
void Consume(PDISPATCHER_HEADER h) {
    // Called with the header locked, once for each wait that is satisfied. A semaphore at 2 goes
    // to 1 and can still satisfy another wait, while a synchronization event or timer drops to 0
    // at once. The other types stay signalled, so one signal releases all their waiters.
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        __atomic_store_n(&h->SignalState, 0, __ATOMIC_RELAXED);
        break;
    case SemaphoreObject:
        __atomic_sub_fetch(&h->SignalState, 1, __ATOMIC_RELAXED);
        break;
    default:
        break;
    }
}

// Pointing the entry at itself is what makes Linked answer false afterwards, so the waiter's own
// clean-up does not remove the block from the list a second time.
void Unlink(PKWAIT_BLOCK b) {
    RemoveEntryList(&b->WaitListEntry);
    InitializeListHead(&b->WaitListEntry);
}

bool Linked(PKWAIT_BLOCK b) {
    return b->WaitListEntry.Flink != &b->WaitListEntry;
}

// Recheck is for wait-all waiters, whose sleep tests the flag under WaitMutex; it has to be set
// before the wake word moves. Signallers get here with a header locked, so the lock order is
// header first, then WaitMutex.
void Wake(PKTHREAD t, bool Recheck) {
    if (Recheck) {
        std::lock_guard guard(t->WaitMutex);
        t->Recheck = true;
    }
    WakeThread(t);
}

// Nanoseconds from the interrupt time Now to Due, -1 for no limit.
int64_t NanosecondsUntil(uint64_t Due, uint64_t Now) {
    if (Due == UINT64_MAX) {
        return -1;
    }
    // A deadline already passed gives 0, not a negative number, which would mean no limit. Ticks
    // are 100 ns each, so 10,000 of them give 1,000,000 ns; a distance too large to multiply is
    // capped at INT64_MAX.
    uint64_t Ticks = Due > Now ? Due - Now : 0;
    return Ticks > uint64_t(INT64_MAX / 100) ? INT64_MAX : int64_t(Ticks * 100);
}

bool Waitable(const char* Call, PDISPATCHER_HEADER h) {
    bool initialised = false;
    if (h != nullptr) {
        // Read under the object's lock: a waiter may be linking into the list.
        LockHeader(h);
        // Zeroed memory that never went through InitializeHeader has a null Flink here; linking a
        // wait block into such a list would write through that null pointer.
        initialised = h->WaitListHead.Flink != nullptr;
        UnlockHeader(h);
    }
    if (!initialised) {
        hosted::verifier::Report(Call, h, "wait object", "waited on before it was initialised");
        return false;
    }
    switch (h->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case SemaphoreObject:
    case ThreadObject:
    case ProcessObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return true;
    default:
        hosted::verifier::Report(Call, h, "wait object",
                                 "object type " + std::to_string(h->Type) +
                                     " is not waitable here");
        return false;
    }
}

bool IsTimer(PDISPATCHER_HEADER h) {
    return h->Type == TimerNotificationObject || h->Type == TimerSynchronizationObject;
}

// Sleeps the calling thread until Done() holds (checked under WaitMutex) or
// the deadline passes; returns false on time-out. Infinite: Due == UINT64_MAX.
template <typename Predicate>
bool Sleep(const char* Call, PKTHREAD t, uint64_t Due, Predicate Done) {
    // Publishes the name of the wait call for as long as the thread is in here, and clears it on
    // every way out. SleepOnWakeWord passes the name to the simulation.
    struct Blocked {
        PKTHREAD t;
        Blocked(PKTHREAD t, const char* Call) : t(t) { t->BlockedIn.store(Call); }
        ~Blocked() { t->BlockedIn.store(nullptr); }
    } Mark(t, Call);
    for (;;) {
        // Read before the state is looked at: a wake after this point moves
        // the word and the sleep below does not begin.
        uint32_t Seen = t->WakeWord.load(std::memory_order_acquire);
        int64_t Relative = -1;
        {
            std::lock_guard lock(t->WaitMutex);
            // Tested before the time-out, so a wait that is satisfied just as its deadline passes
            // counts as satisfied.
            if (Done()) {
                return true;
            }
            if (t->TimedOut) {
                return false;
            }
            // Only the real clock is compared with Due here. On the test clock Relative stays -1
            // and the thread sleeps without a limit until a wake comes; TimedOut then tells
            // whether the deadline was the reason.
            if (Due != UINT64_MAX && !hosted::clock::IsTestClock()) {
                uint64_t now = hosted::clock::InterruptTime();
                if (now >= Due) {
                    t->TimedOut = true;
                    return false;
                }
                Relative = NanosecondsUntil(Due, now);
            }
        }
        SleepOnWakeWord(t, Seen, Relative);
    }
}

// Registration of the wait with the test clock for its life.
struct ClockPark {
    uint64_t Ticket = 0;
    bool TimerWait = false;
    // Does nothing on the real clock. On the test clock a wait with a deadline gets a ticket, and
    // a wait without one that includes a timer is counted as a timer wait; a wait with neither is
    // not registered. The destructor undoes whichever was done, so the object's scope must enclose
    // the sleep and nothing that may wait itself.
    ClockPark(PKTHREAD t, uint64_t Due, bool OnTimer) {
        if (!hosted::clock::IsTestClock()) {
            return;
        }
        if (Due != UINT64_MAX) {
            Ticket = RegisterTimedWaiter(t, Due);
        } else if (OnTimer) {
            TimerWait = true;
            EnterTimerWait();
        }
    }
    ~ClockPark() {
        if (Ticket != 0) {
            UnregisterTimedWaiter(Ticket);
        }
        if (TimerWait) {
            LeaveTimerWait();
        }
    }
};

// The spin before a wait-any sleeps, in nanoseconds: a wake that comes
// within it costs no trip through the scheduler, which on a loaded machine
// costs several microseconds on each side. Each thread adapts its own: it
// doubles after a spin that caught its wake and halves after one that did
// not, so a thread whose waits are long soon stops spinning.
constexpr int64_t SpinFloorNs = 500;
constexpr int64_t SpinCeilingNs = 32000;
// Starting from 4000, three caught wakes in a row raise the budget to 8000, 16000 and 32000, where
// it stays; three misses lower it to 2000, 1000 and 500. The floor keeps it above zero, so a
// thread that stopped gaining from the spin can still catch a wake and grow again.
thread_local int64_t SpinBudgetNs = 4000;

int64_t MonotonicNs() {
    timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return int64_t(Now.tv_sec) * 1000000000 + Now.tv_nsec;
}

// Spins while the wait is unsatisfied and no APC is waiting; true when it
// ended because one of them came.
bool SpinForWake(PKTHREAD t, bool Apcs) {
    if (hosted::sim::Controls()) {
        // Under the scheduler nothing runs while this thread spins.
        return false;
    }
    auto Woken = [&] {
        return t->WaitStatus.load(std::memory_order_acquire) != WaitPending ||
               (Apcs && ApcWaiting(t));
    };
    int64_t Until = MonotonicNs() + SpinBudgetNs;
    for (;;) {
        // The clock is read once per 64 checks, which keeps its cost out of the loop; the spin can
        // therefore run slightly past its budget.
        for (int I = 0; I < 64; ++I) {
            if (Woken()) {
                SpinBudgetNs = std::min(SpinBudgetNs * 2, SpinCeilingNs);
                return true;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (MonotonicNs() >= Until) {
            SpinBudgetNs = std::max(SpinBudgetNs / 2, SpinFloorNs);
            return false;
        }
    }
}

// STATUS_KERNEL_APC: the wait was interrupted for the thread's APCs before
// anything satisfied it; the caller runs them and waits again.
NTSTATUS WaitForAny(const char* Call, PKTHREAD t, ULONG Count, PDISPATCHER_HEADER* Objects,
                    PKWAIT_BLOCK Blocks, bool Poll, uint64_t Due, bool Apcs) {
    // WaitStatus decides who ends the wait: a signaller, a time-out and an APC interruption each
    // try to change it from WaitPending, and only the first succeeds. It has to be reset before
    // the first block is linked, because from then on a signaller may claim it.
    t->WaitStatus.store(WaitPending);
    {
        std::lock_guard guard(t->WaitMutex);
        t->TimedOut = false;
    }
    ULONG inserted = 0;
    bool onTimer = false;
    for (ULONG i = 0; i < Count; i++) {
        PDISPATCHER_HEADER h = Objects[i];
        onTimer = onTimer || IsTimer(h);
        LockHeader(h);
        if (Signalled(h)) {
            LONG expected = WaitPending;
            // An object linked earlier in this loop may have been signalled meanwhile and have
            // claimed the wait. If object 0 did so, the exchange fails here for object 1, the
            // result stays STATUS_WAIT_0, and object 1 keeps its signal because Consume is
            // skipped.
            if (t->WaitStatus.compare_exchange_strong(expected, LONG(STATUS_WAIT_0 + i))) {
                Consume(h);
            }
            UnlockHeader(h);
            break;
        }
        PKWAIT_BLOCK b = &Blocks[i];
        b->Thread = t;
        b->Object = h;
        b->WaitKey = USHORT(i);
        b->WaitType = WaitAny;
        b->BlockState = 0;
        InsertTailList(&h->WaitListHead, &b->WaitListEntry);
        // Counts the blocks that were linked, so the clean-up below touches no block that this
        // wait never filled in.
        inserted = i + 1;
        UnlockHeader(h);
        if (t->WaitStatus.load() != WaitPending) {
            break;
        }
    }
    if (t->WaitStatus.load() == WaitPending) {
        if (Poll) {
            LONG expected = WaitPending;
            // An exchange and not a plain store: a signaller may have claimed the wait since the
            // check above and already consumed its object's signal, which a stored STATUS_TIMEOUT
            // would lose.
            t->WaitStatus.compare_exchange_strong(expected, LONG(STATUS_TIMEOUT));
        } else if (Due == UINT64_MAX && SpinForWake(t, Apcs)) {
            // The spin ends for a claim or for an APC, so a status still pending here means an
            // APC. If a signaller gets in before the exchange, the wait returns satisfied and Wait
            // runs the APCs afterwards.
            if (t->WaitStatus.load() == WaitPending) {
                // Nobody claims the wait once it holds STATUS_KERNEL_APC.
                LONG expected = WaitPending;
                t->WaitStatus.compare_exchange_strong(expected, LONG(STATUS_KERNEL_APC));
            }
        } else {
            ClockPark park(t, Due, onTimer);
            // False means the deadline passed. Even then the exchange decides, so a signal that
            // claimed the wait in the last moment is returned instead of the time-out.
            if (!Sleep(Call, t, Due, [&] {
                    return t->WaitStatus.load() != WaitPending || (Apcs && ApcWaiting(t));
                })) {
                LONG expected = WaitPending;
                t->WaitStatus.compare_exchange_strong(expected, LONG(STATUS_TIMEOUT));
            } else if (Apcs && ApcWaiting(t)) {
                // Nobody claims the wait once it holds STATUS_KERNEL_APC.
                LONG expected = WaitPending;
                t->WaitStatus.compare_exchange_strong(expected, LONG(STATUS_KERNEL_APC));
            }
        }
    }
    for (ULONG i = 0; i < inserted; i++) {
        // The lock is taken even for a block already unlinked. A signaller works on the block with
        // the header locked, so once this thread has had the lock, nobody uses the block any more
        // and its memory may be reused.
        LockHeader(Objects[i]);
        if (Linked(&Blocks[i])) {
            RemoveEntryList(&Blocks[i].WaitListEntry);
        }
        UnlockHeader(Objects[i]);
    }
    return NTSTATUS(t->WaitStatus.load());
}

NTSTATUS WaitForAll(const char* Call, PKTHREAD t, ULONG Count, PDISPATCHER_HEADER* Objects,
                    PKWAIT_BLOCK Blocks, bool Poll, uint64_t Due, bool Apcs) {
    // Objects are locked in address order so that two wait-all waiters over
    // the same objects cannot deadlock each other.
    PDISPATCHER_HEADER sorted[MAXIMUM_WAIT_OBJECTS];
    std::copy(Objects, Objects + Count, sorted);
    std::sort(sorted, sorted + Count);
    // Sorting puts equal pointers side by side. A duplicate has to be refused, because the loop
    // below would lock the same header twice and spin forever.
    if (std::adjacent_find(sorted, sorted + Count) != sorted + Count) {
        hosted::verifier::Report(Call, *std::adjacent_find(sorted, sorted + Count), "wait object",
                                 "named twice in one wait for all");
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard guard(t->WaitMutex);
        t->TimedOut = false;
        t->Recheck = false;
    }
    bool onTimer = std::any_of(Objects, Objects + Count, IsTimer);
    ClockPark park(t, Poll ? UINT64_MAX : Due, onTimer && !Poll);
    bool inserted = false;
    NTSTATUS result;
    for (;;) {
        // All headers stay locked from the test to the consumption, so the wait takes every signal
        // or none. An object that is signalled alone keeps its signal for other waiters.
        for (ULONG i = 0; i < Count; i++) {
            LockHeader(sorted[i]);
        }
        bool all = std::all_of(sorted, sorted + Count, Signalled);
        bool timedOut;
        {
            std::lock_guard guard(t->WaitMutex);
            timedOut = t->TimedOut;
            // Cleared while all headers are locked: a later signal needs one of those locks, so it
            // sets the flag after this point and the sleep below sees it.
            t->Recheck = false;
        }
        // An APC interrupts only a wait that would otherwise go on sleeping; satisfied objects
        // come first, then the time-out.
        bool interrupted = !all && !Poll && !timedOut && Apcs && ApcWaiting(t);
        if (all || Poll || timedOut || interrupted) {
            if (all) {
                for (ULONG i = 0; i < Count; i++) {
                    Consume(Objects[i]);
                }
            }
            if (inserted) {
                for (ULONG i = 0; i < Count; i++) {
                    if (Linked(&Blocks[i])) {
                        RemoveEntryList(&Blocks[i].WaitListEntry);
                    }
                }
            }
            for (ULONG i = 0; i < Count; i++) {
                UnlockHeader(sorted[i]);
            }
            result = all ? STATUS_WAIT_0 : interrupted ? STATUS_KERNEL_APC : STATUS_TIMEOUT;
            break;
        }
        // The blocks are linked once, under the same locks under which the test failed, so no
        // signal slips in between. They stay linked over later rounds, since signallers only ask a
        // wait-all waiter to look again.
        if (!inserted) {
            for (ULONG i = 0; i < Count; i++) {
                PKWAIT_BLOCK b = &Blocks[i];
                b->Thread = t;
                b->Object = Objects[i];
                b->WaitKey = USHORT(i);
                b->WaitType = WaitAll;
                b->BlockState = 0;
                InsertTailList(&Objects[i]->WaitListHead, &b->WaitListEntry);
            }
            inserted = true;
        }
        for (ULONG i = 0; i < Count; i++) {
            UnlockHeader(sorted[i]);
        }
        // The result is not needed: a time-out leaves TimedOut set, and the next round reads it
        // after testing the objects once more.
        Sleep(Call, t, Due, [&] { return t->Recheck || (Apcs && ApcWaiting(t)); });
    }
    return result;
}

NTSTATUS Wait(const char* Call, ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
              PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
    PKTHREAD t = CurrentThread();
    // The count is checked first because the arrays below have room for exactly
    // MAXIMUM_WAIT_OBJECTS entries.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        hosted::verifier::Report(Call, Object, "wait object array",
                                 "count " + std::to_string(Count) + " outside 1.." +
                                     std::to_string(MAXIMUM_WAIT_OBJECTS));
        return STATUS_INVALID_PARAMETER;
    }
    PDISPATCHER_HEADER objects[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; i++) {
        objects[i] = static_cast<PDISPATCHER_HEADER>(Object[i]);
        if (!Waitable(Call, objects[i])) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    PKWAIT_BLOCK blocks = WaitBlockArray;
    KWAIT_BLOCK local[MAXIMUM_WAIT_OBJECTS];
    if (blocks == nullptr) {
        if (Count > THREAD_WAIT_OBJECTS) {
            hosted::verifier::Report(Call, Object, "wait object array",
                                     "more than " + std::to_string(THREAD_WAIT_OBJECTS) +
                                         " objects without a wait block array");
            blocks = local;
        } else {
            // The thread's own blocks can be shared with waits made by its APCs: both wait
            // routines unlink their blocks before they return STATUS_KERNEL_APC, and the APCs run
            // only between those calls.
            blocks = t->WaitBlocks;
        }
    }
    bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
    uint64_t due = UINT64_MAX;
    if (Timeout != nullptr && !poll) {
        // Worked out once, outside the loop, so that interruptions do not lengthen the wait. A
        // Timeout of -50,000 (5 ms) at interrupt time 1,000,000 gives 1,050,000, however many APCs
        // run before then. No Timeout at all leaves the deadline at UINT64_MAX, which means
        // forever.
        due = DeadlineFromTimeout(Timeout->QuadPart);
    }
    if (!poll) {
        CheckBlockingWait(Call, Count == 1 ? Object[0] : static_cast<void*>(Object));
    }
    hosted::sim::Point(Call);
    bool apcs = ApcsDeliverable(t);
    NTSTATUS status;
    do {
        if (apcs) {
            DeliverApcs(t);
        }
        // Waiting for all of one object is the same as waiting for any of it, so it takes the path
        // that locks a single header at a time.
        status = WaitType == WaitAll && Count > 1
                     ? WaitForAll(Call, t, Count, objects, blocks, poll, due, apcs)
                     : WaitForAny(Call, t, Count, objects, blocks, poll, due, apcs);
    } while (status == STATUS_KERNEL_APC);
    // Runs what was queued while the wait was ending, including an APC that lost to a signal or a
    // time-out.
    if (apcs) {
        DeliverApcs(t);
    }
    return status;
}

} // namespace

namespace hosted::ke::internal {

// The caller holds the header's lock. Waiters are served oldest first, and the walk stops when the
// signal is used up: a semaphore at 2 with three wait-any waiters releases the first two, and the
// third stays linked.
void SatisfyWaitersLocked(PDISPATCHER_HEADER Header) {
    PLIST_ENTRY entry = Header->WaitListHead.Flink;
    while (entry != &Header->WaitListHead && Signalled(Header)) {
        PKWAIT_BLOCK b = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        // Read before Unlink, which points the block's entry at itself and would keep the walk
        // from moving on.
        entry = entry->Flink;
        PKTHREAD t = b->Thread;
        if (b->WaitType == WaitAll) {
            // Only the waiter can tell whether its other objects are signalled too, so nothing is
            // consumed for it. The walk goes on, and a wait-any waiter further back may take the
            // signal first.
            Wake(t, true);
            continue;
        }
        LONG expected = WaitPending;
        // Failure means the wait has already ended through another object, a time-out or an APC.
        // The signal then passes to the next waiter, and the block is left for its owner to
        // unlink.
        if (t->WaitStatus.compare_exchange_strong(expected, LONG(STATUS_WAIT_0 + b->WaitKey))) {
            Consume(Header);
            Unlink(b);
            Wake(t, false);
        }
    }
}

// The signal lasts only for types that Consume leaves alone, such as threads and processes.
void SignalForever(PDISPATCHER_HEADER Header) {
    LockHeader(Header);
    __atomic_store_n(&Header->SignalState, 1, __ATOMIC_RELAXED);
    SatisfyWaitersLocked(Header);
    UnlockHeader(Header);
}

} // namespace hosted::ke::internal

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    InitializeHeader(&Event->Header,
                     Type == NotificationEvent ? EventNotificationObject
                                               : EventSynchronizationObject,
                     State ? 1 : 0);
}

namespace {

// Signalling and resetting run at DISPATCH_LEVEL or below.
void CheckSignalIrql(const char* Call, const void* Object, const char* Kind, const void* Caller) {
    // A violation is reported and the call still goes on. Caller has to be taken in the Ke routine
    // itself, because __builtin_return_address(0) evaluated here would name that routine and not
    // the code that called it.
    if (!hosted::ke::IrqlAtMost(DISPATCH_LEVEL)) {
        hosted::ke::ReportIrql(Call, Object, DescribeObject(Kind, Object), DISPATCH_LEVEL, Caller);
    }
}

} // namespace

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    CheckSignalIrql("KeSetEvent", Event, "event", __builtin_return_address(0));
    PDISPATCHER_HEADER h = &Event->Header;
    LockHeader(h);
    if (h->WaitListHead.Flink == nullptr) {
        UnlockHeader(h);
        hosted::verifier::Report("KeSetEvent", h, "event", "set before it was initialised");
        return 0;
    }
    LONG previous = __atomic_load_n(&h->SignalState, __ATOMIC_RELAXED);
    // Setting an event that is already signalled changes nothing: two sets in a row leave the
    // state at 1, the second returns 1, and a synchronization event still releases one waiter.
    if (previous == 0) {
        __atomic_store_n(&h->SignalState, 1, __ATOMIC_RELAXED);
        SatisfyWaitersLocked(h);
    }
    UnlockHeader(h);
    hosted::sim::Point("KeSetEvent");
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    CheckSignalIrql("KeResetEvent", Event, "event", __builtin_return_address(0));
    // Under the lock the reset cannot fall between a setter's store and its walk over the waiters.
    LockHeader(&Event->Header);
    LONG previous = __atomic_exchange_n(&Event->Header.SignalState, 0, __ATOMIC_RELAXED);
    UnlockHeader(&Event->Header);
    return previous;
}

void KeClearEvent(PRKEVENT Event) {
    CheckSignalIrql("KeClearEvent", Event, "event", __builtin_return_address(0));
    __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_RELAXED);
}

LONG KeReadStateEvent(PRKEVENT Event) {
    return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_RELAXED);
}

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    // The count itself is the signal state, so the semaphore satisfies waits as long as it is
    // above zero.
    InitializeHeader(&Semaphore->Header, SemaphoreObject, Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                        BOOLEAN Wait) {
    CheckSignalIrql("KeReleaseSemaphore", Semaphore, "semaphore", __builtin_return_address(0));
    PDISPATCHER_HEADER h = &Semaphore->Header;
    LockHeader(h);
    LONG previous = __atomic_load_n(&h->SignalState, __ATOMIC_RELAXED);
    // Compared by subtraction because the sum could overflow. With Limit 10 and a count of 8,
    // releasing 2 passes (8 is not above 8) and releasing 3 raises (8 is above 7). The count is
    // left unchanged in that case, and the header is unlocked first because the raise does not
    // come back here.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        UnlockHeader(h);
        ExRaiseStatus(STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    }
    __atomic_store_n(&h->SignalState, previous + Adjustment, __ATOMIC_RELAXED);
    SatisfyWaitersLocked(h);
    UnlockHeader(h);
    hosted::sim::Point("KeReleaseSemaphore");
    return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    PVOID objects[1] = {Object};
    return Wait("KeWaitForSingleObject", 1, objects, WaitAny, Timeout, nullptr);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    return Wait("KeWaitForMultipleObjects", Count, Object, WaitType, Timeout, WaitBlockArray);
}

// Returns true if an APC arrived during the wait; those run by the first DeliverApcs do not count.
// Due applies to the clock in use, while RealLimitMs bounds the wait in real time on the test
// clock only, where Due might never come unless the clock is advanced.
bool hosted::ke::WaitForKernelApc(uint64_t Due, unsigned RealLimitMs) {
    PKTHREAD t = CurrentThread();
    DeliverApcs(t);
    CheckBlockingWait("WaitForKernelApc", t);
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(RealLimitMs);
    bool ran;
    {
        std::lock_guard guard(t->WaitMutex);
        t->TimedOut = false;
    }
    {
        ClockPark park(t, Due, false);
        for (;;) {
            uint32_t Seen = t->WakeWord.load(std::memory_order_acquire);
            int64_t Relative;
            {
                std::lock_guard lock(t->WaitMutex);
                // Checked before the limits, so an APC that arrives together with the deadline is
                // still reported.
                if (ApcWaiting(t)) {
                    ran = true;
                    break;
                }
                bool test = hosted::clock::IsTestClock();
                auto now = std::chrono::steady_clock::now();
                uint64_t interrupt = hosted::clock::InterruptTime();
                if (t->TimedOut || (!test && interrupt >= Due) || (test && now >= limit)) {
                    ran = false;
                    break;
                }
                // On the test clock the sleep is bounded by the real limit, so 200 ms left gives
                // 200,000,000 ns. On the real clock it is bounded by Due, or by nothing when Due
                // is UINT64_MAX.
                Relative =
                    test ? int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(limit - now)
                                       .count())
                         : NanosecondsUntil(Due, interrupt);
            }
            SleepOnWakeWord(t, Seen, Relative);
        }
    }
    // Runs after the clock registration has ended, because an APC may wait itself. It is called
    // after a time-out too, so an APC queued at the last moment need not wait for the next
    // delivery.
    DeliverApcs(t);
    return ran;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval) {
    if (Interval == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PKTHREAD t = CurrentThread();
    // A zero interval only gives up the processor: it runs no APCs and skips the check for
    // blocking waits.
    if (Interval->QuadPart == 0) {
        hosted::sim::Yield("KeDelayExecutionThread");
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    CheckBlockingWait("KeDelayExecutionThread", t);
    // An absolute deadline, so each round after an APC sleeps only for what remains of the
    // interval.
    uint64_t due = DeadlineFromTimeout(Interval->QuadPart);
    bool apcs = ApcsDeliverable(t);
    for (;;) {
        {
            std::lock_guard guard(t->WaitMutex);
            t->TimedOut = false;
        }
        bool interrupted;
        {
            // The APCs run outside the clock's registration: they may wait.
            ClockPark park(t, due, false);
            // Nothing but an APC can satisfy this sleep, so true means interrupted and false means
            // the interval is over. An APC already queued at the start ends the first round at
            // once.
            interrupted =
                Sleep("KeDelayExecutionThread", t, due, [&] { return apcs && ApcWaiting(t); });
        }
        if (!interrupted) {
            return STATUS_SUCCESS;
        }
        DeliverApcs(t);
    }
}
