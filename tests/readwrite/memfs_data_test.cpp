// Data going round on a volume served by memfs through the library's typed
// read and write callbacks: what is written reads back, files grow by
// writes past their end and by appends, a short read shows nothing of an
// earlier read's data, a write too large for one record
// is fetched by the library and reaches memfs as one call, and offsets and
// buffers no file can have are refused without touching the file. Every
// test ends with the verifier check.
#include "readwrite_fixture.h"

#include "hosted/user.h"

namespace tarvo_readwrite_test {
namespace {

class MemfsDataTest : public ReadWriteTest {};

TEST_F(MemfsDataTest, WhatIsWrittenReadsBackAndFilesGrow) {
    MountMemfs();
    HANDLE H = OpenReadWrite(u"\\data.bin");
    std::vector<UCHAR> First = Pattern(5000, 1);
    Transfer W = Write(H, First, 0);
    ASSERT_EQ(W.Status, STATUS_SUCCESS);
    EXPECT_EQ(W.Information, 5000u);
    EXPECT_EQ(FileObjectOf(H)->CurrentByteOffset.QuadPart, 5000);

    // Past the end: the gap reads as zeros.
    std::vector<UCHAR> Second = Pattern(100, 2);
    ASSERT_EQ(Write(H, Second, 8000).Status, STATUS_SUCCESS);
    LARGE_INTEGER End = Marker(FILE_WRITE_TO_END_OF_FILE);
    std::vector<UCHAR> Tail = Pattern(7, 3);
    Transfer Appended = WriteAt(H, Tail.data(), (ULONG)Tail.size(), &End);
    ASSERT_EQ(Appended.Status, STATUS_SUCCESS);
    EXPECT_EQ(FileObjectOf(H)->CurrentByteOffset.QuadPart, 8107);

    std::vector<UCHAR> Model(8107, 0);
    std::copy(First.begin(), First.end(), Model.begin());
    std::copy(Second.begin(), Second.end(), Model.begin() + 8000);
    std::copy(Tail.begin(), Tail.end(), Model.begin() + 8100);
    EXPECT_EQ(Fs.Contents(u"\\data.bin"), Model);

    std::vector<UCHAR> Back(10000, 0xEE);
    Transfer R = Read(H, Back, 0);
    EXPECT_EQ(R.Status, STATUS_SUCCESS);
    ASSERT_EQ(R.Information, Model.size()) << "a read past the end is short";
    EXPECT_TRUE(std::equal(Model.begin(), Model.end(), Back.begin()));
    EXPECT_EQ(FileObjectOf(H)->CurrentByteOffset.QuadPart, 8107);

    std::vector<UCHAR> Beyond(16);
    EXPECT_EQ(Read(H, Beyond, 8107).Status, STATUS_END_OF_FILE);
    EXPECT_EQ(Read(H, Beyond, 1ll << 40).Status, STATUS_END_OF_FILE);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(MemfsDataTest, AWriteTooLargeForOneRecordArrivesWhole) {
    MountMemfs();
    HANDLE H = OpenReadWrite(u"\\big.bin");
    for (ULONG Length : {TARVO_WRITE_INLINE_MAXIMUM, TARVO_WRITE_INLINE_MAXIMUM + 1, 1u << 20}) {
        SCOPED_TRACE(Length);
        std::vector<UCHAR> Data = Pattern(Length, Length);
        Transfer W = Write(H, Data, 3);
        ASSERT_EQ(W.Status, STATUS_SUCCESS);
        EXPECT_EQ(W.Information, Length);
        std::vector<UCHAR> Back(Length);
        Transfer R = Read(H, Back, 3);
        ASSERT_EQ(R.Status, STATUS_SUCCESS);
        EXPECT_EQ(R.Information, Length);
        EXPECT_EQ(Back, Data);
    }
    EXPECT_EQ(Fs.Stats().Writes, 3u) << "each write is one call of the file system";
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

// memfs lets the library skip clearing a read's data span, which the
// library keeps from one read to the next: after a whole file of other
// bytes was read, a short read (through a handle, and through a mapping,
// whose last page runs past the end) gives the application the file's
// bytes and zeros after them, never the earlier file's.
TEST_F(MemfsDataTest, AShortReadAfterAnotherFilesReadShowsNoneOfItsBytes) {
    MountMemfs(1);
    HANDLE Secret = OpenReadWrite(u"\\secret.bin");
    std::vector<UCHAR> Hidden(1u << 20, 0xEE);
    ASSERT_EQ(Write(Secret, Hidden, 0).Status, STATUS_SUCCESS);
    HANDLE Small = OpenReadWrite(u"\\small.bin");
    std::vector<UCHAR> Data = Pattern(100, 4);
    ASSERT_EQ(Write(Small, Data, 0).Status, STATUS_SUCCESS);

    for (ULONG Length : {1u << 20, 4096u, 104u, 101u}) {
        SCOPED_TRACE(Length);
        std::vector<UCHAR> Back(1u << 20);
        ASSERT_EQ(Read(Secret, Back, 0).Status, STATUS_SUCCESS);
        ASSERT_EQ(Back, Hidden);
        std::vector<UCHAR> Short(Length, 0xEE);
        Transfer R = Read(Small, Short, 0);
        ASSERT_EQ(R.Status, STATUS_SUCCESS);
        ASSERT_EQ(R.Information, Data.size());
        EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Short.begin()));
        EXPECT_EQ(std::count(Short.begin() + 100, Short.end(), 0), (ptrdiff_t)Length - 100)
            << "the rest of the buffer reads as zeros";
    }

    std::vector<UCHAR> Back(1u << 20);
    ASSERT_EQ(Read(Secret, Back, 0).Status, STATUS_SUCCESS);
    const UCHAR* View = MapFile(Small, PAGE_READONLY);
    ASSERT_NE(View, nullptr);
    EXPECT_TRUE(std::equal(Data.begin(), Data.end(), View));
    EXPECT_EQ(std::count(View + 100, View + PAGE_SIZE, 0), (ptrdiff_t)PAGE_SIZE - 100)
        << "the mapped page reads as zeros past the end of the file";
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

struct BadRange {
    const char* What;
    LONGLONG Offset;
    ULONG Length;
};

TEST_F(MemfsDataTest, OffsetsNoFileCanHaveAreRefusedAndChangeNothing) {
    MountMemfs();
    HANDLE H = OpenReadWrite(u"\\range.bin");
    std::vector<UCHAR> Original = Pattern(64);
    ASSERT_EQ(Write(H, Original, 0).Status, STATUS_SUCCESS);
    const LONGLONG Top = std::numeric_limits<LONGLONG>::max();
    const BadRange Cases[] = {
        {"negative", -5, 16},
        {"most negative", std::numeric_limits<LONGLONG>::min(), 16},
        {"end wraps past 2^63", Top - 7, 16},
        {"at 2^63 - 1", Top, 1},
    };
    for (const BadRange& C : Cases) {
        SCOPED_TRACE(C.What);
        std::vector<UCHAR> Data = Pattern(C.Length, 9);
        Transfer W = Write(H, Data, C.Offset);
        EXPECT_FALSE(NT_SUCCESS(W.Status)) << std::hex << W.Status;
        EXPECT_EQ(W.Information, 0u);
        std::vector<UCHAR> Back(C.Length);
        Transfer R = Read(H, Back, C.Offset);
        EXPECT_FALSE(NT_SUCCESS(R.Status)) << std::hex << R.Status;
        EXPECT_EQ(R.Information, 0u);
    }
    // Within 63 bits but beyond what memfs keeps: the disk is full.
    std::vector<UCHAR> Data = Pattern(16);
    EXPECT_EQ(Write(H, Data, Top - 16).Status, STATUS_DISK_FULL);
    EXPECT_EQ(Fs.Contents(u"\\range.bin"), Original);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(MemfsDataTest, BuffersTheApplicationDoesNotOwnAreRefused) {
    MountMemfs();
    HANDLE H = OpenReadWrite(u"\\buffers.bin");
    std::vector<UCHAR> Original = Pattern(64);
    ASSERT_EQ(Write(H, Original, 0).Status, STATUS_SUCCESS);
    LARGE_INTEGER Zero{};
    Transfer R = ReadAt(H, hosted::user::NoAccessAddress(), 64, &Zero);
    EXPECT_FALSE(NT_SUCCESS(R.Status)) << std::hex << R.Status;
    Transfer W = WriteAt(H, hosted::user::NoAccessAddress(), 64, &Zero);
    EXPECT_FALSE(NT_SUCCESS(W.Status)) << std::hex << W.Status;
    EXPECT_EQ(Fs.Contents(u"\\buffers.bin"), Original);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_readwrite_test
