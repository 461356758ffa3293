// Watches of memfs directories through the volume: creates and deletes
// made through the volume complete the watches whose directory and filter
// they match, with the change's action and name; a watch stays parked
// otherwise until it is cancelled, its handle is cleaned up or the volume
// goes away; a file cannot be watched. Every test ends with the verifier
// check.
#include <gtest/gtest.h>

#include "channel/channel.h"
#include "directories/directories_fixture.h"
#include "hosted/fault.h"

namespace tarvo_directories_test {
namespace {

using Change = std::pair<ULONG, std::u16string>;
using ChangeList = std::vector<Change>;

class WatchTest : public DirectoriesTest {
  protected:
    void SetUp() override {
        DirectoriesTest::SetUp();
        ASSERT_TRUE(Fs.Add(u"\\d", true));
        ASSERT_TRUE(Fs.Add(u"\\d\\sub", true));
        ASSERT_TRUE(Fs.Add(u"\\d\\gamma", false));
        ASSERT_NO_FATAL_FAILURE(MountMemfs());
    }
    HANDLE OpenWatched(const std::u16string& Path) { return OpenDirectory(Path, FILE_OPEN, 0); }
    void Create(const std::u16string& Path, bool Directory) {
        ASSERT_EQ(CreateThroughVolume(Path, Directory), STATUS_SUCCESS);
    }
};

struct ReportCase {
    const char* What;
    const char16_t* Watched;
    bool Tree;
    ULONG Filter;
    const char16_t* Created;
    bool Directory;
    ChangeList Expected;
};

TEST_F(WatchTest, ACreateThroughTheVolumeCompletesTheWatchesItMatches) {
    const ReportCase Cases[] = {
        {"a file in the root",
         u"\\",
         false,
         FILE_NOTIFY_CHANGE_FILE_NAME,
         u"\\new.txt",
         false,
         {{FILE_ACTION_ADDED, u"new.txt"}}},
        {"a directory",
         u"\\d",
         false,
         FILE_NOTIFY_CHANGE_DIR_NAME,
         u"\\d\\newdir",
         true,
         {{FILE_ACTION_ADDED, u"newdir"}}},
        {"below a watched tree",
         u"\\d",
         true,
         FILE_NOTIFY_CHANGE_FILE_NAME,
         u"\\d\\sub\\f",
         false,
         {{FILE_ACTION_ADDED, u"sub\\f"}}},
    };
    for (const ReportCase& C : Cases) {
        SCOPED_TRACE(C.What);
        HANDLE Dir = OpenWatched(C.Watched);
        auto W = StartWatch(Dir, C.Filter, C.Tree);
        ASSERT_EQ(W->Started, STATUS_PENDING);
        EXPECT_FALSE(Completed(*W)) << "nothing has changed yet";
        ASSERT_NO_FATAL_FAILURE(Create(C.Created, C.Directory));
        EXPECT_EQ(Finish(*W), STATUS_SUCCESS);
        EXPECT_EQ(Changes(*W), C.Expected);
        CloseFile(Dir);
    }
}

TEST_F(WatchTest, ADeleteOnCloseIsReportedAsARemoval) {
    HANDLE Dir = OpenWatched(u"\\d");
    auto W = StartWatch(Dir, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_EQ(W->Started, STATUS_PENDING);
    ASSERT_EQ(DeleteThroughVolume(u"\\d\\gamma"), STATUS_SUCCESS);
    EXPECT_EQ(Finish(*W), STATUS_SUCCESS);
    EXPECT_EQ(Changes(*W), (ChangeList{{FILE_ACTION_REMOVED, u"gamma"}}));
    EXPECT_EQ(Fs.Find(u"\\d\\gamma"), nullptr);
    CloseFile(Dir);
}

TEST_F(WatchTest, AWatchNoChangeMatchesEndsWithItsHandleOrItsCancellation) {
    // A file created where a directory-name watch looks: not its change.
    HANDLE Dir = OpenWatched(u"\\d");
    auto W = StartWatch(Dir, FILE_NOTIFY_CHANGE_DIR_NAME);
    ASSERT_EQ(W->Started, STATUS_PENDING);
    ASSERT_NO_FATAL_FAILURE(Create(u"\\d\\file", false));
    ASSERT_NO_FATAL_FAILURE(Create(u"\\elsewhere", true));
    EXPECT_FALSE(Completed(*W));
    CloseFile(Dir);
    EXPECT_EQ(W->IoStatus.Status, STATUS_NOTIFY_CLEANUP);

    Dir = OpenWatched(u"\\d");
    W = StartWatch(Dir, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_EQ(W->Started, STATUS_PENDING);
    {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK Cancel{};
        EXPECT_EQ(NtCancelIoFile(Dir, &Cancel), STATUS_SUCCESS);
    }
    EXPECT_EQ(Finish(*W), STATUS_CANCELLED);
    CloseFile(Dir);
}

TEST_F(WatchTest, AHandleWhoseCleanupNeverReachedTheServiceLeavesNoWatch) {
    HANDLE Dir = OpenWatched(u"\\d");
    auto W = StartWatch(Dir, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_EQ(W->Started, STATUS_PENDING);
    ASSERT_NO_FATAL_FAILURE(Create(u"\\d\\first", false));
    ASSERT_EQ(Finish(*W), STATUS_SUCCESS); // the watch stays, keeping what it hears
    // No record for the cleanup (nor the close): the service never hears of
    // them, and the handle's blocks are freed all the same.
    hosted::fault::FailAllocationsOfSize(sizeof(EVENT_REQUEST_WRAPPER) + TARVO_REQUEST_FIXED_SIZE);
    CloseFile(Dir);
    hosted::fault::Reset();
    EXPECT_TRUE(IsListEmpty(&Vcb->DirNotifyList)) << "the freed handle's watch is still listed";
    // A report walks the watches: none may name the freed directory block.
    ASSERT_NO_FATAL_FAILURE(Create(u"\\d\\second", false));
}

TEST_F(WatchTest, AFileCannotBeWatched) {
    HANDLE File = OpenReadWrite(u"\\d\\gamma", 0);
    auto W = StartWatch(File, FILE_NOTIFY_CHANGE_FILE_NAME);
    EXPECT_EQ(W->Started, STATUS_INVALID_PARAMETER);
    CloseFile(File);
}

TEST_F(WatchTest, TheUnmountCompletesEveryWatchOfTheVolume) {
    HANDLE Root = OpenWatched(u"\\");
    HANDLE Dir = OpenWatched(u"\\d");
    auto First = StartWatch(Root, FILE_NOTIFY_CHANGE_FILE_NAME, true);
    auto Second = StartWatch(Dir, FILE_NOTIFY_CHANGE_DIR_NAME);
    ASSERT_EQ(First->Started, STATUS_PENDING);
    ASSERT_EQ(Second->Started, STATUS_PENDING);
    ASSERT_EQ(UnmountMemfs(), STATUS_SUCCESS);
    Unmounted = true;
    EXPECT_TRUE(Logged(u"Cleaning up all change notification waiters."));
    EXPECT_EQ(Finish(*First), STATUS_NOTIFY_CLEANUP);
    EXPECT_EQ(Finish(*Second), STATUS_NOTIFY_CLEANUP);
    CloseFile(Root);
    CloseFile(Dir);
}

} // namespace
} // namespace tarvo_directories_test
