// Hosted-only controls of the kernel family for tests, tools and the other
// families of the hosted kernel: the declared spin-lock order the verifier
// enforces, the previous mode of a thread (set by the user-mode API for the
// duration of a call), the calling thread's critical-region depth, a look
// at the system threads, and the kernel APCs the I/O manager queues to the
// thread that owns the final stage of a completed request.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ke.h"

namespace hosted::ke {

// Taking First while Second is held is reported as a violation. Fixtures
// declare the documented order of the driver's locks this way, for example
// the service-wait list before the outgoing-record list of a queue pair:
// DeclareSpinLockOrder(&ServiceWaitList.Lock, &OutgoingRecordList.Lock).
// Declarations are by address: Start forgets them all, and freeing the pool
// block a lock lives in forgets those of that lock, so declare after Boot
// and once the locks exist.
void DeclareSpinLockOrder(PKSPIN_LOCK First, PKSPIN_LOCK Second);

// The mode ExGetPreviousMode reports for the calling thread; returns the
// previous value. KernelMode unless the user-mode API is inside a call.
KPROCESSOR_MODE SetPreviousMode(KPROCESSOR_MODE Mode);

// Scoped previous mode for the user-mode API.
struct PreviousModeScope {
    explicit PreviousModeScope(KPROCESSOR_MODE Mode) : Saved(SetPreviousMode(Mode)) {}
    ~PreviousModeScope() { SetPreviousMode(Saved); }
    PreviousModeScope(const PreviousModeScope&) = delete;
    PreviousModeScope& operator=(const PreviousModeScope&) = delete;
    KPROCESSOR_MODE Saved;
};

// Critical regions the calling thread has entered and not yet left: its
// count of disabled normal kernel APCs (KeEnterCriticalRegion and the
// ExEnterCriticalRegionAndAcquireResource... calls add one each, the leaves
// take one off). 0 when normal kernel APCs are enabled, which is what a
// request returning to user mode must find.
LONG CriticalRegionDepth();

// IRQL rules of platform calls, for the families that implement them (the
// Zw routines run at PASSIVE_LEVEL only, IoCallDriver at DISPATCH_LEVEL or
// below...). A call checks IrqlAtMost(Highest) and, when it fails, has
// ReportIrql name the call, the object, the routine that made the call
// (Caller, a return address into it) and what holds the IRQL up (a fast
// mutex, a spin lock).
inline bool IrqlAtMost(KIRQL Highest) {
    return KeGetCurrentIrql() <= Highest;
}
void ReportIrql(const char* Call, const void* Object, const std::string& ObjectKind, KIRQL Highest,
                const void* Caller);

// System threads started and not yet ended.
unsigned RunningSystemThreads();

// The id of a thread (what PsGetCurrentThreadId returns for it).
ULONG ThreadId(PKTHREAD Thread);

// The name of a routine a driver hands the kernel (a dispatch or cancel
// routine), from the executable's exported symbols, for the verifier's
// reports: "TarvoDispatchRead", or the module and offset of a routine
// without an exported name.
std::string RoutineName(const void* Routine);

// The kernel call a thread is blocked in right now: a dispatcher wait
// ("KeWaitForSingleObject", "KeWaitForMultipleObjects",
// "KeDelayExecutionThread"), a resource ("ExAcquireResourceExclusiveLite"...)
// or a spin lock it spins for ("KeAcquireSpinLock"...); nullptr while it
// runs. Tests use it to let one thread go on only once another is held up
// at a known point, instead of guessing with sleeps.
const char* BlockedIn(PKTHREAD Thread);

// Pool blocks of one tag in use right now and the bytes their callers asked
// for (the pool's own headers and guards not counted). Benchmarks read it to
// tell what a structure of the driver costs.
struct PoolUse {
    uint64_t Blocks = 0;
    uint64_t Bytes = 0;
};
PoolUse PoolInUse(ULONG Tag);

// CPU time a running thread has used, in nanoseconds (0 once it ended).
// Tests use it to tell a thread that blocks from one that spins.
uint64_t ThreadCpuTime(PKTHREAD Thread);

// The calling thread's context, read without creating a thread record
// (Thread NULL when the OS thread never called in) and without locks, so a
// signal handler may ask: the process it acts for, its IRQL, and whether it
// is a system thread or the thread that runs DPCs.
struct ThreadContext {
    PKTHREAD Thread;
    PEPROCESS Process;
    KIRQL Irql;
    bool System;
    bool Dpc;
};
ThreadContext CurrentContext();

// A kernel APC: work queued to one thread and run by that thread, as the
// kernel's special kernel APCs are. The record lives in whatever it belongs
// to (the I/O manager keeps one with each IRP) and must stay valid until
// Routine has been called. The thread runs its queue, oldest first, at
// PASSIVE_LEVEL and never from inside an APC: when its IRQL drops to
// PASSIVE_LEVEL, at the start and end of a wait and while it waits (a wait
// is interrupted, the APCs run, and the wait goes on), and whenever the
// I/O manager calls DeliverKernelApcs (a request returning to its caller).
struct KernelApc {
    KernelApc* Next; // the target thread's queue (guarded by the thread's APC lock)
    void (*Routine)(KernelApc* Apc);
};

// Queues Apc to Thread and wakes it if it waits. FALSE when the thread has
// ended (its queue is closed): Apc was not queued and the caller runs the
// work some other way.
bool QueueKernelApc(PKTHREAD Thread, KernelApc* Apc);
// Runs the calling thread's queued APCs now, if it is at PASSIVE_LEVEL and
// not inside an APC already.
void DeliverKernelApcs();
// Takes Apc off the calling thread's queue and runs it now, whatever the
// IRQL; FALSE when it is not queued to this thread. For a caller that
// cannot go on before that one APC has run (the I/O manager handing back a
// request issued from inside an APC or above PASSIVE_LEVEL).
bool RunKernelApcNow(KernelApc* Apc);

// Waits until a kernel APC is queued to the calling thread (and runs it),
// until Due (interrupt time on the hosted clock, 100-ns units) or, on the
// test clock, until RealLimitMs of real time have passed, so that a wait
// nobody advances the clock for still ends. TRUE when it ran APCs, FALSE
// when it timed out. For the I/O manager's rundown of a thread or process,
// which waits for cancelled requests to come back.
bool WaitForKernelApc(uint64_t Due, unsigned RealLimitMs);

// Called when a thread ends (a system thread returning from its start
// routine or calling PsTerminateSystemThread, or any other OS thread that
// called in exiting), in that thread, before its APC queue closes. The I/O
// manager runs down the thread's requests here.
typedef void ThreadExitHook(PKTHREAD Thread);
void RegisterThreadExitHook(ThreadExitHook* Hook);

// Access faults (SIGSEGV) on memory the hosted kernel itself keeps out of
// reach on purpose (the memory manager's views, pages not yet read in).
// One signal handler serves every family: it asks each registered handler
// in turn whether the fault at Address is its own. A handler runs in the
// signal handler of the faulting thread and may do only what one may
// (atomics, semaphores, mprotect; no allocation, no lock another thread
// might hold while faulting). Its answer: not its own (the next handler is
// asked); resolved (the access runs again); or its own but not allowed (an
// access violation or an in-page error the thread does not survive). A fault
// no handler resolves goes to the handler installed before the hosted
// kernel's (a sanitizer's, which reports it), or ends the process.
enum class AccessFault { NotMine, Resolved, Refused };
typedef AccessFault AccessFaultHandler(void* Address, bool Write);
// Registers Handler once (at most eight families); installs the signal
// handler at the first call. Handlers stay registered for the process.
void AddAccessFaultHandler(AccessFaultHandler* Handler);

} // namespace hosted::ke
