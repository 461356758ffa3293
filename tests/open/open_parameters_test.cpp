// The I/O manager's own checks of an open's parameters: every invalid
// combination of disposition, options, access, attributes and sharing is
// refused with STATUS_INVALID_PARAMETER before the file system sees the
// open (and the status block stays as it was); valid combinations reach it
// with the disposition and options packed as drivers read them.
#include "open_fixture.h"

namespace {

// Each row of the two tables is one open described by its parameters, turned into OpenArgs and
// issued through the fixture as the app. Rows of the first table must fail without touching the
// handle or the status block, and the test file system's create counter must still be zero
// afterwards. Rows of the second must succeed, and what the file system recorded of its last
// create is compared with the row. Two further tests call the create routines directly, to damage
// the object attributes in ways OpenArgs cannot express and to act as a kernel-mode caller.
struct ParameterCase {
    const char* What;
    ACCESS_MASK Access;
    ULONG Disposition;
    ULONG Options;
    ULONG FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ULONG Share = FILE_SHARE_READ;
};

// SYNCHRONIZE is included so that rows with a synchronous option are not refused for lacking it;
// the rows about that rule pass FILE_READ_DATA alone. DELETE is left out, which is what makes the
// delete-on-close row invalid.
constexpr ACCESS_MASK Read = FILE_READ_DATA | SYNCHRONIZE;

// The name, root, descriptor and extended attributes keep their OpenArgs defaults, so a row's
// result depends on its own five values.
OpenArgs ArgsOf(const ParameterCase& c) {
    OpenArgs a;
    a.Access = c.Access;
    a.Disposition = c.Disposition;
    a.Options = c.Options;
    a.FileAttributes = c.FileAttributes;
    a.Share = c.Share;
    return a;
}

// Each row should break one rule only, or a refusal proves nothing about the rule it names. The
// sequential directory row, for example, uses FILE_CREATE, a disposition directories accept.
// FILE_MAXIMUM_DISPOSITION is itself the last valid value, 5, so the unknown disposition is 6; the
// valid share bits add up to 7, so 0x8 is the first one outside them.
const ParameterCase InvalidCases[] = {
    {"directory and non-directory", Read, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE},
    {"directory superseded", Read, FILE_SUPERSEDE, FILE_DIRECTORY_FILE},
    {"directory overwritten", Read, FILE_OVERWRITE, FILE_DIRECTORY_FILE},
    {"directory overwritten or made", Read, FILE_OVERWRITE_IF, FILE_DIRECTORY_FILE},
    {"directory with random access", Read, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_RANDOM_ACCESS},
    {"directory without buffering", Read, FILE_OPEN,
     FILE_DIRECTORY_FILE | FILE_NO_INTERMEDIATE_BUFFERING},
    {"directory read sequentially", Read, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY},
    {"both synchronous flags", Read, FILE_OPEN,
     FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT},
    {"synchronous without SYNCHRONIZE", FILE_READ_DATA, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT},
    {"alertable without SYNCHRONIZE", FILE_READ_DATA, FILE_OPEN, FILE_SYNCHRONOUS_IO_ALERT},
    {"delete on close without DELETE", Read, FILE_OPEN, FILE_DELETE_ON_CLOSE},
    {"requiring an oplock, complete if oplocked", Read, FILE_OPEN,
     FILE_OPEN_REQUIRING_OPLOCK | FILE_COMPLETE_IF_OPLOCKED},
    {"filter oplock reserved, complete if oplocked", Read, FILE_OPEN,
     FILE_RESERVE_OPFILTER | FILE_COMPLETE_IF_OPLOCKED},
    {"filter oplock reserved, requiring an oplock", Read, FILE_OPEN,
     FILE_RESERVE_OPFILTER | FILE_OPEN_REQUIRING_OPLOCK},
    {"appending without buffering", FILE_APPEND_DATA | SYNCHRONIZE, FILE_OPEN,
     FILE_NO_INTERMEDIATE_BUFFERING},
    {"an unknown option bit", Read, FILE_OPEN, 0x01000000},
    {"the top option bit", Read, FILE_OPEN, 0x80000000},
    {"an unknown disposition", Read, FILE_MAXIMUM_DISPOSITION + 1, 0},
    {"an unknown attribute", Read, FILE_OPEN, 0, 0x00008000},
    {"an unknown share bit", Read, FILE_OPEN, 0, FILE_ATTRIBUTE_NORMAL, 0x8},
};

TEST_F(OpenTest, InvalidCombinationsAreRefusedBeforeTheFileSystem) {
    for (const ParameterCase& c : InvalidCases) {
        OpenArgs a = ArgsOf(c);
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK iosb;
        // Marker values: if the refused call wrote to the status block, the comparisons below
        // would see them changed.
        iosb.Status = 0x1234;
        iosb.Information = 77;
        EXPECT_EQ(Open(a, &handle, &iosb), STATUS_INVALID_PARAMETER) << c.What;
        EXPECT_EQ(handle, nullptr) << c.What;
        EXPECT_EQ(iosb.Status, 0x1234) << c.What;
        EXPECT_EQ(iosb.Information, 77u) << c.What;
    }
    // Checked once after the loop, since a single create from any row would leave the count above
    // zero.
    EXPECT_EQ(testfs::CreateCount(), 0u);
}

TEST_F(OpenTest, BadObjectAttributesAreRefused) {
    // The attachment lasts for the whole test because NtCreateFile is called directly here,
    // without the fixture's Open to attach for each call.
    hosted::ps::Attach As(App);
    std::u16string text = u"\\Device\\TestFs\\a";
    UNICODE_STRING name = Counted(text);
    IO_STATUS_BLOCK iosb;
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // Eight bytes short of the real size: 40 instead of 48 in a 64-bit build.
    attributes.Length = sizeof(OBJECT_ATTRIBUTES) - 8;
    EXPECT_EQ(
        NtCreateFile(&handle, Read, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
        STATUS_INVALID_PARAMETER);
    // Initializing again restores the correct Length, leaving the extra attribute bit as the only
    // fault.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | 0x00010000, nullptr,
                               nullptr);
    EXPECT_EQ(
        NtCreateFile(&handle, Read, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
        STATUS_INVALID_PARAMETER);
    // A buffer for extended attributes with a length of zero is contradictory; the attributes
    // themselves are valid again.
    UCHAR ea[8] = {};
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    EXPECT_EQ(NtCreateFile(&handle, Read, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0, ea, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(testfs::CreateCount(), 0u);
}

TEST_F(OpenTest, KernelCallersAreCheckedUnlessTheyAskNotToBe) {
    std::u16string text = u"\\Device\\TestFs\\k";
    UNICODE_STRING name = Counted(text);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE is needed because the test is not attached to the app here, so the handle
    // must not depend on a process's own table.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE handle = nullptr;
    // The same contradictory pair as the first invalid row, used for both calls so that only the
    // checking differs between them.
    constexpr ULONG both = FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE;
    EXPECT_EQ(
        ZwCreateFile(&handle, Read, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, both, nullptr, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(testfs::CreateCount(), 0u);
    // IO_NO_PARAMETER_CHECKING: the file system gets the open as it is.
    ASSERT_EQ(IoCreateFile(&handle, Read, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, both,
                           nullptr, 0, CreateFileTypeNone, nullptr, IO_NO_PARAMETER_CHECKING),
              STATUS_SUCCESS);
    // The top byte carries the disposition and is masked off. FILE_OPEN is 1 and the two options
    // are 0x01 and 0x40, so 0x01000041 becomes 0x41.
    EXPECT_EQ(testfs::LastCreate().Options & 0x00FFFFFF, both);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// Many rows sit just beside an invalid one. Sequential and random access together are fine when no
// directory is asked for, and unbuffered access is fine with FILE_WRITE_DATA as long as
// FILE_APPEND_DATA is absent. A new row's options must stay below bit 24, where the packed
// disposition begins.
const ParameterCase ValidCases[] = {
    {"supersede", Read, FILE_SUPERSEDE, 0},
    {"open a directory", Read, FILE_OPEN, FILE_DIRECTORY_FILE},
    {"make a directory, delete on close", Read | DELETE, FILE_CREATE,
     FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE},
    {"open or make a directory, synchronously", Read, FILE_OPEN_IF,
     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH},
    {"directory requiring an oplock", Read, FILE_OPEN,
     FILE_DIRECTORY_FILE | FILE_OPEN_REQUIRING_OPLOCK | FILE_OPEN_FOR_BACKUP_INTENT},
    {"overwrite a file", Read | FILE_WRITE_DATA, FILE_OVERWRITE,
     FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH},
    {"overwrite or make", Read, FILE_OVERWRITE_IF, FILE_SEQUENTIAL_ONLY | FILE_RANDOM_ACCESS},
    {"alertable", Read, FILE_OPEN, FILE_SYNCHRONOUS_IO_ALERT},
    {"complete if oplocked", Read, FILE_OPEN, FILE_COMPLETE_IF_OPLOCKED},
    {"without buffering, no appending", Read | FILE_WRITE_DATA, FILE_CREATE,
     FILE_NO_INTERMEDIATE_BUFFERING},
    {"every attribute a caller may give", Read, FILE_CREATE, 0, FILE_ATTRIBUTE_VALID_FLAGS},
};

TEST_F(OpenTest, ValidCombinationsReachTheFileSystemPacked) {
    for (const ParameterCase& c : ValidCases) {
        OpenArgs a = ArgsOf(c);
        HANDLE handle = nullptr;
        ASSERT_EQ(Open(a, &handle), STATUS_SUCCESS) << c.What;
        testfs::CreateSeen seen = testfs::LastCreate();
        // FILE_OVERWRITE is 4, so with FILE_NON_DIRECTORY_FILE (0x40) and FILE_WRITE_THROUGH
        // (0x02) the packed value is 0x04000042. FullCreateOptions holds the 0x42 alone.
        EXPECT_EQ(seen.Options, (c.Disposition << 24) | c.Options) << c.What;
        EXPECT_EQ(seen.FullCreateOptions, c.Options) << c.What;
        EXPECT_EQ(seen.FileAttributes, c.FileAttributes) << c.What;
        EXPECT_EQ(seen.ShareAccess, c.Share) << c.What;
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
    // Closes add up over the loop, so this shows one close for each row's open, 11 in all.
    EXPECT_EQ(testfs::TheState().Closes, (LONG)std::size(ValidCases));
}

} // namespace
