// The byte-range locks of one file, for a file system that keeps locks
// itself (mounts with the locks-in-service flag). A lock belongs to its
// handle (Context), process and key together; shared locks may overlap
// each other, an exclusive one nothing; a zero-length range overlaps
// nothing. The list takes no lock of its own: the file system guards it
// with its file's state.
#pragma once

#include <vector>

#include "tarvo/file_system.h"

namespace tarvo {

class ByteRangeLocks {
  public:
    // A lock held: its request as it asked for it (FileName left empty,
    // since the request's text does not outlive it).
    using Held = LockRequest;

    // Takes the lock; STATUS_LOCK_NOT_GRANTED, at once, when it conflicts
    // with one held (a waiting lock would hold a worker thread until the
    // mount's request time-out, so none waits here).
    NTSTATUS Lock(const LockRequest& Request);
    // Releases as Request.What says; STATUS_RANGE_NOT_LOCKED when a single
    // release finds no lock of the owner with exactly that range.
    NTSTATUS Unlock(const UnlockRequest& Request);
    // Drops every lock of the handle (at its cleanup).
    void Release(uint64_t Context);
    const std::vector<Held>& Locks() const { return Taken; }

  private:
    std::vector<Held> Taken;
};

} // namespace tarvo
