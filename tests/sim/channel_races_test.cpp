// The channel's races in the simulation mode: the two sides of each race
// run under the scheduler, one schedule per seed, each in a fresh mount
// whose tear-down ends with the verifier's check. Each schedule's outcome
// is checked exactly for the order it forced, and the exploration must
// force both orders: a wait cancelled while the delivery takes it, a parked
// request cancelled while its reply is matched, and a request timing out
// while its reply arrives. Their threaded variants stay in
// tests/channel/race_test.cpp, under ThreadSanitizer.
#include "channel/channel_fixture.h"
#include "support/simulation.h"

namespace tarvo_test {
namespace {

// Schedules per race: enough for both orders many times over, few enough
// that the label stays well inside CI's budget on two cores.
constexpr unsigned SchedulesPerRace = 1000;

class SimulatedRaceTest : public ChannelTest {
  protected:
    // Each schedule brings up and takes down its own mount.
    void SetUp() override {}
    void TearDown() override {}

    Exploration Explore(const std::function<std::string(Schedule&)>& Scenario) {
        ExploreOptions O;
        O.Schedules = SchedulesPerRace;
        O.Base.ExpectedSteps = 60;
        return tarvo_test::Explore(
            O, [this] { ChannelTest::SetUp(); }, [this] { ChannelTest::TearDown(); }, Scenario);
    }

    static std::string Unexpected(const char* What, NTSTATUS Status) {
        char Text[96];
        std::snprintf(Text, sizeof(Text), "%s: unexpected status 0x%08X", What, (unsigned)Status);
        return Text;
    }
};

TEST_F(SimulatedRaceTest, WaitCancelledWhileTheDeliveryTakesIt) {
    unsigned Cancelled = 0, Delivered = 0;
    Exploration E = Explore([&](Schedule& S) -> std::string {
        // The record is queued before the wait comes, so the wait leaves it
        // for the delivery instead of taking it as it parks.
        TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
        if (R.Returned != STATUS_PENDING) {
            return Unexpected("request", R.Returned);
        }
        ULONG Serial = Dcb->SerialNumberCounter;
        TrackedIrp& W = Wait(4096);
        if (W.Done()) {
            return "the wait took the record as it parked";
        }
        S.Run({[&] { IoCancelIrp(W.Irp); }, [&] { Deliver(); }});
        if (!W.Done()) {
            return "the wait is still pending";
        }
        if (W.FinalStatus() == STATUS_CANCELLED) {
            // The cancel came first: the wait took nothing and the record
            // waits for the next one.
            ++Cancelled;
            if (W.FinalInformation() != 0) {
                return "a cancelled wait carries bytes";
            }
            if (QueueLength(&Dcb->OutgoingRecordList) != 1) {
                return "the record did not stay queued";
            }
            TrackedIrp& Next = Wait(4096);
            Deliver();
            if (!Next.Done() || Serials(Next) != std::vector<ULONG>{Serial}) {
                return "the next wait did not get the record";
            }
        } else if (W.FinalStatus() == STATUS_SUCCESS) {
            ++Delivered;
            if (Serials(W) != std::vector<ULONG>{Serial}) {
                return "the wait got the wrong records";
            }
        } else {
            return Unexpected("wait", W.FinalStatus());
        }
        if (QueueLength(&Dcb->OutgoingRecordList) != 0) {
            return "records left queued";
        }
        if (Reply(ReplyBytes({{Serial}})) != STATUS_SUCCESS || !R.Done() ||
            R.FinalStatus() != STATUS_SUCCESS) {
            return "the reply did not complete the request";
        }
        return "";
    });
    EXPECT_EQ(E.FailedSeed, 0u);
    EXPECT_GT(Cancelled, 0u);
    EXPECT_GT(Delivered, 0u);
    RecordProperty("cancelled", (int)Cancelled);
    RecordProperty("delivered", (int)Delivered);
}

TEST_F(SimulatedRaceTest, ParkedRequestCancelledWhileItsReplyIsMatched) {
    unsigned Cancelled = 0, Answered = 0;
    Exploration E = Explore([&](Schedule& S) -> std::string {
        TestFile File(Vcb);
        TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL, TARVO_REQUEST_FIXED_SIZE, &File.FileObject);
        if (R.Returned != STATUS_PENDING) {
            return Unexpected("request", R.Returned);
        }
        ULONG Serial = Dcb->SerialNumberCounter;
        NTSTATUS ReplyStatus = STATUS_UNSUCCESSFUL;
        S.Run({[&] { IoCancelIrp(R.Irp); },
               [&] {
                   ReplyStatus = Reply(ReplyBytes({{Serial, STATUS_DISK_FULL}}));
               }});
        // A reply to a request its cancel took is still a good reply.
        if (ReplyStatus != STATUS_SUCCESS) {
            return Unexpected("reply", ReplyStatus);
        }
        if (!R.Done()) {
            return "the request is still pending";
        }
        if (R.FinalStatus() == STATUS_CANCELLED) {
            ++Cancelled;
        } else if (R.FinalStatus() == STATUS_DISK_FULL) {
            ++Answered;
        } else {
            return Unexpected("request", R.FinalStatus());
        }
        if (QueueLength(&Dcb->AwaitingReplyList) != 0) {
            return "a request is still awaiting its reply";
        }
        TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
        return "";
    });
    EXPECT_EQ(E.FailedSeed, 0u);
    EXPECT_GT(Cancelled, 0u);
    EXPECT_GT(Answered, 0u);
}

TEST_F(SimulatedRaceTest, RequestTimesOutWhileItsReplyArrives) {
    unsigned TimedOut = 0, Answered = 0;
    Exploration E = Explore([&](Schedule& S) -> std::string {
        Dcb->IrpTimeout = 20;
        TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
        ULONG Serial = Dcb->SerialNumberCounter;
        hosted::clock::AdvanceMs(100);
        NTSTATUS ReplyStatus = STATUS_UNSUCCESSFUL;
        S.Run({[&] { TarvoCheckTimeouts(Dcb); },
               [&] {
                   ReplyStatus = Reply(ReplyBytes({{Serial, STATUS_DISK_FULL}}));
               }});
        if (!R.Done()) {
            return "the request is still pending";
        }
        if (ReplyStatus != STATUS_SUCCESS) {
            return Unexpected("reply", ReplyStatus);
        }
        if (R.FinalStatus() == STATUS_INSUFFICIENT_RESOURCES) {
            ++TimedOut;
        } else if (R.FinalStatus() == STATUS_DISK_FULL) {
            ++Answered;
        } else {
            return Unexpected("request", R.FinalStatus());
        }
        if (QueueLength(&Dcb->AwaitingReplyList) != 0) {
            return "a request is still awaiting its reply";
        }
        TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
        return "";
    });
    EXPECT_EQ(E.FailedSeed, 0u);
    EXPECT_GT(TimedOut, 0u);
    EXPECT_GT(Answered, 0u);
}

} // namespace
} // namespace tarvo_test
