// The system volume's reparse-point controls on their own: a mount point
// set, read back and deleted, and every malformed or misplaced record
// refused with its status and nothing changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/reparse.h"
#include "sysvol_reparse.h"

namespace hosted::sysvol {
namespace {

// The mount-point record a mounting file system builds for a volume name:
// the name and a backslash as substitute name, an empty print name.
Bytes MountPointRecord(const std::u16string& Volume = u"\\??\\Volume{0123}") {
    // The default name has 16 characters, so L is 32, the record 54 bytes, its data length 46, the
    // substitute length 34 and the print offset 36. The spoiled records below are worked out from
    // these numbers.
    USHORT L = (USHORT)(Volume.size() * sizeof(WCHAR));
    Bytes R(L + 22u, 0);
    REPARSE_DATA_BUFFER H = {};
    H.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    H.ReparseDataLength = (USHORT)(L + 14);
    H.MountPointReparseBuffer.SubstituteNameLength = (USHORT)(L + 2);
    H.MountPointReparseBuffer.PrintNameOffset = (USHORT)(L + 4);
    // Only the 16 bytes before the path are copied: tag, data length, reserved field and the four
    // name fields. The structure's own path member is left out, and the name goes in its place.
    std::memcpy(R.data(), &H, 16);
    std::memcpy(R.data() + 16, Volume.data(), L);
    // Writes the low byte of the character; the high byte is already zero from the fill.
    R[16 + L] = '\\';
    return R;
}

// Overwrites a field in place and never grows the record, so Offset plus the size of T must lie
// within it. Callers name T outright, because it decides how many bytes are written.
template <typename T> void Poke(Bytes& R, size_t Offset, T Value) {
    std::memcpy(R.data() + Offset, &Value, sizeof(T));
}

// Both 8 and 24 bytes pass as the length of a deletion; 16, between them, does not. The data
// length stays zero.
Bytes DeletionRecord(ULONG Tag = IO_REPARSE_TAG_MOUNT_POINT, size_t Size = 24) {
    Bytes R(Size, 0);
    Poke<ULONG>(R, 0, Tag);
    return R;
}

constexpr ACCESS_MASK Writer = FILE_WRITE_ATTRIBUTES;

// The nodes are borrowed from T and live no longer than it does. GoogleTest builds a new fixture
// for each test, so no point set in one case is seen by another.
struct ReparseFixture : ::testing::Test {
    DirectoryTree T;
    Node* Dir = nullptr;
    Node* File = nullptr;
    Node* Full = nullptr;

    Node* Make(const std::u16string& Path, bool Directory) {
        OpenRequest R;
        R.Name = Path;
        R.Disposition = FILE_CREATE;
        R.Options = Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
        // A refused open gives a null node, which SetUp catches for the three nodes it keeps.
        return T.Open(R).Opened;
    }
    void SetUp() override {
        Dir = Make(u"\\mnt", true);
        File = Make(u"\\file", false);
        Full = Make(u"\\full", true);
        // This child is what makes \full unfit for a mount point; its parent has to be made first.
        Make(u"\\full\\x", false);
        ASSERT_TRUE(Dir && File && Full);
    }
    ControlAnswer Set(Node* N, const Bytes& R, ACCESS_MASK Granted = Writer) {
        // The input length is the vector's real size, so a test that shrinks or extends the record
        // changes what the control is told as well.
        return SetReparsePoint(T, N, Granted, R.data(), (ULONG)R.size());
    }
};

TEST_F(ReparseFixture, SetGetDelete) {
    Bytes Record = MountPointRecord();
    ASSERT_EQ(Set(Dir, Record).Status, STATUS_SUCCESS);
    EXPECT_EQ(Dir->Reparse, Record);

    // The ten spare bytes tell the two lengths apart: Information must be the record's size, not
    // the buffer's.
    Bytes Out(Record.size() + 10, 0xCC);
    ControlAnswer Got = GetReparsePoint(T, Dir, Out.data(), (ULONG)Out.size());
    EXPECT_EQ(Got.Status, STATUS_SUCCESS);
    EXPECT_EQ(Got.Information, Record.size());
    EXPECT_TRUE(std::equal(Record.begin(), Record.end(), Out.begin()));

    // Setting it again with the same tag replaces it.
    Bytes Other = MountPointRecord(u"\\??\\Volume{4567}");
    EXPECT_EQ(Set(Dir, Other).Status, STATUS_SUCCESS);
    EXPECT_EQ(Dir->Reparse, Other);

    Bytes Deletion = DeletionRecord();
    EXPECT_EQ(DeleteReparsePoint(T, Dir, Writer, Deletion.data(), 24).Status, STATUS_SUCCESS);
    // An empty Reparse is how a node says that it has no point.
    EXPECT_TRUE(Dir->Reparse.empty());
    EXPECT_EQ(GetReparsePoint(T, Dir, Out.data(), (ULONG)Out.size()).Status,
              STATUS_NOT_A_REPARSE_POINT);
    EXPECT_EQ(DeleteReparsePoint(T, Dir, Writer, Deletion.data(), 24).Status,
              STATUS_NOT_A_REPARSE_POINT);
}

TEST_F(ReparseFixture, ShortOutputs) {
    Bytes Record = MountPointRecord();
    ASSERT_EQ(Set(Dir, Record).Status, STATUS_SUCCESS);
    Bytes Out(Record.size(), 0);
    // Seven bytes are one short of the header, and nothing is handed out.
    EXPECT_EQ(GetReparsePoint(T, Dir, Out.data(), 7).Status, STATUS_BUFFER_TOO_SMALL);
    // From 8 bytes up the answer is cut to fit and the status is a warning: 12 bytes give the
    // header and the first two name fields.
    ControlAnswer Part = GetReparsePoint(T, Dir, Out.data(), 12);
    EXPECT_EQ(Part.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Part.Information, 12u);
    EXPECT_TRUE(std::equal(Record.begin(), Record.begin() + 12, Out.begin()));
}

// Each case spoils a good record in one respect, so the expected status can be traced to that one
// defect. Name becomes part of the test's name and must be unique, with letters and digits only.
struct BadSet {
    const char* Name;
    std::function<void(Bytes&)> Spoil;
    NTSTATUS Status;
};

class MalformedSet : public ReparseFixture, public ::testing::WithParamInterface<BadSet> {};

TEST_P(MalformedSet, IsRefusedAndChangesNothing) {
    Bytes Record = MountPointRecord();
    GetParam().Spoil(Record);
    EXPECT_EQ(Set(Dir, Record).Status, GetParam().Status);
    EXPECT_TRUE(Dir->Reparse.empty());
}

// The cases start from the 54-byte record. Losing or gaining a byte breaks 8 + 46 = 54. A
// substitute length of 33 still fits under 34, so only its oddness is wrong. A print name of 8
// bytes at offset 36 ends at 8 + 36 + 8 = 52, past the 46 bytes of data. Byte 18 is the first
// question mark of the prefix, and byte 26 is the second letter of Volume.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedSet,
    ::testing::Values(
        BadSet{"ShorterThanHeader", [](Bytes& R) { R.resize(7); }, STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"LengthBeyondInput", [](Bytes& R) { R.pop_back(); }, STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"LengthShortOfInput", [](Bytes& R) { R.push_back(0); },
               STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"TooLarge",
               [](Bytes& R) {
                   R.resize(MAXIMUM_REPARSE_DATA_BUFFER_SIZE + 8);
                   // The data length is kept in step with the new size, so that the size limit is
                   // what refuses the record and not a length mismatch.
                   Poke<USHORT>(R, 4, (USHORT)(R.size() - 8));
               },
               STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"ReservedTagZero", [](Bytes& R) { Poke<ULONG>(R, 0, 0); },
               STATUS_IO_REPARSE_TAG_INVALID},
        BadSet{"ReservedTagOne", [](Bytes& R) { Poke<ULONG>(R, 0, 1); },
               STATUS_IO_REPARSE_TAG_INVALID},
        BadSet{"NotAMountPoint", [](Bytes& R) { Poke<ULONG>(R, 0, IO_REPARSE_TAG_SYMLINK); },
               STATUS_IO_REPARSE_TAG_INVALID},
        BadSet{"NoNameFields",
               [](Bytes& R) {
                   // Twelve bytes with a data length of 4 agree with each other, but the four name
                   // fields alone need 8.
                   R.resize(12);
                   Poke<USHORT>(R, 4, 4);
               },
               STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"EmptySubstituteName", [](Bytes& R) { Poke<USHORT>(R, 10, 0); },
               STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"SubstituteNameBeyondData", [](Bytes& R) { Poke<USHORT>(R, 10, 0x200); },
               STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"SubstituteOffsetBeyondData", [](Bytes& R) { Poke<USHORT>(R, 8, 0xFFFE); },
               STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"OddSubstituteLength", [](Bytes& R) { Poke<USHORT>(R, 10, 33); },
               STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"OddPrintOffset", [](Bytes& R) { Poke<USHORT>(R, 12, 1); },
               STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"PrintNameBeyondData", [](Bytes& R) { Poke<USHORT>(R, 14, 8); },
               STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"SubstituteNotAnNtName", [](Bytes& R) { R[16 + 2] = 'x'; },
               STATUS_IO_REPARSE_DATA_INVALID},
        BadSet{"NulInSubstituteName", [](Bytes& R) { Poke<WCHAR>(R, 16 + 10, 0); },
               STATUS_IO_REPARSE_DATA_INVALID}),
    [](const ::testing::TestParamInfo<BadSet>& Info) { return Info.param.Name; });

TEST_F(ReparseFixture, MisplacedOrUnauthorisedSetsAreRefused) {
    Bytes Record = MountPointRecord();
    // The record is good in this whole test; the node, the access or the missing buffer is what
    // gets it refused.
    EXPECT_EQ(Set(File, Record).Status, STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(Set(Full, Record).Status, STATUS_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(Set(&T.Root(), Record).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Set(nullptr, Record).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Set(Dir, Record, FILE_READ_ATTRIBUTES | FILE_READ_DATA).Status, STATUS_ACCESS_DENIED);
    // A null buffer is refused even though the length claims 24 bytes.
    EXPECT_EQ(SetReparsePoint(T, Dir, Writer, nullptr, 24).Status, STATUS_IO_REPARSE_DATA_INVALID);
    EXPECT_TRUE(File->Reparse.empty() && Full->Reparse.empty() && Dir->Reparse.empty());
}

struct BadDelete {
    const char* Name;
    Bytes Record;
    ACCESS_MASK Granted;
    NTSTATUS Status;
};

class MalformedDelete : public ReparseFixture, public ::testing::WithParamInterface<BadDelete> {};

TEST_P(MalformedDelete, IsRefusedAndKeepsThePoint) {
    Bytes Record = MountPointRecord();
    // A point has to be there first, or each deletion could fail simply for want of one.
    ASSERT_EQ(Set(Dir, Record).Status, STATUS_SUCCESS);
    const BadDelete& C = GetParam();
    EXPECT_EQ(DeleteReparsePoint(T, Dir, C.Granted, C.Record.data(), (ULONG)C.Record.size()).Status,
              C.Status);
    EXPECT_EQ(Dir->Reparse, Record);
}

// A reserved tag is invalid in itself, while the symbolic link tag is a valid one that differs
// from the tag set, hence the mismatch. That case has 8 bytes, a length that passes, so the tag
// comparison is reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDelete,
    ::testing::Values(
        BadDelete{"WrongLength", DeletionRecord(IO_REPARSE_TAG_MOUNT_POINT, 16), Writer,
                  STATUS_IO_REPARSE_DATA_INVALID},
        BadDelete{"CarriesData",
                  [] {
                      Bytes R = DeletionRecord();
                      // Sixteen is just what follows the header in 24 bytes, so the lengths agree;
                      // the record is refused because a deletion may not carry data.
                      Poke<USHORT>(R, 4, 16);
                      return R;
                  }(),
                  Writer, STATUS_IO_REPARSE_DATA_INVALID},
        BadDelete{"ReservedTag", DeletionRecord(0), Writer, STATUS_IO_REPARSE_TAG_INVALID},
        BadDelete{"OtherTag", DeletionRecord(IO_REPARSE_TAG_SYMLINK, 8), Writer,
                  STATUS_IO_REPARSE_TAG_MISMATCH},
        BadDelete{"ReadOnlyHandle", DeletionRecord(), FILE_READ_ATTRIBUTES, STATUS_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<BadDelete>& Info) { return Info.param.Name; });

} // namespace
} // namespace hosted::sysvol
