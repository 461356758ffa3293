// Setting information end to end: applications rename, link, truncate,
// extend and delete files on a volume served by memfs through the service
// library, and read back what the volume holds. The bad cases (renames onto
// themselves, into their own subtree, onto open files and directories, to
// odd or overlong names; deletes of non-empty directories; sizes that are
// negative or near 2^63) get their documented status and lose no data.
// Every test ends with the verifier check.
#include <cstring>

#include "platform/information.h"
#include "readwrite/readwrite_fixture.h"

namespace tarvo_readwrite_test {
namespace {

// With a synchronous handle a call returns when the operation is finished, so the tests can look
// at the volume right after it. The option requires SYNCHRONIZE access, which OpenFor adds.
constexpr ULONG Sync = FILE_SYNCHRONOUS_IO_NONALERT;

class MemfsSetInformationTest : public ReadWriteTest {
  protected:
    void SetUp() override {
        ReadWriteTest::SetUp();
        // The macro stops SetUp when the mount fails fatally; a plain call would carry on after an
        // ASSERT inside it.
        ASSERT_NO_FATAL_FAILURE(MountMemfs());
    }
    void TearDown() override {
        // The volume is unmounted before the base class tears down, and only if it is being
        // served, so a test whose mount failed does not report a second error here.
        if (Served) {
            EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
        }
        ReadWriteTest::TearDown();
    }
    // A file of the volume with Data in it.
    void MakeFile(const std::u16string& Path, const std::vector<UCHAR>& Data) {
        // The name is put directly into the volume, while the data is written through an
        // application's handle and so takes the path under test. The name must not exist yet. A
        // failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(Fs.Add(Path, false));
        HANDLE H = OpenReadWrite(Path);
        if (!Data.empty()) {
            ASSERT_EQ(Write(H, Data, 0).Status, STATUS_SUCCESS);
        }
        ASSERT_EQ(CloseFile(H), STATUS_SUCCESS);
    }
    // A failed open is reported with the path but does not stop the test, which then goes on with
    // whatever handle came back.
    HANDLE OpenFor(const std::u16string& Path, ACCESS_MASK Access, ULONG Options = 0) {
        tarvo_files_test::OpenArgs Args;
        Args.Options = Sync | Options;
        Args.Access = Access | SYNCHRONIZE;
        tarvo_files_test::AppOpen Open = OpenFile(Path, Args);
        EXPECT_EQ(Open.Status, STATUS_SUCCESS) << tarvo::Utf8(Path);
        return Open.Handle;
    }
    NTSTATUS Set(HANDLE Handle, const void* Record, ULONG Length, FILE_INFORMATION_CLASS Class,
                 ULONG_PTR* Information = nullptr) {
        // The handles belong to the application's process, so the call is made attached to it; As
        // ends the attachment when the function returns.
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK IoStatus{};
        NTSTATUS Status =
            NtSetInformationFile(Handle, &IoStatus, const_cast<void*>(Record), Length, Class);
        if (Information != nullptr) {
            *Information = IoStatus.Information;
        }
        return Status;
    }
    NTSTATUS RenameTo(HANDLE Handle, std::u16string_view Name, bool Replace,
                      FILE_INFORMATION_CLASS Class = FileRenameInformation) {
        // The buffer starts zeroed, so RootDirectory is null and the name counts as a bare name or
        // a full path. Two spare bytes follow the name and are not part of FileNameLength. In the
        // 64-bit layout "b" gives 20 + 2 + 2 = 24 bytes, the size of the structure itself. The
        // link record has the same layout, so FileLinkInformation works with it too.
        std::vector<UCHAR> Bytes(offsetof(FILE_RENAME_INFORMATION, FileName) + Name.size() * 2 + 2);
        auto* Info = reinterpret_cast<PFILE_RENAME_INFORMATION>(Bytes.data());
        Info->ReplaceIfExists = Replace;
        Info->FileNameLength = (ULONG)(Name.size() * 2);
        std::memcpy(Info->FileName, Name.data(), Name.size() * 2);
        return Set(Handle, Bytes.data(), (ULONG)Bytes.size(), Class);
    }
    NTSTATUS SetSize(HANDLE Handle, LONGLONG Size, FILE_INFORMATION_CLASS Class) {
        // The end-of-file and the allocation record each consist of one LARGE_INTEGER, so the same
        // value serves both classes.
        LARGE_INTEGER Value;
        Value.QuadPart = Size;
        return Set(Handle, &Value, sizeof(Value), Class);
    }
    // Passing false for Delete clears a mark set earlier.
    NTSTATUS MarkDeleted(HANDLE Handle, bool Delete = true) {
        FILE_DISPOSITION_INFORMATION Disposition{Delete};
        return Set(Handle, &Disposition, sizeof(Disposition), FileDispositionInformation);
    }
    bool Exists(const std::u16string& Path) { return Fs.Find(Path) != nullptr; }
};

struct RenameCase {
    const char* What;
    std::u16string From;
    std::u16string To; // as the application gives it
    bool Replace;
    NTSTATUS Status;
    std::u16string Lands; // where the data is afterwards
};

TEST_F(MemfsSetInformationTest, RenamesMoveTheDataOrLoseNothing) {
    // These 16400 characters take 32800 bytes and are refused with STATUS_INVALID_PARAMETER. The
    // 256-character name in the table is short enough to reach memfs, which refuses it as an
    // invalid name, so the two limits are told apart by their status.
    const std::u16string Long(16400, u'n');
    const RenameCase Cases[] = {
        {"a bare name", u"\\d\\a", u"b", false, STATUS_SUCCESS, u"\\d\\b"},
        {"into another directory", u"\\d\\a", u"\\??\\M:\\e\\a", false, STATUS_SUCCESS, u"\\e\\a"},
        {"the case only", u"\\d\\a", u"A", false, STATUS_SUCCESS, u"\\d\\A"},
        {"onto itself", u"\\d\\a", u"a", false, STATUS_SUCCESS, u"\\d\\a"},
        {"onto a file, without replacing", u"\\d\\a", u"taken", false, STATUS_OBJECT_NAME_COLLISION,
         u"\\d\\a"},
        {"onto a file, replacing it", u"\\d\\a", u"taken", true, STATUS_SUCCESS, u"\\d\\taken"},
        {"onto a directory", u"\\d\\a", u"\\??\\M:\\e", true, STATUS_ACCESS_DENIED, u"\\d\\a"},
        {"to a name with a wildcard", u"\\d\\a", u"x*y", false, STATUS_OBJECT_NAME_INVALID,
         u"\\d\\a"},
        {"to a name with a colon", u"\\d\\a", u"x:y", false, STATUS_OBJECT_NAME_INVALID, u"\\d\\a"},
        {"to letters of other scripts", u"\\d\\a", u"\u00e4\u00df \u20ac\u03a9.txt", false,
         STATUS_SUCCESS, u"\\d\\\u00e4\u00df \u20ac\u03a9.txt"},
        {"to a name too long for a record", u"\\d\\a", Long, false, STATUS_INVALID_PARAMETER,
         u"\\d\\a"},
        {"to a component too long for memfs", u"\\d\\a", std::u16string(256, u'c'), false,
         STATUS_OBJECT_NAME_INVALID, u"\\d\\a"},
        {"into a missing directory", u"\\d\\a", u"\\??\\M:\\nowhere\\a", false,
         STATUS_OBJECT_PATH_NOT_FOUND, u"\\d\\a"},
    };
    for (const RenameCase& C : Cases) {
        SCOPED_TRACE(C.What);
        ASSERT_TRUE(Fs.Add(u"\\d", true));
        ASSERT_TRUE(Fs.Add(u"\\e", true));
        MakeFile(u"\\d\\a", Pattern(5000, 1));
        MakeFile(u"\\d\\taken", Pattern(100, 2));
        // DELETE is the access a rename needs; FILE_READ_DATA is there for reading the file back
        // through the same handle afterwards.
        HANDLE H = OpenFor(C.From, DELETE | FILE_READ_DATA);
        EXPECT_EQ(RenameTo(H, C.To, C.Replace), C.Status);
        // Checked after refused renames as well: the data must then still be found under the old
        // name.
        EXPECT_EQ(Fs.Contents(C.Lands), Pattern(5000, 1));
        if (NT_SUCCESS(C.Status)) {
            // Compares the stored spelling of the last component, which matters for the case that
            // renames a to A, where finding the file would not prove that the new case was kept.
            EXPECT_EQ(Fs.NameOf(C.Lands), C.Lands.substr(C.Lands.rfind(u'\\') + 1));
            // The driver keeps its own copy of the name in the FCB, and it has to follow the
            // rename. Length counts bytes, so half of it is the number of characters.
            EXPECT_EQ(tarvo::Utf8(
                          std::u16string(FcbOf(H)->FileName.Buffer, FcbOf(H)->FileName.Length / 2)),
                      tarvo::Utf8(C.Lands));
            // The handle still reads the file under its new name.
            std::vector<UCHAR> Back(5000);
            EXPECT_EQ(Read(H, Back, 0).Status, STATUS_SUCCESS);
            EXPECT_EQ(Back, Pattern(5000, 1));
        }
        // When the rename replaced this file, its name now holds the moved data, which was checked
        // above.
        if (C.Lands != u"\\d\\taken") {
            EXPECT_EQ(Fs.Contents(u"\\d\\taken"), Pattern(100, 2)) << "the other file is intact";
        }
        ASSERT_EQ(CloseFile(H), STATUS_SUCCESS);
        // Start the next case from an empty volume.
        for (const std::u16string& Path : {C.Lands, std::u16string(u"\\d\\taken"),
                                           std::u16string(u"\\d"), std::u16string(u"\\e")}) {
            // The files come before the directories in the list, since a directory with entries
            // cannot be deleted. After the replacing rename C.Lands and the taken file are the
            // same path, and the second round finds nothing to delete.
            if (Exists(Path)) {
                HANDLE Gone = OpenFor(Path, DELETE);
                EXPECT_EQ(MarkDeleted(Gone), STATUS_SUCCESS) << tarvo::Utf8(Path);
                EXPECT_EQ(CloseFile(Gone), STATUS_SUCCESS);
            }
        }
        ASSERT_FALSE(Exists(u"\\d"));
    }
}

// Two refusals with different causes are tried first, then a move that works. All three go through
// one handle, so a refused rename must leave it usable.
TEST_F(MemfsSetInformationTest, ADirectoryCannotMoveIntoItsOwnSubtreeButMovesWithItsFiles) {
    ASSERT_TRUE(Fs.Add(u"\\d", true));
    ASSERT_TRUE(Fs.Add(u"\\d\\sub", true));
    MakeFile(u"\\d\\sub\\f", Pattern(300));
    HANDLE Dir = OpenFor(u"\\d", DELETE, FILE_DIRECTORY_FILE);
    EXPECT_EQ(RenameTo(Dir, u"\\??\\M:\\d\\sub\\d2", false), STATUS_INVALID_PARAMETER);
    // Its own directory as the target is opened without sharing the delete
    // access the handle holds.
    EXPECT_EQ(RenameTo(Dir, u"\\??\\M:\\d\\d2", false), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(Fs.Contents(u"\\d\\sub\\f"), Pattern(300));
    // The directory lies in the root, so the bare name puts it there as \moved. The file is then
    // looked up two levels further down, which shows that the whole subtree follows its top
    // directory.
    EXPECT_EQ(RenameTo(Dir, u"moved", false), STATUS_SUCCESS);
    EXPECT_EQ(Fs.Contents(u"\\moved\\sub\\f"), Pattern(300));
    EXPECT_FALSE(Exists(u"\\d"));
}

TEST_F(MemfsSetInformationTest, ARenameOntoAnOpenFileIsRefusedAndBothKeepTheirData) {
    ASSERT_TRUE(Fs.Add(u"\\d", true));
    MakeFile(u"\\d\\a", Pattern(10, 1));
    MakeFile(u"\\d\\b", Pattern(20, 2));
    HANDLE Target = OpenFor(u"\\d\\b", FILE_READ_DATA);
    HANDLE H = OpenFor(u"\\d\\a", DELETE);
    // Replacing is allowed here, so the refusal comes from the open handle on the target and not
    // from a name collision.
    EXPECT_EQ(RenameTo(H, u"b", true), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Fs.Contents(u"\\d\\a"), Pattern(10, 1));
    EXPECT_EQ(Fs.Contents(u"\\d\\b"), Pattern(20, 2));
    ASSERT_EQ(CloseFile(Target), STATUS_SUCCESS);
    // The same call through the same handle succeeds as soon as the target is closed, and b then
    // holds the 10 bytes of a.
    EXPECT_EQ(RenameTo(H, u"b", true), STATUS_SUCCESS);
    EXPECT_EQ(Fs.Contents(u"\\d\\b"), Pattern(10, 1));
}

TEST_F(MemfsSetInformationTest, ALinkGivesTheFileASecondNameThatOutlivesTheFirst) {
    MakeFile(u"\\a", Pattern(64));
    // Read access is enough to add a name; the old one stays, so DELETE is not needed as it is for
    // a rename.
    HANDLE H = OpenFor(u"\\a", FILE_READ_DATA);
    EXPECT_EQ(RenameTo(H, u"b", false, FileLinkInformation), STATUS_SUCCESS);
    // Asking for the same link again is no collision even without replacing, because b already
    // names this very file. The name c below belongs to another file and does collide.
    EXPECT_EQ(RenameTo(H, u"b", false, FileLinkInformation), STATUS_SUCCESS) << "its own name";
    MakeFile(u"\\c", {});
    EXPECT_EQ(RenameTo(H, u"c", false, FileLinkInformation), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(Fs.Contents(u"\\b"), Pattern(64));
    ASSERT_EQ(CloseFile(H), STATUS_SUCCESS);
    // Deleting needs a handle with DELETE access, which H did not have. It is opened through \a,
    // so only that name goes, and the data stays reachable as \b.
    HANDLE First = OpenFor(u"\\a", DELETE);
    EXPECT_EQ(MarkDeleted(First), STATUS_SUCCESS);
    ASSERT_EQ(CloseFile(First), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(u"\\a"));
    EXPECT_EQ(Fs.Contents(u"\\b"), Pattern(64));
}

// The expected content is the first Left bytes of the original followed by zeros up to Length.
// Extending to 9000 has Left 4096 and so 4904 zeros. A refused size keeps 4096 for both.
struct SizeCase {
    const char* What;
    FILE_INFORMATION_CLASS Class;
    LONGLONG Size;
    NTSTATUS Status;
    size_t Left; // bytes of the original data the file keeps
    size_t Length;
};

// The two classes differ above the data: a larger end of file lengthens the file, a larger
// allocation leaves its length alone. Below the data both cut it. Negative sizes are invalid
// parameters, while those near 2^63 are valid numbers that the volume has no room for.
TEST_F(MemfsSetInformationTest, SizesCutAndExtendFilesAndImpossibleOnesChangeNothing) {
    const SizeCase Cases[] = {
        {"cut", FileEndOfFileInformation, 1000, STATUS_SUCCESS, 1000, 1000},
        {"extended with zeros", FileEndOfFileInformation, 9000, STATUS_SUCCESS, 4096, 9000},
        {"emptied", FileEndOfFileInformation, 0, STATUS_SUCCESS, 0, 0},
        {"negative", FileEndOfFileInformation, -1, STATUS_INVALID_PARAMETER, 4096, 4096},
        {"most negative", FileEndOfFileInformation, INT64_MIN, STATUS_INVALID_PARAMETER, 4096,
         4096},
        {"near 2^63", FileEndOfFileInformation, INT64_MAX, STATUS_DISK_FULL, 4096, 4096},
        {"an allocation below the data", FileAllocationInformation, 100, STATUS_SUCCESS, 100, 100},
        {"an allocation above the data", FileAllocationInformation, 1 << 20, STATUS_SUCCESS, 4096,
         4096},
        {"a negative allocation", FileAllocationInformation, -4096, STATUS_INVALID_PARAMETER, 4096,
         4096},
        {"an allocation near 2^63", FileAllocationInformation, INT64_MAX - 1, STATUS_DISK_FULL,
         4096, 4096},
    };
    for (const SizeCase& C : Cases) {
        SCOPED_TRACE(C.What);
        MakeFile(u"\\f", Pattern(4096));
        HANDLE H = OpenFor(u"\\f", FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE);
        EXPECT_EQ(SetSize(H, C.Size, C.Class), C.Status);
        std::vector<UCHAR> Expected = Pattern(4096);
        // Two steps are needed: the first drops what was cut off, the second appends zeros. A
        // single resize to C.Length gives the same result only while Left is the smaller of 4096
        // and Length.
        Expected.resize(C.Left);
        Expected.resize(C.Length, 0);
        EXPECT_EQ(Fs.Contents(u"\\f"), Expected);
        EXPECT_EQ(Fs.Find(u"\\f")->Info.FileSize, C.Length);
        // What the volume holds is what the application reads.
        std::vector<UCHAR> Back(C.Length + 16, 0xEE);
        // The buffer is 16 bytes longer than the file, so a read that went past the end of file
        // would show in the transferred count. For the emptied file it transfers nothing.
        Transfer T = Read(H, Back, 0);
        EXPECT_EQ(T.Information, C.Length);
        Back.resize(T.Information);
        EXPECT_EQ(Back, Expected);
        // The file has to be gone before the next round, because MakeFile adds the same name
        // again.
        EXPECT_EQ(MarkDeleted(H), STATUS_SUCCESS);
        ASSERT_EQ(CloseFile(H), STATUS_SUCCESS);
    }
}

TEST_F(MemfsSetInformationTest, TimesAndAttributesAreSetAndZeroLeavesThemAlone) {
    MakeFile(u"\\f", {});
    // A copy taken before the change, against which the times that must stay are compared.
    tarvo::FileInfo Before = Fs.Find(u"\\f")->Info;
    HANDLE H = OpenFor(u"\\f", FILE_WRITE_ATTRIBUTES);
    FILE_BASIC_INFORMATION Basic{};
    Basic.CreationTime.QuadPart = 130000000000000000;
    // A time of -1 is not stored as a time: the last access time must stay as it was, just like
    // the last write time, which is left at 0.
    Basic.LastAccessTime.QuadPart = -1;
    Basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY;
    EXPECT_EQ(Set(H, &Basic, sizeof(Basic), FileBasicInformation), STATUS_SUCCESS);
    tarvo::FileInfo After = Fs.Find(u"\\f")->Info;
    EXPECT_EQ(After.CreationTime, 130000000000000000u);
    EXPECT_EQ(After.LastAccessTime, Before.LastAccessTime);
    EXPECT_EQ(After.LastWriteTime, Before.LastWriteTime);
    EXPECT_EQ(After.Attributes, (ULONG)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));

    // Resets the record, so the bad time is the only thing it asks for. The attributes in it are
    // 0, and the ones set before must survive the refused call.
    Basic = {};
    Basic.LastWriteTime.QuadPart = -5;
    EXPECT_EQ(Set(H, &Basic, sizeof(Basic), FileBasicInformation), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Fs.Find(u"\\f")->Info.Attributes,
              (ULONG)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(CloseFile(H), STATUS_SUCCESS);
    // Read-only: it cannot be deleted.
    HANDLE D = OpenFor(u"\\f", DELETE);
    // Opening the read-only file for DELETE succeeds; it is the mark that is refused, so closing
    // the handle leaves the file in place.
    EXPECT_EQ(MarkDeleted(D), STATUS_CANNOT_DELETE);
    ASSERT_EQ(CloseFile(D), STATUS_SUCCESS);
    EXPECT_TRUE(Exists(u"\\f"));
}

TEST_F(MemfsSetInformationTest, ADeleteMarkTakesEffectAtTheLastCloseUnlessTakenBack) {
    ASSERT_TRUE(Fs.Add(u"\\d", true));
    MakeFile(u"\\d\\f", Pattern(10));
    HANDLE Dir = OpenFor(u"\\d", DELETE, FILE_DIRECTORY_FILE);
    // The refusal comes when the mark is set, not at the close, and the file object must not be
    // left with DeletePending on.
    EXPECT_EQ(MarkDeleted(Dir), STATUS_DIRECTORY_NOT_EMPTY);
    EXPECT_FALSE(FileObjectOf(Dir)->DeletePending);

    HANDLE First = OpenFor(u"\\d\\f", DELETE);
    // This handle stays open across both rounds below, so closing First or Third is never the last
    // close of the file.
    HANDLE Second = OpenFor(u"\\d\\f", FILE_READ_DATA);
    EXPECT_EQ(MarkDeleted(First), STATUS_SUCCESS);
    EXPECT_TRUE(FileObjectOf(First)->DeletePending);
    EXPECT_EQ(MarkDeleted(First, false), STATUS_SUCCESS);
    EXPECT_FALSE(FileObjectOf(First)->DeletePending);
    ASSERT_EQ(CloseFile(First), STATUS_SUCCESS);
    EXPECT_TRUE(Exists(u"\\d\\f")) << "the mark was taken back";

    // This open also proves that the mark is gone, since a file still marked for deletion refuses
    // new opens.
    HANDLE Third = OpenFor(u"\\d\\f", DELETE);
    EXPECT_EQ(MarkDeleted(Third), STATUS_SUCCESS);
    ASSERT_EQ(CloseFile(Third), STATUS_SUCCESS);
    EXPECT_TRUE(Exists(u"\\d\\f")) << "another handle is still open";
    // Second was opened for reading only and set no mark itself. The file still goes at its close,
    // because the mark belongs to the file and waits for the last handle.
    ASSERT_EQ(CloseFile(Second), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(u"\\d\\f"));

    // The handle that was refused at the start works now, without reopening the directory: whether
    // it is empty is judged at the time of the call.
    EXPECT_EQ(MarkDeleted(Dir), STATUS_SUCCESS) << "empty now";
    ASSERT_EQ(CloseFile(Dir), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(u"\\d"));
}

} // namespace
} // namespace tarvo_readwrite_test
