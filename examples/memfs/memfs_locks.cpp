// memfs's flush and byte-range locks. A flush has nothing to write back:
// every write is in the tree when it is answered. Locks reach memfs only on
// mounts with the locks-in-service flag; it keeps them on the file's node,
// each owned by its handle, process and key, and refuses a conflicting lock
// at once (STATUS_LOCK_NOT_GRANTED) whether or not the caller would wait:
// a waiting lock would hold a worker thread until the mount's request
// time-out. A handle's locks go with its cleanup.
#include <algorithm>

#include "memfs.h"

namespace tarvo::memfs {

namespace {

bool Overlap(uint64_t FirstA, uint64_t LengthA, uint64_t FirstB, uint64_t LengthB) {
    if (LengthA == 0 || LengthB == 0) {
        return false;
    }
    return FirstA <= FirstB + (LengthB - 1) && FirstB <= FirstA + (LengthA - 1);
}

bool SameOwner(const Node::HeldLock& L, const LockRange& R) {
    return L.Context == R.Context && L.ProcessId == R.ProcessId && L.Key == R.Key;
}

} // namespace

NTSTATUS MemFs::Flush(const HandleRequest& Request) {
    std::lock_guard Guard(TreeLock);
    ++Seen.Flushes;
    if (HandleOf(Request.Context) == nullptr) {
        ++Seen.UnknownHandles;
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MemFs::Lock(const LockRequest& Request) {
    std::lock_guard Guard(TreeLock);
    ++Seen.Locks;
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        return STATUS_INVALID_HANDLE;
    }
    if (H->File->Directory) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<Node::HeldLock>& Locks = H->File->Locks;
    for (const Node::HeldLock& L : Locks) {
        if ((Request.Exclusive || L.Exclusive) &&
            Overlap(L.Offset, L.Length, Request.Offset, Request.Length)) {
            return STATUS_LOCK_NOT_GRANTED;
        }
    }
    Locks.push_back({Request.Context, Request.ProcessId, Request.Key, Request.Offset,
                     Request.Length, Request.Exclusive});
    return STATUS_SUCCESS;
}

NTSTATUS MemFs::Unlock(const UnlockRequest& Request) {
    std::lock_guard Guard(TreeLock);
    ++Seen.Unlocks;
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        return STATUS_INVALID_HANDLE;
    }
    std::vector<Node::HeldLock>& Locks = H->File->Locks;
    switch (Request.What) {
    case UnlockRequest::Scope::Single: {
        auto Found = std::find_if(Locks.begin(), Locks.end(), [&](const Node::HeldLock& L) {
            return SameOwner(L, Request) && L.Offset == Request.Offset &&
                   L.Length == Request.Length;
        });
        if (Found == Locks.end()) {
            return STATUS_RANGE_NOT_LOCKED;
        }
        Locks.erase(Found);
        return STATUS_SUCCESS;
    }
    case UnlockRequest::Scope::All:
        std::erase_if(Locks, [&](const Node::HeldLock& L) {
            return L.Context == Request.Context && L.ProcessId == Request.ProcessId;
        });
        return STATUS_SUCCESS;
    case UnlockRequest::Scope::AllByKey:
        std::erase_if(Locks, [&](const Node::HeldLock& L) { return SameOwner(L, Request); });
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

void MemFs::DropHandleLocksLocked(Node& File, uint64_t Context) {
    std::erase_if(File.Locks, [&](const Node::HeldLock& L) { return L.Context == Context; });
}

std::vector<Node::HeldLock> MemFs::LocksOf(const std::u16string& Path) const {
    const Node* File = Find(Path);
    std::lock_guard Guard(TreeLock);
    return File != nullptr ? File->Locks : std::vector<Node::HeldLock>{};
}

} // namespace tarvo::memfs
