// The record behind a file's OPLOCK pointer, shared by the pieces of the
// oplock package. It is made on first need (an atomic request of an open
// with FILE_OPEN_REQUIRING_OPLOCK, or an oplock request) and freed by
// FsRtlUninitializeOplock. It holds each open's oplock (its kind, the cache
// levels it grants, the IRP that holds it and the break it is in) and the
// operations parked until the breaks under way are acknowledged. One
// package-wide lock guards every state and the table of parked IRPs, so
// that a cancel routine can find an IRP's state without touching a state
// that is gone.
#pragma once

#include <vector>

#include "platform/fsrtl.h"
#include "platform/io.h"

namespace hosted::fsrtl {

constexpr ULONG OplockTag = POOL_TAG('F', 's', 'O', 'p');
constexpr uint64_t OplockMagic = 0x4B434F4C504F5346ull; // "FSOPLOCK"

// What an open asked for. The older controls grant fixed kinds; the
// request/acknowledge control grants cache levels (Granular).
enum class OplockKind {
    Reservation, // an open with FILE_OPEN_REQUIRING_OPLOCK, nothing granted yet
    Level1,      // exclusive: read and write caching
    Batch,       // exclusive: read, write and handle caching
    Filter,      // exclusive, read and handle caching, breaks only for writers
    Level2,      // shared read caching
    Granular,    // FSCTL_REQUEST_OPLOCK: R, RW, RH or RWH
};

// One open's oplock.
struct OplockOwner {
    PFILE_OBJECT FileObject; // the open that holds it (also its oplock key)
    OplockKind Kind;
    ULONG Level;   // OPLOCK_LEVEL_CACHE_* it grants; 0 for a reservation
    bool Atomic;   // made by an open with FILE_OPEN_REQUIRING_OPLOCK
    PIRP Irp;      // the request or acknowledgement holding it; NULL once it broke
    bool Breaking; // broken, the owner's acknowledgement awaited
    ULONG BreakTo; // while Breaking: the level the owner may keep
};

// An operation parked until the breaks under way are acknowledged.
struct OplockWaiter {
    PIRP Irp;
    PVOID Context;
    POPLOCK_WAIT_COMPLETE_ROUTINE Completion; // NULL: a thread waits on Done instead
    PKEVENT Done;
};

struct OplockState {
    uint64_t Magic;
    std::vector<OplockOwner> Owners;   // under the package lock
    std::vector<OplockWaiter> Waiters; // under the package lock
};

} // namespace hosted::fsrtl
