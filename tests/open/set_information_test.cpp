// The I/O manager's part of NtSetInformationFile: which classes can be set,
// the minimum buffer of each, the right each needs, the position and mode
// it sets itself, the delete handle of a disposition, and the target of a
// rename or link (its directory opened and handed to the file system,
// replace-if-exists from the plain and the Ex records, root-relative
// names, other volumes, names longer than their buffer).
#include <cstring>
#include <vector>

#include "info_fs.h"
#include "open_fixture.h"
#include "platform/information.h"

namespace {

// Requests to set file information are issued as the app, and the test file system's log shows
// which of them got through and in what form. A typical test opens a handle with chosen rights,
// sends one record through Set, then compares the status with the logged requests, the create and
// close counts, or the file object itself. The log and counters are shared state, so loops clear
// the log or take a baseline for each row. The last test leaves the app out and calls from kernel
// mode.
class SetInformationTest : public OpenTest {
  protected:
    // Attaching makes the handle resolve in the app's table. The status block is local and
    // dropped, so callers judge by the returned status and by what the file system logged.
    NTSTATUS Set(HANDLE Handle, const void* Buffer, ULONG Length, FILE_INFORMATION_CLASS Class) {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK Iosb = {};
        return NtSetInformationFile(Handle, &Iosb, const_cast<void*>(Buffer), Length, Class);
    }

    // With Options left at 0 the file is opened for asynchronous I/O; tests of the position and
    // mode pass a synchronous option and SYNCHRONIZE. A failed open is recorded as a test failure
    // and yields a null handle.
    HANDLE OpenWith(ACCESS_MASK Access, ULONG Options = 0,
                    const std::u16string& Name = u"\\Device\\TestFs\\a.txt") {
        OpenArgs A;
        A.Name = Name;
        A.Access = Access;
        A.Options = Options;
        return OpenOrFail(A);
    }

    // Counts from the log's last reset, adding 1 for each set request and 0 for any other kind.
    static size_t SetsSeen() {
        size_t N = 0;
        for (const testfs::InfoSeen& S : testfs::InfoRequests()) {
            N += S.Major == IRP_MJ_SET_INFORMATION;
        }
        return N;
    }
};

// A rename or link record naming Name; FileNameLength as given when Claimed
// is set.
std::vector<UCHAR> TargetRecord(const std::u16string& Name, ULONG FlagsOrReplace,
                                HANDLE Root = nullptr, ULONG Claimed = ~0u) {
    ULONG Bytes = (ULONG)(Name.size() * sizeof(WCHAR));
    // The record has a zeroed character after the name which FileNameLength does not count. In a
    // 64-bit build the name starts at byte 20, so "new.txt" gives 20 + 14 + 2 = 36 bytes.
    std::vector<UCHAR> Out(offsetof(FILE_RENAME_INFORMATION, FileName) + Bytes + sizeof(WCHAR), 0);
    auto* R = reinterpret_cast<PFILE_RENAME_INFORMATION>(Out.data());
    // Flags shares its storage with the plain record's ReplaceIfExists, so TRUE (1) sets that
    // field and the Ex flags fit the same place. Link records have the same layout, which lets one
    // builder serve both.
    R->Flags = FlagsOrReplace;
    R->RootDirectory = Root;
    // Claimed changes only the stated length; the bytes copied and the size of the record still
    // follow the real name.
    R->FileNameLength = Claimed != ~0u ? Claimed : Bytes;
    memcpy(R->FileName, Name.data(), Bytes);
    return Out;
}

TEST_F(SetInformationTest, EachClassHasItsMinimumLengthAndRight) {
    // Refusals are paired with a near miss that passes where possible: basic information succeeds
    // at 40 bytes and fails at 39, and fails again at 40 with the wrong right. Rows expecting an
    // invalid class ask for ample length and access, so that neither can be the cause.
    // FILE_APPEND_DATA does not stand in for FILE_WRITE_DATA when the end of file is set.
    struct Case {
        const char* What;
        FILE_INFORMATION_CLASS Class;
        ULONG Length;
        ACCESS_MASK Access;
        NTSTATUS Expected;
    } cases[] = {
        {"basic", FileBasicInformation, 40, FILE_WRITE_ATTRIBUTES, STATUS_SUCCESS},
        {"basic without the right", FileBasicInformation, 40, FILE_WRITE_DATA,
         STATUS_ACCESS_DENIED},
        {"basic too short", FileBasicInformation, 39, FILE_WRITE_ATTRIBUTES,
         STATUS_INFO_LENGTH_MISMATCH},
        {"end of file", FileEndOfFileInformation, 8, FILE_WRITE_DATA, STATUS_SUCCESS},
        {"end of file by appending", FileEndOfFileInformation, 8,
         FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES, STATUS_ACCESS_DENIED},
        {"end of file too short", FileEndOfFileInformation, 7, FILE_WRITE_DATA,
         STATUS_INFO_LENGTH_MISMATCH},
        {"allocation", FileAllocationInformation, 8, FILE_WRITE_DATA, STATUS_SUCCESS},
        {"allocation without the right", FileAllocationInformation, 8, FILE_READ_DATA,
         STATUS_ACCESS_DENIED},
        {"valid data length", FileValidDataLengthInformation, 8, FILE_WRITE_DATA, STATUS_SUCCESS},
        {"disposition", FileDispositionInformation, 1, DELETE, STATUS_SUCCESS},
        {"disposition without delete", FileDispositionInformation, 1, FILE_WRITE_DATA,
         STATUS_ACCESS_DENIED},
        {"disposition ex", FileDispositionInformationEx, 4, DELETE, STATUS_SUCCESS},
        {"disposition ex too short", FileDispositionInformationEx, 3, DELETE,
         STATUS_INFO_LENGTH_MISMATCH},
        {"rename without delete", FileRenameInformation, 24, FILE_WRITE_DATA, STATUS_ACCESS_DENIED},
        {"rename ex without delete", FileRenameInformationEx, 24, FILE_WRITE_DATA,
         STATUS_ACCESS_DENIED},
        {"rename too short", FileRenameInformation, 23, DELETE, STATUS_INFO_LENGTH_MISMATCH},
        {"link needs no right on the file", FileLinkInformation, 24, FILE_READ_DATA,
         STATUS_SUCCESS},
        {"case sensitivity", FileCaseSensitiveInformation, 4, FILE_WRITE_ATTRIBUTES,
         STATUS_SUCCESS},
        {"bypassing rename, from user mode", FileRenameInformationBypassAccessCheck, 24, DELETE,
         STATUS_INVALID_INFO_CLASS},
        {"bypassing link, from user mode", FileLinkInformationExBypassAccessCheck, 24, DELETE,
         STATUS_INVALID_INFO_CLASS},
        {"a query-only class", FileStandardInformation, 24, GENERIC_ALL, STATUS_INVALID_INFO_CLASS},
        {"class 0", (FILE_INFORMATION_CLASS)0, 64, GENERIC_ALL, STATUS_INVALID_INFO_CLASS},
        {"past the last class", FileMaximumInformation, 64, GENERIC_ALL, STATUS_INVALID_INFO_CLASS},
    };
    // Must be at least as long as the largest Length in the table, 64. Read as a link record, the
    // zeros mean an empty name, no root and no replacement.
    std::vector<UCHAR> zeros(64, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // The log is cleared for each row, since the checks below expect exactly one request or
        // none.
        testfs::ResetInfo();
        HANDLE handle = OpenWith(c.Access);
        EXPECT_EQ(Set(handle, zeros.data(), c.Length, c.Class), c.Expected);
        std::vector<testfs::InfoSeen> seen = testfs::InfoRequests();
        if (NT_SUCCESS(c.Expected)) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].Class, (ULONG)c.Class);
            EXPECT_EQ(seen[0].Length, c.Length);
            EXPECT_EQ(seen[0].RequestorMode, UserMode);
            // Only the two disposition classes carry the caller's handle to the file system; for
            // the others the field must be null.
            bool disposition =
                c.Class == FileDispositionInformation || c.Class == FileDispositionInformationEx;
            EXPECT_EQ(seen[0].DeleteHandle, disposition ? handle : nullptr);
        } else {
            EXPECT_TRUE(seen.empty()) << "the file system saw a refused request";
        }
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
}

TEST_F(SetInformationTest, TheBufferMustBeTheCallersMemory) {
    HANDLE handle = OpenWith(FILE_WRITE_ATTRIBUTES);
    // The length and the right are those of the passing basic row, which leaves the address as the
    // only reason to refuse.
    EXPECT_EQ(Set(handle, hosted::user::NoAccessAddress(), 40, FileBasicInformation),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(SetsSeen(), 0u);
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

TEST_F(SetInformationTest, TheIoManagerSetsTheSynchronousPositionItself) {
    HANDLE sync = OpenWith(FILE_READ_DATA | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT);
    // FileOf returns a referenced object, to be released before the test ends. It lets the
    // position be read directly instead of through another request.
    PFILE_OBJECT file = FileOf(sync);
    FILE_POSITION_INFORMATION position;
    position.CurrentByteOffset.QuadPart = 4096;
    EXPECT_EQ(Set(sync, &position, sizeof(position), FilePositionInformation), STATUS_SUCCESS);
    EXPECT_EQ(file->CurrentByteOffset.QuadPart, 4096);
    // A negative offset is refused and must leave the earlier 4096 in place.
    position.CurrentByteOffset.QuadPart = -1;
    EXPECT_EQ(Set(sync, &position, sizeof(position), FilePositionInformation),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(file->CurrentByteOffset.QuadPart, 4096);
    EXPECT_EQ(SetsSeen(), 0u);
    ObDereferenceObject(file);
    EXPECT_EQ(Close(sync), STATUS_SUCCESS);

    // An asynchronous file object keeps no position of its own: its file
    // system is asked.
    HANDLE async = OpenWith(FILE_READ_DATA);
    position.CurrentByteOffset.QuadPart = 100;
    EXPECT_EQ(Set(async, &position, sizeof(position), FilePositionInformation), STATUS_SUCCESS);
    // The log was not cleared after the synchronous half, so a size of 1 also confirms that
    // neither of those two requests was forwarded.
    std::vector<testfs::InfoSeen> seen = testfs::InfoRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Class, (ULONG)FilePositionInformation);
    EXPECT_EQ(Close(async), STATUS_SUCCESS);
}

TEST_F(SetInformationTest, TheModeChangesOnlyItsChangeableBits) {
    HANDLE handle = OpenWith(FILE_READ_DATA | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT);
    PFILE_OBJECT file = FileOf(handle);
    // The order matters: the first row turns on both changeable flags, and the refused rows after
    // it must not disturb them. The last row keeps the synchronous mode but adds a bit that cannot
    // be changed after the open.
    struct Case {
        ULONG Mode;
        NTSTATUS Expected;
    } cases[] = {
        {FILE_SYNCHRONOUS_IO_NONALERT | FILE_SEQUENTIAL_ONLY | FILE_WRITE_THROUGH, STATUS_SUCCESS},
        {FILE_SEQUENTIAL_ONLY, STATUS_INVALID_PARAMETER}, // drops the synchronous mode
        {FILE_SYNCHRONOUS_IO_ALERT, STATUS_INVALID_PARAMETER},
        {FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set(handle, &c.Mode, sizeof(c.Mode), FileModeInformation), c.Expected) << c.Mode;
    }
    // Read after the refused rows, so it shows both that the first row took effect and that a
    // refusal changes nothing, even for the row that named FILE_SEQUENTIAL_ONLY alone.
    EXPECT_EQ(file->Flags & (FO_SEQUENTIAL_ONLY | FO_WRITE_THROUGH),
              (ULONG)(FO_SEQUENTIAL_ONLY | FO_WRITE_THROUGH));
    // The mode is replaced, not merged: changeable bits left out of the new value are cleared.
    ULONG plain = FILE_SYNCHRONOUS_IO_NONALERT;
    EXPECT_EQ(Set(handle, &plain, sizeof(plain), FileModeInformation), STATUS_SUCCESS);
    EXPECT_EQ(file->Flags & (FO_SEQUENTIAL_ONLY | FO_WRITE_THROUGH), 0u);
    EXPECT_EQ(SetsSeen(), 0u);
    ObDereferenceObject(file);
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

TEST_F(SetInformationTest, ARenameOrLinkTargetReachesTheFileSystem) {
    // Opened once, ahead of the loop, so that its own create and its late close stay out of the
    // per-row counts. It serves as the root of the relative row.
    HANDLE directory = OpenWith(FILE_READ_DATA, 0, u"\\Device\\TestFs\\dir");
    // HasTarget tells whether the I/O manager opens the target's directory. A bare name without a
    // root stays in the source's own directory and needs no such open, while the same name with a
    // root does. Replace follows the lowest flag bit alone: replace with POSIX semantics is 3 and
    // gives TRUE, POSIX semantics alone is 2 and gives FALSE.
    struct Case {
        const char* What;
        FILE_INFORMATION_CLASS Class;
        std::u16string Name;
        bool Root;
        ULONG Flags;
        bool HasTarget;
        bool TargetHasRelated;
        BOOLEAN Replace;
    } cases[] = {
        {"bare name: no target open", FileRenameInformation, u"new.txt", false, TRUE, false, false,
         TRUE},
        {"full path", FileRenameInformation, u"\\Device\\TestFs\\dir\\new.txt", false, FALSE, true,
         false, FALSE},
        {"ex flags", FileRenameInformationEx, u"\\Device\\TestFs\\dir\\new.txt", false,
         FILE_RENAME_REPLACE_IF_EXISTS | FILE_RENAME_POSIX_SEMANTICS, true, false, TRUE},
        {"ex without replace", FileRenameInformationEx, u"\\Device\\TestFs\\new.txt", false,
         FILE_RENAME_POSIX_SEMANTICS, true, false, FALSE},
        {"relative to a root", FileLinkInformation, u"new.txt", true, TRUE, true, true, TRUE},
        {"link ex", FileLinkInformationEx, u"\\Device\\TestFs\\l.txt", false,
         FILE_LINK_REPLACE_IF_EXISTS, true, false, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        testfs::ResetInfo();
        HANDLE handle = OpenWith(DELETE);
        // Both baselines are taken after the source is opened, so any increase comes from the
        // rename or link itself.
        size_t creates = testfs::CreateCount();
        LONG closes = testfs::TheState().Closes;
        std::vector<UCHAR> record = TargetRecord(c.Name, c.Flags, c.Root ? directory : nullptr);
        EXPECT_EQ(Set(handle, record.data(), (ULONG)record.size(), c.Class), STATUS_SUCCESS);
        std::vector<testfs::InfoSeen> seen = testfs::InfoRequests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].Class, (ULONG)c.Class);
        // Compared byte for byte, including the root handle and the spare character at the end.
        EXPECT_EQ(seen[0].Buffer, record) << "the file system gets the caller's record";
        EXPECT_EQ(seen[0].HasTarget, c.HasTarget);
        EXPECT_EQ(seen[0].ReplaceIfExists, c.Replace);
        if (c.HasTarget) {
            testfs::CreateSeen open = testfs::LastCreate();
            EXPECT_EQ(testfs::CreateCount(), creates + 1);
            // This flag asks the file system to open the directory that holds the name instead of
            // the name itself, which need not exist yet.
            EXPECT_NE(open.Flags & SL_OPEN_TARGET_DIRECTORY, 0);
            EXPECT_EQ(open.HasRelated, c.TargetHasRelated);
            EXPECT_EQ(seen[0].TargetHasRelated, c.TargetHasRelated);
            EXPECT_TRUE(seen[0].TargetName == open.FileName);
            // One more close means the target directory was released before the call returned; the
            // source handle is still open at this point.
            EXPECT_EQ(testfs::TheState().Closes, closes + 1) << "the target stays open";
        } else {
            EXPECT_EQ(testfs::CreateCount(), creates);
        }
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(Close(directory), STATUS_SUCCESS);
}

TEST_F(SetInformationTest, ADirectorysTargetIsOpenedToAddASubdirectory) {
    // Both rows move to the same target, so a difference in the access asked for can only come
    // from the source. For a directory FILE_WRITE_DATA is the same bit as FILE_ADD_FILE, which is
    // the right needed to put a file there.
    struct Case {
        std::u16string Source;
        ULONG Options;
        ACCESS_MASK TargetAccess;
    } cases[] = {
        {u"\\Device\\TestFs\\file", FILE_NON_DIRECTORY_FILE, FILE_WRITE_DATA | SYNCHRONIZE},
        {u"\\Device\\TestFs\\sub", FILE_DIRECTORY_FILE, FILE_ADD_SUBDIRECTORY | SYNCHRONIZE},
    };
    for (const Case& c : cases) {
        HANDLE handle = OpenWith(DELETE, c.Options, c.Source);
        std::vector<UCHAR> record = TargetRecord(u"\\Device\\TestFs\\dir\\moved", FALSE);
        EXPECT_EQ(Set(handle, record.data(), (ULONG)record.size(), FileRenameInformation),
                  STATUS_SUCCESS);
        testfs::CreateSeen open = testfs::LastCreate();
        EXPECT_NE(open.Flags & SL_OPEN_TARGET_DIRECTORY, 0);
        EXPECT_EQ(open.DesiredAccess, c.TargetAccess);
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
}

TEST_F(SetInformationTest, ABadRenameTargetIsRefusedBeforeTheFileSystemSeesTheRename) {
    struct Case {
        const char* What;
        std::u16string Name;
        ULONG Claimed; // FileNameLength, ~0u: the name's own
        NTSTATUS TargetOpen;
        NTSTATUS Expected;
        bool Opened; // the target's directory was asked for
    } cases[] = {
        {"another volume", u"\\Device\\TestFsOther\\x", ~0u, STATUS_SUCCESS, STATUS_NOT_SAME_DEVICE,
         true},
        {"a name longer than its buffer", u"\\Device\\TestFs\\x", 200, STATUS_SUCCESS,
         STATUS_INVALID_PARAMETER, false},
        {"no such directory", u"\\Device\\TestFs\\none\\x", ~0u, STATUS_OBJECT_PATH_NOT_FOUND,
         STATUS_OBJECT_PATH_NOT_FOUND, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        testfs::ResetInfo();
        HANDLE handle = OpenWith(DELETE);
        size_t creates = testfs::CreateCount();
        // Set only once the source is open, because the answer would apply to that create as well.
        // It is put back after the request so that the next row can open its source.
        testfs::TheState().Answer = c.TargetOpen;
        std::vector<UCHAR> record = TargetRecord(c.Name, TRUE, nullptr, c.Claimed);
        EXPECT_EQ(Set(handle, record.data(), (ULONG)record.size(), FileRenameInformation),
                  c.Expected);
        testfs::TheState().Answer = STATUS_SUCCESS;
        EXPECT_EQ(SetsSeen(), 0u);
        // Tells a refusal made before the target open from one made after it, which the status
        // alone does not show.
        EXPECT_EQ(testfs::CreateCount(), creates + (c.Opened ? 1 : 0));
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
}

TEST_F(SetInformationTest, KernelCallersAreNotHeldToTheirHandlesRights) {
    std::u16string text = u"\\Device\\TestFs\\k.txt";
    UNICODE_STRING name = Counted(text);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE handle = nullptr;
    // The handle is granted FILE_READ_DATA only. From user mode, setting basic information or
    // renaming with so little access is refused, as the table of minimum rights shows.
    ASSERT_EQ(IoCreateFile(&handle, FILE_READ_DATA, &attributes, &iosb, nullptr, 0, FILE_SHARE_READ,
                           FILE_OPEN, 0, nullptr, 0, CreateFileTypeNone, nullptr, 0),
              STATUS_SUCCESS);
    FILE_BASIC_INFORMATION basic = {};
    EXPECT_EQ(ZwSetInformationFile(handle, &iosb, &basic, sizeof(basic), FileBasicInformation),
              STATUS_SUCCESS);
    // A bare name, so no target directory has to be opened and the log holds just the two set
    // requests.
    std::vector<UCHAR> record = TargetRecord(u"other.txt", FALSE);
    // User mode gets STATUS_INVALID_INFO_CLASS for this class; here it succeeds without DELETE on
    // the handle.
    EXPECT_EQ(ZwSetInformationFile(handle, &iosb, record.data(), (ULONG)record.size(),
                                   FileRenameInformationBypassAccessCheck),
              STATUS_SUCCESS);
    std::vector<testfs::InfoSeen> seen = testfs::InfoRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].RequestorMode, KernelMode);
    EXPECT_EQ(seen[1].Class, (ULONG)FileRenameInformationBypassAccessCheck);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

} // namespace
