// Races of the channel, run for real on OS threads: a wait cancelled while
// the delivery takes it, a parked request (or open) cancelled while its
// reply is matched, a request timing out while its reply arrives, a volume
// going away while replies are applied, and many application and service
// threads at once with batching off and on. Every round checks that each
// IRP was completed exactly once with one of the outcomes the race allows;
// the fixture's verifier check then sees every entry back in its lookaside
// list and nothing leaked. The seed of the random choices is printed on
// failure and taken from TARVO_SEED to replay.
#include <algorithm>
#include <atomic>
#include <thread>

#include "channel_fixture.h"
#include "hosted/random.h"

namespace tarvo_test {
namespace {

class RaceTest : public ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        Seed = hosted::random::SeedFromEnvironment();
        hosted::random::Seed(Seed);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::printf("replay with TARVO_SEED=%llu\n", (unsigned long long)Seed);
        }
        ChannelTest::TearDown();
    }

    // Runs two actions on two threads released together, each after a
    // random number of yields, so that every interleaving gets its turn.
    static void Race(const std::function<void()>& First, const std::function<void()>& Second) {
        std::atomic<int> Ready{0};
        unsigned SpinsFirst = (unsigned)hosted::random::Below(64);
        unsigned SpinsSecond = (unsigned)hosted::random::Below(64);
        auto Run = [&Ready](const std::function<void()>& Action, unsigned Spins) {
            Ready.fetch_add(1);
            while (Ready.load() < 2) {
            }
            for (unsigned I = 0; I < Spins; ++I) {
                std::this_thread::yield();
            }
            Action();
        };
        std::thread A(Run, std::cref(First), SpinsFirst);
        std::thread B(Run, std::cref(Second), SpinsSecond);
        A.join();
        B.join();
    }

    static constexpr int Rounds = 200;
    uint64_t Seed = 0;
};

TEST_F(RaceTest, WaitCancelledWhileTheDeliveryTakesIt) {
    int Cancelled = 0;
    for (int Round = 0; Round < Rounds; ++Round) {
        TrackedIrp& W = Wait(4096);
        TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
        ASSERT_EQ(R.Returned, STATUS_PENDING);
        Race([&] { IoCancelIrp(W.Irp); }, [&] { Deliver(); });
        ASSERT_TRUE(W.WaitDone());
        ULONG Serial = Dcb->SerialNumberCounter;
        if (W.FinalStatus() == STATUS_CANCELLED) {
            // It received nothing; the record goes to the next wait.
            ++Cancelled;
            EXPECT_EQ(W.FinalInformation(), 0u);
            TrackedIrp& Next = Wait(4096);
            Deliver();
            ASSERT_TRUE(Next.WaitDone());
            EXPECT_EQ(Serials(Next), std::vector<ULONG>{Serial});
        } else {
            ASSERT_EQ(W.FinalStatus(), STATUS_SUCCESS);
            EXPECT_EQ(Serials(W), std::vector<ULONG>{Serial});
        }
        EXPECT_EQ(QueueLength(&Dcb->OutgoingRecordList), 0u);
        EXPECT_EQ(Reply(ReplyBytes({{Serial}})), STATUS_SUCCESS);
        ASSERT_TRUE(R.Done());
    }
    RecordProperty("cancelled", Cancelled);
}

TEST_F(RaceTest, ParkedRequestCancelledWhileItsReplyIsMatched) {
    for (UCHAR Major : {IRP_MJ_LOCK_CONTROL, IRP_MJ_CREATE}) {
        for (int Round = 0; Round < Rounds; ++Round) {
            TestFile File(Vcb);
            TrackedIrp& R = Request(Major, TARVO_REQUEST_FIXED_SIZE, &File.FileObject);
            ASSERT_EQ(R.Returned, STATUS_PENDING);
            ULONG Serial = Dcb->SerialNumberCounter;
            NTSTATUS ReplyStatus = STATUS_UNSUCCESSFUL;
            Race([&] { IoCancelIrp(R.Irp); },
                 [&] {
                     ReplyStatus = Reply(ReplyBytes({{Serial, STATUS_DISK_FULL}}));
                 });
            EXPECT_EQ(ReplyStatus, STATUS_SUCCESS);
            if (Major == IRP_MJ_CREATE && !R.Done()) {
                // The open was marked before its reply came: the time-out
                // pass owns it now.
                TarvoCheckTimeouts(Dcb);
            }
            ASSERT_TRUE(R.Done());
            NTSTATUS Status = R.FinalStatus();
            // Both roads of an open end in the open completion.
            EXPECT_TRUE(Status == STATUS_CANCELLED || Status == STATUS_DISK_FULL) << Status;
            EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), 0u);
            TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
        }
    }
}

TEST_F(RaceTest, RequestTimesOutWhileItsReplyArrives) {
    Dcb->IrpTimeout = 20;
    for (int Round = 0; Round < Rounds; ++Round) {
        TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
        ULONG Serial = Dcb->SerialNumberCounter;
        hosted::clock::AdvanceMs(100);
        Race([&] { TarvoCheckTimeouts(Dcb); },
             [&] {
                 Reply(ReplyBytes({{Serial, STATUS_DISK_FULL}}));
             });
        ASSERT_TRUE(R.Done());
        NTSTATUS Status = R.FinalStatus();
        EXPECT_TRUE(Status == STATUS_INSUFFICIENT_RESOURCES || Status == STATUS_DISK_FULL)
            << Status;
        TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
    }
}

TEST_F(RaceTest, CancelRacesTheTimeOutPassAndTheUnmount) {
    Dcb->IrpTimeout = 20;
    for (int Round = 0; Round < Rounds; ++Round) {
        TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
        TrackedIrp& W = Wait(4096);
        hosted::clock::AdvanceMs(100);
        bool AtUnmount = hosted::random::Below(2) == 0;
        Race(
            [&] {
                IoCancelIrp(R.Irp);
                IoCancelIrp(W.Irp);
            },
            [&] {
                if (AtUnmount) {
                    TarvoCancelQueue(&Dcb->AwaitingReplyList);
                    TarvoCancelQueue(&Dcb->ServiceWaitList);
                } else {
                    TarvoCheckTimeouts(Dcb);
                    TarvoCancelQueue(&Dcb->ServiceWaitList);
                }
            });
        ASSERT_TRUE(R.Done());
        ASSERT_TRUE(W.Done());
        EXPECT_EQ(W.FinalStatus(), STATUS_CANCELLED);
        NTSTATUS Status = R.FinalStatus();
        EXPECT_TRUE(Status == STATUS_CANCELLED ||
                    (!AtUnmount && Status == STATUS_INSUFFICIENT_RESOURCES))
            << Status;
        TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
    }
}

TEST_F(RaceTest, VolumeGoesAwayWhileABatchIsApplied) {
    Dcb->BatchingEnabled = TRUE;
    for (int Round = 0; Round < Rounds / 4; ++Round) {
        InterlockedAnd(&Vcb->Flags, ~TARVO_VCB_UNMOUNT_PENDING);
        std::vector<TrackedIrp*> Parked;
        std::vector<ReplyRecord> Replies;
        for (int I = 0; I < 16; ++I) {
            Parked.push_back(&Request(IRP_MJ_LOCK_CONTROL));
            Replies.push_back({Dcb->SerialNumberCounter, STATUS_DISK_FULL});
        }
        Race([&] { Reply(ReplyBytes(Replies)); }, [&] { BeginUnmount(); });
        // What the reply did not take, the unmount cancels.
        TarvoCancelQueue(&Dcb->AwaitingReplyList);
        for (TrackedIrp* R : Parked) {
            ASSERT_TRUE(R->Done());
            NTSTATUS Status = R->FinalStatus();
            EXPECT_TRUE(Status == STATUS_DISK_FULL || Status == STATUS_NO_SUCH_DEVICE ||
                        Status == STATUS_CANCELLED)
                << Status;
        }
        TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
    }
}

// Application threads send flushes and wait for them; service threads wait
// for records and answer each one with the record's context plus one, which
// the flush completion stores in the handle, so an answer applied to the
// wrong request is seen; some applications cancel. Every request ends
// exactly once, with its own answer or STATUS_CANCELLED.
class ManyThreadsTest : public RaceTest, public ::testing::WithParamInterface<BOOLEAN> {};

TEST_P(ManyThreadsTest, ApplicationsAndServicesAtOnce) {
    Dcb->BatchingEnabled = GetParam();
    StartDelivery();
    constexpr int Applications = 6;
    constexpr int Services = 4;
    constexpr int RequestsEach = 150;
    std::atomic<int> ServicesRunning{Services};
    std::atomic<int> Wrong{0};

    std::vector<std::thread> Threads;
    for (int S = 0; S < Services; ++S) {
        Threads.emplace_back([&] {
            for (;;) {
                TrackedIrp& W = Wait(Dcb->BatchingEnabled ? 2048 : 512);
                if (!W.WaitDone() || W.FinalStatus() != STATUS_SUCCESS) {
                    break;
                }
                std::vector<ReplyRecord> Replies;
                for (const EVENT_REQUEST& Record : DeliveredRecords(W)) {
                    Replies.push_back({Record.SerialNumber, STATUS_SUCCESS, 0, Record.Context + 1});
                }
                if (Dcb->BatchingEnabled) {
                    // Records reach a wait in the order they were queued,
                    // which two applications may have swapped; a batch of
                    // replies goes in serial order.
                    std::sort(Replies.begin(), Replies.end(),
                              [](const ReplyRecord& A, const ReplyRecord& B) {
                                  return A.SerialNumber < B.SerialNumber;
                              });
                    Reply(ReplyBytes(Replies));
                } else {
                    for (const ReplyRecord& One : Replies) {
                        Reply(ReplyBytes({One}));
                    }
                }
            }
            ServicesRunning.fetch_sub(1);
        });
    }
    uint64_t AppSeeds[Applications];
    for (uint64_t& S : AppSeeds) {
        S = hosted::random::Next() | 1;
    }
    std::vector<std::thread> Apps;
    for (int A = 0; A < Applications; ++A) {
        Apps.emplace_back([&, A] {
            uint64_t State = AppSeeds[A];
            std::vector<std::unique_ptr<TestFile>> Files;
            for (int I = 0; I < RequestsEach; ++I) {
                State ^= State << 13;
                State ^= State >> 7;
                State ^= State << 17;
                Files.push_back(std::make_unique<TestFile>(Vcb));
                TestFile& File = *Files.back();
                ULONGLONG Context = ((ULONGLONG)A << 32) | (ULONGLONG)I << 1;
                TrackedIrp& R = Request(IRP_MJ_FLUSH_BUFFERS, TARVO_REQUEST_FIXED_SIZE,
                                        &File.FileObject, Context);
                if (R.Returned != STATUS_PENDING) {
                    Wrong.fetch_add(1);
                    continue;
                }
                if (State % 8 == 0) {
                    IoCancelIrp(R.Irp);
                }
                if (!R.WaitDone()) {
                    ADD_FAILURE() << "a request hangs: outgoing "
                                  << QueueLength(&Dcb->OutgoingRecordList) << " waits "
                                  << QueueLength(&Dcb->ServiceWaitList) << " awaiting "
                                  << QueueLength(&Dcb->AwaitingReplyList) << " events "
                                  << KeReadStateEvent(&Dcb->OutgoingRecordList.NotEmpty)
                                  << KeReadStateEvent(&Dcb->ServiceWaitList.NotEmpty);
                    Wrong.fetch_add(1);
                    continue;
                }
                NTSTATUS Status = R.FinalStatus();
                bool Right = (Status == STATUS_SUCCESS && File.Ccb->UserContext == Context + 1) ||
                             (Status == STATUS_CANCELLED && File.Ccb->UserContext == 0);
                if (!Right) {
                    Wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& T : Apps) {
        T.join();
    }
    // The applications are done: let the service threads go.
    BeginUnmount();
    while (ServicesRunning.load() != 0) {
        TarvoCancelQueue(&Dcb->ServiceWaitList);
        std::this_thread::yield();
    }
    for (std::thread& T : Threads) {
        T.join();
    }
    EXPECT_EQ(Wrong.load(), 0);
    EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), 0u);
}

INSTANTIATE_TEST_SUITE_P(Batching, ManyThreadsTest, ::testing::Values(FALSE, TRUE),
                         [](const ::testing::TestParamInfo<BOOLEAN>& Info) {
                             return std::string(Info.param ? "On" : "Off");
                         });

} // namespace
} // namespace tarvo_test
