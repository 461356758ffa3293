// Fault injection: make chosen platform calls fail so that every failure
// path of the driver can be driven. Sites are named by the platform call
// ("ExAllocatePoolWithTag", "PsCreateSystemThread", "IoCreateDevice"...);
// every hosted routine that can fail asks ShouldFail at its start. The same
// sites, and a few hook points of routines that cannot fail, also run a
// test's action at a chosen call, which makes a race deterministic: the
// action runs on the calling thread at exactly that point of the driver.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/types.h"

namespace hosted::fault {

// The Nth call (1-based, counted from now) of Site fails with Status; with
// Count > 1 that many calls from the Nth on fail.
void FailNth(const char* Site, ULONG Nth, NTSTATUS Status, ULONG Count = 1);
// Pool: the Nth allocation from now fails; or every allocation of one size;
// or every allocation with one tag.
void FailNthAllocation(ULONG Nth);
void FailAllocationsOfSize(size_t Size);
void FailAllocationsWithTag(ULONG Tag);
// Runs Action inside the Nth call (1-based, counted from now) of Site, on
// the calling thread, once. ShouldFail sites run it at the start of the
// call, before it decides to fail; hook points (Reached) say where they run
// it: "IoSetCancelRoutine" once a routine has been set (never when one is
// cleared), "KeAcquireSpinLock" and "KeAcquireSpinLockAtDpcLevel" once the
// lock is held. With Object, only the calls about that object count (the
// IRP, the spin lock). The action may call the kernel; it must not wait for
// an action of its own.
void OnCall(const char* Site, ULONG Nth, std::function<void()> Action,
            const void* Object = nullptr);
// As OnCall, but only the calling thread's calls of Site count, and the
// action runs on it. For a site every thread reaches (pool allocations,
// which the driver's system threads make at any time), this is what makes
// "the Nth call" the step of the routine the test runs itself.
void OnCallOnThisThread(const char* Site, ULONG Nth, std::function<void()> Action);
// Clears every armed fault and every hook that has not run.
void Reset();

// For the hosted kernel: TRUE when this call of Site must fail; Status gets
// the status to fail with. The calling thread's counters keep Site's
// address and read its text again whenever a test asks Calls, for the rest
// of the process: Site must live as long (a string literal).
BOOLEAN ShouldFail(const char* Site, NTSTATUS* Status);
BOOLEAN ShouldFailAllocation(size_t Size, ULONG Tag);
// For the hosted kernel: a hook point of a routine that cannot fail. Costs
// one atomic load while no hook is armed.
void Reached(const char* Site, const void* Object = nullptr);

// How many times Site was called since the last Reset (lets a test count
// the steps of a routine and then fail each in turn).
ULONG Calls(const char* Site);

} // namespace hosted::fault
