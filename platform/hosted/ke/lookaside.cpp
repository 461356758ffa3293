// Lookaside lists of both kinds over one body (GENERAL_LOOKASIDE). A few
// freed entries are cached for reuse, poisoned while cached and checked when
// handed out again, so a write to a freed entry is caught like one to freed
// pool. Entries handed out are counted: deleting a list with entries out,
// freeing more than were taken, or never deleting a list are reported.
#include <cstring>
#include <map>
#include <thread>

#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "internal.h"
#include "platform/ex.h"

using namespace hosted::ke::internal;

namespace {

constexpr ULONG InitializedMark = 0x4B4F4F4C; // "LOOK"
constexpr USHORT CacheDepth = 4;
constexpr UCHAR PoisonByte = 0xDF;

struct ListInfo {
    const char* Kind;
};

struct Registry {
    std::mutex Lock;
    std::map<PGENERAL_LOOKASIDE, ListInfo> Lists;
};

Registry& Lists() {
    static Registry* r = new Registry;
    return *r;
}

std::string Describe(PGENERAL_LOOKASIDE L) {
    return "lookaside list tag " + TagText(L->Tag) + " size " + std::to_string(L->Size);
}

void LockList(PGENERAL_LOOKASIDE L) {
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
    if (r.Lists.count(L) != 0 && L->Initialized == InitializedMark) {
        hosted::verifier::Report(Kind, L, Describe(L).c_str(), "initialised again without delete");
    }
    std::memset(L, 0, sizeof(*L));
    L->Type = Type;
    L->Tag = Tag;
    L->Size = ULONG(Size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : Size);
    L->Depth = 0;
    L->MaximumDepth = CacheDepth;
    InitializeListHead(&L->ListEntry);
    L->Initialized = InitializedMark;
    r.Lists[L] = ListInfo{Kind};
}

void CheckCachedEntry(const char* Call, PGENERAL_LOOKASIDE L, PVOID Entry) {
    const UCHAR* p = static_cast<const UCHAR*>(Entry);
    for (ULONG i = sizeof(SINGLE_LIST_ENTRY); i < L->Size; i++) {
        if (p[i] != PoisonByte) {
            hosted::verifier::Report(Call, Entry, Describe(L).c_str(),
                                     "entry written after it was freed to the list (offset " +
                                         std::to_string(i) + ")");
            return;
        }
    }
}

PVOID ReleaseToPool(PGENERAL_LOOKASIDE L, PVOID Entry, PLOOKASIDE_LIST_EX Ex) {
    if (Ex != nullptr && L->FreeEx != nullptr) {
        L->FreeEx(Entry, Ex);
    } else if (L->Free != nullptr) {
        L->Free(Entry);
    } else {
        ExFreePoolWithTag(Entry, L->Tag);
    }
    return nullptr;
}

PVOID AllocateEntry(const char* Call, PGENERAL_LOOKASIDE L, PLOOKASIDE_LIST_EX Ex) {
    if (!Usable(Call, L)) {
        return nullptr;
    }
    PVOID entry = nullptr;
    LockList(L);
    L->TotalAllocates++;
    if (L->ListHead.Next != nullptr) {
        entry = PopEntryList(&L->ListHead);
        L->Depth--;
    }
    UnlockList(L);
    if (entry != nullptr) {
        CheckCachedEntry(Call, L, entry);
    } else {
        if (Ex != nullptr && L->AllocateEx != nullptr) {
            entry = L->AllocateEx(L->Type, L->Size, L->Tag, Ex);
        } else if (L->Allocate != nullptr) {
            entry = L->Allocate(L->Type, L->Size, L->Tag);
        } else {
            entry = ExAllocatePoolWithTag(L->Type, L->Size, L->Tag);
        }
        if (entry == nullptr) {
            __atomic_add_fetch(&L->AllocateMisses, 1, __ATOMIC_RELAXED);
            return nullptr;
        }
    }
    __atomic_add_fetch(&L->Outstanding, 1, __ATOMIC_RELAXED);
    return entry;
}

void FreeEntry(const char* Call, PGENERAL_LOOKASIDE L, PVOID Entry, PLOOKASIDE_LIST_EX Ex) {
    if (!Usable(Call, L)) {
        return;
    }
    if (Entry == nullptr) {
        hosted::verifier::Report(Call, L, Describe(L).c_str(), "NULL entry freed to the list");
        return;
    }
    ULONG tag;
    SIZE_T size;
    if (L->Allocate == nullptr && L->AllocateEx == nullptr &&
        (!PoolBlockInfo(Entry, &tag, &size) || tag != L->Tag || size != L->Size)) {
        hosted::verifier::Report(Call, Entry, Describe(L).c_str(),
                                 "freed to a list it was not taken from");
        return;
    }
    if (__atomic_sub_fetch(&L->Outstanding, 1, __ATOMIC_RELAXED) < 0) {
        __atomic_add_fetch(&L->Outstanding, 1, __ATOMIC_RELAXED);
        hosted::verifier::Report(Call, Entry, Describe(L).c_str(),
                                 "more entries freed to the list than were taken from it");
        return;
    }
    LockList(L);
    L->TotalFrees++;
    for (PSINGLE_LIST_ENTRY e = L->ListHead.Next; e != nullptr; e = e->Next) {
        if (e == Entry) {
            UnlockList(L);
            __atomic_add_fetch(&L->Outstanding, 1, __ATOMIC_RELAXED);
            hosted::verifier::Report(Call, Entry, Describe(L).c_str(), "entry freed twice");
            return;
        }
    }
    if (L->Depth < L->MaximumDepth) {
        std::memset(Entry, PoisonByte, L->Size);
        PushEntryList(&L->ListHead, static_cast<PSINGLE_LIST_ENTRY>(Entry));
        L->Depth++;
        UnlockList(L);
        return;
    }
    L->FreeMisses++;
    UnlockList(L);
    ReleaseToPool(L, Entry, Ex);
}

void Delete(const char* Call, PGENERAL_LOOKASIDE L, PLOOKASIDE_LIST_EX Ex) {
    if (!Usable(Call, L)) {
        return;
    }
    LONG outstanding = __atomic_load_n(&L->Outstanding, __ATOMIC_RELAXED);
    if (outstanding > 0) {
        hosted::verifier::Report(Call, L, Describe(L).c_str(),
                                 "deleted with " + std::to_string(outstanding) +
                                     " entr(ies) still taken from it");
    }
    LockList(L);
    PSINGLE_LIST_ENTRY e;
    while ((e = PopEntryList(&L->ListHead)) != nullptr) {
        CheckCachedEntry(Call, L, e);
        ReleaseToPool(L, e, Ex);
    }
    L->Depth = 0;
    L->Initialized = 0;
    UnlockList(L);
    Registry& r = Lists();
    std::lock_guard guard(r.Lock);
    r.Lists.erase(L);
}

void LookasideLeaks(std::vector<std::string>& Leaks) {
    Registry& r = Lists();
    std::lock_guard guard(r.Lock);
    for (auto& [list, info] : r.Lists) {
        char address[32];
        std::snprintf(address, sizeof(address), "%p", static_cast<void*>(list));
        Leaks.push_back(Describe(list) + " at " + address + " never deleted (" + info.Kind +
                        " without its delete call)");
    }
}

} // namespace

namespace hosted::ke::internal {

void ForgetLookasideLists() {
    Registry& r = Lists();
    std::lock_guard guard(r.Lock);
    r.Lists.clear();
    hosted::verifier::RegisterLeakCheck("lookaside", LookasideLeaks);
}

bool LookasideListsIn(uintptr_t Begin, uintptr_t End, std::string* What) {
    Registry& r = Lists();
    std::lock_guard guard(r.Lock);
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
    Lookaside->L.Allocate = Allocate;
    Lookaside->L.Free = Free;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    return AllocateEntry("ExAllocateFromNPagedLookasideList", &Lookaside->L, nullptr);
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    FreeEntry("ExFreeToNPagedLookasideList", &Lookaside->L, Entry, nullptr);
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    Delete("ExDeleteNPagedLookasideList", &Lookaside->L, nullptr);
}

NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PALLOCATE_FUNCTION_EX Allocate,
                                     PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags,
                                     SIZE_T Size, ULONG Tag, USHORT Depth) {
    NTSTATUS status = STATUS_SUCCESS;
    if (hosted::fault::ShouldFail("ExInitializeLookasideListEx", &status)) {
        return status;
    }
    if (Lookaside == nullptr || Size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    Initialize("ExInitializeLookasideListEx", &Lookaside->L, PoolType, Size, Tag);
    Lookaside->L.AllocateEx = Allocate;
    Lookaside->L.FreeEx = Free;
    return STATUS_SUCCESS;
}

PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
    return AllocateEntry("ExAllocateFromLookasideListEx", &Lookaside->L, Lookaside);
}

void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry) {
    FreeEntry("ExFreeToLookasideListEx", &Lookaside->L, Entry, Lookaside);
}

void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
    Delete("ExDeleteLookasideListEx", &Lookaside->L, Lookaside);
}
