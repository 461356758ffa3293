// Tagged pool with per-tag accounting. Every block carries a header (tag,
// size, state, the routines that allocated and freed it) and a guard after
// its end; freed blocks are kept in a quarantine for a while, poisoned: in
// the AddressSanitizer tree any access to one stops at the access, and in
// the other trees they are filled with a poison byte, so that a write to
// freed pool shows when the quarantine recycles the block or at the
// verifier's check (with the verifier's extra checks off, freed blocks go
// back at once). Double frees, frees with the wrong tag, writes past the
// end and frees of pool that still holds a live resource, timer or
// lookaside list are reported as they happen, and so is a request for zero
// bytes; blocks left at the check are listed by tag. The books are split
// into shards by the block's address, each with its own lock, counters and
// quarantine, so that threads allocating and freeing at once do not meet on
// one lock; whoever reads the totals (the verifier's leak report, a test's
// count of a tag) takes every shard's lock, in order, and adds them up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <sanitizer/asan_interface.h> // no-op poisoning outside the AddressSanitizer tree

#include "hosted/fault.h"
#include "hosted/ke.h"
#include "hosted/verifier.h"
#include "internal.h"
#include "platform/ex.h"

using namespace hosted::ke::internal;

namespace {

constexpr uint32_t LiveMagic = 0x4C4F4F50;  // "POOL"
constexpr uint32_t FreedMagic = 0x45455246; // "FREE"
constexpr UCHAR FillByte = 0xCD;            // fresh blocks: uninitialised reads are deterministic
constexpr UCHAR PoisonByte = 0xDF;          // freed blocks
constexpr UCHAR GuardByte = 0xFD;           // the bytes after a block's end
constexpr size_t GuardSize = 16;
constexpr size_t ShardCount = 16;
// The quarantine of each shard.
constexpr size_t QuarantineBlocks = 4096 / ShardCount;
constexpr size_t QuarantineBytes = (16u << 20) / ShardCount;

struct BlockHeader {
    uint32_t Magic;
    ULONG Tag;
    uint64_t Size;
    uint32_t Type;
    uint32_t Spare;
    uint64_t Serial;
    const void* Caller;  // return address into the routine that allocated it (atomic)
    const void* FreedBy; // return address into the routine that freed it
};
static_assert(sizeof(BlockHeader) % 16 == 0, "pool bodies stay 16-byte aligned");

struct TagTotals {
    uint64_t Blocks = 0;
    uint64_t Bytes = 0;
};

// The blocks whose bodies hash to one shard.
struct alignas(64) PoolState {
    std::mutex Lock;
    std::unordered_set<uintptr_t> Live;        // bodies (Lock)
    std::unordered_set<uintptr_t> Quarantined; // (Lock)
    std::deque<uintptr_t> Quarantine;          // oldest first (Lock)
    size_t QuarantinedBytes = 0;               // (Lock)
    std::map<ULONG, TagTotals> Tags;           // this shard's share of each tag (Lock)
    // Blocks left by earlier runs: no longer tracked, still referenced so
    // that leak detectors of the process do not count them twice (Lock).
    std::vector<uintptr_t> Graveyard;
};

struct PoolShards {
    PoolState Shards[ShardCount];
    std::atomic<uint64_t> Serial{0};
};

PoolShards& Pool() {
    static PoolShards* s = new PoolShards;
    return *s;
}

PoolState& ShardOf(uintptr_t Body) {
    return Pool().Shards[((Body >> 4) * 0x9E3779B97F4A7C15ull) >> 60];
}
static_assert(ShardCount == 16, "ShardOf takes the top four bits of the hash");

// Every shard's lock, taken in shard order: the totals read under it are
// one moment's.
class AllShardsLocked {
  public:
    AllShardsLocked() {
        for (PoolState& s : Pool().Shards) {
            s.Lock.lock();
        }
    }
    ~AllShardsLocked() {
        for (PoolState& s : Pool().Shards) {
            s.Lock.unlock();
        }
    }
    AllShardsLocked(const AllShardsLocked&) = delete;
    AllShardsLocked& operator=(const AllShardsLocked&) = delete;
};

BlockHeader* HeaderOf(uintptr_t Body) {
    return reinterpret_cast<BlockHeader*>(Body) - 1;
}

const void* CallerOf(const BlockHeader* h) {
    return __atomic_load_n(&h->Caller, __ATOMIC_RELAXED);
}

// Names a block by what the driver knows of it: tag, size, and the routine
// that allocated it (and freed it, once freed).
std::string DescribeBlock(const BlockHeader* h) {
    std::string text = "pool block tag " + TagText(h->Tag) + " size " + std::to_string(h->Size) +
                       " (allocated by " + DescribeCode(CallerOf(h));
    if (h->Magic == FreedMagic) {
        text += ", freed by " + DescribeCode(h->FreedBy);
    }
    return text + ")";
}

// Returns the offset of the first byte of the freed body that lost its
// poison, or -1 when all are intact.
long TouchedAt(uintptr_t Body) {
    const BlockHeader* h = HeaderOf(Body);
    const UCHAR* p = reinterpret_cast<const UCHAR*>(Body);
    for (uint64_t i = 0; i < h->Size; i++) {
        if (p[i] != PoisonByte) {
            return long(i);
        }
    }
    return -1;
}

void CheckPoison(const char* Call, uintptr_t Body) {
    long at = TouchedAt(Body);
    const BlockHeader* h = HeaderOf(Body);
    if (at >= 0 || h->Magic != FreedMagic) {
        hosted::verifier::Report(Call, reinterpret_cast<void*>(Body), DescribeBlock(h).c_str(),
                                 "freed pool was written after ExFreePoolWithTag (first changed "
                                 "byte at offset " +
                                     std::to_string(at < 0 ? 0 : at) + ")");
    }
}

// Hands the oldest quarantined blocks back to the system, checking that
// nobody wrote to them while they were freed. Called with the lock held.
void TrimQuarantineLocked(PoolState& s, const char* Call, size_t KeepBlocks, size_t KeepBytes) {
    while (!s.Quarantine.empty() &&
           (s.Quarantine.size() > KeepBlocks || s.QuarantinedBytes > KeepBytes)) {
        uintptr_t body = s.Quarantine.front();
        s.Quarantine.pop_front();
        s.Quarantined.erase(body);
        ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(body), HeaderOf(body)->Size);
        CheckPoison(Call, body);
        s.QuarantinedBytes -= HeaderOf(body)->Size;
        std::free(HeaderOf(body));
    }
}

bool GuardIntact(uintptr_t Body) {
    const UCHAR* p = reinterpret_cast<const UCHAR*>(Body) + HeaderOf(Body)->Size;
    for (size_t i = 0; i < GuardSize; i++) {
        if (p[i] != GuardByte) {
            return false;
        }
    }
    return true;
}

bool PagedType(POOL_TYPE Type) {
    return (int(Type) & 1) != 0 && int(Type) < 512;
}

void* Allocate(const char* Call, POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
               const void* Caller) {
    NTSTATUS ignored;
    if (hosted::fault::ShouldFail("ExAllocatePoolWithTag", &ignored) ||
        hosted::fault::ShouldFailAllocation(NumberOfBytes, Tag)) {
        return nullptr;
    }
    if (PagedType(PoolType) && KeGetCurrentIrql() > APC_LEVEL) {
        hosted::verifier::Report(Call, nullptr, ("paged pool tag " + TagText(Tag)).c_str(),
                                 "paged pool allocated at IRQL " +
                                     std::to_string(KeGetCurrentIrql()));
    }
    if (NumberOfBytes > (size_t(1) << 40)) {
        return nullptr;
    }
    size_t total = sizeof(BlockHeader) + NumberOfBytes + GuardSize;
    total = (total + 15) & ~size_t(15);
    auto* h = static_cast<BlockHeader*>(std::aligned_alloc(16, total));
    if (h == nullptr) {
        return nullptr;
    }
    h->Magic = LiveMagic;
    h->Tag = Tag;
    h->Size = NumberOfBytes;
    h->Type = uint32_t(PoolType);
    h->Spare = 0;
    h->Caller = Caller;
    h->FreedBy = nullptr;
    auto body = reinterpret_cast<uintptr_t>(h + 1);
    std::memset(reinterpret_cast<void*>(body), FillByte, NumberOfBytes);
    std::memset(reinterpret_cast<UCHAR*>(body) + NumberOfBytes, GuardByte, GuardSize);
    h->Serial = Pool().Serial.fetch_add(1, std::memory_order_relaxed) + 1;
    PoolState& s = ShardOf(body);
    {
        std::lock_guard guard(s.Lock);
        s.Live.insert(body);
        TagTotals& t = s.Tags[Tag];
        t.Blocks++;
        t.Bytes += NumberOfBytes;
    }
    if (NumberOfBytes == 0) {
        // Windows hands out a block for 0 bytes, and its verifier stops on
        // the request: nothing can be stored in it, so it is a length bug.
        hosted::verifier::Report(Call, h + 1, DescribeBlock(h).c_str(), "zero-byte allocation");
    }
    return reinterpret_cast<void*>(body);
}

void Free(const char* Call, PVOID P, bool CheckTag, ULONG Tag, const void* Caller) {
    if (P == nullptr) {
        hosted::verifier::Report(Call, P, "pool block", "free of a NULL pointer");
        return;
    }
    auto body = reinterpret_cast<uintptr_t>(P);
    PoolState& s = ShardOf(body);
    BlockHeader* h = HeaderOf(body);
    {
        std::lock_guard guard(s.Lock);
        if (s.Live.count(body) == 0) {
            if (s.Quarantined.count(body) != 0) {
                hosted::verifier::Report(Call, P, DescribeBlock(h).c_str(), "freed twice");
            } else {
                hosted::verifier::Report(Call, P, "pool block",
                                         "free of an address that is not a live pool block");
            }
            return;
        }
        s.Live.erase(body);
        TagTotals& t = s.Tags[h->Tag];
        t.Blocks--;
        t.Bytes -= h->Size;
        if (t.Blocks == 0) {
            s.Tags.erase(h->Tag);
        }
    }
    if (h->Magic != LiveMagic) {
        hosted::verifier::Report(Call, P, DescribeBlock(h).c_str(),
                                 "block header overwritten (write before the block's start)");
    }
    if (CheckTag && Tag != h->Tag) {
        hosted::verifier::Report(Call, P, DescribeBlock(h).c_str(),
                                 "freed with tag " + TagText(Tag) + " but allocated with tag " +
                                     TagText(h->Tag));
    }
    if (!GuardIntact(body)) {
        hosted::verifier::Report(Call, P, DescribeBlock(h).c_str(), "written past its end");
    }
    if (PagedType(POOL_TYPE(h->Type)) && KeGetCurrentIrql() > APC_LEVEL) {
        hosted::verifier::Report(Call, P, DescribeBlock(h).c_str(),
                                 "paged pool freed at IRQL " + std::to_string(KeGetCurrentIrql()));
    }
    bool checks = hosted::verifier::ExtraChecks();
    std::string what;
    uintptr_t end = body + h->Size;
    if (checks && (ResourcesIn(body, end, &what) || TimersIn(body, end, &what) ||
                   LookasideListsIn(body, end, &what))) {
        hosted::verifier::Report(Call, P, DescribeBlock(h).c_str(), "freed while it holds " + what);
    }
    ForgetSpinLockOrdersIn(body, end);
    h->FreedBy = Caller;
    h->Magic = FreedMagic;
    if (!checks) {
        std::free(h);
        return;
    }
    // Freed pool stays dangerous: in the sanitizer trees any access to it
    // stops at the access; in the others the fill shows a write when the
    // block leaves the quarantine or at the verifier's check.
    std::memset(P, PoisonByte, h->Size);
    ASAN_POISON_MEMORY_REGION(P, h->Size);
    std::lock_guard guard(s.Lock);
    s.Quarantine.push_back(body);
    s.Quarantined.insert(body);
    s.QuarantinedBytes += h->Size;
    TrimQuarantineLocked(s, Call, QuarantineBlocks, QuarantineBytes);
}

void PoolLeaks(std::vector<std::string>& Leaks) {
    AllShardsLocked locked;
    std::map<ULONG, TagTotals> tags;
    std::map<ULONG, std::map<uint64_t, uint64_t>> sizes; // tag -> size -> blocks
    for (PoolState& s : Pool().Shards) {
        // Freed pool written while in quarantine: checked now, then released.
        TrimQuarantineLocked(s, "verifier::Check", 0, 0);
        for (uintptr_t body : s.Live) {
            const BlockHeader* h = HeaderOf(body);
            sizes[h->Tag][h->Size]++;
        }
        for (auto& [tag, totals] : s.Tags) {
            tags[tag].Blocks += totals.Blocks;
            tags[tag].Bytes += totals.Bytes;
        }
    }
    for (auto& [tag, totals] : tags) {
        std::string line = std::to_string(totals.Blocks) + " block(s) tag " + TagText(tag) + ", " +
                           std::to_string(totals.Bytes) +
                           " bytes, allocated by ExAllocatePoolWithTag and never freed (sizes";
        int shown = 0;
        for (auto& [size, count] : sizes[tag]) {
            if (shown++ == 8) {
                line += " ...";
                break;
            }
            line += " " + std::to_string(size) + (count > 1 ? " x" + std::to_string(count) : "");
        }
        Leaks.push_back(line + ")");
    }
}

} // namespace

namespace hosted::ke::internal {

std::string Hex(uint64_t Value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(Value));
    return text;
}

std::string TagText(ULONG Tag) {
    std::string text;
    for (int i = 0; i < 4; i++) {
        char c = char((Tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

void ForgetPool() {
    AllShardsLocked locked;
    for (PoolState& s : Pool().Shards) {
        // Blocks left by an earlier run were reported then; their memory is
        // not touched again in case a runaway thread of that run still uses it.
        s.Graveyard.insert(s.Graveyard.end(), s.Live.begin(), s.Live.end());
        s.Live.clear();
        s.Tags.clear();
        TrimQuarantineLocked(s, "ExAllocatePoolWithTag", 0, 0);
    }
    hosted::verifier::RegisterLeakCheck("pool", PoolLeaks);
}

PVOID AllocatePoolBlock(const char* Call, POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                        const void* Caller) {
    return Allocate(Call, PoolType, NumberOfBytes, Tag, Caller);
}

void FreePoolBlock(const char* Call, PVOID P, ULONG Tag, const void* Caller) {
    Free(Call, P, true, Tag, Caller);
}

void SetPoolBlockCaller(const void* P, const void* Caller) {
    __atomic_store_n(&HeaderOf(reinterpret_cast<uintptr_t>(P))->Caller, Caller, __ATOMIC_RELAXED);
}

const void* PoolBlockCaller(const void* P) {
    return CallerOf(HeaderOf(reinterpret_cast<uintptr_t>(P)));
}

bool DescribeLivePool(const void* Address, std::string* What) {
    auto a = reinterpret_cast<uintptr_t>(Address);
    for (PoolState& s : Pool().Shards) {
        std::lock_guard guard(s.Lock);
        for (uintptr_t body : s.Live) {
            const BlockHeader* h = HeaderOf(body);
            if (a >= body && a < body + h->Size) {
                *What = DescribeBlock(h) + " at offset " + std::to_string(a - body);
                return true;
            }
        }
    }
    return false;
}

bool DescribeFreedPool(const void* Address, std::string* What) {
    auto a = reinterpret_cast<uintptr_t>(Address);
    for (PoolState& s : Pool().Shards) {
        // Called from a sanitizer's error report, possibly while another
        // thread holds a lock: never wait for one.
        std::unique_lock lock(s.Lock, std::try_to_lock);
        if (!lock.owns_lock()) {
            continue;
        }
        for (uintptr_t body : s.Quarantine) {
            const BlockHeader* h = HeaderOf(body);
            if (a >= body && a < body + (h->Size != 0 ? h->Size : 1)) {
                *What = "freed " + DescribeBlock(h) + " at " + Hex(body) + ", offset " +
                        std::to_string(a - body);
                return true;
            }
        }
    }
    return false;
}

bool PoolBlockInfo(const void* P, ULONG* Tag, SIZE_T* Size) {
    auto body = reinterpret_cast<uintptr_t>(P);
    PoolState& s = ShardOf(body);
    std::lock_guard guard(s.Lock);
    if (s.Live.count(body) == 0) {
        return false;
    }
    *Tag = HeaderOf(body)->Tag;
    *Size = HeaderOf(body)->Size;
    return true;
}

} // namespace hosted::ke::internal

hosted::ke::PoolUse hosted::ke::PoolInUse(ULONG Tag) {
    AllShardsLocked Locked;
    PoolUse Use{};
    for (PoolState& s : Pool().Shards) {
        auto Found = s.Tags.find(Tag);
        if (Found != s.Tags.end()) {
            Use.Blocks += Found->second.Blocks;
            Use.Bytes += Found->second.Bytes;
        }
    }
    return Use;
}

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return Allocate("ExAllocatePoolWithTag", PoolType, NumberOfBytes, Tag,
                    __builtin_return_address(0));
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return Allocate("ExAllocatePool", PoolType, NumberOfBytes, POOL_TAG('N', 'o', 'n', 'e'),
                    __builtin_return_address(0));
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    Free("ExFreePoolWithTag", P, true, Tag, __builtin_return_address(0));
}

void ExFreePool(PVOID P) {
    Free("ExFreePool", P, false, 0, __builtin_return_address(0));
}

#if defined(__SANITIZE_ADDRESS__)

// AddressSanitizer calls this as it reports a bad access. When the access
// stopped on freed pool or on an entry cached by a lookaside list, the
// report also names the block (tag, size, the routines that allocated and
// freed it), as the verifier of the other trees does. It lives here, in a
// file every program that uses the pool links, because nothing else would
// pull it out of the library.
extern "C" void __asan_on_error() {
    const void* address = __asan_get_report_address();
    std::string what;
    if (address != nullptr &&
        (DescribeFreedPool(address, &what) || DescribeCachedLookasideEntry(address, &what))) {
        std::fprintf(stderr, "hosted kernel: the bad address %p lies in %s\n", address,
                     what.c_str());
        std::fflush(stderr);
    }
}

#endif
