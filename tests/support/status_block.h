// Reading a status block that another thread's completion writes, for tests
// that poll an asynchronous request instead of waiting for its event. The
// hosted completion stores Status last with a release store; this load
// pairs with it, so Information may be read plainly once Status has moved.
#pragma once

#include "platform/io.h"

namespace tarvo::testing {

inline NTSTATUS PolledStatus(const IO_STATUS_BLOCK& Iosb) {
    return __atomic_load_n(&Iosb.Status, __ATOMIC_ACQUIRE);
}

} // namespace tarvo::testing
