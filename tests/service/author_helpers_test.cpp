// The helpers a file-system author builds on: paths split and refused,
// names compared without case, handle names carried through renames, the
// plan of an open for every disposition against what exists, the handle
// table's contexts, and file times to and from the host's.
#include <gtest/gtest.h>

#include <tarvo/file_system.h>

namespace tarvo {
namespace {

// Pins the results of small helpers by running tables of cases through each one and comparing the
// answer with the row's expectation. The path, name, open-plan and time checks are independent of
// one another, so their rows can be reordered or extended freely. The handle table and the
// byte-range locks keep state: there each call builds on what earlier calls left, and the expected
// numbers hold just for the order written. Rows carry a description or their path into the failure
// message, which tells which case broke inside a loop.
TEST(AuthorHelpersTest, PathsSplitIntoValidComponentsOnly) {
    using Parts = std::vector<std::u16string_view>;
    struct Case {
        std::u16string_view Path;
        // The root gives an engaged but empty list, since it is a valid path with no components;
        // nullopt means the path is refused. Comparing the optionals keeps the two apart.
        std::optional<Parts> Want;
    };
    // The limit is per component and leaves out the backslash: AtLimit is MaximumNameLength + 1
    // characters long and accepted, TooLong has one more in its single component and is refused.
    // The rows hold views into these strings, so they must be declared before the table and
    // outlive it.
    const std::u16string Longest(MaximumNameLength, u'x');
    const std::u16string TooLong = u"\\" + Longest + u"x";
    const std::u16string AtLimit = u"\\" + Longest;
    const Case Cases[] = {
        {u"\\", Parts{}},
        {u"\\a", Parts{u"a"}},
        {u"\\dir\\a.txt", Parts{u"dir", u"a.txt"}},
        {u"\\ü ß\\x y", Parts{u"ü ß", u"x y"}},
        {AtLimit, Parts{Longest}},
        {u"", std::nullopt},
        {u"a\\b", std::nullopt},     // not from the root
        {u"\\a\\", std::nullopt},    // an empty last component
        {u"\\a\\\\b", std::nullopt}, // an empty one inside
        {u"\\a\\..", std::nullopt},  // no walking up
        {u"\\.", std::nullopt},
        {u"\\a:s", std::nullopt}, // a stream
        {u"\\a*", std::nullopt},  // wildcards and the rest
        {u"\\a/b", std::nullopt},
        {u"\\a\x01", std::nullopt},
        {u"\\a|b", std::nullopt},
        {TooLong, std::nullopt},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(SplitPath(C.Path), C.Want) << Utf8(C.Path);
    }
}

TEST(AuthorHelpersTest, NamesCompareWithoutCaseAcrossScripts) {
    // The key is the upper-case form; the dot and the space stay as they are. The letters beyond
    // ASCII must be folded too, so an ASCII-only conversion would fail here.
    EXPECT_EQ(NameKey(u"Mixed üNÏ.txt"), u"MIXED ÜNÏ.TXT");
    EXPECT_TRUE(SameName(u"абв", u"АБВ"));
    EXPECT_TRUE(SameName(u"αβγ", u"ΑΒΓ"));
    EXPECT_FALSE(SameName(u"a", u"b"));
    // A trailing space is part of the name and is not trimmed before comparing.
    EXPECT_FALSE(SameName(u"a", u"a "));
}

// A match has to end at a component boundary: \Dirt begins with \Dir but stays untouched, while
// \dir\a\b keeps its tail and becomes \New\a\b. The new name is spelled as given, whatever case
// the old path used.
TEST(AuthorHelpersTest, RenamedPathFollowsTheRenamedNameAndWhatIsBelowIt) {
    struct Case {
        std::u16string_view Path;
        bool CaseSensitive;
        // nullopt means the rename does not touch this path, so a handle carrying it keeps its
        // name.
        std::optional<std::u16string> Want;
    };
    // \Dir became \New.
    const Case Cases[] = {
        {u"\\Dir", false, u"\\New"},
        {u"\\dir", false, u"\\New"},
        {u"\\dir\\a\\b", false, u"\\New\\a\\b"},
        {u"\\dir", true, std::nullopt},
        {u"\\Dir\\a", true, u"\\New\\a"},
        {u"\\Dirt", false, std::nullopt}, // another name that starts the same
        {u"\\Di", false, std::nullopt},
        {u"\\Other\\Dir", false, std::nullopt},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(RenamedPath(C.Path, u"\\Dir", u"\\New", C.CaseSensitive), C.Want) << Utf8(C.Path);
    }
}

// Each row describes one open: what exists under the name, what is asked, and the plan expected.
// Refusals are plans too, with an outcome that is checked as strictly as the status: a missing
// name reports FILE_DOES_NOT_EXIST and a collision on create FILE_EXISTS, while the other refusals
// here leave FILE_OPENED.
TEST(AuthorHelpersTest, OpenPlansGiveEachDispositionItsOutcomeOrRefusal) {
    FileInfo File;
    File.Attributes = FILE_ATTRIBUTE_ARCHIVE;
    FileInfo Directory;
    Directory.Attributes = FILE_ATTRIBUTE_DIRECTORY;
    FileInfo ReadOnly;
    ReadOnly.Attributes = FILE_ATTRIBUTE_READONLY;
    FileInfo Hidden;
    // Two attributes, so that the overwrite rows show it is the hidden bit that must be repeated
    // in the request; leaving out the archive bit is no reason for refusal.
    Hidden.Attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    struct Case {
        const char* What;
        // Null stands for a name that does not exist.
        const FileInfo* Existing;
        uint32_t Disposition;
        uint32_t Options;
        uint32_t Access;
        uint32_t Attributes;
        NTSTATUS Status;
        uint32_t Outcome;
        // Compared just for plans that create or replace; the 0 in the other rows is a filler.
        uint32_t NewAttributes; // for a create or a replace
    };
    const uint32_t R = FILE_READ_DATA;
    const uint32_t W = FILE_WRITE_DATA;
    const uint32_t Dir = FILE_DIRECTORY_FILE;
    const uint32_t NonDir = FILE_NON_DIRECTORY_FILE;
    // New files gain the archive bit: hidden (0x02) asked gives 0x22, and normal with directory
    // (0x80 | 0x10) gives 0xA0, the directory bit being dropped because the options did not ask
    // for a directory. The read-only rows show that appending counts as writing, and that an
    // overwrite is refused even with read access, so the disposition matters as well as the
    // access. Asking for a directory with an overwriting disposition is invalid even when nothing
    // exists.
    const Case Cases[] = {
        {"open a file", &File, FILE_OPEN, 0, R, 0, STATUS_SUCCESS, FILE_OPENED, 0},
        {"open a missing name", nullptr, FILE_OPEN, 0, R, 0, STATUS_OBJECT_NAME_NOT_FOUND,
         FILE_DOES_NOT_EXIST, 0},
        {"overwrite a missing name", nullptr, FILE_OVERWRITE, 0, W, 0, STATUS_OBJECT_NAME_NOT_FOUND,
         FILE_DOES_NOT_EXIST, 0},
        {"create", nullptr, FILE_CREATE, 0, W, FILE_ATTRIBUTE_HIDDEN, STATUS_SUCCESS, FILE_CREATED,
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {"create a directory", nullptr, FILE_CREATE, Dir, R, 0, STATUS_SUCCESS, FILE_CREATED,
         FILE_ATTRIBUTE_DIRECTORY},
        {"create keeps only attributes a file keeps", nullptr, FILE_OPEN_IF, 0, W,
         FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY, STATUS_SUCCESS, FILE_CREATED,
         FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE},
        {"create what exists", &File, FILE_CREATE, 0, W, 0, STATUS_OBJECT_NAME_COLLISION,
         FILE_EXISTS, 0},
        {"open-if what exists", &File, FILE_OPEN_IF, 0, W, 0, STATUS_SUCCESS, FILE_OPENED, 0},
        {"supersede", &File, FILE_SUPERSEDE, 0, W, 0, STATUS_SUCCESS, FILE_SUPERSEDED,
         FILE_ATTRIBUTE_ARCHIVE},
        {"overwrite", &File, FILE_OVERWRITE, 0, W, FILE_ATTRIBUTE_SYSTEM, STATUS_SUCCESS,
         FILE_OVERWRITTEN, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
        {"overwrite-if a missing name", nullptr, FILE_OVERWRITE_IF, 0, W, 0, STATUS_SUCCESS,
         FILE_CREATED, FILE_ATTRIBUTE_ARCHIVE},
        {"a directory as a file", &Directory, FILE_OPEN, NonDir, R, 0, STATUS_FILE_IS_A_DIRECTORY,
         FILE_OPENED, 0},
        {"a file as a directory", &File, FILE_OPEN, Dir, R, 0, STATUS_NOT_A_DIRECTORY, FILE_OPENED,
         0},
        {"overwrite a directory", &Directory, FILE_OVERWRITE_IF, 0, W, 0,
         STATUS_OBJECT_NAME_COLLISION, FILE_OPENED, 0},
        {"open a directory", &Directory, FILE_OPEN_IF, Dir, R, 0, STATUS_SUCCESS, FILE_OPENED, 0},
        {"both kinds asked", nullptr, FILE_CREATE, Dir | NonDir, R, 0, STATUS_INVALID_PARAMETER,
         FILE_OPENED, 0},
        {"a directory overwritten by its options", nullptr, FILE_OVERWRITE_IF, Dir, R, 0,
         STATUS_INVALID_PARAMETER, FILE_OPENED, 0},
        {"read a read-only file", &ReadOnly, FILE_OPEN, 0, R, 0, STATUS_SUCCESS, FILE_OPENED, 0},
        {"write a read-only file", &ReadOnly, FILE_OPEN, 0, FILE_APPEND_DATA, 0,
         STATUS_ACCESS_DENIED, FILE_OPENED, 0},
        {"overwrite a read-only file", &ReadOnly, FILE_OVERWRITE, 0, R, 0, STATUS_ACCESS_DENIED,
         FILE_OPENED, 0},
        {"delete a read-only file on close", &ReadOnly, FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE, 0,
         STATUS_CANNOT_DELETE, FILE_OPENED, 0},
        {"create read-only to delete on close", nullptr, FILE_CREATE, FILE_DELETE_ON_CLOSE, DELETE,
         FILE_ATTRIBUTE_READONLY, STATUS_CANNOT_DELETE, FILE_OPENED, 0},
        {"overwrite a hidden file without saying so", &Hidden, FILE_OVERWRITE, 0, W, 0,
         STATUS_ACCESS_DENIED, FILE_OPENED, 0},
        {"overwrite a hidden file saying so", &Hidden, FILE_OVERWRITE, 0, W, FILE_ATTRIBUTE_HIDDEN,
         STATUS_SUCCESS, FILE_OVERWRITTEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {"open a hidden file", &Hidden, FILE_OPEN, 0, W, 0, STATUS_SUCCESS, FILE_OPENED, 0},
    };
    for (const Case& C : Cases) {
        // A new request for each row, so that no field carries over from the row before.
        OpenRequest Request;
        Request.FileName = u"\\x";
        Request.Disposition = C.Disposition;
        Request.CreateOptions = C.Options;
        Request.DesiredAccess = C.Access;
        Request.FileAttributes = C.Attributes;
        OpenPlan Plan = PlanOpen(Request, C.Existing);
        EXPECT_EQ(Plan.Status, C.Status) << C.What;
        EXPECT_EQ(Plan.Outcome, C.Outcome) << C.What;
        // A plain open or a refusal has no attributes to apply, so they are left unchecked there.
        if (Plan.Creates() || Plan.Replaces()) {
            EXPECT_EQ(Plan.Attributes, C.NewAttributes) << C.What;
        }
        // An author acts on one or the other, so a plan that claimed both would be ambiguous.
        EXPECT_FALSE(Plan.Creates() && Plan.Replaces()) << C.What;
    }
}

// With OpenTargetDirectory set, a missing name is an answer and not a failure: the same FILE_OPEN
// that gives STATUS_OBJECT_NAME_NOT_FOUND in an ordinary open succeeds here, and the outcome
// carries whether the name is taken.
TEST(AuthorHelpersTest, TargetDirectoryPlansSayWhetherTheNameIsTaken) {
    FileInfo File;
    OpenRequest Request;
    Request.FileName = u"\\x";
    Request.OpenTargetDirectory = true;
    Request.Disposition = FILE_OPEN;
    EXPECT_EQ(PlanOpen(Request, &File).Outcome, FILE_EXISTS);
    EXPECT_EQ(PlanOpen(Request, nullptr).Outcome, FILE_DOES_NOT_EXIST);
    EXPECT_EQ(PlanOpen(Request, nullptr).Status, STATUS_SUCCESS);
    EXPECT_FALSE(PlanOpen(Request, nullptr).Creates()) << "the name is not made by the open";
}

TEST(AuthorHelpersTest, HandleTableGivesEachOpenItsOwnContext) {
    HandleTable<std::string> Table;
    const uint64_t A = Table.Add("a");
    const uint64_t B = Table.Add("b");
    // Zero must stay free to mean no context.
    EXPECT_NE(A, 0u);
    EXPECT_NE(A, B);
    // Asserted, not expected, because the next line dereferences the pointer.
    ASSERT_NE(Table.Find(B), nullptr);
    EXPECT_EQ(*Table.Find(B), "b");
    // A number that has not been handed out must be answered with null, not with a neighbour's
    // entry.
    EXPECT_EQ(Table.Find(B + A + 100), nullptr);
    EXPECT_TRUE(Table.Remove(A));
    EXPECT_FALSE(Table.Remove(A)) << "removed already";
    EXPECT_EQ(Table.Find(A), nullptr);
    // Reuse would let a late request for the removed handle reach the new one's data, so the freed
    // number must not come back.
    EXPECT_NE(Table.Add("c"), A) << "a context is never given twice";
    // Three were added and one removed, which leaves "b" and "c".
    EXPECT_EQ(Table.Size(), 2u);
}

// File times count 100 ns units. 1600000000 s is 16000000000000000 units and 123456700 ns is
// 1234567 more, which gives the sum expected below. The nanoseconds are a multiple of 100, so the
// way back loses nothing.
TEST(AuthorHelpersTest, FileTimesGoToTheHostAndBack) {
    EXPECT_EQ(FileTimeFromUnix(std::timespec{0, 0}), UnixEpochFileTime);
    EXPECT_EQ(FileTimeFromUnix(std::timespec{-5, 0}), UnixEpochFileTime) << "clamped to 1970";
    const std::timespec Some{1600000000, 123456700};
    const uint64_t Time = FileTimeFromUnix(Some);
    EXPECT_EQ(Time, UnixEpochFileTime + 16000000001234567ull);
    std::optional<std::timespec> Back = UnixFromFileTime(Time);
    ASSERT_TRUE(Back);
    EXPECT_EQ(Back->tv_sec, Some.tv_sec);
    EXPECT_EQ(Back->tv_nsec, Some.tv_nsec);
    // The two directions differ at the lower end: towards a file time an earlier moment is
    // clamped, while from a file time it yields no value.
    EXPECT_FALSE(UnixFromFileTime(UnixEpochFileTime - 1)) << "before 1970";
    // Relies on a host clock set later than this many seconds after the epoch.
    EXPECT_GT(FileTimeNow(), FileTimeFromUnix(std::timespec{1700000000, 0}));
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// Locks by owner (handle, process, key) and kind, in the order they are
// asked for; each step's status and the number held after it.
TEST(AuthorHelpersTest, ByteRangeLocksConflictByOverlapAndKindAndReleaseByOwner) {
    struct Step {
        const char* What;
        bool Unlock;
        // Read by unlock steps alone; lock steps carry a filler, just as Exclusive is a filler for
        // unlocks.
        UnlockRequest::Scope Scope;
        uint64_t Context;
        uint32_t Key;
        uint64_t Offset;
        uint64_t Length;
        bool Exclusive;
        NTSTATUS Status;
        // The count after the step, which also shows that a refused lock leaves no entry behind.
        size_t Held;
    };
    using S = UnlockRequest::Scope;
    // The highest offset there is. A range of length 1 here ends at 2^64, which wraps to 0 in 64
    // bits, so an overlap test built on offset plus length would miss the conflicts at the end.
    const uint64_t Last = ~uint64_t{0};
    // Rows build on each other. Handle 1 holds 0-99, so 50-59 and even its own 99 are refused,
    // while 100 is free. The zero-length lock inside 0-99 is granted yet still counts as held. An
    // unlock of a single range must match exactly: length 99 does not release 100. Releasing by
    // key or by handle succeeds even when nothing matches, and releasing a whole handle ignores
    // the key: 99 still frees both locks of handle 2, taking the count from 3 to 1.
    const Step Steps[] = {
        {"exclusive 0-99", false, S::Single, 1, 0, 0, 100, true, STATUS_SUCCESS, 1},
        {"shared over it", false, S::Single, 2, 0, 50, 10, false, STATUS_LOCK_NOT_GRANTED, 1},
        {"its owner too is refused", false, S::Single, 1, 0, 99, 1, false, STATUS_LOCK_NOT_GRANTED,
         1},
        {"just after it", false, S::Single, 2, 0, 100, 10, true, STATUS_SUCCESS, 2},
        {"zero length overlaps nothing", false, S::Single, 2, 0, 50, 0, true, STATUS_SUCCESS, 3},
        {"shared at the very end", false, S::Single, 3, 0, Last, 1, false, STATUS_SUCCESS, 4},
        {"shared beside shared", false, S::Single, 4, 7, Last - 1, 2, false, STATUS_SUCCESS, 5},
        {"exclusive over the end", false, S::Single, 1, 0, Last - 10, 11, true,
         STATUS_LOCK_NOT_GRANTED, 5},
        {"release of another range", true, S::Single, 1, 0, 0, 99, false, STATUS_RANGE_NOT_LOCKED,
         5},
        {"release by another handle", true, S::Single, 2, 0, 0, 100, false, STATUS_RANGE_NOT_LOCKED,
         5},
        {"release of its range", true, S::Single, 1, 0, 0, 100, false, STATUS_SUCCESS, 4},
        {"release by another key", true, S::AllByKey, 4, 8, 0, 0, false, STATUS_SUCCESS, 4},
        {"release by its key", true, S::AllByKey, 4, 7, 0, 0, false, STATUS_SUCCESS, 3},
        {"release all of a handle", true, S::All, 2, 99, 0, 0, false, STATUS_SUCCESS, 1},
        {"release all when none held", true, S::All, 2, 0, 0, 0, false, STATUS_SUCCESS, 1},
    };
    ByteRangeLocks Locks;
    for (const Step& St : Steps) {
        NTSTATUS Status;
        if (St.Unlock) {
            UnlockRequest R;
            R.What = St.Scope;
            R.Context = St.Context;
            R.Key = St.Key;
            R.Offset = St.Offset;
            R.Length = St.Length;
            Status = Locks.Unlock(R);
        } else {
            LockRequest R;
            R.Context = St.Context;
            R.Key = St.Key;
            R.Offset = St.Offset;
            R.Length = St.Length;
            R.Exclusive = St.Exclusive;
            Status = Locks.Lock(R);
        }
        EXPECT_EQ(Status, St.Status) << St.What;
        EXPECT_EQ(Locks.Locks().size(), St.Held) << St.What;
    }
    // Handle 3's shared lock on the last byte is the one entry the steps leave.
    Locks.Release(3);
    EXPECT_TRUE(Locks.Locks().empty()) << "the cleanup of the last holder";
}

} // namespace
} // namespace tarvo
