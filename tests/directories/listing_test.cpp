// Listings of memfs directories through the volume, end to end: the
// patterns with every wildcard, every class the library lays out, buffers
// that hold one entry or not even that, restart, single-entry and
// index-specified queries, a pattern changed on a later query, classes the
// library or the I/O manager refuses. Every test ends with the verifier
// check (the fixture's teardown).
#include <algorithm>
#include <gtest/gtest.h>

#include "directories/directories_fixture.h"

namespace tarvo_directories_test {
namespace {

using Names = std::vector<std::u16string>;

Names Sorted(Names N) {
    std::sort(N.begin(), N.end());
    return N;
}

class ListingTest : public DirectoriesTest {
  protected:
    void SetUp() override {
        DirectoriesTest::SetUp();
        ASSERT_TRUE(Fs.Add(u"\\d", true));
        for (const char16_t* Name :
             {u"alpha.txt", u"Beta.TXT", u"gamma", u"delta.log", u"a", u"ab", u"sub"}) {
            ASSERT_TRUE(Fs.Add(std::u16string(u"\\d\\") + Name, Name == std::u16string(u"sub")));
        }
        ASSERT_NO_FATAL_FAILURE(MountMemfs());
    }
};

struct PatternCase {
    const char* What;
    const char16_t* Pattern;
    Names Expected; // empty: STATUS_NO_SUCH_FILE
};

TEST_F(ListingTest, PatternsSelectTheNamesTheyMatchWithoutCase) {
    const PatternCase Cases[] = {
        {"no pattern",
         nullptr,
         {u".", u"..", u"Beta.TXT", u"a", u"ab", u"alpha.txt", u"delta.log", u"gamma", u"sub"}},
        {"empty pattern",
         u"",
         {u".", u"..", u"Beta.TXT", u"a", u"ab", u"alpha.txt", u"delta.log", u"gamma", u"sub"}},
        {"star",
         u"*",
         {u".", u"..", u"Beta.TXT", u"a", u"ab", u"alpha.txt", u"delta.log", u"gamma", u"sub"}},
        {"star and extension", u"*.txt", {u"Beta.TXT", u"alpha.txt"}},
        {"question mark", u"?", {u".", u"a"}},
        {"two question marks", u"??", {u"..", u"ab"}},
        {"prefix", u"a*", {u"a", u"ab", u"alpha.txt"}},
        {"DOS question mark", u"a>", {u"a", u"ab"}},
        {"DOS star", u"<.log", {u"delta.log"}},
        {"DOS dot", u"gamma\"", {u"gamma"}},
        {"exact name in another case", u"ALPHA.TXT", {u"alpha.txt"}},
        {"no match", u"zeta*", {}},
        {"a name with a backslash", u"d\\a", {}},
    };
    for (const PatternCase& C : Cases) {
        SCOPED_TRACE(C.What);
        HANDLE Dir = OpenDirectory(u"\\d");
        ListArgs Args;
        Args.Pattern = C.Pattern;
        if (C.Expected.empty()) {
            EXPECT_EQ(List(Dir, Args).Status, STATUS_NO_SUCH_FILE);
        } else {
            EXPECT_EQ(Sorted(ListAll(Dir, Args)), C.Expected);
        }
        CloseFile(Dir);
    }
}

TEST_F(ListingTest, EveryClassCarriesNamesIndexesAttributesAndSizes) {
    {
        HANDLE File = OpenReadWrite(u"\\d\\gamma");
        ASSERT_EQ(Write(File, tarvo_readwrite_test::Pattern(5), 0).Status, STATUS_SUCCESS);
        CloseFile(File);
    }
    const FILE_INFORMATION_CLASS Classes[] = {
        FileDirectoryInformation,       FileFullDirectoryInformation,
        FileBothDirectoryInformation,   FileNamesInformation,
        FileIdBothDirectoryInformation, FileIdFullDirectoryInformation,
        FileIdExtdDirectoryInformation, FileIdExtdBothDirectoryInformation,
    };
    for (FILE_INFORMATION_CLASS Class : Classes) {
        SCOPED_TRACE(testing::Message() << "class " << Class);
        HANDLE Dir = OpenDirectory(u"\\d");
        ListArgs Args;
        Args.Class = Class;
        Args.Pattern = u"[gs]*"; // no wildcard class: literal, matches nothing
        EXPECT_EQ(List(Dir, Args).Status, STATUS_NO_SUCH_FILE);
        CloseFile(Dir);

        Dir = OpenDirectory(u"\\d");
        Args.Pattern = nullptr;
        ListResult R = List(Dir, Args);
        ASSERT_EQ(R.Status, STATUS_SUCCESS);
        ASSERT_EQ(R.Names.size(), 9u) << "\".\" and \"..\" first, then memfs's";
        for (size_t I = 0; I < R.Names.size(); ++I) {
            EXPECT_EQ(R.FileIndexes[I], I + 1) << "entry n carries the index of the one after it";
        }
        if (Class != FileNamesInformation) {
            auto At = std::find(R.Names.begin(), R.Names.end(), u"gamma") - R.Names.begin();
            auto Sub = std::find(R.Names.begin(), R.Names.end(), u"sub") - R.Names.begin();
            EXPECT_EQ(R.Sizes[At], 5);
            EXPECT_FALSE(R.Attributes[At] & FILE_ATTRIBUTE_DIRECTORY);
            EXPECT_TRUE(R.Attributes[Sub] & FILE_ATTRIBUTE_DIRECTORY);
        }
        CloseFile(Dir);
    }
}

TEST_F(ListingTest, SmallBuffersListEverythingAnEntryAtATime) {
    const ULONG Fixed = offsetof(FILE_DIRECTORY_INFORMATION, FileName);
    HANDLE Dir = OpenDirectory(u"\\d");
    ListArgs Args;
    Args.BufferLength = Fixed + 2 * 9; // the longest name, "alpha.txt" or "delta.log"
    Names All = ListAll(Dir, Args);
    EXPECT_EQ(All.size(), 9u);
    CloseFile(Dir);

    // Not even the first name fits: it comes cut to whole characters, the
    // listing moves on past it.
    Dir = OpenDirectory(u"\\d");
    Args.BufferLength = sizeof(FILE_DIRECTORY_INFORMATION) + 1; // room for 4.5 characters
    Args.Pattern = u"*.???"; // alpha.txt, Beta.TXT, delta.log in memfs's order
    ListResult First = List(Dir, Args);
    EXPECT_EQ(First.Status, STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(First.Names.size(), 1u);
    EXPECT_EQ(First.Names[0], u"alph");
    EXPECT_EQ(First.Information, sizeof(FILE_DIRECTORY_INFORMATION));
    Args.BufferLength = 4096;
    EXPECT_EQ(List(Dir, Args).Names, (Names{u"Beta.TXT", u"delta.log"}));
    CloseFile(Dir);

    // Shorter than the class's record: the I/O manager refuses.
    Dir = OpenDirectory(u"\\d");
    Args.BufferLength = sizeof(FILE_DIRECTORY_INFORMATION) - 1;
    EXPECT_EQ(List(Dir, Args).Status, STATUS_INFO_LENGTH_MISMATCH);
    CloseFile(Dir);
}

TEST_F(ListingTest, RestartSingleEntryAndIndexSpecifiedQueries) {
    HANDLE Dir = OpenDirectory(u"\\d");
    ListArgs Single;
    Single.Flags = SL_RETURN_SINGLE_ENTRY;
    ListResult First = List(Dir, Single);
    ASSERT_EQ(First.Names.size(), 1u);
    ListResult Second = List(Dir, Single);
    ASSERT_EQ(Second.Names.size(), 1u);
    EXPECT_NE(First.Names[0], Second.Names[0]);

    Single.Flags = SL_RETURN_SINGLE_ENTRY | SL_RESTART_SCAN;
    ListResult Again = List(Dir, Single);
    ASSERT_EQ(Again.Names.size(), 1u);
    EXPECT_EQ(Again.Names[0], First.Names[0]) << "a restart lists from the first entry";

    // The rest of the listing, then its end.
    ListResult Rest = List(Dir);
    EXPECT_EQ(Rest.Names.size(), 8u);
    EXPECT_EQ(List(Dir).Status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(List(Dir).Status, STATUS_NO_MORE_FILES) << "and stays at its end";
    CloseFile(Dir);
}

TEST_F(ListingTest, APatternChangedOnALaterQueryIsIgnored) {
    HANDLE Dir = OpenDirectory(u"\\d");
    ListArgs Args;
    Args.Pattern = u"*.txt";
    Args.Flags = SL_RETURN_SINGLE_ENTRY;
    ListResult First = List(Dir, Args);
    ASSERT_EQ(First.Status, STATUS_SUCCESS);
    Args.Pattern = u"gamma";
    Args.Flags = 0;
    ListResult Second = List(Dir, Args);
    ASSERT_EQ(Second.Status, STATUS_SUCCESS);
    Names Both = {First.Names[0], Second.Names[0]};
    EXPECT_EQ(Sorted(Both), (Names{u"Beta.TXT", u"alpha.txt"}));
    Args.Flags = SL_RESTART_SCAN;
    EXPECT_EQ(Sorted(List(Dir, Args).Names), (Names{u"Beta.TXT", u"alpha.txt"}))
        << "not even a restart changes the pattern";
    CloseFile(Dir);
}

struct RefusedCase {
    const char* What;
    FILE_INFORMATION_CLASS Class;
    ULONG PatternChars; // 0: none
    NTSTATUS Expected;
};

TEST_F(ListingTest, ClassesAndPatternsTheVolumeCannotListAreRefused) {
    const RefusedCase Cases[] = {
        // Known to the I/O manager, not laid out by the library.
        {"object-id class", FileObjectIdInformation, 0, STATUS_INVALID_INFO_CLASS},
        // Not a directory class at all: the I/O manager refuses it.
        {"a file class", FileBasicInformation, 0, STATUS_INVALID_INFO_CLASS},
        {"an unknown class", (FILE_INFORMATION_CLASS)99, 0, STATUS_INVALID_INFO_CLASS},
        // Its record would pass the largest the driver sends.
        {"overlong pattern", FileDirectoryInformation, 20000, STATUS_INVALID_PARAMETER},
    };
    for (const RefusedCase& C : Cases) {
        SCOPED_TRACE(C.What);
        HANDLE Dir = OpenDirectory(u"\\d");
        std::u16string Long(C.PatternChars, u'*');
        ListArgs Args;
        Args.Class = C.Class;
        Args.BufferLength = 8192;
        Args.Pattern = C.PatternChars != 0 ? Long.c_str() : nullptr;
        EXPECT_EQ(List(Dir, Args).Status, C.Expected);
        CloseFile(Dir);
    }
}

// Every directory but the root lists "." and ".." first, each a directory
// with the listed directory's own information, numbered before the file
// system's entries; the root lists its entries alone.
TEST_F(ListingTest, DotEntriesComeFirstEverywhereButTheRoot) {
    HANDLE Dir = OpenDirectory(u"\\d\\sub");
    ListResult R = List(Dir);
    ASSERT_EQ(R.Status, STATUS_SUCCESS);
    EXPECT_EQ(R.Names, (Names{u".", u".."})) << "an empty directory still has its dots";
    ASSERT_EQ(R.FileIndexes.size(), 2u);
    EXPECT_EQ(R.FileIndexes[0], 1u);
    EXPECT_EQ(R.FileIndexes[1], 2u);
    for (ULONG Attributes : R.Attributes) {
        EXPECT_TRUE(Attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    EXPECT_EQ(List(Dir).Status, STATUS_NO_MORE_FILES);
    CloseFile(Dir);

    // One at a time, the dots then memfs's entries, each once.
    Dir = OpenDirectory(u"\\d");
    ListArgs Single;
    Single.Flags = SL_RETURN_SINGLE_ENTRY;
    Names OneByOne;
    for (ListResult One = List(Dir, Single); One.Status == STATUS_SUCCESS;
         One = List(Dir, Single)) {
        OneByOne.insert(OneByOne.end(), One.Names.begin(), One.Names.end());
    }
    EXPECT_EQ(OneByOne, (Names{u".", u"..", u"a", u"ab", u"alpha.txt", u"Beta.TXT", u"delta.log",
                               u"gamma", u"sub"}))
        << "in memfs's order, by name without case";
    CloseFile(Dir);

    Dir = OpenDirectory(u"\\");
    Names Root = ListAll(Dir);
    EXPECT_EQ(std::count(Root.begin(), Root.end(), u"."), 0);
    EXPECT_EQ(std::count(Root.begin(), Root.end(), u".."), 0);
    EXPECT_EQ(std::count(Root.begin(), Root.end(), u"d"), 1);
    CloseFile(Dir);
}

TEST_F(ListingTest, AFileHandleIsNotListed) {
    HANDLE File = OpenReadWrite(u"\\d\\gamma");
    EXPECT_EQ(List(File).Status, STATUS_INVALID_PARAMETER);
    ListArgs Single;
    Single.Flags = SL_RETURN_SINGLE_ENTRY;
    EXPECT_EQ(List(File, Single).Status, STATUS_INVALID_PARAMETER) << "no dots for a file";
    CloseFile(File);
}

TEST_F(ListingTest, AListingResumesInThePictureItStartedWith) {
    HANDLE Dir = OpenDirectory(u"\\d");
    ListArgs Single;
    Single.Flags = SL_RETURN_SINGLE_ENTRY;
    // Past "." and "..", which the library gives, to memfs's first entry:
    // its listing has started.
    Names Seen;
    for (int I = 0; I < 3; ++I) {
        Names One = List(Dir, Single).Names;
        Seen.insert(Seen.end(), One.begin(), One.end());
    }
    // Added after the listing started: not in it, and nothing shifts.
    ASSERT_TRUE(Fs.Add(u"\\d\\0first", false));
    Names Rest = ListAll(Dir);
    Seen.insert(Seen.end(), Rest.begin(), Rest.end());
    EXPECT_EQ(Seen.size(), 9u);
    ListArgs Restart;
    Restart.Flags = SL_RESTART_SCAN;
    EXPECT_EQ(ListAll(Dir, Restart).size(), 10u) << "a restart sees the new entry";
    CloseFile(Dir);
}

} // namespace
} // namespace tarvo_directories_test
