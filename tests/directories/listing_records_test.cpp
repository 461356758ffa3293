// What a listing sends the service and what the driver makes of the
// answer, with the scripted service: the handle's first pattern (or none)
// travels with every later query, the start index follows the caller's
// flags and the last answer, and answers the caller cannot be given (more
// than its buffer, an entry or name outside the answer, an index that does
// not move forward) fail the query and leave the handle where it was.
#include <gtest/gtest.h>

#include "directories/directories_fixture.h"

namespace tarvo_directories_test {
namespace {

using tarvo::testing::ScriptedAnswer;

// Entries of FileDirectoryInformation for the names given, chained.
std::vector<UCHAR> DirectoryEntries(std::initializer_list<std::u16string> Names) {
    // An empty list of names gives an empty answer. Otherwise each entry is the fixed part up to
    // FileName, then the name's UTF-16 bytes without a terminator.
    std::vector<UCHAR> Bytes;
    size_t Last = 0;
    for (const std::u16string& Name : Names) {
        // Entries start on 8-byte boundaries: "one" takes 64 + 6 = 70 bytes, so the next entry
        // starts at 72. The padding goes in only when another entry follows, so the answer ends
        // right after the last name.
        size_t At = (Bytes.size() + 7) & ~size_t{7};
        if (!Bytes.empty()) {
            // The link is the distance from the previous entry's start, not an offset into the
            // whole answer, and it can be written only once the next entry's place is known.
            ULONG Next = (ULONG)(At - Last);
            std::memcpy(Bytes.data() + Last, &Next, 4);
        }
        // The zero fill also ends the chain: the last entry's next offset is never written and
        // stays 0.
        Bytes.resize(At + offsetof(FILE_DIRECTORY_INFORMATION, FileName) + Name.size() * 2, 0);
        ULONG Length = (ULONG)Name.size() * 2;
        std::memcpy(Bytes.data() + At + offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength),
                    &Length, 4);
        std::memcpy(Bytes.data() + At + offsetof(FILE_DIRECTORY_INFORMATION, FileName), Name.data(),
                    Length);
        Last = At;
    }
    return Bytes;
}

// NextIndex is independent of how many entries Bytes holds, so a test can make the service claim
// any position. The context equals the one the scripted open returns in SetUp.
ScriptedAnswer Entries(std::vector<UCHAR> Bytes, ULONGLONG NextIndex,
                       NTSTATUS Status = STATUS_SUCCESS) {
    ScriptedAnswer A = ScriptedAnswer::WithData(std::move(Bytes), Status);
    A.Result = NextIndex;
    A.Context = 0x10;
    return A;
}

class ListingRecordsTest : public DirectoriesTest {
  protected:
    // The open is answered with the directory flag and context 0x10, and the tests later look for
    // that context in the listing records.
    void SetUp() override {
        DirectoriesTest::SetUp();
        Scripted.Answer(IRP_MJ_CREATE, tarvo_files_test::OpenAnswer(STATUS_SUCCESS, FILE_OPENED,
                                                                    TARVO_FLAG_DIRECTORY, 0x10));
        ASSERT_NO_FATAL_FAILURE(MountScripted());
    }

    // One listing answered with A; the record it sent.
    std::vector<UCHAR> ListAnswered(HANDLE Dir, ScriptedAnswer A, const ListArgs& Args,
                                    ListResult* Got = nullptr) {
        // Counting before and after shows that exactly one record was sent, which is what makes
        // the last record the one for this query. The answer has to be queued before List runs.
        size_t Before = ListingRecords().size();
        Scripted.Answer(IRP_MJ_DIRECTORY_CONTROL, std::move(A));
        ListResult R = List(Dir, Args);
        if (Got != nullptr) {
            *Got = R;
        }
        auto Records = ListingRecords();
        EXPECT_EQ(Records.size(), Before + 1) << "one query reached the service";
        return Records.empty() ? std::vector<UCHAR>() : Records.back();
    }
};

struct PatternKeptCase {
    const char* What;
    const char16_t* First;  // nullptr: none
    const char16_t* Second; // asked for by the later query
    std::u16string Sent;    // by both queries
    bool MatchAll;          // TARVO_FLAG_MATCH_ALL in both records
};

TEST_F(ListingRecordsTest, TheFirstQueryFixesWhatEveryQueryOfTheHandleSends) {
    const PatternKeptCase Cases[] = {
        {"a pattern, then another", u"*.c", u"*.h", u"*.c", false},
        {"a pattern, then none", u"a?b", nullptr, u"a?b", false},
        {"no pattern, then one", nullptr, u"*.h", u"", true},
        // The I/O manager hands the file system no name for an empty one.
        {"an empty pattern, then one", u"", u"*.h", u"", true},
        {"wildcards of every kind", u"<>\"?*", u"x", u"<>\"?*", false},
    };
    for (const PatternKeptCase& C : Cases) {
        SCOPED_TRACE(C.What);
        // Each case needs a fresh handle, because the first query fixes the pattern for the
        // handle's lifetime.
        HANDLE Dir = OpenDirectory(u"\\d");
        ListArgs Args;
        Args.Pattern = C.First;
        std::vector<UCHAR> First = ListAnswered(Dir, Entries(DirectoryEntries({u"x"}), 1), Args);
        Args.Pattern = C.Second;
        // A restart is the likeliest moment for a new pattern to be taken up, so the kept one is
        // checked there. It also puts the start back to 0, so the second answer's index 1 still
        // moves forward.
        Args.Flags = SL_RESTART_SCAN;
        std::vector<UCHAR> Second = ListAnswered(Dir, Entries(DirectoryEntries({u"x"}), 1), Args);
        for (const auto& Record : {First, Second}) {
            EXPECT_EQ(PatternOf(Record), C.Sent);
            // The pattern adds two bytes a character and no terminator: "*.c" adds 6, and no
            // pattern adds nothing.
            EXPECT_EQ(HeaderOf(Record).Length, TARVO_REQUEST_FIXED_SIZE + C.Sent.size() * 2);
            EXPECT_EQ((HeaderOf(Record).FileFlags & TARVO_FLAG_MATCH_ALL) != 0, C.MatchAll);
            EXPECT_EQ(HeaderOf(Record).Context, 0x10u);
            EXPECT_EQ(ListingPayload(Record).FileInformationClass, (ULONG)FileDirectoryInformation);
            EXPECT_EQ(ListingPayload(Record).BufferLength, 4096u);
        }
        CloseFile(Dir);
    }
}

// Sent is the FileIndex expected in the second record. The first answer leaves the handle at 5, so
// 5 means the position was kept and 0 that the flags replaced it.
struct StartCase {
    const char* What;
    ULONG Flags;
    ULONG Sent;
};

TEST_F(ListingRecordsTest, TheStartIndexFollowsTheFlagsAndTheLastAnswer) {
    const StartCase Cases[] = {
        {"no flag: where the last answer ended", 0, 5},
        {"restart", SL_RESTART_SCAN, 0},
        {"index specified: the caller's (0 from the native call)", SL_INDEX_SPECIFIED, 0},
        {"index specified wins over restart", SL_INDEX_SPECIFIED | SL_RESTART_SCAN, 0},
        {"single entry keeps the index", SL_RETURN_SINGLE_ENTRY, 5},
    };
    for (const StartCase& C : Cases) {
        SCOPED_TRACE(C.What);
        HANDLE Dir = OpenDirectory(u"\\d");
        std::vector<UCHAR> First =
            ListAnswered(Dir, Entries(DirectoryEntries({u"x", u"y"}), 5), ListArgs{});
        EXPECT_EQ(ListingPayload(First).FileIndex, 0u) << "a handle's first query starts at 0";
        ListArgs Args;
        Args.Flags = C.Flags;
        // The answer's index 6 lies past both possible starts, 0 and 5, so it moves forward in
        // every case.
        std::vector<UCHAR> Second = ListAnswered(Dir, Entries(DirectoryEntries({u"z"}), 6), Args);
        EXPECT_EQ(ListingPayload(Second).FileIndex, C.Sent);
        EXPECT_EQ(HeaderOf(Second).Flags, C.Flags);
        CloseFile(Dir);
    }
}

struct BadAnswerCase {
    const char* What;
    std::vector<UCHAR> Data;
    ULONGLONG NextIndex;
    ULONG BufferLength; // the caller's
    NTSTATUS Expected;
};

// Bytes is taken by value, so the caller's answer stays intact and can be altered again for the
// next case. Offset counts from the start of the whole answer, and four bytes must exist there.
std::vector<UCHAR> WithField(std::vector<UCHAR> Bytes, size_t Offset, ULONG Value) {
    std::memcpy(Bytes.data() + Offset, &Value, 4);
    return Bytes;
}

TEST_F(ListingRecordsTest, AnswersTheCallerCannotBeGivenFailAndLeaveTheHandleWhereItWas) {
    // This offset is within one entry: alone it reaches the first entry's name length, and with 72
    // added the second's.
    const size_t NameLength = offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength);
    const std::vector<UCHAR> Two = DirectoryEntries({u"one", u"two"}); // the second at 72
    // The handle stands at 3 when these arrive, so index 9 is acceptable and only the data is at
    // fault, while 1 and 3 fail by themselves. The long name makes 64 + 36 = 100 bytes against a
    // buffer of 80. The wrapping length 0xFFFFFFF0 plus 64 would be 48 in 32 bits, which looks as
    // if it fits.
    const BadAnswerCase Cases[] = {
        {"more bytes than the caller's buffer", DirectoryEntries({u"a-long-name-indeed"}), 9, 80,
         STATUS_INSUFFICIENT_RESOURCES},
        {"a next entry outside the answer", WithField(Two, 0, 4096), 9, 4096,
         STATUS_INTERNAL_ERROR},
        {"a next entry at the answer's end", WithField(Two, 0, (ULONG)Two.size()), 9, 4096,
         STATUS_INTERNAL_ERROR},
        {"a name running outside the answer", WithField(Two, 72 + NameLength, 200), 9, 4096,
         STATUS_INTERNAL_ERROR},
        {"a name length that wraps", WithField(Two, NameLength, 0xFFFFFFF0u), 9, 4096,
         STATUS_INTERNAL_ERROR},
        {"an index that goes backwards", Two, 1, 4096, STATUS_INTERNAL_ERROR},
        {"an index that does not move", Two, 3, 4096, STATUS_INTERNAL_ERROR},
        {"an answer too short for one entry", std::vector<UCHAR>(6, 0), 9, 4096,
         STATUS_INTERNAL_ERROR},
    };
    for (const BadAnswerCase& C : Cases) {
        SCOPED_TRACE(C.What);
        HANDLE Dir = OpenDirectory(u"\\d");
        // A good answer first moves the handle to 3, a position that differs from both the initial
        // 0 and the bad answer's 9.
        ListAnswered(Dir, Entries(DirectoryEntries({u"x"}), 3), ListArgs{});
        ListArgs Args;
        Args.BufferLength = C.BufferLength;
        ListResult Got;
        ListAnswered(Dir, Entries(C.Data, C.NextIndex), Args, &Got);
        EXPECT_EQ(Got.Status, C.Expected);
        EXPECT_EQ(Got.Information, 0u);
        // The handle's position is not visible directly, so a third query without flags reveals it
        // through the start index it sends.
        std::vector<UCHAR> Next =
            ListAnswered(Dir, Entries(DirectoryEntries({u"y"}), 4), ListArgs{});
        EXPECT_EQ(ListingPayload(Next).FileIndex, 3u) << "the failed answer moved nothing";
        CloseFile(Dir);
    }
}

TEST_F(ListingRecordsTest, AnEmptyFailureAnswerKeepsItsStatus) {
    HANDLE Dir = OpenDirectory(u"\\d");
    ListResult Got;
    // Index 0 does not move past the handle's start of 0 and there is no data, yet the caller gets
    // the service's own status and not STATUS_INTERNAL_ERROR.
    ListAnswered(Dir, Entries({}, 0, STATUS_NO_MORE_FILES), ListArgs{}, &Got);
    EXPECT_EQ(Got.Status, STATUS_NO_MORE_FILES);
    CloseFile(Dir);
}

} // namespace
} // namespace tarvo_directories_test
