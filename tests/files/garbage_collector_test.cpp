// The FCB garbage collector on the test clock: an FCB released while the
// collector is idle with an expiry pending goes in the run's second pass at
// once; one released while a run waits for the timer lives until the second
// expiry after its release and can be revived until then, with the newest
// open's letter case and its flags cleared; a revived and released FCB is on
// the list once, unmarked; the release event ends the collector between
// passes and leaves the list as it is, after which releases delete at once;
// a collector whose thread cannot be referenced is stopped by its start,
// which leaves the release event alone, and the volume has none.
#include "files_fixture.h"

namespace tarvo_files_test {
namespace {

class CollectorTest : public FilesTest {
  protected:
    // The collector parked in a run's wait for the timer (the deletion
    // thread is the other timed waiter).
    static bool CollectorWaitsForTimer() {
        return WaitUntil([] { return hosted::clock::TimedWaiters() >= 2; });
    }
    // Moves the clock by one interval and waits until the pass it caused
    // has been made.
    void Expire() {
        ULONGLONG Passes = UnderVcb([&] { return Vcb->GarbagePassesMetric; });
        hosted::clock::AdvanceMs(1000);
        ASSERT_TRUE(
            WaitUntil([&] { return UnderVcb([&] { return Vcb->GarbagePassesMetric; }) > Passes; }));
    }
    bool Marked(PFCB Fcb) {
        return UnderVcb([&] { return Fcb->GracePeriodPassed != FALSE; });
    }
};

TEST_F(CollectorTest, StartsWithItsIntervalAndDeletesAtThePendingExpiry) {
    StartCollector(1000);
    EXPECT_TRUE(Logged(u"Starting FCB garbage collector with 1000 ms interval."));
    PFCB Fcb = Get(u"\\a");
    ASSERT_NE(Fcb, nullptr);
    // Idle for more than an interval: the expiry is pending.
    hosted::clock::AdvanceMs(1500);
    ASSERT_EQ(Free(Fcb), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Deleted() == 1; }));
    EXPECT_EQ(UnderVcb([&] { return Vcb->AgingRunsMetric; }), 1u);
    EXPECT_EQ(UnderVcb([&] { return Vcb->GarbagePassesMetric; }), 2u);
    EXPECT_EQ(TableCount(), 0u);
}

TEST_F(CollectorTest, ReleasedDuringARunItLivesToTheSecondExpiryAndCanBeRevived) {
    StartCollector(1000);
    ConsumePendingExpiry();
    PFCB First = Get(u"\\first");
    PFCB Late = Get(u"\\Late");
    ASSERT_NE(First, nullptr);
    ASSERT_NE(Late, nullptr);
    ASSERT_EQ(Free(First), STATUS_SUCCESS);
    ASSERT_TRUE(CollectorWaitsForTimer());
    EXPECT_TRUE(Marked(First));

    // Released while the run waits for the timer: unmarked, kept.
    InterlockedOr(&Late->Flags, TARVO_FLAG_DIRECTORY | TARVO_FLAG_DELETE_ON_CLOSE);
    ASSERT_EQ(Free(Late), STATUS_SUCCESS);
    EXPECT_FALSE(Marked(Late));
    Expire(); // the first expiry after its release: First goes, Late is marked
    EXPECT_EQ(Deleted(), 2u);
    EXPECT_TRUE(Marked(Late));
    EXPECT_EQ(GarbageCount(), 1u);

    // Revived before the second expiry: the same FCB, the newest case,
    // its directory and delete-pending flags cleared.
    PFCB Revived = Get(u"\\LATE");
    EXPECT_EQ(Revived, Late);
    EXPECT_EQ(Text(&Late->FileName), u"\\LATE");
    EXPECT_EQ(ReadAcquire(&Late->Flags) & (TARVO_FLAG_DIRECTORY | TARVO_FLAG_DELETE_ON_CLOSE), 0);
    EXPECT_EQ(Late->GarbageListEntry.Flink, nullptr);
    EXPECT_EQ(UnderVcb([&] { return Vcb->FcbsReusedMetric; }), 1u);
    EXPECT_EQ(GarbageCount(), 0u);

    // Released again: on the list once, unmarked, aged afresh.
    ASSERT_EQ(Free(Late), STATUS_SUCCESS);
    EXPECT_EQ(GarbageCount(), 1u);
    EXPECT_FALSE(Marked(Late));
    Expire();
    EXPECT_TRUE(Marked(Late));
    EXPECT_EQ(Deleted(), 2u);
    Expire();
    EXPECT_EQ(Deleted(), 3u);
    EXPECT_EQ(TableCount(), 0u);
}

TEST_F(CollectorTest, TheReleaseEventEndsItBetweenPassesAndLeavesTheList) {
    StartCollector(1000);
    ConsumePendingExpiry();
    PFCB Kept = Get(u"\\kept");
    ASSERT_NE(Kept, nullptr);
    ASSERT_EQ(Free(Kept), STATUS_SUCCESS);
    ASSERT_TRUE(CollectorWaitsForTimer());
    // The release event alone ends it; the stop then only waits.
    KeSetEvent(&Dcb->ReleaseEvent, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(WaitUntil([] { return Logged(u"Stopping FCB garbage collector."); }));
    StopCollector();
    EXPECT_EQ(Vcb->FcbGarbageCollectorThread, nullptr);
    EXPECT_EQ(GarbageCount(), 1u);
    EXPECT_EQ(Deleted(), 1u);

    // Without a collector a release deletes at once; the FCB left on the
    // list is released by the teardown.
    PFCB Now = Get(u"\\now");
    ASSERT_NE(Now, nullptr);
    ASSERT_EQ(Free(Now), STATUS_SUCCESS);
    EXPECT_EQ(Deleted(), 2u);
    EXPECT_EQ(GarbageCount(), 1u);
}

TEST_F(CollectorTest, AThreadThatCannotBeReferencedIsStoppedByItsStart) {
    // Nobody could stop it later, and it would read the VCB after the
    // volume went: the start stops it with the collector's own event and
    // waits, so the delivery thread's release event stays as it was.
    unsigned Before = hosted::ke::RunningSystemThreads();
    Dcb->FcbGarbageCollectionIntervalMs = 1000;
    KeInitializeEvent(&Vcb->FcbGarbageListNotEmpty, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Vcb->FcbGarbageCollectorStopEvent, NotificationEvent, FALSE);
    hosted::fault::FailNth("ObReferenceObjectByHandle", 1, STATUS_INSUFFICIENT_RESOURCES);
    TarvoStartFcbGarbageCollector(Vcb);
    EXPECT_EQ(Vcb->FcbGarbageCollectorThread, nullptr);
    EXPECT_EQ(hosted::ke::RunningSystemThreads(), Before) << "the collector outlived its start";
    EXPECT_EQ(KeReadStateEvent(&Dcb->ReleaseEvent), 0);
    EXPECT_EQ(KeReadStateEvent(&Vcb->FcbGarbageCollectorStopEvent), 0);
    // A volume without a collector: the last release deletes at once.
    PFCB Fcb = Get(u"\\a");
    ASSERT_NE(Fcb, nullptr);
    ASSERT_EQ(Free(Fcb), STATUS_SUCCESS);
    EXPECT_EQ(Deleted(), 1u);
    EXPECT_EQ(GarbageCount(), 0u);
}

TEST_F(CollectorTest, SchedulingTwiceIsLoggedAndKeepsOneEntry) {
    StartCollector(1000);
    ConsumePendingExpiry();
    PFCB Fcb = Get(u"\\twice");
    ASSERT_NE(Fcb, nullptr);
    ASSERT_EQ(Free(Fcb), STATUS_SUCCESS);
    TarvoAcquireVcbResource(Vcb, TRUE, "test");
    EXPECT_TRUE(TarvoScheduleFcbForGarbageCollection(Vcb, Fcb));
    TarvoReleaseVcbResource(Vcb);
    EXPECT_TRUE(
        Logged(u"Warning: scheduled an FCB for garbage collection when it is already scheduled."));
    EXPECT_EQ(GarbageCount(), 1u);
}

TEST_F(CollectorTest, NoThreadMeansNoSchedulingAndNoForcedCollection) {
    PFCB Fcb = Get(u"\\a");
    ASSERT_NE(Fcb, nullptr);
    TarvoAcquireVcbResource(Vcb, TRUE, "test");
    EXPECT_FALSE(TarvoScheduleFcbForGarbageCollection(Vcb, Fcb));
    EXPECT_FALSE(TarvoForceFcbGarbageCollection(Vcb));
    TarvoReleaseVcbResource(Vcb);
    EXPECT_FALSE(Logged(u"Starting FCB garbage collector"));
    ASSERT_EQ(Free(Fcb), STATUS_SUCCESS);
    EXPECT_EQ(Deleted(), 1u);
}

} // namespace
} // namespace tarvo_files_test
