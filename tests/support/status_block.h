// Reading the status block of an asynchronous request, for tests that poll
// it instead of waiting for its event. The request's final stage belongs to
// the thread that issued it and runs when that thread calls in, so the
// poller (that thread) yields through the kernel first. The hosted
// completion stores Status last with a release store; this load pairs with
// it, so Information may be read plainly once Status has moved.
#pragma once

#include "hosted/user.h"
#include "platform/io.h"

namespace tarvo::testing {

inline NTSTATUS PolledStatus(const IO_STATUS_BLOCK& Iosb) {
    NtYieldExecution();
    return __atomic_load_n(&Iosb.Status, __ATOMIC_ACQUIRE);
}

} // namespace tarvo::testing
