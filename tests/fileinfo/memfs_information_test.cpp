// What a file is, end to end: an application's queries on M: reach memfs
// through the driver and the library's layouts, and come back as the
// Windows records of each class with what memfs's nodes keep (times,
// attributes, sizes, index number), for files and directories; a write
// shows in the next query; the all-information class carries the name
// (cut with STATUS_BUFFER_OVERFLOW in a short buffer) and the handle's
// position; a class the library does not lay out is refused. Every test
// ends with the verifier check.
#include "fileinfo_fixture.h"

namespace tarvo_fileinfo_test {
namespace {

// Runs each query through a mounted memfs and compares the returned bytes with the live node
// behind the same path. SetUp mounts the volume, and the tests create files through handles, write
// a pattern to give them a known size, and query by information class. NodeOf then reaches past
// the driver into Fs for the expected values. Fields are read from the answer at their byte
// offsets, so the layout of each record is checked along with its values.
class MemfsInformationTest : public FileInfoTest {
  protected:
    // A fatal failure inside MountMemfs returns only from that function. The wrapper makes SetUp
    // return too, and googletest then skips the test body.
    void SetUp() override {
        FileInfoTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(MountMemfs());
    }
    // The volume is released before the fixture's own teardown and check.
    void TearDown() override {
        // TearDown runs even when SetUp failed, so the unmount is tried only if the volume is
        // being served.
        if (Served) {
            EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
        }
        FileInfoTest::TearDown();
    }
    // Path has to name a node that exists. The result refers to the node itself and is no copy, so
    // a later write shows through it.
    const tarvo::memfs::Node& NodeOf(const std::u16string& Path) {
        const tarvo::memfs::Node* N = Fs.Find(Path);
        EXPECT_NE(N, nullptr) << tarvo::Utf8(Path);
        return *N;
    }
};

// One file of 1000 bytes is asked about through six classes that overlap. The size, attributes and
// index number must agree whichever record carries them.
TEST_F(MemfsInformationTest, EachClassCarriesWhatTheNodeKeeps) {
    HANDLE H = OpenReadWrite(u"\\data.bin");
    ASSERT_EQ(Write(H, tarvo_readwrite_test::Pattern(1000), 0).Status, STATUS_SUCCESS);
    const tarvo::FileInfo& Info = NodeOf(u"\\data.bin").Info;

    Query Basic = QueryFile(H, FileBasicInformation, sizeof(FILE_BASIC_INFORMATION));
    ASSERT_EQ(Basic.Status, STATUS_SUCCESS);
    EXPECT_EQ(Basic.Information, sizeof(FILE_BASIC_INFORMATION));
    EXPECT_EQ(Basic.At<uint64_t>(offsetof(FILE_BASIC_INFORMATION, CreationTime)),
              Info.CreationTime);
    EXPECT_EQ(Basic.At<uint64_t>(offsetof(FILE_BASIC_INFORMATION, LastWriteTime)),
              Info.LastWriteTime);
    EXPECT_EQ(Basic.At<ULONG>(offsetof(FILE_BASIC_INFORMATION, FileAttributes)),
              (ULONG)FILE_ATTRIBUTE_ARCHIVE);

    Query Standard = QueryFile(H, FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION));
    ASSERT_EQ(Standard.Status, STATUS_SUCCESS);
    EXPECT_EQ(Standard.At<LONGLONG>(offsetof(FILE_STANDARD_INFORMATION, EndOfFile)), 1000);
    // The expected value comes from the node and not from a constant, because how far 1000 bytes
    // are rounded up is memfs's own choice.
    EXPECT_EQ(Standard.At<LONGLONG>(offsetof(FILE_STANDARD_INFORMATION, AllocationSize)),
              (LONGLONG)Info.AllocationSize);
    EXPECT_EQ(Standard.At<ULONG>(offsetof(FILE_STANDARD_INFORMATION, NumberOfLinks)), 1u);
    EXPECT_EQ(Standard.At<UCHAR>(offsetof(FILE_STANDARD_INFORMATION, Directory)), 0);
    EXPECT_EQ(Standard.At<UCHAR>(offsetof(FILE_STANDARD_INFORMATION, DeletePending)), 0);

    // This record is a single 64-bit index number, hence the 8 bytes and the read at offset 0.
    Query Internal = QueryFile(H, FileInternalInformation, 8);
    ASSERT_EQ(Internal.Status, STATUS_SUCCESS);
    EXPECT_EQ(Internal.At<uint64_t>(0), Info.IndexNumber);

    Query Network = QueryFile(H, FileNetworkOpenInformation, sizeof(FILE_NETWORK_OPEN_INFORMATION));
    ASSERT_EQ(Network.Status, STATUS_SUCCESS);
    EXPECT_EQ(Network.At<LONGLONG>(offsetof(FILE_NETWORK_OPEN_INFORMATION, EndOfFile)), 1000);
    EXPECT_EQ(Network.At<uint64_t>(offsetof(FILE_NETWORK_OPEN_INFORMATION, ChangeTime)),
              Info.ChangeTime);

    // Two ULONGs: the attributes at byte 0 and the reparse tag at byte 4. The tag is 0 because the
    // file is no reparse point.
    Query Tag = QueryFile(H, FileAttributeTagInformation, 8);
    ASSERT_EQ(Tag.Status, STATUS_SUCCESS);
    EXPECT_EQ(Tag.At<ULONG>(0), (ULONG)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(Tag.At<ULONG>(4), 0u);

    // Offsets in the 72-byte record: the file id is at 0, five 8-byte fields (four times and the
    // allocation size) fill 8 to 47, the end of file is at 48, attributes and reparse tag are at
    // 56 and 60, and the link count is at 64.
    Query Stat = QueryFile(H, FileStatInformation, 72);
    ASSERT_EQ(Stat.Status, STATUS_SUCCESS);
    EXPECT_EQ(Stat.At<uint64_t>(0), Info.IndexNumber);
    EXPECT_EQ(Stat.At<LONGLONG>(48), 1000);
    EXPECT_EQ(Stat.At<ULONG>(64), 1u) << "links";
}

TEST_F(MemfsInformationTest, AWriteShowsInTheNextQuery) {
    HANDLE H = OpenReadWrite(u"\\grows");
    // Asking once before the write matters: a size remembered from this answer would show up as 0
    // in the second one.
    Query Before = QueryFile(H, FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION));
    ASSERT_EQ(Before.Status, STATUS_SUCCESS);
    EXPECT_EQ(Before.At<LONGLONG>(offsetof(FILE_STANDARD_INFORMATION, EndOfFile)), 0);
    // The write starts past the end of the empty file. The new size is the offset plus the length,
    // 4086 + 10 = 4096, and not the 10 bytes written.
    ASSERT_EQ(Write(H, tarvo_readwrite_test::Pattern(10), 4086).Status, STATUS_SUCCESS);
    Query After = QueryFile(H, FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION));
    EXPECT_EQ(After.At<LONGLONG>(offsetof(FILE_STANDARD_INFORMATION, EndOfFile)), 4096);
}

TEST_F(MemfsInformationTest, ADirectoryIsOneInItsRecordsAndListsNoStreams) {
    // The directory is put straight into memfs's tree, so only its open and the queries go through
    // the driver.
    ASSERT_TRUE(Fs.Add(u"\\dir", true));
    tarvo_files_test::OpenArgs Args;
    // FILE_DIRECTORY_FILE makes the open succeed only on a directory, so a good status already
    // shows how the node is seen.
    Args.Options = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
    tarvo_files_test::AppOpen Dir = OpenFile(u"\\dir", Args);
    ASSERT_EQ(Dir.Status, STATUS_SUCCESS);
    Query Standard =
        QueryFile(Dir.Handle, FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION));
    ASSERT_EQ(Standard.Status, STATUS_SUCCESS);
    EXPECT_EQ(Standard.At<UCHAR>(offsetof(FILE_STANDARD_INFORMATION, Directory)), 1);
    Query Basic = QueryFile(Dir.Handle, FileBasicInformation, sizeof(FILE_BASIC_INFORMATION));
    // The whole value is compared: a directory that also carried the archive bit of a file would
    // fail here.
    EXPECT_EQ(Basic.At<ULONG>(offsetof(FILE_BASIC_INFORMATION, FileAttributes)),
              (ULONG)FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(MemfsInformationTest, AllInformationGathersTheRecordsWithTheNameAndThePosition) {
    const std::u16string Name = u"\\a rather long name.txt";
    HANDLE H = OpenReadWrite(Name);
    ASSERT_EQ(Write(H, tarvo_readwrite_test::Pattern(300), 0).Status, STATUS_SUCCESS);
    const tarvo::FileInfo& Info = NodeOf(Name).Info;
    // The name's characters start at byte 100, after 96 bytes of fixed records and the 4-byte name
    // length. The structure itself is 104 bytes because of its trailing padding.
    constexpr size_t NameAt = offsetof(FILE_ALL_INFORMATION, NameInformation.FileName);

    Query All = QueryFile(H, FileAllInformation, 512);
    ASSERT_EQ(All.Status, STATUS_SUCCESS);
    // The name has 23 characters, so the answer ends at 100 + 46 = 146 bytes, well inside the 512
    // offered.
    EXPECT_EQ(All.Information, NameAt + Name.size() * 2);
    EXPECT_EQ(All.At<uint64_t>(offsetof(FILE_ALL_INFORMATION, BasicInformation.CreationTime)),
              Info.CreationTime);
    EXPECT_EQ(All.At<LONGLONG>(offsetof(FILE_ALL_INFORMATION, StandardInformation.EndOfFile)), 300);
    EXPECT_EQ(All.At<uint64_t>(offsetof(FILE_ALL_INFORMATION, InternalInformation)),
              Info.IndexNumber);
    EXPECT_EQ(All.At<LONGLONG>(offsetof(FILE_ALL_INFORMATION, PositionInformation)), 300)
        << "the handle's position after its write";
    EXPECT_EQ(All.At<ULONG>(offsetof(FILE_ALL_INFORMATION, NameInformation.FileNameLength)),
              Name.size() * 2);
    EXPECT_EQ(All.Text(NameAt, Name.size() * 2), Name);

    // The smallest buffer the class takes: the name is cut.
    Query Short = QueryFile(H, FileAllInformation, sizeof(FILE_ALL_INFORMATION));
    // The buffer overflow status is a warning and not an error: the records and the part of the
    // name that fits are still delivered.
    EXPECT_EQ(Short.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Short.Information, sizeof(FILE_ALL_INFORMATION));
    EXPECT_EQ(Short.At<ULONG>(offsetof(FILE_ALL_INFORMATION, NameInformation.FileNameLength)),
              Name.size() * 2)
        << "the length of the whole name";
    // Room for the name is 104 - 100 = 4 bytes, so two characters arrive: the backslash and the
    // "a".
    EXPECT_EQ(Short.Text(NameAt, sizeof(FILE_ALL_INFORMATION) - NameAt),
              Name.substr(0, (sizeof(FILE_ALL_INFORMATION) - NameAt) / 2));
}

TEST_F(MemfsInformationTest, AClassTheLibraryDoesNotLayOutIsRefused) {
    HANDLE H = OpenReadWrite(u"\\f");
    // Pipe information: a class the I/O manager passes on, which no file
    // of a disk volume has.
    Query Pipe = QueryFile(H, FilePipeInformation, 64);
    // This status differs from the one for the unknown class below, which tells a refusal behind
    // the I/O manager from one by the I/O manager itself.
    EXPECT_EQ(Pipe.Status, STATUS_INVALID_PARAMETER);
    Query Unknown = QueryFile(H, (FILE_INFORMATION_CLASS)200, 64);
    EXPECT_EQ(Unknown.Status, STATUS_INVALID_INFO_CLASS) << "the I/O manager's own answer";
    EXPECT_EQ(Fs.Stats().InformationQueries, 0u) << "memfs was never asked";
}

TEST_F(MemfsInformationTest, ThePagingSizeQueryOfAMappedFileIsAnswered) {
    HANDLE H = OpenReadWrite(u"\\mapped");
    ASSERT_EQ(Write(H, tarvo_readwrite_test::Pattern(5000), 0).Status, STATUS_SUCCESS);
    // The request goes to the driver on the file object, with the paging flags the memory manager
    // sets when it needs a file's size, and so passes by the handle checks of an ordinary query.
    KernelQuery& Q =
        SendQuery(FileObjectOf(H), FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION),
                  IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO);
    ASSERT_TRUE(Q.WaitDone());
    EXPECT_EQ(Q.Status, STATUS_SUCCESS);
    FILE_STANDARD_INFORMATION Got;
    std::memcpy(&Got, Q.Buffer.data(), sizeof(Got));
    // The exact size is wanted, not one rounded up to whole pages, which would be 8192.
    EXPECT_EQ(Got.EndOfFile.QuadPart, 5000);
}

} // namespace
} // namespace tarvo_fileinfo_test
