// Timers, DPCs and the due queue of the clock. One hosted timer thread runs
// every DPC at DISPATCH_LEVEL and, on the real clock, fires timers when they
// fall due. On the test clock nothing falls due until Advance, which walks
// the due queue (timers and timed waits) in due order, setting the clock to
// each due time in turn and letting the DPCs of each timer run before the
// next one fires.
#include <map>
#include <thread>
#include <unordered_map>

#include "hosted/clock.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::ke::internal;

namespace {

// Orders the queue by due time, then by order of insertion. The sequence also keeps keys distinct:
// two items due at 500 with sequences 3 and 4 are separate map entries, and 3 fires first.
struct DueKey {
    uint64_t Due;
    uint64_t Sequence;
    bool operator<(const DueKey& o) const {
        return Due != o.Due ? Due < o.Due : Sequence < o.Sequence;
    }
};

// Exactly one of the two pointers is set; FireLocked and StopTimerThread tell the kinds apart by
// testing for null.
struct DueItem {
    PKTIMER Timer = nullptr;   // a timer, or
    PKTHREAD Waiter = nullptr; // a thread in a timed wait (test clock)
};

// Marks a DPC as queued in its DpcData while it sits on the queue.
PVOID const DpcQueuedMark = reinterpret_cast<PVOID>(1);

// State shared by the callers and the timer thread, guarded by Lock. An item in Queue also has its
// key in Timers or Waiters, so both maps must change together. Lock is the outer lock: a thread's
// WaitMutex or a timer's header lock is taken while it is held, so neither may be held when asking
// for it.
struct TimerState {
    std::mutex Lock;
    std::condition_variable Work;    // the timer thread: DPCs queued, timers changed, stop
    std::condition_variable Changed; // DPCs idle, timed waiters changed
    std::map<DueKey, DueItem> Queue;
    std::unordered_map<PKTIMER, DueKey> Timers;
    std::unordered_map<uint64_t, DueKey> Waiters; // ticket -> key
    // Starts at 1 because RegisterTimedWaiter hands the sequence out as a ticket and uses 0 for
    // "already due".
    uint64_t Sequence = 1;
    unsigned TimerWaits = 0;
    // Linked through the KDPC itself, so a DPC's memory must stay valid until it has left the
    // list.
    LIST_ENTRY Dpcs;
    // Covers the time when a DPC has left the list but its routine has not returned; an empty list
    // alone does not mean idle.
    bool DpcRunning = false;
    std::thread Thread;
    bool Running = false;
    bool Stopping = false;
    PKTHREAD ThreadRecord = nullptr;
    TimerState() { InitializeListHead(&Dpcs); }
};

// Allocated once and not destroyed, so calls made during static destruction still find a valid
// lock and maps.
TimerState& State() {
    static TimerState* s = new TimerState;
    return *s;
}

// Called by the timer thread without the state lock, so a deferred routine can itself set timers
// or queue DPCs.
void RunDpc(PKDPC Dpc, PVOID A1, PVOID A2) {
    PKTHREAD t = CurrentThread();
    t->Irql = DISPATCH_LEVEL;
    // A raised status that the routine does not handle stops the system
    // where it is raised, as in any other thread.
    Dpc->DeferredRoutine(Dpc, Dpc->DeferredContext, A1, A2);
    if (t->Irql != DISPATCH_LEVEL) {
        hosted::verifier::Report("KeInsertQueueDpc", Dpc, "DPC",
                                 "deferred routine returned at IRQL " + std::to_string(t->Irql));
    }
    ReportHeldSpinLocks("KeInsertQueueDpc", t, "returned from a DPC");
    // Restored even after a routine came back at a wrong IRQL, so that one bad DPC does not affect
    // the next.
    t->Irql = PASSIVE_LEVEL;
}

void StartThreadLocked(TimerState& s);

// A DPC is queued at most once. A second insert before it runs returns false and leaves the
// arguments of the first in place.
bool QueueDpcLocked(TimerState& s, PKDPC Dpc, PVOID A1, PVOID A2) {
    if (Dpc->DpcData == DpcQueuedMark) {
        return false;
    }
    Dpc->SystemArgument1 = A1;
    Dpc->SystemArgument2 = A2;
    Dpc->DpcData = DpcQueuedMark;
    InsertTailList(&s.Dpcs, &Dpc->DpcListEntry);
    // DPCs need the timer thread on the test clock too, so it is started on demand here.
    if (!s.Running) {
        StartThreadLocked(s);
    }
    s.Work.notify_all();
    return true;
}

void InsertTimerLocked(TimerState& s, PKTIMER Timer, uint64_t Due) {
    DueKey key{Due, s.Sequence++};
    DueItem item;
    item.Timer = Timer;
    s.Queue[key] = item;
    s.Timers[Timer] = key;
    Timer->DueTime.QuadPart = Due;
    Timer->Inserted = TRUE;
}

// Finds the timer by address and does not read its fields, which lets KeInitializeTimerEx call
// this on memory not yet initialised. A DPC the timer has already queued stays queued.
bool RemoveTimerLocked(TimerState& s, PKTIMER Timer) {
    auto it = s.Timers.find(Timer);
    if (it == s.Timers.end()) {
        return false;
    }
    s.Queue.erase(it->second);
    s.Timers.erase(it);
    Timer->Inserted = FALSE;
    return true;
}

// Fires one due item, with the state locked. Returns true when a DPC was
// queued by it.
bool FireLocked(TimerState& s, std::map<DueKey, DueItem>::iterator it, uint64_t Now) {
    // Copied first, because erasing the entry invalidates the iterator.
    DueKey key = it->first;
    DueItem item = it->second;
    s.Queue.erase(it);
    if (item.Waiter != nullptr) {
        s.Waiters.erase(key.Sequence);
        {
            // TimedOut is set before the wake, so the woken thread can tell a timeout from a
            // signal.
            std::lock_guard guard(item.Waiter->WaitMutex);
            item.Waiter->TimedOut = true;
        }
        // Still registered under the clock's lock, which the waiter takes to
        // unregister before its wait ends: the record exists.
        WakeThread(item.Waiter);
        s.Changed.notify_all();
        return false;
    }
    PKTIMER timer = item.Timer;
    s.Timers.erase(timer);
    timer->Inserted = FALSE;
    if (timer->Period > 0) {
        // Period is in milliseconds and due times in 100 ns units, hence 10000. Counting from the
        // due time rather than from Now avoids drift: due at 1000000 with period 10 gives 1100000.
        uint64_t next = key.Due + uint64_t(timer->Period) * 10000;
        // On the real clock, periods missed while the thread was late are dropped instead of fired
        // in a burst: if Now is 1250000 in that example, the next due time is 1350000. The test
        // clock keeps them all, so Advance fires once for each period.
        if (!hosted::clock::IsTestClock() && next <= Now) {
            next = Now + uint64_t(timer->Period) * 10000;
        }
        InsertTimerLocked(s, timer, next);
    }
    LockHeader(&timer->Header);
    __atomic_store_n(&timer->Header.SignalState, 1, __ATOMIC_RELAXED);
    SatisfyWaitersLocked(&timer->Header);
    UnlockHeader(&timer->Header);
    if (timer->Dpc != nullptr) {
        // The DPC receives the firing time as its low and high 32 bits: 0x100000005 arrives as 5
        // and 1.
        return QueueDpcLocked(s, timer->Dpc, reinterpret_cast<PVOID>(Now & 0xFFFFFFFF),
                              reinterpret_cast<PVOID>(Now >> 32));
    }
    return false;
}

bool DpcsIdleLocked(TimerState& s) {
    return IsListEmpty(&s.Dpcs) && !s.DpcRunning;
}

// Each pass does one thing and then looks at the state afresh, since the lock may have been
// released. DPCs come before the stop check, so those already queued still run at stop, and before
// timers, so a DPC runs before the next timer fires.
void TimerThread() {
    TimerState& s = State();
    PKTHREAD self = CurrentThread();
    self->DpcThread = true;
    std::unique_lock lock(s.Lock);
    s.ThreadRecord = self;
    for (;;) {
        if (!IsListEmpty(&s.Dpcs)) {
            PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&s.Dpcs), KDPC, DpcListEntry);
            // Cleared before the routine runs, so that the routine can queue its own DPC again.
            // The arguments are copied under the lock because such an insert overwrites them.
            dpc->DpcData = nullptr;
            s.DpcRunning = true;
            PVOID a1 = dpc->SystemArgument1;
            PVOID a2 = dpc->SystemArgument2;
            lock.unlock();
            RunDpc(dpc, a1, a2);
            lock.lock();
            s.DpcRunning = false;
            s.Changed.notify_all();
            continue;
        }
        if (s.Stopping) {
            break;
        }
        if (!hosted::clock::IsTestClock() && !s.Queue.empty()) {
            uint64_t now = hosted::clock::InterruptTime();
            auto first = s.Queue.begin();
            if (first->first.Due <= now) {
                FireLocked(s, first, now);
                continue;
            }
            // Due times count 100 ns units and are used here as steady_clock time: 50000000
            // becomes 5 seconds. An earlier timer, a DPC or a stop ends the wait through Work, and
            // the loop then decides again.
            auto until = std::chrono::steady_clock::time_point(
                std::chrono::nanoseconds(int64_t(first->first.Due) * 100));
            s.Work.wait_until(lock, until);
            continue;
        }
        s.Work.wait(lock);
    }
    s.ThreadRecord = nullptr;
}

// The new thread blocks on the state lock until the caller releases it. Thread must not be
// joinable here, as assigning over a joinable std::thread terminates the process; StopTimerThread
// moves the old one out first.
void StartThreadLocked(TimerState& s) {
    s.Stopping = false;
    s.Running = true;
    s.Thread = std::thread(TimerThread);
}

void WaitDpcsIdleLocked(TimerState& s, std::unique_lock<std::mutex>& lock) {
    // A DPC routine that got here would wait for its own end, so on the timer thread this returns
    // at once.
    if (s.ThreadRecord != nullptr && s.ThreadRecord == CurrentThread()) {
        return;
    }
    // The wait releases the lock, so callers must not keep iterators into the queue across this
    // call.
    s.Changed.wait(lock, [&] { return DpcsIdleLocked(s); });
}

// Fires everything due at or before Now (test clock, or a timer set in the
// past), in due order.
void FireDueLocked(TimerState& s, std::unique_lock<std::mutex>& lock, uint64_t Target,
                   bool WaitForDpcs) {
    for (;;) {
        // Looked up anew each time round: firing may insert a periodic timer again, and waiting
        // for DPCs lets other threads change the queue.
        auto first = s.Queue.begin();
        if (first == s.Queue.end() || first->first.Due > Target) {
            break;
        }
        uint64_t due = first->first.Due;
        if (hosted::clock::IsTestClock()) {
            SetTestInterruptTime(due);
        }
        if (FireLocked(s, first, due) && WaitForDpcs) {
            WaitDpcsIdleLocked(s, lock);
        }
    }
}

std::string DescribeTimer(PKTIMER Timer) {
    char text[64];
    std::snprintf(text, sizeof(text), "timer %p", static_cast<void*>(Timer));
    return text;
}

} // namespace

namespace hosted::ke::internal {

// Returns a ticket for UnregisterTimedWaiter, or 0 when Due has already passed, with the thread
// marked as timed out and nothing queued. The check and the insert share one hold of the lock, so
// Advance cannot move past Due between them.
uint64_t RegisterTimedWaiter(PKTHREAD Thread, uint64_t Due) {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    if (Due <= hosted::clock::InterruptTime()) {
        std::lock_guard waitGuard(Thread->WaitMutex);
        Thread->TimedOut = true;
        return 0;
    }
    DueKey key{Due, s.Sequence++};
    DueItem item;
    item.Waiter = Thread;
    s.Queue[key] = item;
    s.Waiters[key.Sequence] = key;
    s.Changed.notify_all();
    return key.Sequence;
}

// Does nothing for ticket 0 or for a wait that has already fired, so a waiter can call it however
// its wait ended.
void UnregisterTimedWaiter(uint64_t Ticket) {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    auto it = s.Waiters.find(Ticket);
    if (it != s.Waiters.end()) {
        s.Queue.erase(it->second);
        s.Waiters.erase(it);
        s.Changed.notify_all();
    }
}

bool EarliestDue(uint64_t* Due) {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    if (s.Queue.empty()) {
        return false;
    }
    *Due = s.Queue.begin()->first.Due;
    return true;
}

// Counts a wait that has no queue entry of its own but should show up in TimedWaiters and
// WaitForTimedWaiters. Pair it with LeaveTimerWait, as the count is unsigned.
void EnterTimerWait() {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    s.TimerWaits++;
    s.Changed.notify_all();
}

void LeaveTimerWait() {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    s.TimerWaits--;
    s.Changed.notify_all();
}

void StartTimerThread() {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    if (!s.Running) {
        StartThreadLocked(s);
    }
}

// Reports and removes timers still set, then ends the thread. Timed waits stay in the queue, since
// their threads take them out by ticket.
void StopTimerThread(std::vector<std::string>& Leaks) {
    TimerState& s = State();
    std::thread thread;
    {
        std::unique_lock lock(s.Lock);
        for (auto& [timer, key] : s.Timers) {
            Leaks.push_back(DescribeTimer(timer) +
                            " still set at Stop (KeSetTimerEx without KeCancelTimer)");
            timer->Inserted = FALSE;
        }
        s.Timers.clear();
        for (auto it = s.Queue.begin(); it != s.Queue.end();) {
            it = it->second.Timer != nullptr ? s.Queue.erase(it) : std::next(it);
        }
        if (!s.Running) {
            return;
        }
        s.Stopping = true;
        s.Work.notify_all();
        thread = std::move(s.Thread);
        s.Running = false;
    }
    // Joined after the lock is released, because the thread needs the lock to see Stopping and
    // leave its loop.
    thread.join();
}

// Looks for a set timer or queued DPC whose start address lies in [Begin, End), and describes the
// first one found. What is left alone when there is none. A DPC whose routine is already running
// is off the list and not found.
bool TimersIn(uintptr_t Begin, uintptr_t End, std::string* What) {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    for (auto& [timer, key] : s.Timers) {
        auto a = reinterpret_cast<uintptr_t>(timer);
        if (a >= Begin && a < End) {
            *What = DescribeTimer(timer) + " still set";
            return true;
        }
    }
    for (PLIST_ENTRY e = s.Dpcs.Flink; e != &s.Dpcs; e = e->Flink) {
        auto a = reinterpret_cast<uintptr_t>(CONTAINING_RECORD(e, KDPC, DpcListEntry));
        if (a >= Begin && a < End) {
            char text[64];
            std::snprintf(text, sizeof(text), "DPC %p still queued", reinterpret_cast<void*>(a));
            *What = text;
            return true;
        }
    }
    return false;
}

} // namespace hosted::ke::internal

namespace hosted::clock {

// With a timer of period 10 due at 100000, advancing from 0 by 300000 fires it at 100000, 200000
// and 300000, and leaves it set for 400000. The DPCs of one firing finish before the next.
void Advance(uint64_t Units100ns) {
    if (!IsTestClock()) {
        return;
    }
    TimerState& s = State();
    std::unique_lock lock(s.Lock);
    uint64_t target = InterruptTime() + Units100ns;
    FireDueLocked(s, lock, target, true);
    // The last item fired may have been due before the target, or nothing may have been due at
    // all, so the clock still has to be moved the rest of the way.
    SetTestInterruptTime(target);
}

// Lets a test make sure its threads are waiting before it calls Advance. Returns false if fewer
// than N are waiting after 20 seconds.
bool WaitForTimedWaiters(unsigned N) {
    TimerState& s = State();
    std::unique_lock lock(s.Lock);
    return s.Changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return s.Waiters.size() + s.TimerWaits >= N; });
}

unsigned TimedWaiters() {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    return unsigned(s.Waiters.size() + s.TimerWaits);
}

} // namespace hosted::clock

// Must not be used on a queued DPC: it takes no lock and resets the links and the mark the queue
// relies on.
void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = 0x13;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    InitializeListHead(&Dpc->DpcListEntry);
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    return QueueDpcLocked(s, Dpc, SystemArgument1, SystemArgument2);
}

// Returns FALSE once the routine has started, and does not wait for it; KeFlushQueuedDpcs does.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    if (Dpc->DpcData != DpcQueuedMark) {
        return FALSE;
    }
    RemoveEntryList(&Dpc->DpcListEntry);
    InitializeListHead(&Dpc->DpcListEntry);
    Dpc->DpcData = nullptr;
    return TRUE;
}

void KeFlushQueuedDpcs() {
    TimerState& s = State();
    std::unique_lock lock(s.Lock);
    WaitDpcsIdleLocked(s, lock);
}

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    TimerState& s = State();
    {
        std::lock_guard guard(s.Lock);
        if (RemoveTimerLocked(s, Timer)) {
            hosted::verifier::Report("KeInitializeTimerEx", Timer, "timer",
                                     "initialised again while set");
        }
    }
    InitializeHeader(
        &Timer->Header,
        Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->Inserted = FALSE;
}

void KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    // The header lock is released before the state lock is taken, because FireLocked takes them in
    // the opposite order. A null list link shows a zeroed timer that was not initialised.
    LockHeader(&Timer->Header);
    bool initialised = Timer->Header.WaitListHead.Flink != nullptr;
    UnlockHeader(&Timer->Header);
    if (!initialised) {
        hosted::verifier::Report("KeSetTimerEx", Timer, "timer", "set before it was initialised");
        return FALSE;
    }
    if (Period < 0) {
        hosted::verifier::Report("KeSetTimerEx", Timer, "timer", "negative period");
        Period = 0;
    }
    TimerState& s = State();
    std::unique_lock lock(s.Lock);
    // Setting a timer again replaces its earlier due time, and the return value says whether it
    // was still pending.
    BOOLEAN wasSet = RemoveTimerLocked(s, Timer) ? TRUE : FALSE;
    uint64_t now = hosted::clock::InterruptTime();
    uint64_t due = DueTime.QuadPart == 0 ? now : DeadlineFromTimeout(DueTime.QuadPart);
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    LockHeader(&Timer->Header);
    // Cleared before the timer is queued, so a firing that follows leaves it signalled.
    __atomic_store_n(&Timer->Header.SignalState, 0, __ATOMIC_RELAXED);
    UnlockHeader(&Timer->Header);
    InsertTimerLocked(s, Timer, due);
    if (hosted::clock::IsTestClock()) {
        // On the test clock only Advance moves time, so what is due already
        // fires here.
        if (due <= now) {
            // Does not wait for the DPC: the caller may hold a lock that the routine needs.
            FireDueLocked(s, lock, now, false);
        }
    } else {
        if (!s.Running) {
            StartThreadLocked(s);
        }
        s.Work.notify_all();
    }
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

// TRUE means the timer was still set. The signal state is left as it is, and a DPC already queued
// by the timer may still run.
BOOLEAN KeCancelTimer(PKTIMER Timer) {
    TimerState& s = State();
    std::lock_guard guard(s.Lock);
    return RemoveTimerLocked(s, Timer) ? TRUE : FALSE;
}

// Reads without a lock, which is why the signal state is written with atomic stores elsewhere in
// these timer functions.
BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    return __atomic_load_n(&Timer->Header.SignalState, __ATOMIC_RELAXED) > 0 ? TRUE : FALSE;
}
