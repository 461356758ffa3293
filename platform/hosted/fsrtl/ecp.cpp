// Extra create parameters: lists of typed, GUID-keyed contexts an open
// carries to the file system (FsRtlAllocateExtraCreateParameterList and the
// calls around it). Lists and contexts live in pool; each context sits
// behind a hosted header that holds its type, size, cleanup callback, the
// list it is in and its marks (from user mode, acknowledged). Lists are
// registered so that a bad list pointer handed to an open is refused.
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "hosted/ecp.h"
#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "platform/ex.h"

namespace {

// Allocates contexts and the lists that hold them, then lets callers insert, find, walk, remove
// and free them by GUID. Callers hold only the address just behind a context's header, so calls
// given a context step back to the header and test its magic, while calls given a list look its
// address up in the registry. RegistryLock guards that registry; each list's own Lock guards its
// links and count during insert, remove, find and walk. Freeing a list also frees the contexts
// still in it, whereas a removed context is the caller's to free or insert again.
constexpr ULONG ListTag = POOL_TAG('F', 's', 'E', 'l');
constexpr uint64_t ListMagic = 0x5453494C50434545ull;    // "EECPLIST"
constexpr uint64_t ContextMagic = 0x5458544350434545ull; // "EECPCTXT"

struct alignas(16) EcpHeader {
    uint64_t Magic;
    LIST_ENTRY Link; // in the list's Entries, under the list's Lock
    GUID Type;
    ULONG Size; // bytes of the context behind the header
    // Kept from the allocation because FreeContext must hand the same tag back to the pool.
    ULONG Tag;
    // May be NULL; otherwise FreeContext runs it before the memory goes.
    PFSRTL_EXTRA_CREATE_PARAMETER_CLEANUP_CALLBACK Cleanup;
    PECP_LIST Owner; // the list it is in, NULL when in none
    bool FromUserMode;
    bool Acknowledged;
};
static_assert(sizeof(EcpHeader) % 16 == 0, "contexts stay 16-byte aligned");

} // namespace

// The mutex makes this a type with a constructor and destructor, so pool memory for it needs
// placement new and an explicit destructor call.
struct _ECP_LIST {
    uint64_t Magic;
    std::mutex Lock;
    LIST_ENTRY Entries; // EcpHeader.Link, in insertion order
    ULONG Count;
};

namespace {

// Guards Lists(). No function here holds it together with a list's Lock, so the two need no order
// between them.
std::mutex RegistryLock;
// The set is made on first use and never deleted, so it stays usable while other static objects
// are being destroyed at exit.
std::unordered_set<PECP_LIST>& Lists() {
    static auto* s = new std::unordered_set<PECP_LIST>;
    return *s;
}

// Reads the magic from the bytes in front of the pointer, so those must be readable; NULL is
// turned away before the subtraction.
EcpHeader* HeaderOf(PVOID EcpContext) {
    if (EcpContext == nullptr) {
        return nullptr;
    }
    auto* h = static_cast<EcpHeader*>(EcpContext) - 1;
    return h->Magic == ContextMagic ? h : nullptr;
}

EcpHeader* CheckedHeader(const char* Call, PVOID EcpContext) {
    EcpHeader* h = HeaderOf(EcpContext);
    if (h == nullptr) {
        hosted::verifier::Report(Call, EcpContext, "extra create parameter",
                                 "not a context from FsRtlAllocateExtraCreateParameter");
    }
    return h;
}

// Only the pointer's value is looked up, so a bad list is reported without being dereferenced.
bool CheckedList(const char* Call, PECP_LIST EcpList) {
    if (!hosted::fsrtl::IsEcpList(EcpList)) {
        hosted::verifier::Report(Call, EcpList, "ECP list",
                                 "not a list from FsRtlAllocateExtraCreateParameterList");
        return false;
    }
    return true;
}

PVOID ContextOf(EcpHeader* h) {
    return h + 1;
}

// Link lies 8 bytes into the header, behind Magic, so a link at 0x1008 gives the header at 0x1000.
// The list head has no header around it and must not be passed here.
EcpHeader* FromLink(PLIST_ENTRY Link) {
    return reinterpret_cast<EcpHeader*>(reinterpret_cast<char*>(Link) - offsetof(EcpHeader, Link));
}

// Caller holds the list's Lock. The first match is the only one, because insertion refuses a
// second context of the same type.
EcpHeader* FindLocked(PECP_LIST List, LPCGUID Type) {
    for (PLIST_ENTRY e = List->Entries.Flink; e != &List->Entries; e = e->Flink) {
        EcpHeader* h = FromLink(e);
        if (memcmp(&h->Type, Type, sizeof(GUID)) == 0) {
            return h;
        }
    }
    return nullptr;
}

// The context must already be out of its list. Cleanup runs first, while the context and its type
// are still intact; the magic is cleared last, so the bytes no longer pass for a context.
void FreeContext(EcpHeader* h) {
    if (h->Cleanup != nullptr) {
        h->Cleanup(ContextOf(h), &h->Type);
    }
    ULONG tag = h->Tag;
    h->Magic = 0;
    ExFreePoolWithTag(h, tag);
}

} // namespace

namespace hosted::fsrtl {

void MarkEcpFromUserMode(PVOID EcpContext) {
    if (EcpHeader* h = CheckedHeader("MarkEcpFromUserMode", EcpContext)) {
        h->FromUserMode = true;
    }
}

bool IsEcpList(PECP_LIST EcpList) {
    std::lock_guard guard(RegistryLock);
    return EcpList != nullptr && Lists().count(EcpList) != 0;
}

ULONG EcpCount(PECP_LIST EcpList) {
    if (!IsEcpList(EcpList)) {
        return 0;
    }
    std::lock_guard guard(EcpList->Lock);
    return EcpList->Count;
}

} // namespace hosted::fsrtl

NTSTATUS FsRtlAllocateExtraCreateParameterList(FSRTL_ALLOCATE_ECPLIST_FLAGS Flags,
                                               PECP_LIST* EcpList) {
    if (EcpList == nullptr || (Flags & ~FSRTL_ALLOCATE_ECPLIST_FLAG_CHARGE_QUOTA) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *EcpList = nullptr;
    NTSTATUS status;
    // An injected failure returns the status ShouldFail supplied; the caller's pointer is already
    // NULL by then.
    if (hosted::fault::ShouldFail("FsRtlAllocateExtraCreateParameterList", &status)) {
        return status;
    }
    void* memory = ExAllocatePoolWithTag(PagedPool, sizeof(ECP_LIST), ListTag);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* list = new (memory) ECP_LIST;
    list->Magic = ListMagic;
    InitializeListHead(&list->Entries);
    list->Count = 0;
    {
        // Registered only once its fields are set, so no call can accept a half-built list.
        std::lock_guard guard(RegistryLock);
        Lists().insert(list);
    }
    *EcpList = list;
    return STATUS_SUCCESS;
}

void FsRtlFreeExtraCreateParameterList(PECP_LIST EcpList) {
    // NULL is ignored quietly; an unregistered pointer is reported.
    if (EcpList == nullptr || !CheckedList("FsRtlFreeExtraCreateParameterList", EcpList)) {
        return;
    }
    {
        // Unregistering comes first, so a cleanup callback run below that passes this list to
        // another call is refused.
        std::lock_guard guard(RegistryLock);
        Lists().erase(EcpList);
    }
    while (!IsListEmpty(&EcpList->Entries)) {
        EcpHeader* h = FromLink(RemoveHeadList(&EcpList->Entries));
        h->Owner = nullptr;
        FreeContext(h);
    }
    EcpList->Magic = 0;
    EcpList->~ECP_LIST();
    ExFreePoolWithTag(EcpList, ListTag);
}

NTSTATUS
FsRtlAllocateExtraCreateParameter(LPCGUID EcpType, ULONG SizeOfContext,
                                  FSRTL_ALLOCATE_ECP_FLAGS Flags,
                                  PFSRTL_EXTRA_CREATE_PARAMETER_CLEANUP_CALLBACK CleanupCallback,
                                  ULONG PoolTag, PVOID* EcpContext) {
    constexpr ULONG known =
        FSRTL_ALLOCATE_ECP_FLAG_CHARGE_QUOTA | FSRTL_ALLOCATE_ECP_FLAG_NONPAGED_POOL;
    // The upper bound keeps header plus context within a ULONG: with 64-bit pointers the header is
    // 80 bytes, so the largest context accepted is 4294967215 bytes.
    if (EcpContext == nullptr || EcpType == nullptr || SizeOfContext == 0 ||
        (Flags & ~known) != 0 || SizeOfContext > MAXULONG - sizeof(EcpHeader)) {
        return STATUS_INVALID_PARAMETER;
    }
    *EcpContext = nullptr;
    NTSTATUS status;
    if (hosted::fault::ShouldFail("FsRtlAllocateExtraCreateParameter", &status)) {
        return status;
    }
    POOL_TYPE type = (Flags & FSRTL_ALLOCATE_ECP_FLAG_NONPAGED_POOL) ? NonPagedPool : PagedPool;
    auto* h = static_cast<EcpHeader*>(
        ExAllocatePoolWithTag(type, sizeof(EcpHeader) + SizeOfContext, PoolTag));
    if (h == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing leaves Owner NULL and both marks false, and the caller's context starts as zeros.
    memset(h, 0, sizeof(EcpHeader) + SizeOfContext);
    h->Magic = ContextMagic;
    h->Type = *EcpType;
    h->Size = SizeOfContext;
    h->Tag = PoolTag;
    h->Cleanup = CleanupCallback;
    InitializeListHead(&h->Link);
    *EcpContext = ContextOf(h);
    return STATUS_SUCCESS;
}

void FsRtlFreeExtraCreateParameter(PVOID EcpContext) {
    EcpHeader* h = CheckedHeader("FsRtlFreeExtraCreateParameter", EcpContext);
    if (h == nullptr) {
        return;
    }
    // Freeing it now would leave its neighbours linked to freed memory, so the call reports and
    // leaves the context alive.
    if (h->Owner != nullptr) {
        hosted::verifier::Report("FsRtlFreeExtraCreateParameter", EcpContext,
                                 "extra create parameter",
                                 "freed while still in a list (remove it first)");
        return;
    }
    FreeContext(h);
}

NTSTATUS FsRtlInsertExtraCreateParameter(PECP_LIST EcpList, PVOID EcpContext) {
    if (!CheckedList("FsRtlInsertExtraCreateParameter", EcpList)) {
        return STATUS_INVALID_PARAMETER;
    }
    EcpHeader* h = CheckedHeader("FsRtlInsertExtraCreateParameter", EcpContext);
    // A header has one Link, so a context can be in one list at a time.
    if (h == nullptr || h->Owner != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(EcpList->Lock);
    // On a collision the context is left as it was and still belongs to the caller.
    if (FindLocked(EcpList, &h->Type) != nullptr) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    InsertTailList(&EcpList->Entries, &h->Link);
    h->Owner = EcpList;
    EcpList->Count++;
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlRemoveExtraCreateParameter(PECP_LIST EcpList, LPCGUID EcpType, PVOID* EcpContext,
                                         ULONG* EcpContextSize) {
    // Invalid arguments leave both outputs untouched; a type that is not found sets the context to
    // NULL but leaves the size alone.
    if (EcpType == nullptr || EcpContext == nullptr ||
        !CheckedList("FsRtlRemoveExtraCreateParameter", EcpList)) {
        return STATUS_INVALID_PARAMETER;
    }
    *EcpContext = nullptr;
    std::lock_guard guard(EcpList->Lock);
    EcpHeader* h = FindLocked(EcpList, EcpType);
    if (h == nullptr) {
        return STATUS_NOT_FOUND;
    }
    RemoveEntryList(&h->Link);
    InitializeListHead(&h->Link);
    h->Owner = nullptr;
    EcpList->Count--;
    *EcpContext = ContextOf(h);
    if (EcpContextSize != nullptr) {
        *EcpContextSize = h->Size;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlFindExtraCreateParameter(PECP_LIST EcpList, LPCGUID EcpType, PVOID* EcpContext,
                                       ULONG* EcpContextSize) {
    // Both outputs are optional and cleared before any check, so a caller can pass NULL for both
    // just to test for presence. The context found stays owned by the list.
    if (EcpContext != nullptr) {
        *EcpContext = nullptr;
    }
    if (EcpContextSize != nullptr) {
        *EcpContextSize = 0;
    }
    if (EcpType == nullptr || !CheckedList("FsRtlFindExtraCreateParameter", EcpList)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(EcpList->Lock);
    EcpHeader* h = FindLocked(EcpList, EcpType);
    if (h == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (EcpContext != nullptr) {
        *EcpContext = ContextOf(h);
    }
    if (EcpContextSize != nullptr) {
        *EcpContextSize = h->Size;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlGetNextExtraCreateParameter(PECP_LIST EcpList, PVOID CurrentEcpContext,
                                          GUID* NextEcpType, PVOID* NextEcpContext,
                                          ULONG* NextEcpContextSize) {
    if (NextEcpContext != nullptr) {
        *NextEcpContext = nullptr;
    }
    if (!CheckedList("FsRtlGetNextExtraCreateParameter", EcpList)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(EcpList->Lock);
    PLIST_ENTRY next = EcpList->Entries.Flink;
    // NULL starts the walk. With A and B inserted in that order, NULL yields A, A yields B, and B
    // yields STATUS_NOT_FOUND, as does NULL on an empty list.
    if (CurrentEcpContext != nullptr) {
        EcpHeader* current = CheckedHeader("FsRtlGetNextExtraCreateParameter", CurrentEcpContext);
        // Links of a context from another list lead back to that list's head, so the end test
        // below would never match.
        if (current == nullptr || current->Owner != EcpList) {
            return STATUS_INVALID_PARAMETER;
        }
        next = current->Link.Flink;
    }
    if (next == &EcpList->Entries) {
        return STATUS_NOT_FOUND;
    }
    EcpHeader* h = FromLink(next);
    if (NextEcpType != nullptr) {
        *NextEcpType = h->Type;
    }
    if (NextEcpContext != nullptr) {
        *NextEcpContext = ContextOf(h);
    }
    if (NextEcpContextSize != nullptr) {
        *NextEcpContextSize = h->Size;
    }
    return STATUS_SUCCESS;
}

// FALSE also answers a pointer that is not a context, after it has been reported.
BOOLEAN FsRtlIsEcpFromUserMode(PVOID EcpContext) {
    EcpHeader* h = CheckedHeader("FsRtlIsEcpFromUserMode", EcpContext);
    return h != nullptr && h->FromUserMode;
}

// Sets a mark and nothing else: the context stays in its list, and no call here clears the mark
// again.
void FsRtlAcknowledgeEcp(PVOID EcpContext) {
    if (EcpHeader* h = CheckedHeader("FsRtlAcknowledgeEcp", EcpContext)) {
        h->Acknowledged = true;
    }
}

BOOLEAN FsRtlIsEcpAcknowledged(PVOID EcpContext) {
    EcpHeader* h = CheckedHeader("FsRtlIsEcpAcknowledged", EcpContext);
    return h != nullptr && h->Acknowledged;
}
