// The record behind a file's OPLOCK pointer, shared by the pieces of the
// oplock package. It is made on first need (an atomic request of an open
// with FILE_OPEN_REQUIRING_OPLOCK, later a granted oplock) and freed by
// FsRtlUninitializeOplock. Today it holds the atomic reservations of opens;
// the granted oplocks with their levels and keys, the breaks under way and
// the IRPs waiting for them take their places here when the oplock controls
// are built, so that the file system's calls stay as they are.
#pragma once

#include <mutex>
#include <vector>

#include "platform/fsrtl.h"
#include "platform/io.h"

namespace hosted::fsrtl {

constexpr ULONG OplockTag = POOL_TAG('F', 's', 'O', 'p');
constexpr uint64_t OplockMagic = 0x4B434F4C504F5346ull; // "FSOPLOCK"

// One open's claim on the file's oplock.
struct OplockOwner {
    PFILE_OBJECT FileObject; // the open that holds it
    ULONG Level;             // OPLOCK_LEVEL_CACHE_* granted; 0 for a bare atomic reservation
    bool Atomic;             // made by an open with FILE_OPEN_REQUIRING_OPLOCK
};

// An operation parked until a break is acknowledged.
struct OplockWaiter {
    PIRP Irp;
    PVOID Context;
    POPLOCK_WAIT_COMPLETE_ROUTINE Completion; // NULL: a thread waits on Done instead
    PKEVENT Done;
};

struct OplockState {
    uint64_t Magic;
    std::mutex Lock;
    std::vector<OplockOwner> Owners;   // under Lock
    std::vector<OplockWaiter> Waiters; // under Lock
};

} // namespace hosted::fsrtl
