// The system buffers of buffered I/O, allocated as a request is built and
// freed at its final stage. A buffer holds the caller's input, and zeros
// after it: the completion copies back as many bytes as the driver reports,
// and whatever of them the driver did not write must be zeros, never bytes
// an earlier request left in the memory. With the verifier's extra checks
// off, each thread keeps a few freed buffers for its next requests: the
// final stage runs in the thread that issued the request, so a service's
// wait loop gets its buffer back without a trip through the allocator. With
// the checks on, every buffer is fresh and goes back at once, so that the
// AddressSanitizer tree still stops on an access after the final stage.
#include <cstring>
#include <new>

#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

// In front of every system buffer; keeps the body 16-byte aligned.
struct BufferHead {
    size_t Capacity; // bytes of body the block has room for
    size_t Spare;
};
static_assert(sizeof(BufferHead) == 16, "system buffers stay 16-byte aligned");

// Buffers a thread keeps, and the largest it keeps (a batched wait's).
constexpr size_t CachedBuffers = 4;
constexpr size_t LargestCached = 64 * 1024;

struct BufferCache {
    BufferHead* Kept[CachedBuffers] = {};
    ~BufferCache();
};
thread_local BufferCache Cache;
// Set once the thread's cache is gone: a buffer freed later in the thread's
// end goes straight back.
thread_local bool CacheGone = false;

BufferCache::~BufferCache() {
    CacheGone = true;
    for (BufferHead* Head : Kept) {
        ::operator delete(Head);
    }
}

// The smallest kept buffer that holds Size bytes, taken out of the cache.
BufferHead* TakeCached(ULONG Size) {
    size_t Best = CachedBuffers;
    for (size_t At = 0; At < CachedBuffers; ++At) {
        BufferHead* Head = Cache.Kept[At];
        if (Head != nullptr && Head->Capacity >= Size &&
            (Best == CachedBuffers || Head->Capacity < Cache.Kept[Best]->Capacity)) {
            Best = At;
        }
    }
    if (Best == CachedBuffers) {
        return nullptr;
    }
    BufferHead* Head = Cache.Kept[Best];
    Cache.Kept[Best] = nullptr;
    return Head;
}

} // namespace

void* AllocateSystemBuffer(ULONG Size, const void* Input, ULONG InputLength) {
    BufferHead* Head = verifier::ExtraChecks() || CacheGone ? nullptr : TakeCached(Size);
    if (Head == nullptr) {
        Head = static_cast<BufferHead*>(::operator new(sizeof(BufferHead) + Size, std::nothrow));
        if (Head == nullptr) {
            return nullptr;
        }
        Head->Capacity = Size;
    }
    auto* Body = reinterpret_cast<unsigned char*>(Head + 1);
    if (InputLength != 0) {
        memcpy(Body, Input, InputLength);
    }
    // The input is in place; only what follows it is cleared.
    memset(Body + InputLength, 0, Size - InputLength);
    return Body;
}

void FreeSystemBuffer(void* Buffer) {
    if (Buffer == nullptr) {
        return;
    }
    BufferHead* Head = static_cast<BufferHead*>(Buffer) - 1;
    if (!verifier::ExtraChecks() && !CacheGone && Head->Capacity <= LargestCached) {
        // Into a free slot, or in place of the smallest kept one when that
        // is smaller than this.
        size_t Smallest = 0;
        for (size_t At = 0; At < CachedBuffers; ++At) {
            if (Cache.Kept[At] == nullptr) {
                Cache.Kept[At] = Head;
                return;
            }
            if (Cache.Kept[At]->Capacity < Cache.Kept[Smallest]->Capacity) {
                Smallest = At;
            }
        }
        if (Cache.Kept[Smallest]->Capacity < Head->Capacity) {
            std::swap(Cache.Kept[Smallest], Head);
        }
    }
    ::operator delete(Head);
}

} // namespace hosted::io::internal
