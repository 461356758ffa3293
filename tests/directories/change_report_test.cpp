// Change reports made through the library (a file system telling of a
// change made behind the volume's back) reaching the applications that
// watch memfs directories: with the change's action and its name relative
// to the watched directory, only where the watch's directory and filter
// match; reports the library refuses reach nobody; a report once the
// service has stopped is told the volume is gone. Every test ends with the
// verifier check.
#include <gtest/gtest.h>

#include "directories/directories_fixture.h"

namespace tarvo_directories_test {
namespace {

using tarvo::ChangeAction;
using tarvo::Changed;
using Change = std::pair<ULONG, std::u16string>;
using ChangeList = std::vector<Change>;

class ChangeReportTest : public DirectoriesTest {
  protected:
    void SetUp() override {
        DirectoriesTest::SetUp();
        ASSERT_TRUE(Fs.Add(u"\\d", true));
        ASSERT_TRUE(Fs.Add(u"\\d\\sub", true));
        ASSERT_NO_FATAL_FAILURE(MountMemfs());
        Reporter = Served->Reporter();
        ASSERT_NE(Reporter, nullptr);
    }
    HANDLE OpenWatched(const std::u16string& Path) { return OpenDirectory(Path, FILE_OPEN, 0); }

    std::shared_ptr<tarvo::ChangeReporter> Reporter;
};

struct ReportCase {
    const char* What;
    const char16_t* Watched;
    bool Tree;
    ULONG Filter;
    const char16_t* Reported;
    ChangeAction Action;
    Changed Kind;
    ChangeList Expected; // empty: the watch stays parked
};

TEST_F(ChangeReportTest, AReportCompletesTheWatchesItMatches) {
    const ReportCase Cases[] = {
        {"a file added in the watched directory",
         u"\\d",
         false,
         FILE_NOTIFY_CHANGE_FILE_NAME,
         u"\\d\\outside.txt",
         ChangeAction::Added,
         Changed::FileName,
         {{FILE_ACTION_ADDED, u"outside.txt"}}},
        {"a size change, watched for size",
         u"\\d",
         false,
         FILE_NOTIFY_CHANGE_SIZE,
         u"\\d\\grown.bin",
         ChangeAction::Modified,
         Changed::Size | Changed::LastWrite,
         {{FILE_ACTION_MODIFIED, u"grown.bin"}}},
        {"below a watched tree",
         u"\\",
         true,
         FILE_NOTIFY_CHANGE_DIR_NAME,
         u"\\d\\sub\\deep",
         ChangeAction::Removed,
         Changed::DirectoryName,
         {{FILE_ACTION_REMOVED, u"d\\sub\\deep"}}},
        {"a change the watch did not ask for",
         u"\\d",
         false,
         FILE_NOTIFY_CHANGE_FILE_NAME,
         u"\\d\\attrs.txt",
         ChangeAction::Modified,
         Changed::Attributes,
         {}},
        {"below a directory watched without its tree",
         u"\\d",
         false,
         FILE_NOTIFY_CHANGE_FILE_NAME,
         u"\\d\\sub\\f",
         ChangeAction::Added,
         Changed::FileName,
         {}},
        {"a directory that does not exist",
         u"\\d",
         false,
         FILE_NOTIFY_CHANGE_FILE_NAME,
         u"\\nowhere\\f",
         ChangeAction::Added,
         Changed::FileName,
         {}},
    };
    for (const ReportCase& C : Cases) {
        SCOPED_TRACE(C.What);
        HANDLE Dir = OpenWatched(C.Watched);
        auto W = StartWatch(Dir, C.Filter, C.Tree);
        ASSERT_EQ(W->Started, STATUS_PENDING);
        EXPECT_EQ(Reporter->Report(C.Reported, C.Action, C.Kind), STATUS_SUCCESS);
        if (C.Expected.empty()) {
            EXPECT_FALSE(Completed(*W));
            CloseFile(Dir);
            EXPECT_EQ(W->IoStatus.Status, STATUS_NOTIFY_CLEANUP);
        } else {
            EXPECT_EQ(Finish(*W), STATUS_SUCCESS);
            EXPECT_EQ(Changes(*W), C.Expected);
            CloseFile(Dir);
        }
    }
    EXPECT_EQ(Fs.Find(u"\\d\\outside.txt"), nullptr) << "a report changes nothing in memfs";
}

// A rename reported in its two halves reaches one watch as the old name and
// then the new one, as a rename through the volume does.
TEST_F(ChangeReportTest, ARenameIsReportedInTwoHalves) {
    HANDLE Dir = OpenWatched(u"\\d");
    auto W = StartWatch(Dir, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_EQ(W->Started, STATUS_PENDING);
    EXPECT_EQ(Reporter->Report(u"\\d\\old.txt", ChangeAction::RenamedOldName, Changed::FileName),
              STATUS_SUCCESS);
    EXPECT_EQ(Reporter->Report(u"\\d\\new.txt", ChangeAction::RenamedNewName, Changed::FileName),
              STATUS_SUCCESS);
    EXPECT_EQ(Finish(*W), STATUS_SUCCESS);
    ChangeList Got = Changes(*W);
    if (Got.size() == 1) {
        // The second half waits in the notification package for the next
        // watch of the handle.
        W = StartWatch(Dir, FILE_NOTIFY_CHANGE_FILE_NAME);
        ASSERT_TRUE(NT_SUCCESS(W->Started));
        EXPECT_EQ(Finish(*W), STATUS_SUCCESS);
        ChangeList Rest = Changes(*W);
        Got.insert(Got.end(), Rest.begin(), Rest.end());
    }
    EXPECT_EQ(Got, (ChangeList{{FILE_ACTION_RENAMED_OLD_NAME, u"old.txt"},
                               {FILE_ACTION_RENAMED_NEW_NAME, u"new.txt"}}));
    CloseFile(Dir);
}

// What the library refuses never reaches the driver: the watch that would
// have matched a good report stays parked.
TEST_F(ChangeReportTest, RefusedReportsReachNoWatcher) {
    struct Case {
        const char* What;
        std::u16string Path;
        ChangeAction Action;
        Changed Kind;
        NTSTATUS Status;
    } Cases[] = {
        {"empty path", u"", ChangeAction::Added, Changed::FileName, STATUS_OBJECT_NAME_INVALID},
        {"no leading backslash", u"d\\x", ChangeAction::Added, Changed::FileName,
         STATUS_OBJECT_NAME_INVALID},
        {"longer than a record holds",
         u"\\d\\" + std::u16string(tarvo::ChangeReporter::MaximumPathLength, u'x'),
         ChangeAction::Added, Changed::FileName, STATUS_NAME_TOO_LONG},
        {"an unknown action", u"\\d\\x", static_cast<ChangeAction>(9), Changed::FileName,
         STATUS_INVALID_PARAMETER},
        {"no change named", u"\\d\\x", ChangeAction::Added, Changed{}, STATUS_INVALID_PARAMETER},
    };
    HANDLE Dir = OpenWatched(u"\\d");
    auto W = StartWatch(Dir, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
    ASSERT_EQ(W->Started, STATUS_PENDING);
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        EXPECT_EQ(Reporter->Report(C.Path, C.Action, C.Kind), C.Status);
        EXPECT_FALSE(Completed(*W));
    }
    EXPECT_EQ(Reporter->Report(u"\\d\\x", ChangeAction::Added, Changed::FileName), STATUS_SUCCESS);
    EXPECT_EQ(Finish(*W), STATUS_SUCCESS);
    EXPECT_EQ(Changes(*W), (ChangeList{{FILE_ACTION_ADDED, u"x"}}));
    CloseFile(Dir);
}

TEST_F(ChangeReportTest, AReportAfterTheUnmountIsToldTheVolumeIsGone) {
    ASSERT_EQ(UnmountMemfs(), STATUS_SUCCESS);
    Unmounted = true;
    EXPECT_EQ(Reporter->Report(u"\\d\\late", ChangeAction::Added, Changed::FileName),
              STATUS_NO_SUCH_DEVICE);
}

} // namespace
} // namespace tarvo_directories_test
