// Lookaside lists of both kinds over one body (GENERAL_LOOKASIDE). A few
// freed entries are cached for reuse, outside the entries themselves, and
// poisoned while cached, as freed pool is: in the AddressSanitizer tree an
// access to a cached entry stops at the access, and in the other trees the
// fill is checked when the entry is handed out again or the list is deleted.
// Entries handed out are counted: deleting a list with entries out, freeing
// more than were taken, or never deleting a list are reported. Reports name
// the routine that took the entry when the list's entries come from pool.
#include <sanitizer/asan_interface.h> // no-op poisoning outside the AddressSanitizer tree

#include <cstring>
#include <map>
#include <thread>

#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "internal.h"
#include "platform/ex.h"

using namespace hosted::ke::internal;

namespace {

// Initialize stores this mark last and Delete clears it, so a list whose memory is zeroed or
// already deleted fails the test in Usable.
constexpr ULONG InitializedMark = 0x4B4F4F4C; // "LOOK"
constexpr UCHAR PoisonByte = 0xDF;

struct ListInfo {
    // Name of the initialise call, quoted in the leak text. Only the pointer is kept, so it must
    // outlive the registry entry; both callers pass string literals.
    const char* Kind;
};

struct Registry {
    std::mutex Lock;
    // Ordered by list address, which LookasideListsIn needs for its range search.
    std::map<PGENERAL_LOOKASIDE, ListInfo> Lists;
};

Registry& Lists() {
    // Allocated once and never freed, so the registry still works for calls made while static
    // objects are being destroyed.
    static Registry* r = new Registry;
    return *r;
}

std::string Describe(PGENERAL_LOOKASIDE L) {
    return "lookaside list tag " + TagText(L->Tag) + " size " + std::to_string(L->Size);
}

void LockList(PGENERAL_LOOKASIDE L) {
    // Zero means free, so the memset in Initialize also leaves the list unlocked. The lock is not
    // recursive: a thread that takes it twice spins forever.
    while (__atomic_exchange_n(&L->Lock, ULONG_PTR(1), __ATOMIC_ACQUIRE) != 0) {
        std::this_thread::yield();
    }
}

void UnlockList(PGENERAL_LOOKASIDE L) {
    __atomic_store_n(&L->Lock, ULONG_PTR(0), __ATOMIC_RELEASE);
}

bool Usable(const char* Call, PGENERAL_LOOKASIDE L) {
    if (L->Initialized != InitializedMark) {
        hosted::verifier::Report(Call, L, "lookaside list",
                                 "used before it was initialised or after "
                                 "it was deleted");
        return false;
    }
    return true;
}

void Initialize(const char* Kind, PGENERAL_LOOKASIDE L, POOL_TYPE Type, SIZE_T Size, ULONG Tag) {
    Registry& r = Lists();
    std::lock_guard guard(r.Lock);
    // Both tests are needed. ForgetLookasideLists empties the registry but leaves the mark in list
    // memory, and memory reused without a delete stays registered after its mark is overwritten.
    if (r.Lists.count(L) != 0 && L->Initialized == InitializedMark) {
        hosted::verifier::Report(Kind, L, Describe(L).c_str(), "initialised again without delete");
    }
    // Also clears the routine pointers, so callers store theirs only after Initialize returns. It
    // has to follow the check above, which reads the old mark.
    std::memset(L, 0, sizeof(*L));
    L->Type = Type;
    L->Tag = Tag;
    // An entry is at least one list link in size: with 8-byte pointers a request for 1 byte
    // becomes 8, while 312 stays 312.
    L->Size = ULONG(Size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : Size);
    L->Depth = 0;
    L->MaximumDepth = HOSTED_LOOKASIDE_CACHE;
    // Decided once per list, so an entry cached without the fill is never checked for it later.
    L->Poisons = hosted::verifier::ExtraChecks() ? 1 : 0;
    InitializeListHead(&L->ListEntry);
    L->Initialized = InitializedMark;
    r.Lists[L] = ListInfo{Kind};
}

// Entries come from pool when the list has no allocate routine of its own.
bool FromPool(PGENERAL_LOOKASIDE L) {
    // Only the allocate side counts: a list with just a free routine of its own still takes its
    // entries from pool.
    return L->Allocate == nullptr && L->AllocateEx == nullptr;
}

std::string DescribeEntry(PGENERAL_LOOKASIDE L, PVOID Entry) {
    std::string text = Describe(L);
    if (FromPool(L)) {
        text += " (entry taken by " + DescribeCode(PoolBlockCaller(Entry)) + ")";
    }
    return text;
}

// Compares the whole entry with the fill and reports only the first changed byte. The entry must
// be unpoisoned first, or this read would itself stop under AddressSanitizer.
void CheckCachedEntry(const char* Call, PGENERAL_LOOKASIDE L, PVOID Entry) {
    if (!L->Poisons) {
        return;
    }
    const UCHAR* p = static_cast<const UCHAR*>(Entry);
    for (ULONG i = 0; i < L->Size; i++) {
        if (p[i] != PoisonByte) {
            hosted::verifier::Report(Call, Entry, DescribeEntry(L, Entry).c_str(),
                                     "entry written after it was freed to the list (offset " +
                                         std::to_string(i) + ")");
            return;
        }
    }
}

// Takes a cached entry back out of its poison: it is the caller's again.
void Unpoison(PGENERAL_LOOKASIDE L, PVOID Entry) {
    ASAN_UNPOISON_MEMORY_REGION(Entry, L->Size);
}

void ReleaseToPool(const char* Call, PGENERAL_LOOKASIDE L, PVOID Entry, PLOOKASIDE_LIST_EX Ex,
                   const void* Caller) {
    // Ex is null for the NPAGED calls, so they can reach only Free or the pool. The extended
    // routine gets the list itself as its second argument.
    if (Ex != nullptr && L->FreeEx != nullptr) {
        L->FreeEx(Entry, Ex);
    } else if (L->Free != nullptr) {
        L->Free(Entry);
    } else {
        FreePoolBlock(Call, Entry, L->Tag, Caller);
    }
}

// Serves the newest cached entry first and turns to the allocate routine or the pool only when the
// cache is empty. Null means the list was unusable or that allocation failed.
PVOID AllocateEntry(const char* Call, PGENERAL_LOOKASIDE L, PLOOKASIDE_LIST_EX Ex,
                    const void* Caller) {
    if (!Usable(Call, L)) {
        return nullptr;
    }
    PVOID entry = nullptr;
    LockList(L);
    L->TotalAllocates++;
    if (L->Depth != 0) {
        // Depth is the number of filled slots: at 3 this takes Cached[2] and leaves 2.
        entry = L->Cached[--L->Depth];
    }
    // The entry now belongs to this thread alone, so the checks need no lock, and an allocate
    // routine runs without holding it.
    UnlockList(L);
    if (entry != nullptr) {
        Unpoison(L, entry);
        // Runs before the block is charged to the new caller, so a report of a late write names
        // the routine that had the entry before.
        CheckCachedEntry(Call, L, entry);
        if (FromPool(L)) {
            SetPoolBlockCaller(entry, Caller);
        }
    } else {
        if (Ex != nullptr && L->AllocateEx != nullptr) {
            entry = L->AllocateEx(L->Type, L->Size, L->Tag, Ex);
        } else if (L->Allocate != nullptr) {
            entry = L->Allocate(L->Type, L->Size, L->Tag);
        } else {
            entry = AllocatePoolBlock(Call, L->Type, L->Size, L->Tag, Caller);
        }
        if (entry == nullptr) {
            // Atomic because the list lock is no longer held. Outstanding stays as it was, since
            // no entry was handed out.
            __atomic_add_fetch(&L->AllocateMisses, 1, __ATOMIC_RELAXED);
            return nullptr;
        }
    }
    __atomic_add_fetch(&L->Outstanding, 1, __ATOMIC_RELAXED);
    return entry;
}

void FreeEntry(const char* Call, PGENERAL_LOOKASIDE L, PVOID Entry, PLOOKASIDE_LIST_EX Ex,
               const void* Caller) {
    if (!Usable(Call, L)) {
        return;
    }
    if (Entry == nullptr) {
        hosted::verifier::Report(Call, L, Describe(L).c_str(), "NULL entry freed to the list");
        return;
    }
    ULONG tag;
    SIZE_T size;
    // Tag and size are filled by PoolBlockInfo, so its result is tested before either is read. A
    // 312-byte block freed to a list of 64-byte entries is rejected here, before any count
    // changes.
    if (FromPool(L) && hosted::verifier::ExtraChecks() &&
        (!PoolBlockInfo(Entry, &tag, &size) || tag != L->Tag || size != L->Size)) {
        hosted::verifier::Report(Call, Entry, Describe(L).c_str(),
                                 "freed to a list it was not taken from");
        return;
    }
    LockList(L);
    // Finds a second free only while the entry is still cached. It comes before the count and the
    // fill, so a rejected free changes nothing and never writes to poisoned memory.
    for (USHORT i = 0; i < L->Depth; i++) {
        if (L->Cached[i] == Entry) {
            UnlockList(L);
            hosted::verifier::Report(Call, Entry, Describe(L).c_str(), "entry freed twice");
            return;
        }
    }
    // With nothing taken, the count goes from 0 to -1, is put back to 0, and the entry is refused.
    if (__atomic_sub_fetch(&L->Outstanding, 1, __ATOMIC_RELAXED) < 0) {
        __atomic_add_fetch(&L->Outstanding, 1, __ATOMIC_RELAXED);
        UnlockList(L);
        hosted::verifier::Report(Call, Entry, Describe(L).c_str(),
                                 "more entries freed to the list than were taken from it");
        return;
    }
    L->TotalFrees++;
    if (L->Depth < L->MaximumDepth) {
        if (L->Poisons) {
            // The fill must precede the poisoning, which would make this write stop under
            // AddressSanitizer. Both are done under the lock, before the entry appears in Cached,
            // so no allocation can pick up a half-filled one.
            std::memset(Entry, PoisonByte, L->Size);
            ASAN_POISON_MEMORY_REGION(Entry, L->Size);
        }
        L->Cached[L->Depth++] = Entry;
        UnlockList(L);
        return;
    }
    // The cache is full. The lock is dropped before the entry is released because that may run the
    // list's own free routine.
    L->FreeMisses++;
    UnlockList(L);
    ReleaseToPool(Call, L, Entry, Ex, Caller);
}

void Delete(const char* Call, PGENERAL_LOOKASIDE L, PLOOKASIDE_LIST_EX Ex, const void* Caller) {
    if (!Usable(Call, L)) {
        return;
    }
    LONG outstanding = __atomic_load_n(&L->Outstanding, __ATOMIC_RELAXED);
    // Entries still out are reported, but the deletion goes on.
    if (outstanding > 0) {
        hosted::verifier::Report(Call, L, Describe(L).c_str(),
                                 "deleted with " + std::to_string(outstanding) +
                                     " entr(ies) still taken from it");
    }
    LockList(L);
    // Here the lock stays held while entries are released, so a free routine must not call back
    // into the same list.
    while (L->Depth != 0) {
        PVOID e = L->Cached[--L->Depth];
        Unpoison(L, e);
        CheckCachedEntry(Call, L, e);
        ReleaseToPool(Call, L, e, Ex, Caller);
    }
    L->Initialized = 0;
    // Released before the registry lock is taken, so this path never holds both.
    UnlockList(L);
    Registry& r = Lists();
    std::lock_guard guard(r.Lock);
    r.Lists.erase(L);
}

void LookasideLeaks(std::vector<std::string>& Leaks) {
    Registry& r = Lists();
    std::lock_guard guard(r.Lock);
    // Delete removes a list from the registry, so whatever is left was not deleted. Describe reads
    // the list itself, whose memory must still be readable.
    for (auto& [list, info] : r.Lists) {
        char address[32];
        std::snprintf(address, sizeof(address), "%p", static_cast<void*>(list));
        Leaks.push_back(Describe(list) + " at " + address + " never deleted (" + info.Kind +
                        " without its delete call)");
    }
}

} // namespace

namespace hosted::ke::internal {

// Drops the records without touching the lists or releasing their cached entries.
void ForgetLookasideLists() {
    Registry& r = Lists();
    std::lock_guard guard(r.Lock);
    r.Lists.clear();
    hosted::verifier::RegisterLeakCheck("lookaside", LookasideLeaks);
}

bool DescribeCachedLookasideEntry(const void* Address, std::string* What) {
    auto a = reinterpret_cast<uintptr_t>(Address);
    Registry& r = Lists();
    // Called from a sanitizer's error report: never wait for a lock.
    std::unique_lock guard(r.Lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        return false;
    }
    for (auto& [list, info] : r.Lists) {
        // A single attempt: a busy list is skipped, and storing 1 over its owner's 1 changes
        // nothing.
        if (__atomic_exchange_n(&list->Lock, ULONG_PTR(1), __ATOMIC_ACQUIRE) != 0) {
            continue;
        }
        bool found = false;
        for (USHORT i = 0; i < list->Depth && !found; i++) {
            auto e = reinterpret_cast<uintptr_t>(list->Cached[i]);
            // The end is exclusive: a 64-byte entry at 0x1000 covers 0x1000 to 0x103F, offsets 0
            // to 63.
            if (a >= e && a < e + list->Size) {
                *What = "an entry freed to the " + DescribeEntry(list, list->Cached[i]) + " at " +
                        Hex(e) + ", offset " + std::to_string(a - e);
                found = true;
            }
        }
        UnlockList(list);
        // Returning waits until the list is unlocked, which is why the loop sets a flag.
        if (found) {
            return true;
        }
    }
    return false;
}

bool LookasideListsIn(uintptr_t Begin, uintptr_t End, std::string* What) {
    Registry& r = Lists();
    std::lock_guard guard(r.Lock);
    // Finds the lowest list at or above Begin; if that one is not below End, no other is. For
    // 0x1000 to 0x1200, a list at 0x11F0 counts and one at 0x1200 does not.
    auto it = r.Lists.lower_bound(reinterpret_cast<PGENERAL_LOOKASIDE>(Begin));
    if (it != r.Lists.end() && reinterpret_cast<uintptr_t>(it->first) < End) {
        *What = "a " + Describe(it->first) + " that was never deleted";
        return true;
    }
    return false;
}

} // namespace hosted::ke::internal

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                     USHORT Depth) {
    // Flags carries POOL_NX_ALLOCATION (512) for no-execute entries.
    Initialize("ExInitializeNPagedLookasideList", &Lookaside->L,
               (Flags & 512) != 0 ? NonPagedPoolNx : NonPagedPool, Size, Tag);
    // A null routine here selects the pool for that direction.
    Lookaside->L.Allocate = Allocate;
    Lookaside->L.Free = Free;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    // The return address is taken in the exported function itself, so reports name the routine
    // that called it and not a helper of this file.
    return AllocateEntry("ExAllocateFromNPagedLookasideList", &Lookaside->L, nullptr,
                         __builtin_return_address(0));
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    FreeEntry("ExFreeToNPagedLookasideList", &Lookaside->L, Entry, nullptr,
              __builtin_return_address(0));
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    Delete("ExDeleteNPagedLookasideList", &Lookaside->L, nullptr, __builtin_return_address(0));
}

NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PALLOCATE_FUNCTION_EX Allocate,
                                     PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags,
                                     SIZE_T Size, ULONG Tag, USHORT Depth) {
    NTSTATUS status = STATUS_SUCCESS;
    if (hosted::fault::ShouldFail("ExInitializeLookasideListEx", &status)) {
        return status;
    }
    // Refused before anything is written or registered, so such a list needs no delete.
    if (Lookaside == nullptr || Size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    Initialize("ExInitializeLookasideListEx", &Lookaside->L, PoolType, Size, Tag);
    Lookaside->L.AllocateEx = Allocate;
    Lookaside->L.FreeEx = Free;
    return STATUS_SUCCESS;
}

PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
    // The list is passed a second time as Ex, which enables the extended routines and is handed on
    // to them.
    return AllocateEntry("ExAllocateFromLookasideListEx", &Lookaside->L, Lookaside,
                         __builtin_return_address(0));
}

void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry) {
    FreeEntry("ExFreeToLookasideListEx", &Lookaside->L, Entry, Lookaside,
              __builtin_return_address(0));
}

void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
    Delete("ExDeleteLookasideListEx", &Lookaside->L, Lookaside, __builtin_return_address(0));
}
