// The roads of a read and a write on a real mount, with the scripted
// service answering: what the service receives (the records, their flags
// and offsets, the split of a large write into a notice), what the
// application gets back for each kind of answer (data, a short answer, too
// much, an error), and the requests the driver answers alone (zero length,
// directories, the special files). Every test ends with the verifier check.
#include "readwrite_fixture.h"

namespace tarvo_readwrite_test {
namespace {

using tarvo::testing::ScriptedAnswer;
using tarvo_files_test::OpenAnswer;

// Opens files whose create is answered by the script, so a test controls what the driver believes
// about the handle. The tests queue an answer with Scripted.Answer before issuing the request that
// consumes it, then read back what was sent through ReceivedRecords, which keeps growing for the
// length of a test.
class ReadWriteRoadTest : public ReadWriteTest {
  protected:
    // A file opened on the scripted service with handle context 0x77.
    HANDLE OpenScripted(ULONG Flags = 0, ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT) {
        // Queued before OpenFile, because the create is answered from the script while the open is
        // still running. The context 0x77 then comes back in the headers of later requests on this
        // handle.
        Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_OPENED, Flags, 0x77));
        tarvo_files_test::OpenArgs Args;
        Args.Options = Options;
        Args.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        tarvo_files_test::AppOpen Open = OpenFile(u"\\f", Args);
        EXPECT_EQ(Open.Status, STATUS_SUCCESS);
        return Open.Handle;
    }
    // Reaches the file object itself, so that a test can preset CurrentByteOffset before a
    // transfer and see afterwards whether the answer moved it.
    PFILE_OBJECT File(HANDLE Handle) { return FileObjectOf(Handle); }
};

TEST_F(ReadWriteRoadTest, AReadTravelsAsAFixedRecordAndItsDataComesBackWithThePosition) {
    MountScripted();
    HANDLE H = OpenScripted();
    ScriptedAnswer A = ScriptedAnswer::WithData(Pattern(100));
    // The answer carries the new position: 4096 asked for plus 100 bytes given is 4196. The
    // context 0x88 set next differs from the 0x77 of the open, so that the replacement is visible.
    A.Result = 4196;
    A.Context = 0x88;
    Scripted.Answer(IRP_MJ_READ, A);

    // Filled with 0xEE so that the zeros expected after byte 100 must have been put there by the
    // read.
    std::vector<UCHAR> Buffer(4096, 0xEE);
    Transfer T = Read(H, Buffer, 4096);
    EXPECT_EQ(T.Status, STATUS_SUCCESS);
    EXPECT_EQ(T.Information, 100u);
    EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + 100, Pattern(100).begin()));
    EXPECT_TRUE(std::all_of(Buffer.begin() + 100, Buffer.end(), [](UCHAR B) { return B == 0; }))
        << "a short answer leaves the rest of the buffer zeroed";
    EXPECT_EQ(File(H)->CurrentByteOffset.QuadPart, 4196);
    // The context in an answer replaces the one kept for the handle. The request below still shows
    // 0x77, since it was sent before this answer arrived.
    EXPECT_EQ(CcbOf(H)->UserContext, 0x88u);

    auto Reads = ReceivedRecords(IRP_MJ_READ);
    ASSERT_EQ(Reads.size(), 1u);
    EXPECT_EQ(Reads[0].size(), TARVO_REQUEST_FIXED_SIZE);
    EXPECT_EQ(HeaderOf(Reads[0]).Context, 0x77u);
    // The synchronous flag follows from the default options of OpenScripted; the paging flag has
    // to be absent because this is an ordinary NtReadFile.
    EXPECT_NE(HeaderOf(Reads[0]).FileFlags & TARVO_FLAG_SYNCHRONOUS_IO, 0u);
    EXPECT_EQ(HeaderOf(Reads[0]).FileFlags & TARVO_FLAG_PAGING_IO, 0u);
    EXPECT_EQ(ReadPayload(Reads[0]).ByteOffset, 4096);
    EXPECT_EQ(ReadPayload(Reads[0]).BufferLength, 4096u);

    // At the current position: the handle's position is sent.
    Scripted.Answer(IRP_MJ_READ, ScriptedAnswer::WithData(Pattern(10)));
    // A null offset reaches NtReadFile as a null ByteOffset, which is allowed here because the
    // handle is synchronous. The driver must then send 4196, the position left by the first
    // answer.
    Transfer Next = ReadAt(H, Buffer.data(), 10, nullptr);
    EXPECT_EQ(Next.Status, STATUS_SUCCESS);
    Reads = ReceivedRecords(IRP_MJ_READ);
    ASSERT_EQ(Reads.size(), 2u);
    EXPECT_EQ(ReadPayload(Reads[1]).ByteOffset, 4196);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// One scripted answer to a 64-byte read and its outcome. Information is compared with the result
// for successes and warnings, and it also says how many bytes of Answer.Data must be in the
// buffer, even in the error row.
struct ReadAnswerCase {
    const char* What;
    ScriptedAnswer Answer;
    NTSTATUS Status;
    ULONG_PTR Information;
    bool Moves; // the position follows the answer
};

TEST_F(ReadWriteRoadTest, WhatTheServiceAnswersAReadIsWhatTheApplicationGets) {
    MountScripted();
    HANDLE H = OpenScripted();
    // STATUS_END_OF_FILE is an error status, yet the eight bytes that come with it are still
    // expected in the application's buffer.
    ScriptedAnswer Error = ScriptedAnswer::WithData(Pattern(8), STATUS_END_OF_FILE);
    ScriptedAnswer Warning = ScriptedAnswer::WithData(Pattern(8), STATUS_BUFFER_OVERFLOW);
    ScriptedAnswer Empty = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
    // The buffer holds 64 bytes, so 65 is the smallest answer that is too long; it fails as a
    // whole instead of being cut to 64.
    const ReadAnswerCase Cases[] = {
        {"all asked", ScriptedAnswer::WithData(Pattern(64)), STATUS_SUCCESS, 64, true},
        {"more than asked", ScriptedAnswer::WithData(Pattern(65)), STATUS_INSUFFICIENT_RESOURCES, 0,
         false},
        {"fewer than asked", ScriptedAnswer::WithData(Pattern(10)), STATUS_SUCCESS, 10, true},
        {"nothing", Empty, STATUS_SUCCESS, 0, false},
        {"an error with data", Error, STATUS_END_OF_FILE, 8, false},
    };
    (void)Warning;
    for (const ReadAnswerCase& C : Cases) {
        SCOPED_TRACE(C.What);
        ScriptedAnswer A = C.Answer;
        A.Result = 1000;
        Scripted.Answer(IRP_MJ_READ, A);
        // The start position 5, the answered position 1000 and the read's own end, 0 + 64, all
        // differ, so the final check tells a position taken from the answer from one computed out
        // of offset and length.
        File(H)->CurrentByteOffset.QuadPart = 5;
        std::vector<UCHAR> Buffer(64, 0xEE);
        Transfer T = Read(H, Buffer, 0);
        EXPECT_EQ(T.Status, C.Status);
        if (NT_SUCCESS(C.Status) || NT_WARNING(C.Status)) {
            EXPECT_EQ(T.Information, C.Information);
        }
        if (C.Status == STATUS_INSUFFICIENT_RESOURCES) {
            EXPECT_TRUE(std::all_of(Buffer.begin(), Buffer.end(), [](UCHAR B) {
                return B == 0xEE;
            })) << "nothing is copied from a refused answer";
        } else {
            EXPECT_TRUE(
                std::equal(Buffer.begin(), Buffer.begin() + C.Information, C.Answer.Data.begin()));
        }
        // A success that brings no data leaves the position at 5 although its answer also says
        // 1000, and so do both failures.
        EXPECT_EQ(File(H)->CurrentByteOffset.QuadPart, C.Moves ? 1000 : 5);
    }
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(ReadWriteRoadTest, ZeroLengthsDirectoriesAndSpecialFilesNeverReachTheService) {
    MountScripted();
    HANDLE H = OpenScripted();
    UCHAR Byte = 0;
    LARGE_INTEGER Zero{};
    EXPECT_EQ(ReadAt(H, &Byte, 0, &Zero).Status, STATUS_SUCCESS);
    EXPECT_EQ(WriteAt(H, &Byte, 0, &Zero).Status, STATUS_SUCCESS);

    // The directory flag travels in the create's answer, so this handle is a directory by the
    // service's word as well as by the caller's option.
    Scripted.Answer(IRP_MJ_CREATE,
                    OpenAnswer(STATUS_SUCCESS, FILE_OPENED, TARVO_FLAG_DIRECTORY, 0x99));
    tarvo_files_test::OpenArgs Args;
    Args.Options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE;
    tarvo_files_test::AppOpen Directory = OpenFile(u"\\dir", Args);
    ASSERT_EQ(Directory.Status, STATUS_SUCCESS);
    std::vector<UCHAR> Buffer(16);
    Transfer DirectoryRead = Read(Directory.Handle, Buffer, 0);
    // Either status passes; what matters with it is that no read record shows up in the check at
    // the end.
    EXPECT_TRUE(DirectoryRead.Status == STATUS_INVALID_PARAMETER ||
                DirectoryRead.Status == STATUS_INVALID_DEVICE_REQUEST)
        << std::hex << DirectoryRead.Status;

    tarvo_files_test::OpenArgs Special;
    // No create answer is queued for this name, and the open must succeed all the same.
    tarvo_files_test::AppOpen Keepalive = OpenFile(u"\\__quillon_keepalive", Special);
    ASSERT_EQ(Keepalive.Status, STATUS_SUCCESS);
    Transfer SpecialRead = Read(Keepalive.Handle, Buffer, 0);
    EXPECT_EQ(SpecialRead.Status, STATUS_SUCCESS);
    EXPECT_EQ(SpecialRead.Information, 0u) << "the special files read as empty";

    EXPECT_TRUE(ReceivedRecords(IRP_MJ_READ).empty());
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_WRITE).empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(ReadWriteRoadTest, AWriteCarriesItsDataAndAnswersWithTheBytesWritten) {
    MountScripted();
    HANDLE H = OpenScripted();
    ScriptedAnswer A = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
    // In a write's answer BufferLength is the count of bytes written, which becomes Information,
    // and Result is the new position, 1000 + 300.
    A.BufferLength = 300;
    A.Result = 1300;
    Scripted.Answer(IRP_MJ_WRITE, A);
    std::vector<UCHAR> Data = Pattern(300);
    Transfer T = Write(H, Data, 1000);
    EXPECT_EQ(T.Status, STATUS_SUCCESS);
    EXPECT_EQ(T.Information, 300u);
    EXPECT_EQ(File(H)->CurrentByteOffset.QuadPart, 1300);

    auto Writes = ReceivedRecords(IRP_MJ_WRITE);
    ASSERT_EQ(Writes.size(), 1u);
    ASSERT_EQ(Writes[0].size(), TARVO_REQUEST_FIXED_SIZE + 300);
    WRITE_REQUEST_PAYLOAD P = WritePayload(Writes[0]);
    EXPECT_EQ(P.ByteOffset, 1000);
    EXPECT_EQ(P.BufferLength, 300u);
    EXPECT_EQ(P.BufferOffset, TARVO_WRITE_DATA_OFFSET);
    // Zero means the data is in this record; a write sent as a notice has the full size here
    // instead.
    EXPECT_EQ(P.RequestLength, 0u);
    EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Writes[0].begin() + TARVO_WRITE_DATA_OFFSET));
    EXPECT_EQ(HeaderOf(Writes[0]).Context, 0x77u);

    // An append sends the marker with its flag.
    LARGE_INTEGER End = Marker(FILE_WRITE_TO_END_OF_FILE);
    // Lowered from 300 because an answer claiming more bytes than the four given would fail the
    // write.
    A.BufferLength = 4;
    Scripted.Answer(IRP_MJ_WRITE, A);
    EXPECT_EQ(WriteAt(H, Data.data(), 4, &End).Status, STATUS_SUCCESS);
    Writes = ReceivedRecords(IRP_MJ_WRITE);
    ASSERT_EQ(Writes.size(), 2u);
    // The marker has all bits set in both halves, which read as one 64-bit number is -1.
    EXPECT_EQ(WritePayload(Writes[1]).ByteOffset, -1);
    EXPECT_NE(HeaderOf(Writes[1]).FileFlags & TARVO_FLAG_WRITE_TO_END_OF_FILE, 0u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(ReadWriteRoadTest, AWriteAnsweredWithMoreBytesThanGivenFails) {
    MountScripted();
    HANDLE H = OpenScripted();
    ScriptedAnswer A = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
    // One byte more than the ten given is enough for the write to be refused, and Result 11 must
    // then be ignored.
    A.BufferLength = 11;
    A.Result = 11;
    Scripted.Answer(IRP_MJ_WRITE, A);
    File(H)->CurrentByteOffset.QuadPart = 3;
    std::vector<UCHAR> Data = Pattern(10);
    EXPECT_EQ(Write(H, Data, 0).Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(File(H)->CurrentByteOffset.QuadPart, 3) << "the position stays";

    ScriptedAnswer Failed = ScriptedAnswer::WithStatus(STATUS_DISK_FULL);
    // A failed write may still carry a count and a position; neither 5 nor 99 may move the handle
    // from 3.
    Failed.BufferLength = 5;
    Failed.Result = 99;
    Scripted.Answer(IRP_MJ_WRITE, Failed);
    EXPECT_EQ(Write(H, Data, 0).Status, STATUS_DISK_FULL);
    EXPECT_EQ(File(H)->CurrentByteOffset.QuadPart, 3);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// A short write is no failure: the application learns how much was
// written, and a synchronous handle's position follows the service.
TEST_F(ReadWriteRoadTest, AWriteAnsweredWithFewerBytesThanGivenReportsThem) {
    MountScripted();
    HANDLE H = OpenScripted();
    ScriptedAnswer A = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
    A.BufferLength = 7;
    // The write starts at 200 and seven of its ten bytes are taken, so the position becomes 207
    // and not 210.
    A.Result = 207;
    Scripted.Answer(IRP_MJ_WRITE, A);
    Transfer T = Write(H, Pattern(10), 200);
    EXPECT_EQ(T.Status, STATUS_SUCCESS);
    EXPECT_EQ(T.Information, 7u);
    EXPECT_EQ(File(H)->CurrentByteOffset.QuadPart, 207);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

struct SplitCase {
    ULONG Length;
    bool Split;
};

TEST_F(ReadWriteRoadTest, AWriteTooLargeForOneRecordTravelsAsANotice) {
    MountScripted();
    HANDLE H = OpenScripted();
    // The limit is inclusive: a write of exactly the maximum still carries its data, and one byte
    // more turns it into a notice.
    const SplitCase Cases[] = {{TARVO_WRITE_INLINE_MAXIMUM, false},
                               {TARVO_WRITE_INLINE_MAXIMUM + 1, true},
                               {1u << 20, true}};
    size_t Seen = 0;
    for (const SplitCase& C : Cases) {
        SCOPED_TRACE(C.Length);
        // The scripted service answers without fetching: the stored record
        // goes with the answer.
        ScriptedAnswer A = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
        A.BufferLength = C.Length;
        A.Result = C.Length;
        Scripted.Answer(IRP_MJ_WRITE, A);
        std::vector<UCHAR> Data = Pattern(C.Length);
        Transfer T = Write(H, Data, 0);
        EXPECT_EQ(T.Status, STATUS_SUCCESS);
        EXPECT_EQ(T.Information, C.Length);
        auto Writes = ReceivedRecords(IRP_MJ_WRITE);
        // Records of earlier rounds stay in the list, so the count must rise by exactly one per
        // write, and the newest record is the last.
        ASSERT_EQ(Writes.size(), ++Seen);
        const std::vector<UCHAR>& Got = Writes.back();
        WRITE_REQUEST_PAYLOAD P = WritePayload(Got);
        EXPECT_EQ(P.BufferLength, C.Length);
        if (C.Split) {
            EXPECT_EQ(Got.size(), TARVO_REQUEST_FIXED_SIZE);
            // The notice is just the fixed part, but it states the size the whole record would
            // have with its data, while BufferLength gives the data alone.
            EXPECT_EQ(P.RequestLength, TARVO_REQUEST_FIXED_SIZE + C.Length);
        } else {
            EXPECT_EQ(Got.size(), TARVO_REQUEST_FIXED_SIZE + C.Length);
            EXPECT_EQ(P.RequestLength, 0u);
        }
    }
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_readwrite_test
