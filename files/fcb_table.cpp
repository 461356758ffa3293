// The volume's FCB table: every FCB of the volume in allocation order, found
// by name by the opens, with one reference per open; the FCB whose last
// reference goes is deleted at once or, on a volume with a collector, left
// in the table on the garbage list, where the next open of its name revives
// it.
//
// The table is a list in allocation order, and a lookup takes the first FCB
// of that order whose name matches. Walking the list would make an open cost
// as much as there are open files; the name index beside it gives the same
// answer at once. It hashes each FCB's upcased name (an FCB that matches a
// name case-sensitively or not has the same upcased name, so the same hash)
// into buckets whose chains keep allocation order, so the first match in the
// bucket is the first match of the walk. Without pool for an index the table
// is walked, as the list alone allows.
//
// Everything here runs under the VCB Resource held exclusively; FCB
// resources are taken after it.
#include "core/driver.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "platform/rtl.h"

namespace {

// Buckets of a volume's first index, its growth, and its largest size: an
// index grows once it holds twice as many FCBs as buckets.
#define TARVO_NAME_INDEX_INITIAL_BUCKETS 64u
#define TARVO_NAME_INDEX_MAXIMUM_BUCKETS (1u << 20)
#define TARVO_NAME_INDEX_LOAD 2u

// FNV-1a over the upcased characters.
ULONG HashName(PCUNICODE_STRING Name) {
    ULONG Hash = 2166136261u;
    USHORT Chars = Name->Length / sizeof(WCHAR);
    for (USHORT i = 0; i < Chars; i++) {
        WCHAR Upcased = RtlUpcaseUnicodeChar(Name->Buffer[i]);
        Hash = (Hash ^ (Upcased & 0xFF)) * 16777619u;
        Hash = (Hash ^ (Upcased >> 8)) * 16777619u;
    }
    return Hash;
}

PLIST_ENTRY BucketOf(PVCB Vcb, ULONG Hash) {
    return &Vcb->FcbNameIndex[Hash & (Vcb->FcbNameIndexBuckets - 1)];
}

// Builds an index of Buckets heads from the table, which gives every chain
// allocation order, and drops the old one. FALSE (the old index kept) when
// there is no pool for it.
BOOLEAN RebuildIndex(PVCB Vcb, ULONG Buckets) {
    PLIST_ENTRY Heads = (PLIST_ENTRY)ExAllocatePoolWithTag(
        DriverPoolType, (SIZE_T)Buckets * sizeof(LIST_ENTRY), TARVO_POOL_TAG);
    if (Heads == nullptr) {
        return FALSE;
    }
    for (ULONG i = 0; i < Buckets; i++) {
        InitializeListHead(&Heads[i]);
    }
    if (Vcb->FcbNameIndex != nullptr) {
        ExFreePoolWithTag(Vcb->FcbNameIndex, TARVO_POOL_TAG);
    }
    Vcb->FcbNameIndex = Heads;
    Vcb->FcbNameIndexBuckets = Buckets;
    for (PLIST_ENTRY Link = Vcb->FcbTable.Flink; Link != &Vcb->FcbTable; Link = Link->Flink) {
        PFCB Fcb = CONTAINING_RECORD(Link, FCB, VcbLink);
        InsertTailList(BucketOf(Vcb, Fcb->NameHash), &Fcb->NameIndexLink);
    }
    return TRUE;
}

// Indexes an FCB just appended to the table: the newest FCB goes last in
// its bucket.
void IndexInsert(PVCB Vcb, PFCB Fcb) {
    Fcb->NameHash = HashName(&Fcb->FileName);
    Vcb->FcbNameIndexCount++;
    ULONG Buckets = Vcb->FcbNameIndexBuckets;
    if (Buckets == 0 || (Vcb->FcbNameIndexCount > TARVO_NAME_INDEX_LOAD * Buckets &&
                         Buckets < TARVO_NAME_INDEX_MAXIMUM_BUCKETS)) {
        ULONG Wanted = Buckets == 0 ? TARVO_NAME_INDEX_INITIAL_BUCKETS : Buckets * 2;
        if (RebuildIndex(Vcb, Wanted)) {
            return;
        }
        if (Buckets == 0) {
            return; // no index: lookups walk the table
        }
    }
    InsertTailList(BucketOf(Vcb, Fcb->NameHash), &Fcb->NameIndexLink);
}

void IndexRemove(PVCB Vcb, PFCB Fcb) {
    RemoveEntryList(&Fcb->NameIndexLink);
    InitializeListHead(&Fcb->NameIndexLink);
    Vcb->FcbNameIndexCount--;
}

BOOLEAN NameMatches(PFCB Fcb, PCUNICODE_STRING Name, BOOLEAN CaseSensitive) {
    return Fcb->FileName.Length == Name->Length &&
           RtlEqualUnicodeString(Name, &Fcb->FileName, !CaseSensitive);
}

// The first FCB in allocation order whose name matches; garbage FCBs match
// like live ones.
PFCB FindFcb(PVCB Vcb, PCUNICODE_STRING Name, BOOLEAN CaseSensitive) {
    if (Vcb->FcbNameIndex == nullptr) {
        for (PLIST_ENTRY Link = Vcb->FcbTable.Flink; Link != &Vcb->FcbTable; Link = Link->Flink) {
            PFCB Fcb = CONTAINING_RECORD(Link, FCB, VcbLink);
            if (NameMatches(Fcb, Name, CaseSensitive)) {
                return Fcb;
            }
        }
        return nullptr;
    }
    ULONG Hash = HashName(Name);
    PLIST_ENTRY Bucket = BucketOf(Vcb, Hash);
    for (PLIST_ENTRY Link = Bucket->Flink; Link != Bucket; Link = Link->Flink) {
        PFCB Fcb = CONTAINING_RECORD(Link, FCB, NameIndexLink);
        if (Fcb->NameHash == Hash && NameMatches(Fcb, Name, CaseSensitive)) {
            return Fcb;
        }
    }
    return nullptr;
}

void FreeNameBuffer(PUNICODE_STRING Name) {
    if (Name->Buffer != nullptr) {
        ExFreePoolWithTag(Name->Buffer, TARVO_POOL_TAG);
    }
    Name->Buffer = nullptr;
    Name->Length = 0;
    Name->MaximumLength = 0;
}

} // namespace

PFCB TarvoGetFCB(PVCB Vcb, PWCHAR FileNameBuffer, USHORT FileNameLength, BOOLEAN CaseSensitive) {
    UNICODE_STRING Name;
    Name.Buffer = FileNameBuffer;
    Name.Length = FileNameLength;
    Name.MaximumLength = FileNameLength;

    PFCB Fcb = nullptr;
    TarvoAcquireVcbResource(Vcb, TRUE, "TarvoGetFCB:101");
    SEH_TRY_FINALLY {
        Fcb = FindFcb(Vcb, &Name, CaseSensitive);
        if (Fcb != nullptr) {
            TarvoReuseFCB(Fcb, &Name);
        } else {
            Fcb = TarvoAllocateFCB(Vcb, FileNameBuffer, FileNameLength);
            if (Fcb == nullptr) {
                FreeNameBuffer(&Name);
                SEH_LEAVE;
            }
            // Before anyone else can see the FCB, and never again.
            TarvoMarkSpecialFile(Fcb);
        }
        InterlockedIncrement(&Fcb->ReferenceCount);
    }
    SEH_FINALLY {
        TarvoReleaseVcbResource(Vcb);
    }
    SEH_END_FINALLY;
    return Fcb;
}

void TarvoReuseFCB(PFCB Fcb, PUNICODE_STRING Name) {
    if (Fcb->GarbageListEntry.Flink != nullptr) {
        // Revived from the garbage list: it carries the letter case of the
        // newest open (the same upcased name, so the same bucket), and the
        // service reports afresh whether it is a directory or delete-pending.
        PVCB Vcb = Fcb->Vcb;
        Vcb->FcbsReusedMetric++;
        FreeNameBuffer(&Fcb->FileName);
        Fcb->FileName = *Name;
        RemoveEntryList(&Fcb->GarbageListEntry);
        Fcb->GarbageListEntry.Flink = nullptr;
        Fcb->GracePeriodPassed = FALSE;
        InterlockedAnd(&Fcb->Flags, ~(LONG)TARVO_FLAG_DELETE_ON_CLOSE);
        InterlockedAnd(&Fcb->Flags, ~(LONG)TARVO_FLAG_DIRECTORY);
    } else {
        // A live FCB keeps the name of its first open.
        FreeNameBuffer(Name);
    }
    Name->Buffer = nullptr;
    Name->Length = 0;
    Name->MaximumLength = 0;
}

PFCB TarvoAllocateFCB(PVCB Vcb, PWCHAR FileNameBuffer, USHORT FileNameLength) {
    PFCB Fcb = (PFCB)ExAllocateFromLookasideListEx(&TarvoFcbLookasideList);
    if (Fcb == nullptr) {
        if (!TarvoForceFcbGarbageCollection(Vcb)) {
            return nullptr;
        }
        Fcb = (PFCB)ExAllocateFromLookasideListEx(&TarvoFcbLookasideList);
        if (Fcb == nullptr) {
            return nullptr;
        }
    }
    PERESOURCE Main = (PERESOURCE)ExAllocateFromLookasideListEx(&TarvoFcbResourceLookasideList);
    if (Main == nullptr) {
        ExFreeToLookasideListEx(&TarvoFcbLookasideList, Fcb);
        return nullptr;
    }
    TarvoInitializeFcb(Vcb, Fcb, Main, FileNameBuffer, FileNameLength);
    Fcb->AllocationNumber = ++Vcb->FcbAllocationNumber;
    InsertTailList(&Vcb->FcbTable, &Fcb->VcbLink);
    IndexInsert(Vcb, Fcb);

    InterlockedIncrement(&Vcb->FcbAllocatedCount);
    InterlockedAnd64((volatile LONGLONG*)&Vcb->FcbAddressMask, (LONGLONG)(ULONG_PTR)Fcb);
    Vcb->FcbsAllocatedMetric++;
    return Fcb;
}

NTSTATUS TarvoFreeFCB(PVCB Vcb, PFCB Fcb) {
    if (!TarvoIsFcbReleasable(Vcb, Fcb)) {
        return STATUS_INVALID_PARAMETER;
    }
    TarvoAcquireVcbResource(Vcb, TRUE, "TarvoFreeFCB:199");
    SEH_TRY_FINALLY {
        TarvoAcquireFcbResource(Fcb, TRUE, "TarvoFreeFCB:200");
        if (InterlockedDecrement(&Fcb->ReferenceCount) != 0 ||
            TarvoScheduleFcbForGarbageCollection(Vcb, Fcb)) {
            TarvoReleaseFcbResource(Fcb);
        } else {
            TarvoDeleteFCB(Vcb, Fcb);
        }
    }
    SEH_FINALLY {
        TarvoReleaseVcbResource(Vcb);
    }
    SEH_END_FINALLY;
    return STATUS_SUCCESS;
}

void TarvoDeleteFCB(PVCB Vcb, PFCB Fcb) {
    Vcb->FcbsDeletedMetric++;
    RemoveEntryList(&Fcb->VcbLink);
    IndexRemove(Vcb, Fcb);
    if (Fcb->GarbageListEntry.Flink != nullptr) {
        RemoveEntryList(&Fcb->GarbageListEntry);
        Fcb->GarbageListEntry.Flink = nullptr;
    }
    InitializeListHead(&Fcb->CcbList);
    FreeNameBuffer(&Fcb->FileName);
    // Byte-range locks keep state of the lock package once a lock was
    // taken; it goes with the FCB.
    FsRtlUninitializeFileLock(&Fcb->FileLock);
    FsRtlUninitializeOplock(&Fcb->Oplock);
    FsRtlTeardownPerStreamContexts(&Fcb->Header);
    Fcb->Identifier.Type = TARVO_TAG_FREED_FCB;

    PERESOURCE Main = Fcb->Header.Resource;
    TarvoReleaseFcbResource(Fcb);
    ExDeleteResourceLite(Main);
    ExFreeToLookasideListEx(&TarvoFcbResourceLookasideList, Main);
    ExDeleteResourceLite(&Fcb->PagingIoResource);
    InterlockedIncrement(&Vcb->FcbDeletedCount);
    ExFreeToLookasideListEx(&TarvoFcbLookasideList, Fcb);
}

void TarvoReindexFCB(PVCB Vcb, PFCB Fcb) {
    if (Vcb->FcbNameIndex == nullptr) {
        Fcb->NameHash = HashName(&Fcb->FileName);
        return;
    }
    RemoveEntryList(&Fcb->NameIndexLink);
    Fcb->NameHash = HashName(&Fcb->FileName);
    // Behind the last FCB of the bucket allocated before it.
    PLIST_ENTRY Bucket = BucketOf(Vcb, Fcb->NameHash);
    PLIST_ENTRY Before = Bucket->Blink;
    while (Before != Bucket && CONTAINING_RECORD(Before, FCB, NameIndexLink)->AllocationNumber >
                                   Fcb->AllocationNumber) {
        Before = Before->Blink;
    }
    InsertHeadList(Before, &Fcb->NameIndexLink);
}

void TarvoReleaseFcbTable(PVCB Vcb) {
    if (Vcb->FcbTable.Flink == nullptr) {
        return; // the table was never set up
    }
    TarvoAcquireVcbResource(Vcb, TRUE, "TarvoReleaseFcbTable:1");
    while (!IsListEmpty(&Vcb->FcbTable)) {
        PFCB Fcb = CONTAINING_RECORD(Vcb->FcbTable.Flink, FCB, VcbLink);
        TarvoAcquireFcbResource(Fcb, TRUE, "TarvoReleaseFcbTable:2");
        // CCBs a handle left behind go with their FCB.
        while (!IsListEmpty(&Fcb->CcbList)) {
            TarvoFreeCCB(CONTAINING_RECORD(Fcb->CcbList.Flink, CCB, FcbLink));
        }
        TarvoDeleteFCB(Vcb, Fcb);
    }
    if (Vcb->FcbNameIndex != nullptr) {
        ExFreePoolWithTag(Vcb->FcbNameIndex, TARVO_POOL_TAG);
        Vcb->FcbNameIndex = nullptr;
        Vcb->FcbNameIndexBuckets = 0;
    }
    TarvoReleaseVcbResource(Vcb);
}
