// The channel's races in the simulation mode: the two sides of each race
// run under the scheduler, one schedule per seed, each in a fresh mount
// whose tear-down ends with the verifier's check. Each schedule's outcome
// is checked exactly for the order it forced, and the exploration must
// force both orders: a wait cancelled while the delivery takes it, a parked
// request whose reply races its cancel or the time-out pass, cancels
// racing the time-out pass and the unmount, a fetch racing the cancel of
// its write, and a batch of replies applied while the volume goes away. Their threaded variants
// stay in tests/channel/race_test.cpp, under ThreadSanitizer.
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

    // The end of every schedule: no request left awaiting its reply, and
    // the records nobody took freed.
    std::string Settled() {
        if (QueueLength(&Dcb->AwaitingReplyList) != 0) {
            return "a request is still awaiting its reply";
        }
        TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
        return "";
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

// A parked request and its reply, raced by what else may end the request:
// its cancel, or the time-out pass once it is overdue. The reply is good
// either way (it finds its request, or finds it gone); the request ends
// once, with the reply's status or the racer's.
struct ReplyRacer {
    const char* Name;
    bool Overdue; // the request is past its time-out when the race starts
    NTSTATUS RacerStatus;
    void (*Race)(PDCB Dcb, PIRP Irp);
};

const ReplyRacer ReplyRacers[] = {
    {"cancel", false, STATUS_CANCELLED, [](PDCB, PIRP Irp) { IoCancelIrp(Irp); }},
    {"time-out pass", true, STATUS_INSUFFICIENT_RESOURCES,
     [](PDCB Dcb, PIRP) { TarvoCheckTimeouts(Dcb); }},
};

TEST_F(SimulatedRaceTest, ParkedRequestRacesItsReply) {
    for (const ReplyRacer& Racer : ReplyRacers) {
        SCOPED_TRACE(Racer.Name);
        unsigned RacerFirst = 0, ReplyFirst = 0;
        Exploration E = Explore([&](Schedule& S) -> std::string {
            Dcb->IrpTimeout = 20;
            TestFile File(Vcb);
            TrackedIrp& R =
                Request(IRP_MJ_LOCK_CONTROL, TARVO_REQUEST_FIXED_SIZE, &File.FileObject);
            if (R.Returned != STATUS_PENDING) {
                return Unexpected("request", R.Returned);
            }
            ULONG Serial = Dcb->SerialNumberCounter;
            if (Racer.Overdue) {
                hosted::clock::AdvanceMs(100);
            }
            NTSTATUS ReplyStatus = STATUS_UNSUCCESSFUL;
            S.Run({[&] { Racer.Race(Dcb, R.Irp); },
                   [&] {
                       ReplyStatus = Reply(ReplyBytes({{Serial, STATUS_DISK_FULL}}));
                   }});
            if (ReplyStatus != STATUS_SUCCESS) {
                return Unexpected("reply", ReplyStatus);
            }
            if (!R.Done()) {
                return "the request is still pending";
            }
            if (R.FinalStatus() == Racer.RacerStatus) {
                ++RacerFirst;
            } else if (R.FinalStatus() == STATUS_DISK_FULL) {
                ++ReplyFirst;
            } else {
                return Unexpected("request", R.FinalStatus());
            }
            return Settled();
        });
        EXPECT_EQ(E.FailedSeed, 0u);
        EXPECT_GT(RacerFirst, 0u);
        EXPECT_GT(ReplyFirst, 0u);
    }
}

// An overdue request and a service wait, cancelled by their requesters
// while the volume's own sweep ends them: the time-out pass or the
// unmount's cancel of both queues. Each ends once: the wait cancelled, the
// request cancelled or, when the time-out pass came first, failed as
// overdue.
TEST_F(SimulatedRaceTest, CancelRacesTheTimeOutPassAndTheUnmount) {
    for (bool AtUnmount : {false, true}) {
        SCOPED_TRACE(AtUnmount ? "unmount" : "time-out pass");
        unsigned Cancelled = 0, TimedOut = 0;
        Exploration E = Explore([&](Schedule& S) -> std::string {
            Dcb->IrpTimeout = 20;
            TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
            TrackedIrp& W = Wait(4096);
            hosted::clock::AdvanceMs(100);
            S.Run({[&] {
                       IoCancelIrp(R.Irp);
                       IoCancelIrp(W.Irp);
                   },
                   [&] {
                       if (AtUnmount) {
                           TarvoCancelQueue(&Dcb->AwaitingReplyList);
                       } else {
                           TarvoCheckTimeouts(Dcb);
                       }
                       TarvoCancelQueue(&Dcb->ServiceWaitList);
                   }});
            if (!R.Done() || !W.Done()) {
                return "a request is still pending";
            }
            if (W.FinalStatus() != STATUS_CANCELLED) {
                return Unexpected("wait", W.FinalStatus());
            }
            if (R.FinalStatus() == STATUS_CANCELLED) {
                ++Cancelled;
            } else if (!AtUnmount && R.FinalStatus() == STATUS_INSUFFICIENT_RESOURCES) {
                ++TimedOut;
            } else {
                return Unexpected("request", R.FinalStatus());
            }
            return Settled();
        });
        EXPECT_EQ(E.FailedSeed, 0u);
        EXPECT_GT(Cancelled, 0u);
        if (!AtUnmount) {
            EXPECT_GT(TimedOut, 0u);
        }
    }
}

// The service fetches a split write's full record while the write is
// cancelled. The write always ends cancelled, with no cancel routine left
// on it; the fetch gets the whole record when it comes first, and ends
// cancelled with nothing when the cancel came first. (A cancel that takes
// the write while the fetch holds the queue needs a scheduling point inside
// the fetch's hold, which has none: FetchTest forces that one by a hook.)
TEST_F(SimulatedRaceTest, FetchRacesTheCancelOfItsWrite) {
    constexpr ULONG FullSize = 40000;
    unsigned Fetched = 0, Cancelled = 0;
    Exploration E = Explore([&](Schedule& S) -> std::string {
        TrackedIrp& W = SplitWrite(FullSize);
        if (W.Returned != STATUS_PENDING) {
            return Unexpected("write", W.Returned);
        }
        ULONG Serial = Dcb->SerialNumberCounter;
        TrackedIrp* F = nullptr;
        S.Run({[&] { F = &Fetch(Serial, 48, FullSize); }, [&] { IoCancelIrp(W.Irp); }});
        if (!W.Done() || W.FinalStatus() != STATUS_CANCELLED) {
            return "the write did not end cancelled";
        }
        if (W.Irp->CancelRoutine != nullptr) {
            return "a cancel routine is left on the write";
        }
        if (!F->Done()) {
            return "the fetch is still pending";
        }
        if (F->FinalStatus() == STATUS_SUCCESS) {
            ++Fetched;
            if (F->FinalInformation() != FullSize ||
                F->Buffer[FullSize - 1] != (UCHAR)(FullSize - 1)) {
                return "the fetch did not get the whole record";
            }
        } else if (F->FinalStatus() == STATUS_CANCELLED) {
            ++Cancelled;
        } else {
            return Unexpected("fetch", F->FinalStatus());
        }
        if (F->FinalStatus() != STATUS_SUCCESS && F->FinalInformation() != 0) {
            return "a failed fetch carries bytes";
        }
        return Settled();
    });
    EXPECT_EQ(E.FailedSeed, 0u);
    EXPECT_GT(Fetched, 0u);
    EXPECT_GT(Cancelled, 0u);
}

// A batch of replies applied while the volume goes away. In serial order
// the requests end with the reply's status up to the point where the
// unmount came, then STATUS_NO_SUCH_DEVICE for the rest of the batch (the
// reply reports that too); an unmount before the reply looked at the
// volume refuses the whole batch, and the unmount's own cancel ends the
// requests. The exploration must put the unmount inside the batch.
TEST_F(SimulatedRaceTest, VolumeGoesAwayWhileABatchIsApplied) {
    constexpr int Batch = 8;
    unsigned Refused = 0, Whole = 0, Cut = 0;
    Exploration E = Explore([&](Schedule& S) -> std::string {
        Dcb->BatchingEnabled = TRUE;
        std::vector<TrackedIrp*> Parked;
        std::vector<ReplyRecord> Replies;
        for (int I = 0; I < Batch; ++I) {
            Parked.push_back(&Request(IRP_MJ_LOCK_CONTROL));
            Replies.push_back({Dcb->SerialNumberCounter, STATUS_DISK_FULL});
        }
        NTSTATUS ReplyStatus = STATUS_UNSUCCESSFUL;
        S.Run({[&] { ReplyStatus = Reply(ReplyBytes(Replies)); }, [&] { BeginUnmount(); }});
        // What the reply did not take, the unmount cancels.
        TarvoCancelQueue(&Dcb->AwaitingReplyList);
        int Answered = 0;
        while (Answered < Batch && Parked[Answered]->Done() &&
               Parked[Answered]->FinalStatus() == STATUS_DISK_FULL) {
            ++Answered;
        }
        NTSTATUS Rest =
            Answered == 0 && Parked[0]->Done() && Parked[0]->FinalStatus() == STATUS_CANCELLED
                ? STATUS_CANCELLED
                : STATUS_NO_SUCH_DEVICE;
        for (int I = Answered; I < Batch; ++I) {
            if (!Parked[I]->Done()) {
                return "request " + std::to_string(I) + " is still pending";
            }
            if (Parked[I]->FinalStatus() != Rest) {
                return Unexpected(("request " + std::to_string(I)).c_str(),
                                  Parked[I]->FinalStatus());
            }
        }
        NTSTATUS Expected = Answered == Batch ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
        if (ReplyStatus != Expected) {
            return Unexpected("reply", ReplyStatus);
        }
        if (Rest == STATUS_CANCELLED) {
            ++Refused;
        } else if (Answered == Batch) {
            ++Whole;
        } else {
            ++Cut;
        }
        return Settled();
    });
    EXPECT_EQ(E.FailedSeed, 0u);
    EXPECT_GT(Refused, 0u);
    EXPECT_GT(Whole, 0u);
    EXPECT_GT(Cut, 0u);
    RecordProperty("refused", (int)Refused);
    RecordProperty("whole", (int)Whole);
    RecordProperty("cut", (int)Cut);
}

} // namespace
} // namespace tarvo_test
