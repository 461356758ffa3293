// Request records out of a wait buffer and reply records into reply
// buffers, by the stepping and ordering rules the driver walks them with.
#include <gtest/gtest.h>

#include <cstring>

#include "hosted/random.h"
#include "platform/io.h"
#include "service/reply_batch.h"
#include "service/request_records.h"

namespace tarvo::service {
namespace {

// Builds a zero-filled record whose length field matches its real size; tests for bad lengths
// overwrite the field afterwards. Length must be at least the size of the header, which is copied
// in whole.
std::vector<UCHAR> Record(ULONG Length, ULONG Serial, UCHAR Major, ULONG MountId = 1) {
    std::vector<UCHAR> Bytes(Length, 0);
    EVENT_REQUEST Header{};
    Header.Length = Length;
    Header.MountId = MountId;
    Header.SerialNumber = Serial;
    Header.MajorFunction = Major;
    std::memcpy(Bytes.data(), &Header, sizeof(Header));
    return Bytes;
}

// Places the parts back to back with no padding, the way the splitter expects them, so a record
// starts where the length of the one before it ends.
std::vector<UCHAR> Join(std::initializer_list<std::vector<UCHAR>> Parts) {
    std::vector<UCHAR> All;
    for (const auto& P : Parts) {
        All.insert(All.end(), P.begin(), P.end());
    }
    return All;
}

TEST(RequestRecords, BackToBackRecordsSplitByTheirLengths) {
    // The records start at 0, 176 and 576. The last one has serial 0 and major function 2, a
    // close.
    std::vector<UCHAR> Wait =
        Join({Record(176, 7, IRP_MJ_READ), Record(400, 8, IRP_MJ_CREATE), Record(176, 0, 2)});
    Outcome<std::vector<RequestView>> Views = SplitRequestRecords(Wait);
    ASSERT_TRUE(Views) << Views.Error().Message;
    ASSERT_EQ(Views->size(), 3u);
    EXPECT_EQ((*Views)[0].Header.SerialNumber, 7u);
    EXPECT_EQ((*Views)[1].Bytes.size(), 400u);
    // The view points into the wait buffer and does not copy, so the buffer must outlive the
    // views.
    EXPECT_EQ((*Views)[1].Bytes.data(), Wait.data() + 176);
    // 400 bytes less the 40-byte header.
    EXPECT_EQ((*Views)[1].Payload().size(), 360u);
    EXPECT_FALSE((*Views)[2].ExpectsReply()) << "a close carries serial 0";
    // Serial 0 alone does not make a notice; the notice built further down has major function 0
    // and mount ID 0 as well.
    EXPECT_FALSE((*Views)[2].IsUnmountNotice());
    // An empty buffer is a success with no records, not an error.
    EXPECT_TRUE(SplitRequestRecords({})->empty());
}

TEST(RequestRecords, MalformedBuffersAreRefusedWhole) {
    std::vector<UCHAR> Short = Record(176, 1, 3);
    // The header still says 176, one byte more than is there.
    Short.resize(175);
    std::vector<UCHAR> TooLong = Record(176, 1, 3);
    // The opposite way to the same mismatch: the buffer is complete, but the length claims one
    // byte past its end.
    ULONG Lie = 177;
    std::memcpy(TooLong.data(), &Lie, 4);
    std::vector<UCHAR> Tiny = Record(176, 1, 3);
    // Lies inside the buffer but below the smallest record, 176 bytes.
    ULONG Small = 175;
    std::memcpy(Tiny.data(), &Small, 4);
    std::vector<UCHAR> Zero = Record(176, 1, 3);
    // A length of zero would keep the walk on the same record forever if it were followed.
    std::memset(Zero.data(), 0, 4);
    // The first record is good, yet the 100 bytes after it cannot hold another, so the whole
    // buffer is refused and the good one is not handed out.
    std::vector<UCHAR> Trailing = Join({Record(176, 1, 3), std::vector<UCHAR>(100, 0)});
    for (const auto* Bad : {&Short, &TooLong, &Tiny, &Zero, &Trailing}) {
        EXPECT_FALSE(SplitRequestRecords(*Bad));
    }
}

TEST(RequestRecords, UnmountNoticeNamesTheVolume) {
    std::vector<UCHAR> Notice = Record(176, 0, 0, 0);
    const char16_t Name[] = u"\\Volume{abc}";
    // The name begins right after the 40-byte header, and sizeof includes its NUL.
    std::memcpy(Notice.data() + 40, Name, sizeof(Name));
    // Copies the view out of the temporary result; its bytes belong to Notice, which lives on.
    RequestView View = SplitRequestRecords(Notice)->front();
    EXPECT_TRUE(View.IsUnmountNotice());
    EXPECT_EQ(View.NoticeDeviceName(), u"\\Volume{abc}");

    // A name without its NUL stops at 64 characters, inside the record.
    std::vector<UCHAR> Unterminated = Record(176, 0, 0, 0);
    // Sets the low byte of each UTF-16 unit, so none is zero. The 136 bytes hold 68 units, four
    // more than the name may have, so the limit has to stop the reading and not the end of the
    // record.
    for (size_t At = 40; At < 176; At += 2) {
        Unterminated[At] = 'v';
    }
    EXPECT_EQ(SplitRequestRecords(Unterminated)->front().NoticeDeviceName().size(),
              size_t{TARVO_DEVICE_NAME_CHARS});
}

TEST(RequestRecords, WriteNoticeGivesTheFullLength) {
    std::vector<UCHAR> Notice = Record(176, 5, IRP_MJ_WRITE);
    ULONG Full = 32769;
    std::memcpy(Notice.data() + 56, &Full, 4);
    EXPECT_EQ(WriteNoticeFullLength(SplitRequestRecords(Notice)->front()), 32769u);
    EXPECT_EQ(WriteNoticeFullLength(SplitRequestRecords(Record(300, 5, IRP_MJ_WRITE))->front()),
              0u);
    std::vector<UCHAR> Read = Record(176, 5, IRP_MJ_READ);
    // The same value at the same offset as in the write notice, so the major function makes the
    // difference.
    std::memcpy(Read.data() + 56, &Full, 4);
    EXPECT_EQ(WriteNoticeFullLength(SplitRequestRecords(Read)->front()), 0u)
        << "only a write is a write notice";
}

// Fills the data with the low byte of the serial, so the bytes show which reply they belong to:
// serial 0x01020304 gives data bytes of 0x04.
Reply R(ULONG Serial, size_t DataBytes, NTSTATUS Status = STATUS_SUCCESS, bool Write = false) {
    Reply Out;
    Out.SerialNumber = Serial;
    Out.Status = Status;
    Out.Data.assign(DataBytes, static_cast<UCHAR>(Serial));
    Out.ToWrite = Write;
    return Out;
}

TEST(ReplyBatch, StepsFollowTheDriversRule) {
    // Extent is the number of bytes a reply takes up, Step how far the driver moves on to the next
    // one. Both are normally 40 plus the data, but at least 48: 8 bytes give 48, 9 give 49, 1000
    // give 1040. A write reply sends no data, so its 100 bytes do not count. With an overflow
    // status the driver steps 48 although 140 bytes are there, so a record placed behind it would
    // not be found.
    struct Case {
        const char* Name;
        Reply Of;
        size_t Step;
        size_t Extent;
    } Cases[] = {
        {"no data", R(1, 0), 48, 48},
        {"4 bytes", R(1, 4), 48, 48},
        {"8 bytes", R(1, 8), 48, 48},
        {"9 bytes", R(1, 9), 49, 49},
        {"1000 bytes", R(1, 1000), 1040, 1040},
        {"write with a length", R(1, 100, STATUS_SUCCESS, true), 48, 48},
        {"overflow with data", R(1, 100, STATUS_BUFFER_OVERFLOW), 48, 140},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(ReplyStep(C.Of), C.Step);
        EXPECT_EQ(ReplyExtent(C.Of), C.Extent);
        EXPECT_EQ(EncodeReply(C.Of).size(), C.Extent);
    }
}

TEST(ReplyBatch, RecordFieldsAtTheirOffsets) {
    Reply Out = R(0x01020304, 3);
    Out.Status = STATUS_END_OF_FILE;
    Out.Result = 0x1122334455667788ull;
    Out.Context = 0x99;
    std::vector<UCHAR> B = EncodeReply(Out);
    ULONG U;
    ULONGLONG Q;
    std::memcpy(&U, B.data(), 4);
    EXPECT_EQ(U, 0x01020304u);
    std::memcpy(&U, B.data() + 4, 4);
    EXPECT_EQ(U, static_cast<ULONG>(STATUS_END_OF_FILE));
    std::memcpy(&Q, B.data() + 16, 8);
    EXPECT_EQ(Q, 0x1122334455667788ull);
    std::memcpy(&Q, B.data() + 24, 8);
    EXPECT_EQ(Q, 0x99u);
    std::memcpy(&U, B.data() + 32, 4);
    EXPECT_EQ(U, 3u);
    // Data starts at 36, straight after the length word, and not at 40 as the size rule might
    // suggest.
    EXPECT_EQ(B[36], 0x04);
    EXPECT_EQ(B[38], 0x04);

    Reply Written = R(9, 0, STATUS_SUCCESS, true);
    // For a write the length field is a count of its own and does not follow from the data, so the
    // record stays at the minimum size.
    Written.BufferLength = 4096; // bytes written, no data
    std::vector<UCHAR> W = EncodeReply(Written);
    ASSERT_EQ(W.size(), 48u);
    std::memcpy(&U, W.data() + 32, 4);
    EXPECT_EQ(U, 4096u);
}

std::vector<size_t> Sizes(const std::vector<std::vector<UCHAR>>& Buffers) {
    std::vector<size_t> Out;
    for (const auto& B : Buffers) {
        Out.push_back(B.size());
    }
    return Out;
}

TEST(ReplyBatch, BuffersAreCutWhereTheDriverWouldStopReading) {
    struct Case {
        const char* Name;
        bool Batching;
        std::vector<Reply> Replies;
        std::vector<size_t> Buffers;
    };
    // An unbatched reply gets a buffer to itself. In a batch, a serial lower than the one before
    // starts a new buffer: 7 stands alone, then 5 and 6 share 96 bytes. A counter that wraps from
    // 0xFFFFFFFF to 1 looks the same and is cut too. An overflow reply may join a batch, but must
    // be its last record.
    const std::vector<Case> Cases = {
        {"unbatched: one per buffer", false, {R(1, 0), R(2, 100), R(3, 0)}, {48, 140, 48}},
        {"batched: together", true, {R(1, 0), R(2, 100), R(3, 0, 0, true)}, {48 + 140 + 48}},
        {"batched: descending serial starts anew", true, {R(7, 0), R(5, 0), R(6, 0)}, {48, 96}},
        {"batched: wrapped counter", true, {R(0xFFFFFFFF, 0), R(1, 0)}, {48, 48}},
        {"batched: overflow ends a batch",
         true,
         {R(1, 0), R(2, 100, STATUS_BUFFER_OVERFLOW), R(3, 0)},
         {48 + 140, 48}},
        {"batched: equal serials stay together", true, {R(4, 0), R(4, 0)}, {96}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(Sizes(EncodeReplies(C.Replies, C.Batching)), C.Buffers);
    }
    // The size cap splits too, never inside a record.
    std::vector<Reply> Many(10, R(1, 0));
    // Ascending serials, so that the order gives no reason to cut and the cap alone does.
    for (ULONG I = 0; I < 10; ++I) {
        Many[I].SerialNumber = I + 1;
    }
    // Two records take 96 of the 100 bytes and a third would need 144, so ten replies fill five
    // buffers.
    EXPECT_EQ(Sizes(EncodeReplies(Many, true, 100)), std::vector<size_t>(5, 96));
}

TEST(ReplyBatch, DecodingWalksBackWhatWasEncoded) {
    // The records take 49, 48 and 90 bytes, so the second starts at 49 and the third at 97; the
    // decoder has to cope with odd starts.
    std::vector<Reply> Sent = {R(1, 9), R(2, 0, STATUS_SUCCESS, true), R(3, 50)};
    Sent[1].BufferLength = 512;
    std::vector<std::vector<UCHAR>> Buffers = EncodeReplies(Sent, true);
    ASSERT_EQ(Buffers.size(), 1u);
    // The decoder cannot tell a write reply from its bytes, so the caller names them by serial.
    // Without that, the 512 in the second reply would be taken as the size of data that is not
    // there.
    std::vector<Reply> Back = DecodeReplies(Buffers[0], [](ULONG Serial) { return Serial == 2; });
    ASSERT_EQ(Back.size(), 3u);
    EXPECT_EQ(Back[0].Data, Sent[0].Data);
    EXPECT_EQ(Back[1].BufferLengthField(), 512u);
    EXPECT_EQ(Back[2].Data, Sent[2].Data);
    EXPECT_EQ(Back[2].SerialNumber, 3u);
}

} // namespace
} // namespace tarvo::service

namespace tarvo::service {
namespace {

// Random bytes where records are expected: never a crash, never a record
// outside the buffer, and a buffer either split whole or refused whole.
TEST(RecordsFuzz, RandomBuffersAreSplitOrRefusedWhole) {
    uint64_t Seed = hosted::random::SeedFromEnvironment();
    // Added to a failure's output, so that the same run can be repeated from its seed.
    SCOPED_TRACE("TARVO_SEED=" + std::to_string(Seed));
    for (int Round = 0; Round < 2000; ++Round) {
        std::vector<UCHAR> Buffer(hosted::random::Below(2048));
        for (UCHAR& B : Buffer) {
            B = static_cast<UCHAR>(hosted::random::Next());
        }
        // Often plant plausible lengths so the walk gets somewhere.
        for (size_t At = 0; At + 4 <= Buffer.size() && hosted::random::Below(3) != 0;) {
            ULONG Length = static_cast<ULONG>(170 + hosted::random::Below(400));
            std::memcpy(Buffer.data() + At, &Length, 4);
            At += Length;
        }
        Outcome<std::vector<RequestView>> Views = SplitRequestRecords(Buffer);
        if (Views) {
            size_t Total = 0;
            for (const RequestView& V : *Views) {
                ASSERT_GE(V.Bytes.size(), size_t{TARVO_REQUEST_FIXED_SIZE});
                // Together with the running total, this proves that the views follow one another
                // without a gap or an overlap.
                ASSERT_EQ(V.Bytes.data(), Buffer.data() + Total);
                Total += V.Bytes.size();
                // Called for the reads they do, not for their results: random content must not
                // lead them out of the record.
                V.NoticeDeviceName();
                WriteNoticeFullLength(V);
            }
            ASSERT_EQ(Total, Buffer.size());
        }
        // Takes the same random bytes, whether or not they were split as requests. It has no
        // refusal to report, so the check is that no reply claims more data than the buffer holds.
        std::vector<Reply> Replies = DecodeReplies(Buffer);
        for (const Reply& R : Replies) {
            ASSERT_LE(R.Data.size(), Buffer.size());
        }
    }
}

} // namespace
} // namespace tarvo::service
