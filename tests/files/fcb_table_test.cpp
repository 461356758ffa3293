// The FCB table and the blocks: one FCB per name with letter case and case
// sensitivity as the opens ask, the special files, deletion at the last
// release without a collector, the checks of a release, CCBs, exhaustion
// with and without garbage to collect, the name index against a walk of the
// table in allocation order, and the teardown of a volume with FCBs left.
#include <map>
#include <random>

#include "files_fixture.h"

namespace tarvo_files_test {
namespace {

using TableTest = FilesTest;

TEST_F(TableTest, OneFcbPerNameWithTheCaseOfTheFirstOpen) {
    PFCB First = Get(u"\\Dir\\File");
    ASSERT_NE(First, nullptr);
    PFCB Second = Get(u"\\dir\\file");
    EXPECT_EQ(Second, First);
    EXPECT_EQ(ReadAcquire(&First->ReferenceCount), 2);
    EXPECT_EQ(Text(&First->FileName), u"\\Dir\\File");
    EXPECT_EQ(First->FileName.Buffer[First->FileName.Length / 2], 0) << "name is NUL-terminated";

    // A case-sensitive open of another spelling gets an FCB of its own; a
    // case-insensitive one takes the first FCB in allocation order.
    PFCB Exact = Get(u"\\DIR\\FILE", TRUE);
    ASSERT_NE(Exact, nullptr);
    EXPECT_NE(Exact, First);
    EXPECT_EQ(Get(u"\\DIR\\FILE", TRUE), Exact);
    EXPECT_EQ(Get(u"\\DIR\\FILE"), First);
    EXPECT_EQ(Vcb->FcbsAllocatedMetric, 2u);

    for (PFCB Fcb : {First, First, First, Exact, Exact}) {
        EXPECT_EQ(Free(Fcb), STATUS_SUCCESS);
    }
    EXPECT_EQ(TableCount(), 0u);
    EXPECT_EQ(Vcb->FcbsDeletedMetric, 2u);
    EXPECT_EQ(ReadAcquire(&Vcb->FcbAllocatedCount), ReadAcquire(&Vcb->FcbDeletedCount));
}

TEST_F(TableTest, SpecialFilesAreKnownByTheirExactNames) {
    struct Case {
        const char16_t* Name;
        BOOLEAN Keepalive;
        BOOLEAN Blocked;
    } Cases[] = {
        {u"\\__quillon_keepalive", TRUE, TRUE},      {u"\\quillon_notification", FALSE, TRUE},
        {u"\\__QUILLON_KEEPALIVE", FALSE, FALSE},    {u"\\Quillon_Notification", FALSE, FALSE},
        {u"\\__quillon_keepalive\\x", FALSE, FALSE}, {u"\\dir\\__quillon_keepalive", FALSE, FALSE},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name)));
        PFCB Fcb = Get(C.Name, TRUE);
        ASSERT_NE(Fcb, nullptr);
        EXPECT_EQ(Fcb->IsKeepaliveFile, C.Keepalive);
        EXPECT_EQ(Fcb->BlockUserModeDispatch, C.Blocked);
        EXPECT_EQ(Free(Fcb), STATUS_SUCCESS);
    }
}

TEST_F(TableTest, WithoutCollectorTheLastReleaseDeletesAndTheNextOpenCreates) {
    PFCB Fcb = Get(u"\\a");
    ASSERT_NE(Fcb, nullptr);
    EXPECT_EQ(Fcb->Header.Resource != nullptr, true);
    EXPECT_EQ(Fcb->Header.PagingIoResource, &Fcb->PagingIoResource);
    EXPECT_EQ(Fcb->Header.AllocationSize.QuadPart, 4096);
    EXPECT_EQ(Fcb->Header.FileSize.QuadPart, 4096);
    EXPECT_EQ(Fcb->Header.ValidDataLength.QuadPart, 0x7FFFFFFFFFFFFFFFLL);
    EXPECT_EQ(Fcb->Header.IsFastIoPossible, FastIoIsNotPossible);
    EXPECT_EQ(Fcb->GarbageListEntry.Flink, nullptr);
    EXPECT_EQ(Free(Fcb), STATUS_SUCCESS);
    EXPECT_EQ(Vcb->FcbsDeletedMetric, 1u);
    EXPECT_EQ(TableCount(), 0u);
    PFCB Again = Get(u"\\a");
    ASSERT_NE(Again, nullptr);
    EXPECT_EQ(Vcb->FcbsAllocatedMetric, 2u);
    EXPECT_EQ(Vcb->FcbsReusedMetric, 0u);
    EXPECT_EQ(Free(Again), STATUS_SUCCESS);
}

TEST_F(TableTest, ReleaseChecksRefuseWithoutTouchingAnything) {
    PFCB Fcb = Get(u"\\a");
    ASSERT_NE(Fcb, nullptr);
    ULONGLONG Mask = Vcb->FcbAddressMask;
    EXPECT_EQ(Mask, (ULONGLONG)(ULONG_PTR)Fcb);

    // A VCB that is no VCB.
    VCB NotAVcb{};
    NotAVcb.Identifier.Type = TARVO_TAG_DCB;
    EXPECT_EQ(TarvoFreeFCB(&NotAVcb, Fcb), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(u"Freeing an FCB with an invalid VCB at "));
    EXPECT_TRUE(Logged(u"identifier type: 3a474342"));

    // An address lacking one of the mask's bits; it is never read.
    ULONGLONG LowestBit = Mask & (~Mask + 1);
    PFCB Outside = (PFCB)(ULONG_PTR)(Mask & ~LowestBit);
    EXPECT_EQ(Free(Outside), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(u"which does not match mask: "));

    // A block of the volume that carries another tag.
    Fcb->Identifier.Type = TARVO_TAG_FREED_FCB;
    EXPECT_EQ(Free(Fcb), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(u"Freeing FCB that has wrong identifier type at "));
    Fcb->Identifier.Type = TARVO_TAG_FCB;

    EXPECT_EQ(ReadAcquire(&Fcb->ReferenceCount), 1);
    EXPECT_EQ(TableCount(), 1u);
    EXPECT_EQ(Free(Fcb), STATUS_SUCCESS);
}

TEST_F(TableTest, CcbsLinkToTheirFcbAndGoOnce) {
    PFCB Fcb = Get(u"\\a");
    ASSERT_NE(Fcb, nullptr);
    TarvoAcquireFcbResource(Fcb, TRUE, "test");
    PCCB First = TarvoAllocateCCB(Dcb, Fcb);
    PCCB Second = TarvoAllocateCCB(Dcb, Fcb);
    TarvoReleaseFcbResource(Fcb);
    ASSERT_NE(First, nullptr);
    ASSERT_NE(Second, nullptr);
    EXPECT_EQ(Fcb->CcbList.Flink, &First->FcbLink);
    EXPECT_EQ(Fcb->CcbList.Blink, &Second->FcbLink);
    EXPECT_EQ(First->MountId, Dcb->MountId);
    EXPECT_EQ(First->ProcessId, PsGetCurrentProcessId());
    EXPECT_EQ(First->Fcb, Fcb);
    EXPECT_TRUE(TarvoCheckCCB(Dcb, First));

    // Validity: another mount's id, another block, an unusable volume.
    First->MountId++;
    EXPECT_FALSE(TarvoCheckCCB(Dcb, First));
    First->MountId--;
    EXPECT_FALSE(TarvoCheckCCB(Dcb, nullptr));
    EXPECT_FALSE(TarvoCheckCCB(Dcb, (PCCB)Fcb));
    EXPECT_FALSE(TarvoCheckCCB((PDCB)Vcb, First));
    InterlockedOr(&Vcb->Flags, TARVO_VCB_UNMOUNT_PENDING);
    EXPECT_FALSE(TarvoCheckCCB(Dcb, First));
    InterlockedAnd(&Vcb->Flags, ~(LONG)TARVO_VCB_UNMOUNT_PENDING);

    EXPECT_EQ(TarvoFreeCCB(First), 0);
    EXPECT_EQ(Fcb->CcbList.Flink, &Second->FcbLink);

    // A CCB that is on no list is left alone.
    CCB Loose{};
    Loose.Identifier.Type = TARVO_TAG_CCB;
    Loose.Fcb = Fcb;
    InitializeListHead(&Loose.FcbLink);
    EXPECT_EQ(TarvoFreeCCB(&Loose), 0);
    EXPECT_EQ(ReadAcquire(&Vcb->CcbFreedCount), 1);
    CCB Orphan{};
    EXPECT_EQ(TarvoFreeCCB(&Orphan), 0);

    EXPECT_EQ(TarvoFreeCCB(Second), 0);
    EXPECT_TRUE(IsListEmpty(&Fcb->CcbList));
    EXPECT_EQ(ReadAcquire(&Vcb->CcbAllocatedCount), 2);
    EXPECT_EQ(ReadAcquire(&Vcb->CcbFreedCount), 2);
    EXPECT_EQ(Free(Fcb), STATUS_SUCCESS);
}

TEST_F(TableTest, ExhaustionCollectsAllGarbageOnceAndThenFails) {
    StartCollector(1000);
    ConsumePendingExpiry();
    std::vector<PFCB> Garbage;
    for (int i = 0; i < 3; ++i) {
        PFCB Fcb = Get(u"\\g" + std::u16string(1, u'0' + i));
        ASSERT_NE(Fcb, nullptr);
        Garbage.push_back(Fcb);
    }
    // A first pass only marks; the clock stands, so the second never comes.
    for (PFCB Fcb : Garbage) {
        EXPECT_EQ(Free(Fcb), STATUS_SUCCESS);
    }
    ASSERT_TRUE(WaitUntil([&] { return hosted::clock::TimedWaiters() >= 2; }));
    EXPECT_EQ(GarbageCount(), 3u);

    // No FCB comes from pool any more: the lookaside's own entries go
    // first, then the one forced collection frees the garbage for a retry.
    hosted::fault::FailAllocationsOfSize(sizeof(FCB));
    std::vector<PFCB> Live;
    for (int i = 0; i < 64; ++i) {
        PFCB Fcb = Get(u"\\n" + std::u16string(1, u'A' + i));
        if (Fcb == nullptr) {
            break;
        }
        Live.push_back(Fcb);
    }
    EXPECT_EQ(UnderVcb([&] { return Vcb->ForcedCollectionsMetric; }), 1u);
    EXPECT_EQ(GarbageCount(), 0u);
    EXPECT_EQ(Deleted(), 4u);
    EXPECT_GE(Live.size(), 3u) << "the forced collection made no room";
    EXPECT_LT(Live.size(), 64u) << "exhaustion never came";
    // Nothing left to collect: the next open fails, its name freed.
    EXPECT_EQ(Get(u"\\last"), nullptr);
    EXPECT_EQ(UnderVcb([&] { return Vcb->ForcedCollectionsMetric; }), 1u);
    hosted::fault::Reset();
    for (PFCB Fcb : Live) {
        EXPECT_EQ(Free(Fcb), STATUS_SUCCESS);
    }
}

TEST_F(TableTest, NoCcbWhenTheLookasideHasNone) {
    PFCB Fcb = Get(u"\\a");
    ASSERT_NE(Fcb, nullptr);
    hosted::fault::FailAllocationsOfSize(sizeof(CCB));
    std::vector<PCCB> Ccbs;
    TarvoAcquireFcbResource(Fcb, TRUE, "test");
    for (int i = 0; i < 64; ++i) {
        PCCB Ccb = TarvoAllocateCCB(Dcb, Fcb);
        if (Ccb == nullptr) {
            break;
        }
        Ccbs.push_back(Ccb);
    }
    TarvoReleaseFcbResource(Fcb);
    EXPECT_LT(Ccbs.size(), 64u);
    hosted::fault::Reset();
    for (PCCB Ccb : Ccbs) {
        TarvoFreeCCB(Ccb);
    }
    EXPECT_EQ(Free(Fcb), STATUS_SUCCESS);
}

// The first FCB of the table, in allocation order, that the walk the table
// stands for would take.
PFCB WalkFor(PVCB Vcb, const std::u16string& Name, BOOLEAN CaseSensitive) {
    UNICODE_STRING Counted;
    Counted.Buffer = const_cast<PWCHAR>(Name.data());
    Counted.Length = Counted.MaximumLength = (USHORT)(Name.size() * sizeof(WCHAR));
    for (PLIST_ENTRY L = Vcb->FcbTable.Flink; L != &Vcb->FcbTable; L = L->Flink) {
        PFCB Fcb = CONTAINING_RECORD(L, FCB, VcbLink);
        if (Fcb->FileName.Length == Counted.Length &&
            RtlEqualUnicodeString(&Counted, &Fcb->FileName, !CaseSensitive)) {
            return Fcb;
        }
    }
    return nullptr;
}

TEST_F(TableTest, IndexFindsWhatTheWalkOfTheTableFinds) {
    unsigned Seed = std::random_device{}();
    if (const char* Env = std::getenv("TARVO_SEED")) {
        Seed = (unsigned)std::strtoul(Env, nullptr, 10);
    }
    SCOPED_TRACE("TARVO_SEED=" + std::to_string(Seed));
    std::mt19937 Random(Seed);
    // Few distinct names in many spellings, so that the case-sensitive and
    // insensitive matches overlap, and enough of them to grow the index.
    auto Spelling = [&] {
        std::u16string Name = u"\\d";
        Name += (char16_t)(u'0' + Random() % 4);
        Name += u"\\";
        int Length = 1 + Random() % 3;
        for (int i = 0; i < Length; ++i) {
            char16_t C = (char16_t)(u'a' + Random() % 3);
            Name += Random() % 2 ? C : (char16_t)(C - 0x20);
        }
        Name += (char16_t)(u'0' + Random() % 40);
        return Name;
    };
    std::vector<PFCB> Held;
    for (int Step = 0; Step < 4000; ++Step) {
        if (!Held.empty() && Random() % 3 == 0) {
            size_t At = Random() % Held.size();
            ASSERT_EQ(Free(Held[At]), STATUS_SUCCESS);
            Held.erase(Held.begin() + At);
            continue;
        }
        std::u16string Name = Spelling();
        BOOLEAN CaseSensitive = Random() % 2;
        PFCB Expected = WalkFor(Vcb, Name, CaseSensitive);
        PFCB Got = Get(Name, CaseSensitive);
        ASSERT_NE(Got, nullptr);
        if (Expected != nullptr) {
            ASSERT_EQ(Got, Expected) << "step " << Step;
        } else {
            ASSERT_EQ(CONTAINING_RECORD(Vcb->FcbTable.Blink, FCB, VcbLink), Got) << "step " << Step;
        }
        Held.push_back(Got);
        if (Step % 500 == 0 && !Held.empty()) {
            // A rename: the FCB takes another name and its place in the
            // index follows.
            PFCB Renamed = Held[Random() % Held.size()];
            TarvoAcquireVcbResource(Vcb, TRUE, "test");
            std::u16string NewName = Spelling();
            ExFreePoolWithTag(Renamed->FileName.Buffer, TARVO_POOL_TAG);
            Renamed->FileName.Buffer = PoolName(NewName);
            Renamed->FileName.Length = Renamed->FileName.MaximumLength =
                (USHORT)(NewName.size() * sizeof(WCHAR));
            TarvoReindexFCB(Vcb, Renamed);
            TarvoReleaseVcbResource(Vcb);
        }
    }
    EXPECT_GT(Vcb->FcbNameIndexBuckets, 64u) << "the index never grew";
    for (PFCB Fcb : Held) {
        ASSERT_EQ(Free(Fcb), STATUS_SUCCESS);
    }
    EXPECT_EQ(TableCount(), 0u);
    EXPECT_EQ(Vcb->FcbNameIndexCount, 0u);
}

TEST_F(TableTest, WithoutPoolForAnIndexTheTableIsWalked) {
    // The index's first allocation fails; lookups still find every FCB.
    hosted::fault::FailAllocationsOfSize(64 * sizeof(LIST_ENTRY));
    PFCB A = Get(u"\\a");
    PFCB B = Get(u"\\b");
    ASSERT_NE(A, nullptr);
    ASSERT_NE(B, nullptr);
    EXPECT_EQ(Vcb->FcbNameIndex, nullptr);
    EXPECT_EQ(Get(u"\\A"), A);
    EXPECT_EQ(Get(u"\\B"), B);
    hosted::fault::Reset();
    PFCB C = Get(u"\\c");
    ASSERT_NE(C, nullptr);
    EXPECT_NE(Vcb->FcbNameIndex, nullptr);
    EXPECT_EQ(Get(u"\\a"), A);
    for (PFCB Fcb : {A, A, A, B, B, C}) {
        EXPECT_EQ(Free(Fcb), STATUS_SUCCESS);
    }
}

TEST_F(TableTest, TeardownReleasesWhatIsLeftInTheTable) {
    StartCollector(1000);
    PFCB Kept = Get(u"\\kept");
    PFCB Gone = Get(u"\\gone");
    ASSERT_NE(Kept, nullptr);
    ASSERT_NE(Gone, nullptr);
    TarvoAcquireFcbResource(Kept, TRUE, "test");
    ASSERT_NE(TarvoAllocateCCB(Dcb, Kept), nullptr);
    TarvoReleaseFcbResource(Kept);
    EXPECT_EQ(Free(Gone), STATUS_SUCCESS);
    StopCollector();
    EXPECT_EQ(GarbageCount(), 1u);
    // TearDown destroys the mount with one FCB on the garbage list and one
    // still referenced, with its CCB: the verifier sees nothing left.
}

} // namespace
} // namespace tarvo_files_test
