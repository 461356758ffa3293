// The system volume's tree on its own: what an open does with each
// disposition and option, bad names, and where a mount point met on the way
// stops the walk and how much of the name is left for the I/O manager.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/reparse.h"
#include "sysvol_tree.h"

namespace hosted::sysvol {
namespace {

// A mount point's data as a file system is handed it.
Bytes MountPointData(const std::u16string& Target) {
    USHORT Length = (USHORT)(Target.size() * sizeof(WCHAR));
    Bytes Data(REPARSE_DATA_BUFFER_HEADER_SIZE + 8 + Length + 4, 0);
    REPARSE_DATA_BUFFER Header = {};
    Header.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    Header.ReparseDataLength = (USHORT)(Data.size() - REPARSE_DATA_BUFFER_HEADER_SIZE);
    Header.MountPointReparseBuffer.SubstituteNameLength = Length;
    // Leaves two bytes for the substitute name's terminator; the last two bytes of the record
    // terminate the empty print name.
    Header.MountPointReparseBuffer.PrintNameOffset = (USHORT)(Length + 2);
    std::memcpy(Data.data(), &Header, 16);
    std::memcpy(Data.data() + 16, Target.data(), Length);
    return Data;
}

struct TreeFixture : ::testing::Test {
    DirectoryTree T;

    // Base keeps its default, so names are taken from the root and must start with a backslash.
    OpenAnswer Open(const std::u16string& Name, ULONG Disposition, ULONG Options = 0) {
        OpenRequest R;
        R.Name = Name;
        R.Disposition = Disposition;
        R.Options = Options;
        return T.Open(R);
    }
    void SetUp() override {
        // The order matters: an open does not make missing parents, so \dir has to exist before
        // \dir\file.
        ASSERT_EQ(Open(u"\\dir", FILE_CREATE, FILE_DIRECTORY_FILE).Status, STATUS_SUCCESS);
        ASSERT_EQ(Open(u"\\dir\\file", FILE_CREATE, FILE_NON_DIRECTORY_FILE).Status,
                  STATUS_SUCCESS);
        ASSERT_EQ(Open(u"\\mnt", FILE_CREATE, FILE_DIRECTORY_FILE).Status, STATUS_SUCCESS);
        // The data is written straight into the node, past the checks of the set control, so these
        // tests depend on the tree alone.
        T.Find(u"\\mnt")->Reparse = MountPointData(u"\\??\\Volume{x}\\");
    }
};

// Information is compared only when the expected status is a success; failing cases carry a zero
// there.
struct OpenCase {
    const char* Name;
    std::u16string Path;
    ULONG Disposition;
    ULONG Options;
    NTSTATUS Status;
    ULONG_PTR Information;
};

class Opens : public TreeFixture, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Opens, Answer) {
    const OpenCase& C = GetParam();
    OpenAnswer A = Open(C.Path, C.Disposition, C.Options);
    EXPECT_EQ(A.Status, C.Status);
    // STATUS_REPARSE also counts as a success for NT_SUCCESS but opens no node, so opens that meet
    // a mount point have a table of their own below.
    if (NT_SUCCESS(C.Status)) {
        EXPECT_EQ(A.Information, C.Information);
        ASSERT_NE(A.Opened, nullptr);
    } else {
        EXPECT_EQ(A.Opened, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Opens,
    ::testing::Values(
        OpenCase{"Root", u"\\", FILE_OPEN, 0, STATUS_SUCCESS, FILE_OPENED},
        OpenCase{"ExistingDirectory", u"\\DIR", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_SUCCESS,
                 FILE_OPENED},
        OpenCase{"TrailingBackslash", u"\\dir\\", FILE_OPEN, 0, STATUS_SUCCESS, FILE_OPENED},
        OpenCase{"NewDirectory", u"\\dir\\sub", FILE_OPEN_IF, FILE_DIRECTORY_FILE, STATUS_SUCCESS,
                 FILE_CREATED},
        OpenCase{"NewFile", u"\\dir\\new", FILE_CREATE, 0, STATUS_SUCCESS, FILE_CREATED},
        OpenCase{"OverwriteFile", u"\\dir\\file", FILE_OVERWRITE_IF, 0, STATUS_SUCCESS,
                 FILE_OVERWRITTEN},
        OpenCase{"CreateExisting", u"\\dir", FILE_CREATE, FILE_DIRECTORY_FILE,
                 STATUS_OBJECT_NAME_COLLISION, 0},
        OpenCase{"Missing", u"\\nothing", FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        OpenCase{"MissingParent", u"\\nothing\\x", FILE_OPEN_IF, 0, STATUS_OBJECT_PATH_NOT_FOUND,
                 0},
        OpenCase{"FileAsParent", u"\\dir\\file\\x", FILE_OPEN_IF, 0, STATUS_OBJECT_PATH_NOT_FOUND,
                 0},
        OpenCase{"FileAsDirectory", u"\\dir\\file", FILE_OPEN, FILE_DIRECTORY_FILE,
                 STATUS_NOT_A_DIRECTORY, 0},
        OpenCase{"FileWithTrailingBackslash", u"\\dir\\file\\", FILE_OPEN, 0,
                 STATUS_NOT_A_DIRECTORY, 0},
        OpenCase{"DirectoryAsFile", u"\\dir", FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                 STATUS_FILE_IS_A_DIRECTORY, 0},
        OpenCase{"OverwriteDirectory", u"\\dir", FILE_OVERWRITE_IF, 0, STATUS_FILE_IS_A_DIRECTORY,
                 0},
        OpenCase{"EmptyComponent", u"\\dir\\\\file", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID, 0},
        OpenCase{"Wildcard", u"\\di*", FILE_OPEN_IF, 0, STATUS_OBJECT_NAME_INVALID, 0},
        OpenCase{"Stream", u"\\dir\\file:x", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID, 0},
        OpenCase{"Dot", u"\\dir\\.", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID, 0},
        OpenCase{"DotDot", u"\\dir\\..", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID, 0},
        OpenCase{"ControlCharacter", u"\\a\x01", FILE_OPEN_IF, 0, STATUS_OBJECT_NAME_INVALID, 0},
        OpenCase{"NotRooted", u"dir", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID, 0},
        OpenCase{"MountPointItself", u"\\mnt", FILE_OPEN, FILE_OPEN_REPARSE_POINT, STATUS_SUCCESS,
                 FILE_OPENED}),
    [](const ::testing::TestParamInfo<OpenCase>& Info) { return Info.param.Name; });

// Unparsed is the tail of the name after the mount point, with its leading backslash: for \mnt\a\b
// that is \a\b, 4 characters or 8 bytes.
struct ReparseCase {
    const char* Name;
    std::u16string Path;
    ULONG Options;
    USHORT Unparsed; // bytes
};

class MountPointOnTheWay : public TreeFixture, public ::testing::WithParamInterface<ReparseCase> {};

TEST_P(MountPointOnTheWay, StopsTheWalk) {
    const ReparseCase& C = GetParam();
    // FILE_OPEN_IF is the telling disposition: a walk that went on past the point would create the
    // missing name on this volume.
    OpenAnswer A = Open(C.Path, FILE_OPEN_IF, C.Options);
    EXPECT_EQ(A.Status, STATUS_REPARSE);
    // The answer carries the point's whole data, which the I/O manager needs to build the new
    // name.
    EXPECT_EQ(A.Reparse, T.Find(u"\\mnt")->Reparse);
    EXPECT_EQ(A.UnparsedBytes, C.Unparsed);
    EXPECT_TRUE(T.Find(u"\\mnt")->Children.empty()) << "nothing is created under a mount point";
}

// FILE_OPEN_REPARSE_POINT counts only when the point is the last component. With \mnt\a the walk
// still stops at \mnt and leaves \a, 4 bytes. A lone trailing backslash is left over as well, as 2
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MountPointOnTheWay,
    ::testing::Values(ReparseCase{"Itself", u"\\mnt", 0, 0},
                      ReparseCase{"ItselfAsDirectory", u"\\MNT", FILE_DIRECTORY_FILE, 0},
                      ReparseCase{"TrailingBackslash", u"\\mnt\\", 0, 2},
                      ReparseCase{"Below", u"\\mnt\\a\\b", 0, 8},
                      ReparseCase{"BelowEvenWhenAskingForThePoint", u"\\mnt\\a",
                                  FILE_OPEN_REPARSE_POINT, 4}),
    [](const ::testing::TestParamInfo<ReparseCase>& Info) { return Info.param.Name; });

TEST_F(TreeFixture, RelativeOpenStartsAtTheBase) {
    OpenRequest R;
    // With a base, the name is relative to that node and has no leading backslash.
    R.Base = T.Find(u"\\dir");
    R.Name = u"file";
    R.Disposition = FILE_OPEN;
    OpenAnswer A = T.Open(R);
    EXPECT_EQ(A.Status, STATUS_SUCCESS);
    EXPECT_EQ(A.Opened, T.Find(u"\\dir\\file"));
    // The base is still set, so a rooted name is refused, not looked up from the root or from
    // \dir.
    R.Name = u"\\file";
    EXPECT_EQ(T.Open(R).Status, STATUS_OBJECT_NAME_INVALID);
}

TEST_F(TreeFixture, ListingShowsDirectoriesAndMountPoints) {
    // Directories end in a backslash and files do not, a parent comes before its children, and a
    // mount point is followed by its target.
    EXPECT_EQ(T.Listing(), (std::vector<std::u16string>{u"\\dir\\", u"\\dir\\file",
                                                        u"\\mnt\\ -> \\??\\Volume{x}\\"}));
}

} // namespace
} // namespace hosted::sysvol
