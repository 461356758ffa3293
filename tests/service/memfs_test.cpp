// memfs's operations called as the library calls them: every disposition
// against what exists and what does not, the errors of names and paths,
// delete-on-close at cleanup, and contexts that live from the open to the
// close.
#include <gtest/gtest.h>

#include "platform/io.h"
#include "recording/recorded_memfs.h"

namespace tarvo::memfs {
namespace {

using MemFs = recording::RecordedMemFs;
using recording::Counters;
using recording::Event;

// Result of one open, kept whole because a failed open can still carry something to check: a
// collision or a missing name reports its outcome in Answer. Status has no initializer, so it
// means nothing until OpenWith has set it.
struct Opened {
    NTSTATUS Status;
    OpenAnswer Answer;
};

// With the defaults the open asks for neither a file nor a directory, so Request(u"\\dir",
// FILE_OPEN) opens a directory as readily as a file. Tests that care pass FILE_DIRECTORY_FILE or
// FILE_NON_DIRECTORY_FILE.
OpenRequest Request(std::u16string_view Name, uint32_t Disposition, uint32_t Options = 0,
                    uint32_t Access = FILE_READ_DATA, uint32_t Attributes = 0) {
    OpenRequest R;
    R.FileName = Name;
    R.Disposition = Disposition;
    R.CreateOptions = Options;
    R.DesiredAccess = Access;
    R.FileAttributes = Attributes;
    return R;
}

// Goes through the operations table, as the library does. The status is returned unchecked, so a
// caller must test it before using the context in Answer.
Opened OpenWith(MemFs& Fs, const OpenRequest& R) {
    Opened O;
    O.Status = Fs.Table().Open(R, O.Answer);
    return O;
}

// Builds the request afresh from the open's answer, so one Opened serves for the cleanup, for the
// close, and even for a deliberate use after the close. DeleteOnClose is what the caller says
// here; it is not derived from the options of the open.
HandleRequest HandleOf(const Opened& O, bool DeleteOnClose = false) {
    HandleRequest H;
    H.Context = O.Answer.Context;
    H.Directory = O.Answer.Directory;
    H.DeleteOnClose = DeleteOnClose;
    return H;
}

// Cleanup and close, as closing the last handle does.
void CloseHandle(MemFs& Fs, const Opened& O, bool DeleteOnClose = false) {
    // ASSERT_EQ returns from this helper alone: after a failed cleanup the close is skipped and
    // the context stays open, while the calling test runs on.
    ASSERT_EQ(Fs.Table().Cleanup(HandleOf(O, DeleteOnClose)), STATUS_SUCCESS);
    Fs.Table().Close(HandleOf(O, DeleteOnClose));
}

// \Dir, \Dir\File.txt, \Full\x, \ReadOnly.txt (read-only), \Hidden.txt
// (hidden).
void Populate(MemFs& Fs) {
    // Parents come before their entries, because Add refuses a path whose parent does not exist.
    ASSERT_TRUE(Fs.Add(u"\\Dir", true));
    ASSERT_TRUE(Fs.Add(u"\\Dir\\File.txt", false));
    ASSERT_TRUE(Fs.Add(u"\\Full", true));
    ASSERT_TRUE(Fs.Add(u"\\Full\\x", false));
    // These two need attributes, which the Add calls above do not pass, so they are made by real
    // creates. They therefore count in Stats as two creates and two closes, and
    // JournalKeepsTheLastRequests relies on that.
    for (auto [Name, Attributes] : {std::pair{u"\\ReadOnly.txt", FILE_ATTRIBUTE_READONLY},
                                    std::pair{u"\\Hidden.txt", FILE_ATTRIBUTE_HIDDEN}}) {
        Opened Made = OpenWith(
            Fs, Request(Name, FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_READ_DATA, Attributes));
        ASSERT_EQ(Made.Status, STATUS_SUCCESS);
        // Closed at once, so that a populated volume starts with no open context and tests can
        // compare OpenContexts with exact numbers.
        CloseHandle(Fs, Made);
    }
}

class MemFsOpen : public ::testing::Test {
  protected:
    // Populate fails through ASSERT, and GoogleTest does not run a test body after a fatal failure
    // in SetUp, so no test works on a half-filled tree.
    void SetUp() override { Populate(Fs); }

    // The clock stands still, so a creation time can be compared with an exact value.
    MemFs Fs{[] { return uint64_t{132000000000000000}; }};
};

// Each row is one open on a newly populated volume. Rows spell the names in another case than
// Populate does (\dir\file.txt for \Dir\File.txt), so the successes also show that lookup ignores
// case.
TEST_F(MemFsOpen, DispositionsGiveTheirOutcomeOrError) {
    constexpr uint32_t Dir = FILE_DIRECTORY_FILE;
    constexpr uint32_t NonDir = FILE_NON_DIRECTORY_FILE;
    constexpr uint32_t Write = FILE_WRITE_DATA;
    struct Case {
        const char16_t* Name;
        // The row with 6 is one above FILE_OVERWRITE_IF (5), the highest disposition defined, and
        // must be refused even though the file exists.
        uint32_t Disposition;
        uint32_t Options;
        // Matters beyond reading and writing: FILE_DELETE_ON_CLOSE without DELETE access is an
        // invalid parameter, while with DELETE the open gets as far as the checks on whether the
        // entry can be deleted.
        uint32_t Access;
        // Attributes asked for by the open. Overwriting a hidden file must name
        // FILE_ATTRIBUTE_HIDDEN again: the same overwrite of \hidden.txt is denied with 0 and
        // succeeds with the flag.
        uint32_t Attributes;
        NTSTATUS Status;
        uint32_t Outcome; // checked on success, and for the two that report one
        // Compared on success only. Failing rows hold false as a filler, even where the name is a
        // directory, as in the collision on \dir.
        bool Directory;
    } Cases[] = {
        // An existing file, by each disposition.
        {u"\\dir\\file.txt", FILE_OPEN, 0, FILE_READ_DATA, 0, STATUS_SUCCESS, FILE_OPENED, false},
        {u"\\dir\\file.txt", FILE_OPEN_IF, 0, FILE_READ_DATA, 0, STATUS_SUCCESS, FILE_OPENED,
         false},
        {u"\\dir\\file.txt", FILE_CREATE, 0, FILE_READ_DATA, 0, STATUS_OBJECT_NAME_COLLISION,
         FILE_EXISTS, false},
        {u"\\dir\\file.txt", FILE_OVERWRITE, 0, Write, 0, STATUS_SUCCESS, FILE_OVERWRITTEN, false},
        {u"\\dir\\file.txt", FILE_OVERWRITE_IF, 0, Write, 0, STATUS_SUCCESS, FILE_OVERWRITTEN,
         false},
        {u"\\dir\\file.txt", FILE_SUPERSEDE, 0, Write, 0, STATUS_SUCCESS, FILE_SUPERSEDED, false},
        {u"\\dir\\file.txt", FILE_OPEN, Dir, FILE_READ_DATA, 0, STATUS_NOT_A_DIRECTORY, 0, false},
        // A missing name, by each disposition.
        {u"\\dir\\new", FILE_OPEN, 0, FILE_READ_DATA, 0, STATUS_OBJECT_NAME_NOT_FOUND,
         FILE_DOES_NOT_EXIST, false},
        {u"\\dir\\new", FILE_OVERWRITE, 0, Write, 0, STATUS_OBJECT_NAME_NOT_FOUND,
         FILE_DOES_NOT_EXIST, false},
        {u"\\dir\\new", FILE_CREATE, 0, Write, 0, STATUS_SUCCESS, FILE_CREATED, false},
        {u"\\dir\\new", FILE_OPEN_IF, 0, Write, 0, STATUS_SUCCESS, FILE_CREATED, false},
        {u"\\dir\\new", FILE_OVERWRITE_IF, 0, Write, 0, STATUS_SUCCESS, FILE_CREATED, false},
        {u"\\dir\\new", FILE_SUPERSEDE, 0, Write, 0, STATUS_SUCCESS, FILE_CREATED, false},
        {u"\\dir\\newdir", FILE_CREATE, Dir, FILE_READ_DATA, 0, STATUS_SUCCESS, FILE_CREATED, true},
        {u"\\dir\\newdir", FILE_OPEN_IF, Dir, FILE_READ_DATA, 0, STATUS_SUCCESS, FILE_CREATED,
         true},
        // Directories: opened, never replaced.
        {u"\\DIR", FILE_OPEN, 0, FILE_READ_DATA, 0, STATUS_SUCCESS, FILE_OPENED, true},
        {u"\\", FILE_OPEN, Dir, FILE_READ_DATA, 0, STATUS_SUCCESS, FILE_OPENED, true},
        {u"\\dir", FILE_OPEN_IF, Dir, FILE_READ_DATA, 0, STATUS_SUCCESS, FILE_OPENED, true},
        {u"\\dir", FILE_CREATE, Dir, FILE_READ_DATA, 0, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS,
         false},
        {u"\\dir", FILE_OPEN, NonDir, FILE_READ_DATA, 0, STATUS_FILE_IS_A_DIRECTORY, 0, false},
        {u"\\", FILE_OPEN, NonDir, FILE_READ_DATA, 0, STATUS_FILE_IS_A_DIRECTORY, 0, false},
        {u"\\dir", FILE_OVERWRITE_IF, 0, Write, 0, STATUS_OBJECT_NAME_COLLISION, 0, false},
        {u"\\dir", FILE_SUPERSEDE, 0, Write, 0, STATUS_OBJECT_NAME_COLLISION, 0, false},
        // Paths through what is missing or is a file.
        {u"\\missing\\new", FILE_CREATE, 0, Write, 0, STATUS_OBJECT_PATH_NOT_FOUND, 0, false},
        {u"\\dir\\file.txt\\new", FILE_CREATE, 0, Write, 0, STATUS_OBJECT_PATH_NOT_FOUND, 0, false},
        // Names no file can have.
        {u"", FILE_OPEN, 0, FILE_READ_DATA, 0, STATUS_OBJECT_NAME_INVALID, 0, false},
        {u"dir", FILE_OPEN, 0, FILE_READ_DATA, 0, STATUS_OBJECT_NAME_INVALID, 0, false},
        {u"\\dir\\\\file.txt", FILE_OPEN, 0, FILE_READ_DATA, 0, STATUS_OBJECT_NAME_INVALID, 0,
         false},
        {u"\\dir\\", FILE_OPEN, 0, FILE_READ_DATA, 0, STATUS_OBJECT_NAME_INVALID, 0, false},
        {u"\\dir\\..\\x", FILE_OPEN, 0, FILE_READ_DATA, 0, STATUS_OBJECT_NAME_INVALID, 0, false},
        {u"\\dir\\.", FILE_OPEN, 0, FILE_READ_DATA, 0, STATUS_OBJECT_NAME_INVALID, 0, false},
        {u"\\a:stream", FILE_CREATE, 0, Write, 0, STATUS_OBJECT_NAME_INVALID, 0, false},
        {u"\\a*b", FILE_CREATE, 0, Write, 0, STATUS_OBJECT_NAME_INVALID, 0, false},
        {u"\\a\x0001", FILE_CREATE, 0, Write, 0, STATUS_OBJECT_NAME_INVALID, 0, false},
        // Read-only and hidden files.
        {u"\\readonly.txt", FILE_OPEN, 0, FILE_READ_DATA, 0, STATUS_SUCCESS, FILE_OPENED, false},
        {u"\\readonly.txt", FILE_OPEN, 0, Write, 0, STATUS_ACCESS_DENIED, 0, false},
        {u"\\readonly.txt", FILE_OVERWRITE, 0, FILE_READ_DATA, 0, STATUS_ACCESS_DENIED, 0, false},
        {u"\\readonly.txt", FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE, 0, STATUS_CANNOT_DELETE, 0,
         false},
        {u"\\hidden.txt", FILE_OVERWRITE, 0, Write, 0, STATUS_ACCESS_DENIED, 0, false},
        {u"\\hidden.txt", FILE_OVERWRITE, 0, Write, FILE_ATTRIBUTE_HIDDEN, STATUS_SUCCESS,
         FILE_OVERWRITTEN, false},
        // Combinations no open may ask for.
        {u"\\dir", FILE_OPEN, Dir | NonDir, FILE_READ_DATA, 0, STATUS_INVALID_PARAMETER, 0, false},
        {u"\\dir\\d", FILE_OVERWRITE_IF, Dir, Write, 0, STATUS_INVALID_PARAMETER, 0, false},
        {u"\\dir\\d", FILE_SUPERSEDE, Dir, Write, 0, STATUS_INVALID_PARAMETER, 0, false},
        {u"\\dir\\file.txt", FILE_OPEN, FILE_DELETE_ON_CLOSE, FILE_READ_DATA, 0,
         STATUS_INVALID_PARAMETER, 0, false},
        {u"\\dir\\file.txt", 6, 0, FILE_READ_DATA, 0, STATUS_INVALID_PARAMETER, 0, false},
        // What cannot be deleted.
        {u"\\", FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE, 0, STATUS_CANNOT_DELETE, 0, false},
        {u"\\full", FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE, 0, STATUS_DIRECTORY_NOT_EMPTY, 0,
         false},
        {u"\\dir\\ro", FILE_CREATE, FILE_DELETE_ON_CLOSE, DELETE, FILE_ATTRIBUTE_READONLY,
         STATUS_CANNOT_DELETE, 0, false},
    };
    for (const Case& C : Cases) {
        // Each case on a volume of its own.
        MemFs Fresh;
        // Sharing one volume would make rows depend on each other: once FILE_CREATE has made
        // \dir\new, the FILE_OPEN_IF row after it would report FILE_OPENED instead of
        // FILE_CREATED.
        Populate(Fresh);
        std::u16string Name = C.Name;
        // The trace gives the length of the name, not its text, since names here are UTF-16 and
        // may be empty or hold a control character. \dir\file.txt shows as 13 chars.
        SCOPED_TRACE(testing::Message()
                     << "name of " << Name.size() << " chars, disposition " << C.Disposition
                     << ", options 0x" << std::hex << C.Options);
        Opened O = OpenWith(Fresh, Request(Name, C.Disposition, C.Options, C.Access, C.Attributes));
        EXPECT_EQ(O.Status, C.Status);
        // The 0 in other failing rows is a filler and must not be compared, as 0 is also the value
        // of FILE_SUPERSEDED. The collision of FILE_OVERWRITE_IF on \dir is such a row, although
        // FILE_CREATE on \dir with the same status does have its outcome checked.
        if (NT_SUCCESS(C.Status) || C.Outcome == FILE_EXISTS || C.Outcome == FILE_DOES_NOT_EXIST) {
            EXPECT_EQ(O.Answer.Outcome, C.Outcome);
        }
        // Tests the status received, not the one expected, so a case that succeeds by mistake
        // still has its handle closed.
        if (NT_SUCCESS(O.Status)) {
            EXPECT_EQ(O.Answer.Directory, C.Directory);
            // A successful open must give a nonzero context.
            EXPECT_NE(O.Answer.Context, 0u);
            EXPECT_EQ(Fresh.Stats().OpenContexts, 1u);
            CloseHandle(Fresh, O);
        }
        // Reached on both paths: after a success it shows that cleanup and close gave the context
        // back, after a failure that none was kept.
        EXPECT_EQ(Fresh.Stats().OpenContexts, 0u) << "a failed open keeps no context";
    }
}

// The name is stored as the create spelled it, but compared without case, including letters
// outside ASCII: Ü matches ü and ï matches Ï.
TEST_F(MemFsOpen, CreatedNamesKeepTheirCaseAndMatchWithout) {
    Opened O = OpenWith(Fs, Request(u"\\Dir\\MiXeD Ünïcode.TXT", FILE_CREATE));
    ASSERT_EQ(O.Status, STATUS_SUCCESS);
    CloseHandle(Fs, O);
    // Asserted first, so that NameOf is asked about a name known to exist.
    ASSERT_NE(Fs.Find(u"\\dir\\mixed üNÏCODE.txt"), nullptr);
    EXPECT_EQ(Fs.NameOf(u"\\dir\\mixed üNÏCODE.txt"), u"MiXeD Ünïcode.TXT");
    Opened Again = OpenWith(Fs, Request(u"\\DIR\\MIXED ÜNÏCODE.TXT", FILE_CREATE));
    // The create fails, so there is no handle to close.
    EXPECT_EQ(Again.Status, STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(MemFsOpen, CreateAndOverwriteSetAttributesAndIdentity) {
    Opened File = OpenWith(Fs, Request(u"\\dir\\f", FILE_CREATE, 0, FILE_WRITE_DATA,
                                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY));
    ASSERT_EQ(File.Status, STATUS_SUCCESS);
    // Worked through: 0x2 (hidden) and 0x10 (directory) are asked for; the directory bit is
    // dropped and archive (0x20) added, which leaves 0x22.
    EXPECT_EQ(File.Answer.Info.Attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE)
        << "a file never gets the directory attribute";
    Opened Dir = OpenWith(Fs, Request(u"\\dir\\d", FILE_CREATE, FILE_DIRECTORY_FILE));
    ASSERT_EQ(Dir.Status, STATUS_SUCCESS);
    EXPECT_EQ(Dir.Answer.Info.Attributes, FILE_ATTRIBUTE_DIRECTORY);
    // Both handles are still open here, so the two numbers belong to files that exist side by
    // side.
    EXPECT_NE(File.Answer.Info.IndexNumber, Dir.Answer.Info.IndexNumber);
    EXPECT_EQ(File.Answer.Info.CreationTime, 132000000000000000u);
    CloseHandle(Fs, File);
    CloseHandle(Fs, Dir);

    // Hidden is repeated because the file already is hidden and the overwrite would be denied
    // without it. System is new, and archive is added again: 0x2, 0x4 and 0x20 give 0x26.
    Opened Over = OpenWith(Fs, Request(u"\\dir\\f", FILE_OVERWRITE, 0, FILE_WRITE_DATA,
                                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_EQ(Over.Status, STATUS_SUCCESS);
    EXPECT_EQ(Over.Answer.Info.Attributes,
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    // File's handle is closed by now, but its Answer is a copy taken at the open and still holds
    // the number to compare with.
    EXPECT_EQ(Over.Answer.Info.IndexNumber, File.Answer.Info.IndexNumber) << "the same file";
    CloseHandle(Fs, Over);
}

// With OpenTargetDirectory set, the handle is for the parent of the named entry, and Outcome tells
// whether the last part of the name exists in it. A missing last part is thus a success
// (\dir\other.txt), a missing parent an error, and the root, which has no parent, is denied.
TEST_F(MemFsOpen, RenameTargetOpensTheHoldingDirectory) {
    struct Case {
        const char16_t* Name;
        NTSTATUS Status;
        uint32_t Outcome;
    } Cases[] = {
        {u"\\dir\\file.txt", STATUS_SUCCESS, FILE_EXISTS},
        {u"\\dir\\other.txt", STATUS_SUCCESS, FILE_DOES_NOT_EXIST},
        {u"\\top.txt", STATUS_SUCCESS, FILE_DOES_NOT_EXIST},
        {u"\\missing\\x", STATUS_OBJECT_PATH_NOT_FOUND, 0},
        {u"\\", STATUS_ACCESS_DENIED, 0},
    };
    for (const Case& C : Cases) {
        // FILE_OPEN even for names that do not exist: the directory is what gets opened.
        OpenRequest R = Request(C.Name, FILE_OPEN, 0, FILE_WRITE_DATA);
        R.OpenTargetDirectory = true;
        Opened O = OpenWith(Fs, R);
        EXPECT_EQ(O.Status, C.Status);
        if (NT_SUCCESS(O.Status)) {
            EXPECT_EQ(O.Answer.Outcome, C.Outcome);
            // True even for \dir\file.txt, since the answer describes \dir and not the file.
            EXPECT_TRUE(O.Answer.Directory);
            CloseHandle(Fs, O);
        }
    }
    EXPECT_NE(Fs.Find(u"\\dir\\file.txt"), nullptr) << "nothing was touched";
    EXPECT_EQ(Fs.Stats().OpenContexts, 0u);
}

// Delete-on-close takes effect when the last handle is cleaned up, keeps
// the file from new opens meanwhile, and leaves the closing handle's
// context usable until its close.
TEST_F(MemFsOpen, DeleteOnCloseAtTheLastCleanup) {
    Opened Plain = OpenWith(Fs, Request(u"\\dir\\file.txt", FILE_OPEN));
    Opened Deleting =
        OpenWith(Fs, Request(u"\\dir\\file.txt", FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE));
    ASSERT_EQ(Plain.Status, STATUS_SUCCESS);
    ASSERT_EQ(Deleting.Status, STATUS_SUCCESS);
    // The deleting handle is cleaned up first on purpose: the file must remember the request after
    // the handle that made it is gone.
    ASSERT_EQ(Fs.Table().Cleanup(HandleOf(Deleting, true)), STATUS_SUCCESS);
    EXPECT_NE(Fs.Find(u"\\dir\\file.txt"), nullptr) << "another handle is still open";
    // Refused, so it leaves no context to close.
    EXPECT_EQ(OpenWith(Fs, Request(u"\\dir\\file.txt", FILE_OPEN)).Status, STATUS_DELETE_PENDING);
    // This handle never asked for deletion, yet its cleanup removes the name because it is the
    // last one.
    ASSERT_EQ(Fs.Table().Cleanup(HandleOf(Plain)), STATUS_SUCCESS);
    EXPECT_EQ(Fs.Find(u"\\dir\\file.txt"), nullptr);
    // Both closes come after the name is gone; they find their contexts by number, not by path.
    Fs.Table().Close(HandleOf(Plain));
    Fs.Table().Close(HandleOf(Deleting, true));
    EXPECT_EQ(OpenWith(Fs, Request(u"\\dir\\file.txt", FILE_OPEN)).Status,
              STATUS_OBJECT_NAME_NOT_FOUND);
    Opened Again = OpenWith(Fs, Request(u"\\dir\\file.txt", FILE_CREATE));
    EXPECT_EQ(Again.Answer.Outcome, FILE_CREATED) << "the name is free again";
    CloseHandle(Fs, Again);

    // The flag may also come only with the cleanup (the driver's record of
    // the handle), and a directory goes the same way.
    Opened Empty = OpenWith(Fs, Request(u"\\empty", FILE_CREATE, FILE_DIRECTORY_FILE));
    CloseHandle(Fs, Empty, true);
    EXPECT_EQ(Fs.Find(u"\\empty"), nullptr);

    // A directory that gained an entry after its open stays, with it.
    Opened Dir = OpenWith(
        Fs, Request(u"\\d2", FILE_CREATE, FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, DELETE));
    ASSERT_EQ(Dir.Status, STATUS_SUCCESS);
    // Creating inside \d2 still works, because its delete request takes effect at cleanup and not
    // at the open.
    Opened Child = OpenWith(Fs, Request(u"\\d2\\c", FILE_CREATE));
    CloseHandle(Fs, Child);
    // CloseHandle also asserts that the cleanup succeeds: a directory that cannot go because it is
    // not empty is kept without an error.
    CloseHandle(Fs, Dir, true);
    EXPECT_NE(Fs.Find(u"\\d2\\c"), nullptr);
    EXPECT_EQ(Fs.Stats().OpenContexts, 0u);
}

TEST_F(MemFsOpen, HandlesNoContextWasGivenForAreRefused) {
    Opened O = OpenWith(Fs, Request(u"\\dir", FILE_OPEN));
    HandleRequest Unknown;
    // A value well away from the one context open at this point.
    Unknown.Context = O.Answer.Context + 1000;
    EXPECT_EQ(Fs.Table().Cleanup(Unknown), STATUS_INVALID_HANDLE);
    // Close gives no status to check, so the UnknownHandles counter below is what shows that it
    // was refused.
    Fs.Table().Close(Unknown);
    CloseHandle(Fs, O);
    EXPECT_EQ(Fs.Table().Cleanup(HandleOf(O)), STATUS_INVALID_HANDLE) << "closed already";
    Fs.Table().Close(HandleOf(O));
    Counters Seen = Fs.Stats();
    // Two cleanups and two closes: one pair with a number never given out, one pair with a context
    // already closed.
    EXPECT_EQ(Seen.UnknownHandles, 4u);
    EXPECT_EQ(Seen.OpenContexts, 0u);
}

// A close without its cleanup still releases the handle's hold on the
// file, so a delete-pending file goes.
TEST_F(MemFsOpen, CloseWithoutCleanupReleasesTheHandle) {
    Opened O = OpenWith(Fs, Request(u"\\dir\\file.txt", FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE));
    // No Cleanup before this: the close has to drop the handle's hold itself, and as it was the
    // last one, the deletion happens here.
    Fs.Table().Close(HandleOf(O, true));
    EXPECT_EQ(Fs.Find(u"\\dir\\file.txt"), nullptr);
    EXPECT_EQ(Fs.Stats().OpenContexts, 0u);
}

TEST_F(MemFsOpen, JournalKeepsTheLastRequests) {
    // Room for two events, while the create, cleanup and close below make three, so the oldest
    // drops out.
    Fs.KeepJournal(2);
    Opened O = OpenWith(Fs, Request(u"\\dir\\new", FILE_CREATE));
    CloseHandle(Fs, O);
    std::vector<Event> Events = Fs.Journal();
    ASSERT_EQ(Events.size(), 2u);
    EXPECT_EQ(Events[0].What, Event::Kind::Cleanup);
    EXPECT_EQ(Events[1].What, Event::Kind::Close);
    // The close request carries no name, so the path comes from what the volume keeps for the
    // context.
    EXPECT_EQ(Events[1].Path, u"\\dir\\new");
    Counters Seen = Fs.Stats();
    // The counters are not cut to the journal's length, and the four entries Populate made with
    // Add are not counted as creates.
    EXPECT_EQ(Seen.Created, 3u) << "the two of the fixture and this one";
    EXPECT_EQ(Seen.Closes, 3u);
}

// Add reports a refusal as false with no status, so Why is what tells a failing row apart.
TEST(MemFsTree, AddRefusesWhatCannotBe) {
    MemFs Fs;
    ASSERT_TRUE(Fs.Add(u"\\a", true));
    ASSERT_TRUE(Fs.Add(u"\\a\\f", false));
    struct Case {
        const char16_t* Path;
        const char* Why;
    } Cases[] = {
        {u"\\", "the root exists"},           {u"", "no name"},
        {u"\\A", "taken, whatever the case"}, {u"\\missing\\x", "no parent"},
        {u"\\a\\f\\x", "parent is a file"},   {u"\\a\\b:c", "not a name"},
    };
    for (const Case& C : Cases) {
        EXPECT_FALSE(Fs.Add(C.Path, false)) << C.Why;
    }
    EXPECT_EQ(Fs.Stats().OpenContexts, 0u);
}

} // namespace
} // namespace tarvo::memfs

namespace tarvo::memfs {
namespace {

// Cleanup and close of a handle the table opened.
void Done(FileSystem& Ops, uint64_t Context) {
    // Sets the context and nothing else. Deletions closed through here therefore rest on
    // FILE_DELETE_ON_CLOSE given at the open. Unlike CloseHandle, it still closes after a failed
    // cleanup, because EXPECT_EQ does not return.
    HandleRequest H;
    H.Context = Context;
    EXPECT_EQ(Ops.Cleanup(H), STATUS_SUCCESS);
    Ops.Close(H);
}

// What a directory lists, by name.
std::vector<std::u16string> Listing(FileSystem& Ops, const std::u16string& Directory) {
    // Checks with EXPECT throughout, since ASSERT cannot be used in a function that returns a
    // value. Names come in the order the file system gives them, and callers compare that order
    // too.
    OpenAnswer Opened;
    OpenRequest R = Request(Directory, FILE_OPEN, FILE_DIRECTORY_FILE);
    EXPECT_EQ(Ops.Open(R, Opened), STATUS_SUCCESS);
    std::vector<std::u16string> Names;
    ListDirectoryRequest List;
    List.Context = Opened.Context;
    EXPECT_EQ(Ops.ListDirectory(List,
                                [&](const DirectoryEntry& E) {
                                    Names.emplace_back(E.Name);
                                    // True asks for the next entry; the name was copied into
                                    // Names, so it outlives the callback.
                                    return true;
                                }),
              STATUS_SUCCESS);
    Done(Ops, Opened.Context);
    return Names;
}

// The count belongs to the file, so any of its names gives the same number.
uint32_t LinksOf(FileSystem& Ops, const std::u16string& Path) {
    OpenAnswer Opened;
    EXPECT_EQ(Ops.Open(Request(Path, FILE_OPEN), Opened), STATUS_SUCCESS);
    FileInformationRequest Q;
    Q.Context = Opened.Context;
    FileInformation Info;
    EXPECT_EQ(Ops.GetFileInformation(Q, Info), STATUS_SUCCESS);
    Done(Ops, Opened.Context);
    return Info.NumberOfLinks;
}

// Hard links: each name counts as a link and is listed as it was given,
// the data is one file's under every name, and it stays until its last
// name goes.
TEST(MemFsLinks, EachLinkIsANameOfItsOwnAndTheFileGoesWithTheLast) {
    MemFs Fs;
    FileSystem Ops = Fs.Table();
    ASSERT_TRUE(Fs.Add(u"\\a", true));
    ASSERT_TRUE(Fs.Add(u"\\b", true));
    OpenAnswer File;
    ASSERT_EQ(Ops.Open(Request(u"\\a\\One.txt", FILE_CREATE, 0, FILE_WRITE_DATA), File),
              STATUS_SUCCESS);
    // No offset is set; the later check of the contents shows the five bytes as the whole file.
    WriteRequest W;
    W.Context = File.Context;
    const uint8_t Bytes[] = {1, 2, 3, 4, 5};
    W.Data = Bytes;
    WriteAnswer Written;
    ASSERT_EQ(Ops.Write(W, Written), STATUS_SUCCESS);
    // Unlike the case tables above, these steps run in order on one file, and each sees the links
    // made before it.
    struct Step {
        const char16_t* NewName;
        bool Replace;
        NTSTATUS Status;
    };
    const Step Steps[] = {
        {u"\\b\\Two.txt", false, STATUS_SUCCESS},
        {u"\\a\\Three.txt", false, STATUS_SUCCESS},
        {u"\\B\\two.TXT", false, STATUS_SUCCESS}, // its own name already
        {u"\\missing\\x", false, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\b", false, STATUS_OBJECT_NAME_COLLISION},
    };
    for (const Step& S : Steps) {
        LinkRequest L;
        // The handle from the create stays open through all the steps and stands for the file
        // being linked; NewFileName is the name to add.
        L.Context = File.Context;
        L.FileName = u"\\a\\One.txt";
        L.NewFileName = S.NewName;
        L.ReplaceIfExists = S.Replace;
        EXPECT_EQ(Ops.Link(L), S.Status) << Utf8(S.NewName);
    }
    Done(Ops, File.Context);
    // One.txt, Two.txt and Three.txt make 3. Linking \B\two.TXT succeeded without adding a name,
    // and the two refused steps left nothing behind.
    EXPECT_EQ(LinksOf(Ops, u"\\a\\One.txt"), 3u);
    EXPECT_EQ(LinksOf(Ops, u"\\b\\two.txt"), 3u);
    // Two.txt keeps its first spelling; the later request for two.TXT did not change it.
    EXPECT_EQ(Listing(Ops, u"\\a"), (std::vector<std::u16string>{u"One.txt", u"Three.txt"}));
    EXPECT_EQ(Listing(Ops, u"\\b"), (std::vector<std::u16string>{u"Two.txt"}));
    EXPECT_EQ(Fs.UsedBytes(), 5u) << "one file's data, however many names";

    // Deleting one name leaves the others, and the data under them.
    OpenAnswer Doomed;
    ASSERT_EQ(Ops.Open(Request(u"\\a\\One.txt", FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE), Doomed),
              STATUS_SUCCESS);
    Done(Ops, Doomed.Context);
    EXPECT_EQ(Fs.Find(u"\\a\\One.txt"), nullptr);
    EXPECT_EQ(Fs.Contents(u"\\b\\Two.txt"),
              std::vector<uint8_t>(std::begin(Bytes), std::end(Bytes)));
    // Down from 3 to 2, seen through a name that was not the one deleted.
    EXPECT_EQ(LinksOf(Ops, u"\\a\\Three.txt"), 2u);
    EXPECT_EQ(Fs.UsedBytes(), 5u);

    // A rename moves only the name it was opened by.
    OpenAnswer Moving;
    ASSERT_EQ(Ops.Open(Request(u"\\a\\Three.txt", FILE_OPEN, 0, DELETE), Moving), STATUS_SUCCESS);
    RenameRequest R;
    R.Context = Moving.Context;
    R.FileName = u"\\a\\Three.txt";
    R.NewFileName = u"\\b\\Four.txt";
    EXPECT_EQ(Ops.Rename(R), STATUS_SUCCESS);
    Done(Ops, Moving.Context);
    EXPECT_EQ(Listing(Ops, u"\\a"), std::vector<std::u16string>{});
    // Four.txt comes first although Two.txt is older, so the listing goes by name and not by age.
    EXPECT_EQ(Listing(Ops, u"\\b"), (std::vector<std::u16string>{u"Four.txt", u"Two.txt"}));
    // Still 2: a rename swaps one name for another and adds no link.
    EXPECT_EQ(LinksOf(Ops, u"\\b\\Four.txt"), 2u);

    // Renamed onto another of its own names, the handle's name goes.
    ASSERT_EQ(Ops.Open(Request(u"\\b\\Four.txt", FILE_OPEN, 0, DELETE), Moving), STATUS_SUCCESS);
    // The earlier context was closed by Done, so the reused request needs the one from the new
    // open, along with both names.
    R.Context = Moving.Context;
    R.FileName = u"\\b\\Four.txt";
    R.NewFileName = u"\\b\\Two.txt";
    EXPECT_EQ(Ops.Rename(R), STATUS_SUCCESS);
    Done(Ops, Moving.Context);
    // The target keeps its place and Four.txt disappears, so two names become one and the count
    // falls from 2 to 1 with the data untouched.
    EXPECT_EQ(Listing(Ops, u"\\b"), std::vector<std::u16string>{u"Two.txt"});
    EXPECT_EQ(LinksOf(Ops, u"\\b\\Two.txt"), 1u);
    EXPECT_EQ(Fs.UsedBytes(), 5u);

    // The last name goes: so does the data.
    ASSERT_EQ(Ops.Open(Request(u"\\b\\Two.txt", FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE), Doomed),
              STATUS_SUCCESS);
    Done(Ops, Doomed.Context);
    // The five bytes were held once for all the names, so they are given back once, with the last
    // name.
    EXPECT_EQ(Fs.UsedBytes(), 0u);
    EXPECT_EQ(Fs.Stats().OpenContexts, 0u);
}

} // namespace
} // namespace tarvo::memfs
