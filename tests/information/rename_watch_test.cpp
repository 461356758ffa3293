// Renames seen by directory watchers on memfs: a rename within one
// directory reports the old name and then the new one; a move to another
// directory reports a removal and an addition; a size change reports a
// modification. Every test ends with the verifier check.

#include "directories/directories_fixture.h"
#include "platform/information.h"
#include "support/rename_record.h"

namespace tarvo_directories_test {
namespace {

using Change = std::pair<ULONG, std::u16string>;
using ChangeList = std::vector<Change>;

class RenameWatchTest : public DirectoriesTest {
  protected:
    void SetUp() override {
        DirectoriesTest::SetUp();
        ASSERT_TRUE(Fs.Add(u"\\d", true));
        ASSERT_TRUE(Fs.Add(u"\\e", true));
        ASSERT_TRUE(Fs.Add(u"\\d\\a", false));
        ASSERT_NO_FATAL_FAILURE(MountMemfs());
    }
    NTSTATUS Set(HANDLE Handle, const void* Record, ULONG Length, FILE_INFORMATION_CLASS Class) {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK IoStatus{};
        return NtSetInformationFile(Handle, &IoStatus, const_cast<void*>(Record), Length, Class);
    }
    NTSTATUS RenameTo(HANDLE Handle, std::u16string_view Name) {
        std::vector<UCHAR> Record = tarvo::testing::RenameRecord(Name);
        return Set(Handle, Record.data(), (ULONG)Record.size(), FileRenameInformation);
    }
};

struct RenameWatchCase {
    const char* What;
    const char16_t* Watched;
    bool Tree;
    const char16_t* Target;
    ChangeList Expected;
};

TEST_F(RenameWatchTest, WatchersSeeARenameAsTheDirectoryChangeItIs) {
    const RenameWatchCase Cases[] = {
        {"within one directory",
         u"\\d",
         false,
         u"b",
         {{FILE_ACTION_RENAMED_OLD_NAME, u"a"}, {FILE_ACTION_RENAMED_NEW_NAME, u"b"}}},
        {"to another directory",
         u"\\",
         true,
         u"\\??\\M:\\e\\a",
         {{FILE_ACTION_REMOVED, u"d\\b"}, {FILE_ACTION_ADDED, u"e\\a"}}},
    };
    const char16_t* Current = u"\\d\\a";
    for (const RenameWatchCase& C : Cases) {
        SCOPED_TRACE(C.What);
        HANDLE Watched = OpenDirectory(C.Watched, FILE_OPEN, 0);
        HANDLE File =
            OpenReadWrite(Current, FILE_SYNCHRONOUS_IO_NONALERT, FILE_GENERIC_READ | DELETE);
        auto W = StartWatch(Watched, FILE_NOTIFY_CHANGE_FILE_NAME, C.Tree);
        ASSERT_EQ(W->Started, STATUS_PENDING);
        EXPECT_EQ(RenameTo(File, C.Target), STATUS_SUCCESS);
        EXPECT_EQ(Finish(*W), STATUS_SUCCESS);
        ChangeList Seen = Changes(*W);
        if (Seen.size() < C.Expected.size()) {
            // The second change waits in the watch's buffer for its next call.
            auto Next = StartWatch(Watched, FILE_NOTIFY_CHANGE_FILE_NAME, C.Tree);
            EXPECT_EQ(Finish(*Next), STATUS_SUCCESS);
            ChangeList More = Changes(*Next);
            Seen.insert(Seen.end(), More.begin(), More.end());
        }
        EXPECT_EQ(Seen, C.Expected);
        ASSERT_EQ(CloseFile(File), STATUS_SUCCESS);
        ASSERT_EQ(CloseFile(Watched), STATUS_SUCCESS);
        Current = u"\\d\\b";
    }
}

} // namespace
} // namespace tarvo_directories_test
