// Byte-range locks of one file: conflicts by overlap and kind, releases by
// owner and range.
#include "tarvo/byte_range_locks.h"

#include <algorithm>

namespace tarvo {

namespace {

// Written so that no end of a range is computed: a range may end at the
// last byte 2^64 - 1.
bool Overlap(uint64_t FirstA, uint64_t LengthA, uint64_t FirstB, uint64_t LengthB) {
    return LengthA != 0 && LengthB != 0 && FirstA <= FirstB + (LengthB - 1) &&
           FirstB <= FirstA + (LengthA - 1);
}

} // namespace

NTSTATUS ByteRangeLocks::Lock(const LockRequest& Request) {
    for (const Held& L : Taken) {
        if ((Request.Exclusive || L.Exclusive) &&
            Overlap(L.Offset, L.Length, Request.Offset, Request.Length)) {
            return STATUS_LOCK_NOT_GRANTED;
        }
    }
    Taken.push_back(Request);
    Taken.back().FileName = {};
    return STATUS_SUCCESS;
}

NTSTATUS ByteRangeLocks::Unlock(const UnlockRequest& Request) {
    const bool Single = Request.What == UnlockRequest::Scope::Single;
    const bool ByKey = Request.What != UnlockRequest::Scope::All;
    auto Matches = [&](const Held& L) {
        return L.Context == Request.Context && L.ProcessId == Request.ProcessId &&
               (!ByKey || L.Key == Request.Key) &&
               (!Single || (L.Offset == Request.Offset && L.Length == Request.Length));
    };
    if (!Single) {
        std::erase_if(Taken, Matches); // succeeds also when nothing was held
        return STATUS_SUCCESS;
    }
    auto Found = std::find_if(Taken.begin(), Taken.end(), Matches);
    if (Found == Taken.end()) {
        return STATUS_RANGE_NOT_LOCKED;
    }
    Taken.erase(Found);
    return STATUS_SUCCESS;
}

void ByteRangeLocks::Release(uint64_t Context) {
    std::erase_if(Taken, [&](const Held& L) { return L.Context == Context; });
}

} // namespace tarvo
