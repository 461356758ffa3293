// Fault injection: make chosen platform calls fail so that every failure
// path of the driver can be driven. Sites are named by the platform call
// ("ExAllocatePoolWithTag", "PsCreateSystemThread", "IoCreateDevice"...);
// every hosted routine that can fail asks ShouldFail at its start.
#pragma once

#include <cstddef>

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
// Clears every armed fault.
void Reset();

// For the hosted kernel: TRUE when this call of Site must fail; Status gets
// the status to fail with.
BOOLEAN ShouldFail(const char* Site, NTSTATUS* Status);
BOOLEAN ShouldFailAllocation(size_t Size, ULONG Tag);

// How many times Site was called since the last Reset (lets a test count
// the steps of a routine and then fail each in turn).
ULONG Calls(const char* Site);

} // namespace hosted::fault
