// Kernel APCs: work queued to one thread and run by that thread, as the
// kernel's special kernel APCs are. The I/O manager queues the final stage
// of a completed request to the thread that issued it, so that copying to
// the caller's buffer, writing its status block and setting its event
// happen in the requester's context, whichever thread completed the IRP.
//
// A queued APC runs when its thread is at PASSIVE_LEVEL and not inside an
// APC already: when the thread's IRQL drops to PASSIVE_LEVEL (irql.cpp),
// around and during its waits (dispatcher.cpp interrupts a wait for it,
// then resumes the wait), and when the I/O manager hands a request back to
// its caller. When the thread ends, the exit hooks run (the I/O manager
// runs down the thread's requests), the queue closes and whatever is still
// queued runs; a thread that has ended refuses new APCs.
#include <mutex>
#include <vector>

#include "internal.h"
#include "platform/ob.h"

using namespace hosted::ke::internal;

namespace {

struct ExitHooks {
    std::mutex Lock;
    std::vector<hosted::ke::ThreadExitHook*> Hooks;
};

ExitHooks& TheExitHooks() {
    static ExitHooks* h = new ExitHooks;
    return *h;
}

// Takes the oldest APC off the queue, or NULL (and clears ApcPending).
hosted::ke::KernelApc* PopApc(PKTHREAD t) {
    std::lock_guard guard(t->ApcLock);
    hosted::ke::KernelApc* apc = t->ApcFirst;
    if (apc == nullptr) {
        t->ApcPending.store(false, std::memory_order_relaxed);
        return nullptr;
    }
    t->ApcFirst = apc->Next;
    if (t->ApcFirst == nullptr) {
        t->ApcLast = nullptr;
    }
    apc->Next = nullptr;
    return apc;
}

void RunQueue(PKTHREAD t) {
    t->InApc = true;
    while (hosted::ke::KernelApc* apc = PopApc(t)) {
        apc->Routine(apc);
    }
    t->InApc = false;
}

} // namespace

namespace hosted::ke::internal {

void DeliverApcs(PKTHREAD Thread) {
    if (ApcWaiting(Thread) && ApcsDeliverable(Thread)) {
        RunQueue(Thread);
    }
}

void RunDownApcs(PKTHREAD Thread) {
    std::vector<hosted::ke::ThreadExitHook*> hooks;
    {
        ExitHooks& h = TheExitHooks();
        std::lock_guard guard(h.Lock);
        hooks = h.Hooks;
    }
    for (hosted::ke::ThreadExitHook* hook : hooks) {
        hook(Thread);
    }
    {
        std::lock_guard guard(Thread->ApcLock);
        Thread->ApcsClosed = true;
    }
    // What was queued before the close still runs here, whatever the IRQL
    // the thread ends at (which its end reports).
    bool inApc = Thread->InApc;
    RunQueue(Thread);
    Thread->InApc = inApc;
}

} // namespace hosted::ke::internal

namespace hosted::ke {

bool QueueKernelApc(PKTHREAD Thread, KernelApc* Apc) {
    Apc->Next = nullptr;
    {
        std::lock_guard guard(Thread->ApcLock);
        if (Thread->ApcsClosed) {
            return false;
        }
        if (Thread->ApcLast != nullptr) {
            Thread->ApcLast->Next = Apc;
        } else {
            Thread->ApcFirst = Apc;
        }
        Thread->ApcLast = Apc;
        Thread->ApcPending.store(true, std::memory_order_release);
        // Once the lock goes the thread may run the APC and end: the
        // reference keeps its record for the wake, which comes after the
        // lock so that the woken thread does not block on it at once.
        ObfReferenceObject(Thread);
    }
    WakeThread(Thread);
    ObfDereferenceObject(Thread);
    return true;
}

void DeliverKernelApcs() {
    DeliverApcs(CurrentThread());
}

bool RunKernelApcNow(KernelApc* Apc) {
    PKTHREAD t = CurrentThread();
    {
        std::lock_guard guard(t->ApcLock);
        KernelApc* previous = nullptr;
        KernelApc* at = t->ApcFirst;
        while (at != nullptr && at != Apc) {
            previous = at;
            at = at->Next;
        }
        if (at == nullptr) {
            return false;
        }
        (previous != nullptr ? previous->Next : t->ApcFirst) = Apc->Next;
        if (t->ApcLast == Apc) {
            t->ApcLast = previous;
        }
        if (t->ApcFirst == nullptr) {
            t->ApcPending.store(false, std::memory_order_relaxed);
        }
        Apc->Next = nullptr;
    }
    bool inApc = t->InApc;
    t->InApc = true;
    Apc->Routine(Apc);
    t->InApc = inApc;
    return true;
}

void RegisterThreadExitHook(ThreadExitHook* Hook) {
    ExitHooks& h = TheExitHooks();
    std::lock_guard guard(h.Lock);
    for (ThreadExitHook* existing : h.Hooks) {
        if (existing == Hook) {
            return;
        }
    }
    h.Hooks.push_back(Hook);
}

} // namespace hosted::ke
