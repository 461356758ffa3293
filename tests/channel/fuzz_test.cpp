// Random reply buffers against parked requests. A seeded generator builds
// each round's parked requests (several major functions, split writes, an
// open) and a reply buffer mixing well-formed records, wrong and duplicated
// serial numbers, unsorted batches, hostile lengths, STATUS_PENDING and
// STATUS_BUFFER_OVERFLOW, truncated records and random bytes; fetches with
// random serials run beside it. Nothing may crash or hang, every IRP must
// be completed exactly once (the rest are cancelled at the end of the
// round, as the unmount would), and the verifier must find nothing left.
// The run is bounded in time (TARVO_FUZZ_SECONDS, 2 by default); the seed
// is printed on failure and TARVO_SEED replays it. A second test holds the
// matching of well-formed batches to a plain forward walk over a model of
// the parked list: the requests found through the reply index must be the
// ones that walk finds, with as few as one or as many as a few thousand
// parked (more than the index has buckets) and some cancelled meanwhile.
#include <cstdlib>
#include <map>
#include <set>

#include "channel_fixture.h"
#include "hosted/random.h"

namespace tarvo_test {
namespace {

class FuzzTest : public ChannelTest {
  protected:
    static uint64_t Below(uint64_t Bound) { return hosted::random::Below(Bound); }

    // A record header at the end of Bytes, with a random step behind it.
    static void AppendRecord(std::vector<UCHAR>& Bytes, ULONG Serial) {
        static const NTSTATUS Statuses[] = {
            STATUS_SUCCESS,     STATUS_ACCESS_DENIED, STATUS_PENDING,   STATUS_BUFFER_OVERFLOW,
            STATUS_END_OF_FILE, (NTSTATUS)0xFFFFFFFF, STATUS_CANCELLED, STATUS_BUFFER_TOO_SMALL};
        EVENT_INFORMATION Header = {};
        Header.SerialNumber = Serial;
        Header.Status = Statuses[Below(ARRAYSIZE(Statuses))];
        Header.Context = hosted::random::Next();
        Header.Result = hosted::random::Next();
        switch (Below(4)) {
        case 0:
            Header.BufferLength = (ULONG)Below(9);
            break;
        case 1:
            Header.BufferLength = (ULONG)Below(300);
            break;
        case 2:
            Header.BufferLength = (ULONG)hosted::random::Next();
            break;
        default:
            Header.BufferLength = 0xFFFFFFFF - (ULONG)Below(64);
            break;
        }
        // Mostly the step the driver expects; sometimes another one.
        size_t Step = std::max<size_t>(48, 40 + (size_t)std::min<ULONG>(Header.BufferLength, 600));
        if (Below(5) == 0) {
            Step = 48 + Below(64);
        }
        size_t At = Bytes.size();
        Bytes.resize(At + Step);
        for (size_t I = At; I < Bytes.size(); ++I) {
            Bytes[I] = (UCHAR)hosted::random::Next();
        }
        std::memcpy(Bytes.data() + At, &Header, offsetof(EVENT_INFORMATION, Buffer));
    }

    std::vector<UCHAR> RandomReply(ULONG FirstSerial, ULONG LastSerial) {
        std::vector<UCHAR> Bytes;
        size_t Records = 1 + Below(6);
        ULONG Serial = FirstSerial + (ULONG)Below(3);
        for (size_t I = 0; I < Records; ++I) {
            switch (Below(6)) {
            case 0:
                Serial = (ULONG)hosted::random::Next(); // anything
                break;
            case 1:
                Serial = FirstSerial + (ULONG)Below(LastSerial - FirstSerial + 2); // unsorted
                break;
            case 2:
                break; // a duplicate
            default:
                Serial += 1 + (ULONG)Below(2); // sorted
                break;
            }
            AppendRecord(Bytes, Serial);
        }
        // Cut, or pad with junk.
        switch (Below(4)) {
        case 0:
            Bytes.resize(Below(Bytes.size() + 1));
            break;
        case 1:
            Bytes.resize(Bytes.size() + Below(60), (UCHAR)Below(256));
            break;
        default:
            break;
        }
        return Bytes;
    }

    void FuzzRounds(std::chrono::steady_clock::time_point Until, int& Rounds);
};

TEST_F(FuzzTest, RandomRepliesAgainstParkedRequests) {
    uint64_t Seed = hosted::random::SeedFromEnvironment();
    hosted::random::Seed(Seed);
    SCOPED_TRACE("replay with TARVO_SEED=" + std::to_string(Seed));
    double Seconds = 2;
    if (const char* Text = std::getenv("TARVO_FUZZ_SECONDS")) {
        Seconds = std::atof(Text);
    }
    auto Until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(Seconds));

    int Rounds = 0;
    // Misuse unmounts: with the VCB detached the unmount only queues its
    // notice, and the clock is moved for its 10-ms wait.
    RunDetached([&] { FuzzRounds(Until, Rounds); });
    RecordProperty("rounds", Rounds);
}

void FuzzTest::FuzzRounds(std::chrono::steady_clock::time_point Until, int& Rounds) {
    static const UCHAR Majors[] = {
        IRP_MJ_LOCK_CONTROL, IRP_MJ_FLUSH_BUFFERS,    IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_CREATE,
        IRP_MJ_CLEANUP,      IRP_MJ_QUERY_INFORMATION};
    while (std::chrono::steady_clock::now() < Until || Rounds < 20) {
        ++Rounds;
        Dcb->BatchingEnabled = Below(2) == 0;
        std::vector<std::unique_ptr<TestFile>> Files;
        std::vector<TrackedIrp*> Parked;
        ULONG First = Dcb->SerialNumberCounter + 1;
        size_t Count = 1 + Below(8);
        for (size_t I = 0; I < Count; ++I) {
            UCHAR Major = Majors[Below(ARRAYSIZE(Majors))];
            Files.push_back(std::make_unique<TestFile>(Vcb));
            if (Major == IRP_MJ_WRITE && Below(2) == 0) {
                Parked.push_back(&SplitWrite(33000 + (ULONG)Below(4000)));
            } else {
                Parked.push_back(&Request(Major, TARVO_REQUEST_FIXED_SIZE + (ULONG)Below(200),
                                          &Files.back()->FileObject));
            }
            ASSERT_EQ(Parked.back()->Returned, STATUS_PENDING);
        }
        ULONG Last = Dcb->SerialNumberCounter;
        for (int Replies = 1 + (int)Below(3); Replies > 0; --Replies) {
            NTSTATUS Status = Reply(RandomReply(First, Last));
            EXPECT_TRUE(Status == STATUS_SUCCESS || Status == STATUS_INVALID_PARAMETER ||
                        Status == STATUS_BUFFER_TOO_SMALL)
                << std::hex << Status;
            if (Below(3) == 0) {
                TrackedIrp& F = Fetch(First + (ULONG)Below(Count + 1), 48 + (ULONG)Below(2),
                                      (ULONG)Below(40000));
                EXPECT_TRUE(F.Done());
            }
            if (Below(4) == 0) {
                IoCancelIrp(Parked[Below(Parked.size())]->Irp);
            }
        }
        // What is left is cancelled as the unmount would.
        TarvoCancelQueue(&Dcb->AwaitingReplyList);
        TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
        for (TrackedIrp* R : Parked) {
            std::lock_guard Guard(R->Lock);
            ASSERT_EQ(R->Completions, 1) << "round " << Rounds;
        }
        hosted::eventlog::Clear();
        TarvoFreeRecordQueue(&Global->GlobalNoticeList);
    }
}

// The parked serial numbers a forward walk over the queue in serial order
// matches to the records of Bytes, as the reply pass is meant to behave:
// an entry older than the record is stepped over, a record whose request is
// gone is stepped over when its size does not depend on the request (and
// more records follow in a batch), and the walk ends at the queue's end.
// Parked loses the matched ones. Only well-formed, sorted batches.
std::vector<ULONG> WalkModel(std::vector<ULONG>& Parked, const std::vector<UCHAR>& Bytes,
                             bool Batching) {
    std::vector<ULONG> Matched;
    size_t Position = 0;
    size_t Offset = 0;
    const size_t Length = Bytes.size();
    while (Position < Parked.size()) {
        EVENT_INFORMATION Reply;
        std::memcpy(&Reply, Bytes.data() + Offset, sizeof(Reply));
        ULONG Entry = Parked[Position];
        if (Entry != Reply.SerialNumber) {
            if ((LONG)(Entry - Reply.SerialNumber) <= 0) {
                ++Position;
                continue;
            }
            if (Reply.Status == STATUS_BUFFER_OVERFLOW ||
                Reply.BufferLength > TARVO_REPLY_MINIMUM_SIZE - TARVO_REPLY_HEADER_SIZE) {
                break;
            }
            Offset += TARVO_REPLY_MINIMUM_SIZE;
            if (!Batching || Offset + TARVO_REPLY_MINIMUM_SIZE > Length) {
                break;
            }
            continue;
        }
        Matched.push_back(Entry);
        Parked.erase(Parked.begin() + (ptrdiff_t)Position);
        Offset += Reply.Status == STATUS_BUFFER_OVERFLOW
                      ? TARVO_REPLY_MINIMUM_SIZE
                      : std::max<size_t>(TARVO_REPLY_MINIMUM_SIZE,
                                         TARVO_REPLY_HEADER_SIZE + Reply.BufferLength);
        if (Reply.Status == STATUS_BUFFER_OVERFLOW || Offset >= Length) {
            break;
        }
    }
    return Matched;
}

TEST_F(FuzzTest, IndexedMatchingAgreesWithAForwardWalk) {
    uint64_t Seed = hosted::random::SeedFromEnvironment();
    hosted::random::Seed(Seed);
    SCOPED_TRACE("replay with TARVO_SEED=" + std::to_string(Seed));
    for (int Round = 0; Round < 60; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        bool Batching = Below(3) != 0;
        Dcb->BatchingEnabled = Batching;
        // Now and then more parked requests than the index has buckets.
        size_t Count = Round % 15 == 7 ? 2100 + Below(600) : 1 + Below(40);
        ULONG First = Dcb->SerialNumberCounter + 1;
        std::map<ULONG, TrackedIrp*> Irps;
        for (size_t I = 0; I < Count; ++I) {
            TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
            ASSERT_EQ(R.Returned, STATUS_PENDING);
            Irps[First + (ULONG)I] = &R;
        }
        std::vector<ULONG> Parked;
        for (auto& [Serial, R] : Irps) {
            if (Below(5) == 0) {
                IoCancelIrp(R->Irp);
            } else {
                Parked.push_back(Serial);
            }
        }
        // A sorted batch (one record without batching) over the parked
        // range and a little beyond it, duplicates included; some records
        // carry data, some end the batch with STATUS_BUFFER_OVERFLOW.
        std::vector<ReplyRecord> Batch;
        ULONG Serial = First > 2 ? First - 1 - (ULONG)Below(2) : First - 1;
        size_t Records = Batching ? 1 + Below(12) : 1;
        for (size_t I = 0; I < Records; ++I) {
            Serial += (ULONG)Below(Count > 100 ? Count / 4 : 3);
            ReplyRecord Record;
            Record.SerialNumber = Serial;
            uint64_t Kind = Below(10);
            Record.Status = Kind == 0  ? STATUS_BUFFER_OVERFLOW
                            : Kind < 3 ? STATUS_ACCESS_DENIED
                                       : STATUS_SUCCESS;
            Record.BufferLength = Below(4) == 0 ? 20 : (ULONG)Below(9);
            Batch.push_back(Record);
        }
        std::vector<UCHAR> Bytes = ReplyBytes(Batch);
        std::vector<ULONG> Expected = WalkModel(Parked, Bytes, Batching);

        EXPECT_EQ(Reply(Bytes), STATUS_SUCCESS);
        std::set<ULONG> Matched(Expected.begin(), Expected.end());
        std::set<ULONG> StillParked(Parked.begin(), Parked.end());
        for (auto& [Serial, R] : Irps) {
            if (Matched.count(Serial) != 0) {
                ASSERT_TRUE(R->Done()) << "serial " << Serial << " should have been answered";
                EXPECT_NE(R->FinalStatus(), STATUS_CANCELLED) << "serial " << Serial;
            } else if (StillParked.count(Serial) != 0) {
                ASSERT_FALSE(R->Done()) << "serial " << Serial << " should still be parked";
            } else {
                EXPECT_EQ(R->FinalStatus(), STATUS_CANCELLED) << "serial " << Serial;
            }
        }
        EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), Parked.size());
        TarvoCancelQueue(&Dcb->AwaitingReplyList);
        TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
        hosted::eventlog::Clear();
    }
}

} // namespace
} // namespace tarvo_test
