// Hosted-only controls of the kernel family for tests, tools and the other
// families of the hosted kernel: the declared spin-lock order the verifier
// enforces, the previous mode of a thread (set by the user-mode API for the
// duration of a call) and a look at the system threads.
#pragma once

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

// System threads started and not yet ended.
unsigned RunningSystemThreads();

// The id of a thread (what PsGetCurrentThreadId returns for it).
ULONG ThreadId(PKTHREAD Thread);

} // namespace hosted::ke
