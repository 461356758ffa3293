// Inner declarations shared by the files of the hosted kernel's ke and ob
// families: the hosted thread record behind PKTHREAD, the per-object lock
// of dispatcher headers, the satisfy step of waits, the due queue of the
// clock, and the hooks the pool calls when a block is freed. Nothing outside
// platform/hosted/ke and platform/hosted/ob includes this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <time.h>
#include <string>
#include <vector>

#include "hosted/ke.h"
#include "platform/ex.h"
#include "platform/ke.h"

// Spin locks one thread may hold at once before the verifier complains.
#define HOSTED_MAX_HELD_SPIN_LOCKS 16
// Fast mutexes one thread may hold at once before the verifier complains.
#define HOSTED_MAX_HELD_FAST_MUTEXES 8

// The hosted thread. The dispatcher header comes first so that a PKTHREAD is
// a waitable object, signalled when the thread has ended. Everything after
// it belongs to the hosted kernel; the driver sees only the pointer.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    ULONG Id;
    bool System;    // created by PsCreateSystemThread
    bool DpcThread; // the hosted timer thread, which runs DPCs
    std::atomic<bool> Ended;
    KIRQL Irql;
    LONG CriticalRegions;
    KPROCESSOR_MODE PreviousMode;
    KPRIORITY Priority;
    std::atomic<PEPROCESS> Process; // the process the thread acts for (read by other threads)
    PKSTART_ROUTINE StartRoutine;

    // The call the thread is blocked in (a dispatcher wait, a resource, a
    // spin lock it spins for), nullptr while it runs; read by tests.
    std::atomic<const char*> BlockedIn{nullptr};
    // The OS thread's CPU-time clock, set by the thread itself when it first
    // runs as this record.
    std::atomic<bool> HasCpuClock{false};
    clockid_t CpuClock{};

    // Spin locks held, in acquisition order. Only the thread itself writes.
    ULONG HeldCount;
    PKSPIN_LOCK Held[HOSTED_MAX_HELD_SPIN_LOCKS];

    // Fast mutexes held, in acquisition order, each with the return address
    // into the routine that took it. Only the thread itself writes.
    ULONG FastMutexCount;
    struct HeldFastMutex {
        PFAST_MUTEX Mutex;
        const void* Caller;
    } FastMutexes[HOSTED_MAX_HELD_FAST_MUTEXES];

    // Wait state. WaitStatus is -1 while a wait-any is unsatisfied and is
    // claimed by compare-exchange, by a signaller or by the time-out.
    // Recheck (wait-all) and TimedOut are guarded by WaitMutex. A sleeping
    // thread sleeps on WakeWord (a futex), which every wake advances after
    // changing what the sleeper looks at; Sleeping says whether a waker must
    // make the system call at all (WakeThread).
    std::mutex WaitMutex;
    std::atomic<uint32_t> WakeWord{0};
    std::atomic<bool> Sleeping{false};
    std::atomic<LONG> WaitStatus;
    bool Recheck;
    bool TimedOut;
    KWAIT_BLOCK WaitBlocks[THREAD_WAIT_OBJECTS + 1];

    // Kernel APCs queued to the thread (apc.cpp). Any thread queues; only
    // the thread itself runs them.
    std::mutex ApcLock;
    hosted::ke::KernelApc* ApcFirst; // oldest queued APC (ApcLock)
    hosted::ke::KernelApc* ApcLast;  // newest queued APC (ApcLock)
    bool ApcsClosed;                 // the thread has ended: nothing more is queued (ApcLock)
    std::atomic<bool> ApcPending;    // the queue is not empty (interlocked only)
    bool InApc;                      // running its APCs now (only the thread itself)
};

namespace hosted::ke::internal {

constexpr LONG WaitPending = -1;

// Wakes Thread if it sleeps in SleepOnWakeWord: called after the state it
// waits for has changed, while the caller still guarantees that the thread
// record exists.
void WakeThread(PKTHREAD Thread);
// Sleeps the calling thread until WakeWord moves from Seen, a wake comes,
// or RelativeNs passes (-1: no limit). Seen is read before the sleeper last
// looked at its state, so a wake in between is never lost.
void SleepOnWakeWord(PKTHREAD Thread, uint32_t Seen, int64_t RelativeNs);

// The calling thread's record, created on first use for threads the hosted
// kernel did not start (test threads, user-mode threads).
PKTHREAD CurrentThread();
std::string DescribeThread(PKTHREAD Thread);

// Per-object lock over SignalState and WaitListHead (DISPATCHER_HEADER::Lock).
void LockHeader(PDISPATCHER_HEADER Header);
void UnlockHeader(PDISPATCHER_HEADER Header);
// Called with the header locked after its state rose: satisfies waiters in
// order while the object stays signalled and wakes wait-all waiters.
void SatisfyWaitersLocked(PDISPATCHER_HEADER Header);
// Signals an object that stays signalled (ended threads and processes).
void SignalForever(PDISPATCHER_HEADER Header);
void InitializeHeader(PDISPATCHER_HEADER Header, UCHAR Type, LONG State);

// Kernel APCs (apc.cpp). ApcsDeliverable: the thread, which must be the
// calling one, would run its APCs at this point (PASSIVE_LEVEL, not inside
// an APC). DeliverApcs runs them when it would. RunDownApcs, at the end of
// the thread, calls the exit hooks, closes the queue and runs what is left.
inline bool ApcsDeliverable(PKTHREAD Thread) {
    return Thread->Irql == PASSIVE_LEVEL && !Thread->InApc;
}
inline bool ApcWaiting(PKTHREAD Thread) {
    return Thread->ApcPending.load(std::memory_order_acquire);
}
void DeliverApcs(PKTHREAD Thread);
void RunDownApcs(PKTHREAD Thread);

// Reports a blocking wait made where the kernel forbids one (at
// DISPATCH_LEVEL or above, or with a spin lock held). Returns true when the
// wait was legal.
bool CheckBlockingWait(const char* Call, const void* Object);

// Spin locks: the order table and what threads still hold.
void ClearSpinLockOrders();
void ForgetSpinLockOrdersIn(uintptr_t Begin, uintptr_t End);
// Reports every spin lock Thread still holds and releases them.
void ReportHeldSpinLocks(const char* Call, PKTHREAD Thread, const char* When);
// Reports every fast mutex Thread still holds.
void ReportHeldFastMutexes(const char* Call, PKTHREAD Thread, const char* When);

// Clock and due queue. Interrupt-time deadlines, 100-ns units.
void ResetTestClock();
void SetTestInterruptTime(uint64_t Now);
// Converts a kernel time-out (negative relative, positive absolute system
// time) into an interrupt-time deadline.
uint64_t DeadlineFromTimeout(LONGLONG Timeout);
// Test clock: registers a thread in a timed wait; Advance sets its TimedOut
// and wakes it. Returns a ticket for Unregister (0 = already due, TimedOut set).
uint64_t RegisterTimedWaiter(PKTHREAD Thread, uint64_t Due);
void UnregisterTimedWaiter(uint64_t Ticket);
// Test clock: the earliest due time of a timed waiter or timer; false when
// nothing is due.
bool EarliestDue(uint64_t* Due);
// Test clock: counts a thread waiting on a timer without a time-out of its
// own, so that WaitForTimedWaiters sees it parked on the clock.
void EnterTimerWait();
void LeaveTimerWait();

// Timer thread (also runs DPCs).
void StartTimerThread();
void StopTimerThread(std::vector<std::string>& Leaks);
bool TimersIn(uintptr_t Begin, uintptr_t End, std::string* What);

// System threads.
void ForgetSystemThreads();
// Visits, under a lock that keeps them alive, the objects of system threads
// that have ended but are still referenced by someone.
void ForEachEndedSystemThread(const std::function<void(PKTHREAD)>& Visit);
void ReapSystemThreads(std::vector<std::string>& Leaks);

// Pool, lookaside lists and resources.
void ForgetPool();
void ForgetLookasideLists();
void ForgetResources();
bool LookasideListsIn(uintptr_t Begin, uintptr_t End, std::string* What);
bool ResourcesIn(uintptr_t Begin, uintptr_t End, std::string* What);
void ReportResourcesHeldBy(PKTHREAD Thread);
// The resources Thread owns, exclusive or shared.
std::vector<PERESOURCE> ResourcesHeldBy(PKTHREAD Thread);
// What Thread holds, for the simulation's reports: "spin lock ..., fast
// mutex ..., ERESOURCE ...", "" when nothing.
std::string DescribeHeldLocks(PKTHREAD Thread);
// Ends the calling thread's record the way the end of a thread the hosted
// kernel did not start would (APC rundown, object signalled, reference
// dropped), now rather than when the OS thread exits.
void EndForeignThread();
// Pool facts for the lookaside lists: whether P is a live block and its tag.
bool PoolBlockInfo(const void* P, ULONG* Tag, SIZE_T* Size);
// Pool calls made on behalf of Caller (the lookaside lists name the
// routine that took or freed an entry, not themselves).
PVOID AllocatePoolBlock(const char* Call, POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                        const void* Caller);
void FreePoolBlock(const char* Call, PVOID P, ULONG Tag, const void* Caller);
// The routine a live pool block is charged to: set by the lookaside lists
// to the routine that took the block from a list.
void SetPoolBlockCaller(const void* P, const void* Caller);
const void* PoolBlockCaller(const void* P);
// For a sanitizer's error report: what freed pool or cached lookaside entry
// Address lies in. False when it lies in none (or the state is busy).
bool DescribeFreedPool(const void* Address, std::string* What);
bool DescribeCachedLookasideEntry(const void* Address, std::string* What);

// Formatting helpers for verifier texts.
std::string Hex(uint64_t Value);
std::string TagText(ULONG Tag);
// The routine a code address (a caller's return address) lies in, with the
// offset, e.g. "TarvoAllocateRequest+0x2A".
std::string DescribeCode(const void* Address);
// An object by kind and where it lives: "ERESOURCE (in pool block tag TARV
// size 312 (allocated by TarvoCreateDcb+0x4C) at offset 40)", or in a named
// global ("fast mutex (in TarvoGlobal+0x28)"); the kind alone elsewhere.
std::string DescribeObject(const char* Kind, const void* Address);
// The live pool block Address lies in, as DescribeObject words it.
bool DescribeLivePool(const void* Address, std::string* What);
// "PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL" or "IRQL 15".
std::string IrqlName(KIRQL Irql);
// What holds the calling thread's IRQL up: the fast mutexes and spin locks
// it holds (", with fast mutex 0x... held (taken by X)"), "" when none.
std::string RaisedBy(PKTHREAD Thread);
// The same for the address of a routine itself (a dispatch or cancel
// routine a driver set), e.g. "TarvoDispatchRead".
std::string DescribeRoutine(const void* Routine);

} // namespace hosted::ke::internal

// The simulation's thread records (simulation.cpp). A thread under the
// scheduler that starts another adopts it first (nullptr when the creator
// is not under the scheduler); the new OS thread enters with the record,
// waiting for its turn, and leaves as its last step.
namespace hosted::sim::internal {
struct Thread;
Thread* Adopt(const std::string& Name);
void Enter(Thread* Record);
void Leave();
} // namespace hosted::sim::internal
