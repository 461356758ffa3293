// Parking and delivery: serial numbers and their order, the refusals of the
// queueing routine, deadlines, service waits, one record per wait or a
// batch, records that fit no buffer, cancelled waits, and the delivery
// thread's own loop (records, waits, re-dispatch, its end).
#include "channel_fixture.h"
#include "support/side_thread.h"

namespace tarvo_test {
namespace {

using DeliveryTest = ChannelTest;

TEST_F(DeliveryTest, SerialNumbersStartAtOneAndKeepQueueOrder) {
    TrackedIrp& A = Request(IRP_MJ_LOCK_CONTROL);
    TrackedIrp& B = Request(IRP_MJ_FLUSH_BUFFERS);
    ASSERT_EQ(A.Returned, STATUS_PENDING);
    ASSERT_EQ(B.Returned, STATUS_PENDING);
    TrackedIrp& W1 = Wait(4096);
    TrackedIrp& W2 = Wait(4096);
    ASSERT_EQ(W1.Returned, STATUS_PENDING);
    EXPECT_TRUE(Vcb->HasEventWait);
    Deliver();
    ASSERT_TRUE(W1.WaitDone());
    ASSERT_TRUE(W2.WaitDone());
    std::vector<EVENT_REQUEST> First = DeliveredRecords(W1);
    std::vector<EVENT_REQUEST> Second = DeliveredRecords(W2);
    ASSERT_EQ(First.size(), 1u);
    ASSERT_EQ(Second.size(), 1u);
    EXPECT_EQ(First[0].SerialNumber, 1u);
    EXPECT_EQ(First[0].MajorFunction, IRP_MJ_LOCK_CONTROL);
    EXPECT_EQ(First[0].MountId, 7u);
    EXPECT_EQ(Second[0].SerialNumber, 2u);
    EXPECT_EQ(Second[0].MajorFunction, IRP_MJ_FLUSH_BUFFERS);
    EXPECT_EQ(W1.FinalStatus(), STATUS_SUCCESS);
    EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), 2u);
    // The requests stay parked until they are answered.
    EXPECT_FALSE(A.Done());
    EXPECT_FALSE(B.Done());
}

TEST_F(DeliveryTest, QueueingRefusals) {
    struct Case {
        const char* Name;
        UCHAR Major;
        ULONG Size;
        bool Unmounting;
        NTSTATUS Expected;
        LONGLONG Oversized; // the metric afterwards
    };
    const Case Cases[] = {
        {"read of 40000 bytes", IRP_MJ_READ, 40000, false, STATUS_INVALID_PARAMETER, 1},
        {"read of 32768 bytes", IRP_MJ_READ, 32768, false, STATUS_PENDING, 1},
        {"write of 40000 bytes", IRP_MJ_WRITE, 40000, false, STATUS_PENDING, 1},
        {"open on a volume going away", IRP_MJ_CREATE, 176, true, STATUS_NO_SUCH_DEVICE, 1},
    };
    for (const Case& C : Cases) {
        if (C.Unmounting) {
            BeginUnmount();
        }
        hosted::eventlog::Clear();
        TrackedIrp& R = Request(C.Major, C.Size);
        EXPECT_EQ(R.Returned, C.Expected) << C.Name;
        EXPECT_EQ(Vcb->OversizedRequestsMetric, C.Oversized) << C.Name;
        if (C.Major == IRP_MJ_READ && C.Size > 32768) {
            EXPECT_TRUE(Logged(u"Received a too large buffer to handle for Major IRP 3h, "
                               u"canceling it."))
                << C.Name;
            ASSERT_FALSE(hosted::eventlog::Entries().empty());
            EXPECT_EQ(hosted::eventlog::Entries()[0].Packet.FinalStatus, STATUS_INVALID_PARAMETER);
        }
    }
    // Only the accepted ones were queued for the service (a refused
    // request's record is freed, which the verifier's pool check sees).
    EXPECT_EQ(QueueLength(&Dcb->OutgoingRecordList), 2u);
}

TEST_F(DeliveryTest, QueueingOnADeviceThatIsNotAVolume) {
    TrackedIrp& Tracked = NewIrp(IRP_MJ_READ);
    IoSetNextIrpStackLocation(Tracked.Irp);
    PEVENT_REQUEST Record = TarvoAllocateRequest(Dcb, Tracked.Irp, 176, nullptr);
    EXPECT_EQ(TarvoQueueRequest(DiskDevice, Tracked.Irp, Record, 0), STATUS_INVALID_PARAMETER);
    TarvoCompleteIrp(Tracked.Irp, STATUS_INVALID_PARAMETER, 0);
}

TEST_F(DeliveryTest, NoEntryNoParking) {
    // The record is the first allocation, the entry the second.
    hosted::fault::FailNthAllocation(2);
    TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
    EXPECT_EQ(R.Returned, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), 0u);
    EXPECT_EQ(QueueLength(&Dcb->OutgoingRecordList), 0u);
}

TEST_F(DeliveryTest, IrpCancelledBeforeParkingIsNotParked) {
    TrackedIrp& Tracked = NewIrp(IRP_MJ_LOCK_CONTROL);
    IoSetNextIrpStackLocation(Tracked.Irp);
    // Cancelled while no cancel routine was set: nothing ran.
    EXPECT_FALSE(IoCancelIrp(Tracked.Irp));
    PEVENT_REQUEST Record = TarvoAllocateRequest(Dcb, Tracked.Irp, 176, nullptr);
    Tracked.Returned = TarvoQueueRequest(VolumeDevice, Tracked.Irp, Record, 0);
    EXPECT_EQ(Tracked.Returned, STATUS_CANCELLED);
    EXPECT_EQ(Tracked.Irp->CancelRoutine, nullptr);
    EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), 0u);
    TarvoCompleteIrp(Tracked.Irp, STATUS_CANCELLED, 0);
    // The mount's counter moved: serial numbers are not reused.
    EXPECT_EQ(Dcb->SerialNumberCounter, 1u);
}

TEST_F(DeliveryTest, CancelArrivingAsTheRequestIsParked) {
    // The cancel comes right after parking set the IRP's cancel routine and
    // before the IRP is on its queue: the cancel routine must find the
    // entry and wait for the queue's lock, so that the IRP is completed
    // once and nothing of it stays parked.
    TrackedIrp& R = NewIrp(IRP_MJ_LOCK_CONTROL);
    std::unique_ptr<tarvo::testing::SideThread> Canceller;
    const char* HeldIn = nullptr;
    hosted::fault::OnCall(
        "IoSetCancelRoutine", 1,
        [&] {
            Canceller = std::make_unique<tarvo::testing::SideThread>([&] { IoCancelIrp(R.Irp); });
            HeldIn = Canceller->WaitBlockedOrDone();
        },
        R.Irp);
    Queue(R);
    ASSERT_NE(Canceller, nullptr);
    Canceller->Join();
    EXPECT_STREQ(HeldIn, "KeAcquireSpinLock") << "the cancel did not wait for the queue";
    EXPECT_EQ(R.Returned, STATUS_PENDING);
    ASSERT_TRUE(R.Done());
    EXPECT_EQ(R.FinalStatus(), STATUS_CANCELLED);
    EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), 0u);
    EXPECT_EQ(R.Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_ENTRY], nullptr);
}

TEST_F(DeliveryTest, ParkingDoesNotWaitForTheMountsResource) {
    // Requests are parked by operations that may hold FCB locks, which come
    // after the DCB resource in the lock order, and by every thread of the
    // mount at once: parking must not take that resource.
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Dcb->Resource, TRUE);
    TrackedIrp* R = nullptr;
    tarvo::testing::SideThread Parker([&] { R = &Request(IRP_MJ_LOCK_CONTROL); });
    const char* HeldIn = Parker.WaitBlockedOrDone();
    ExReleaseResourceLite(&Dcb->Resource);
    KeLeaveCriticalRegion();
    Parker.Join();
    EXPECT_EQ(HeldIn, nullptr) << "parking waited in " << HeldIn;
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R->Returned, STATUS_PENDING);
}

TEST_F(DeliveryTest, DeadlineFollowsTheMountTimeout) {
    struct Case {
        ULONG TimeoutMs;
        LONGLONG Ticks;
    };
    // 15.625 ms ticks.
    const Case Cases[] = {{15000, 960}, {300000, 19200}, {20, 1}};
    for (const Case& C : Cases) {
        Dcb->IrpTimeout = C.TimeoutMs;
        LARGE_INTEGER Before;
        KeQueryTickCount(&Before);
        TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
        ASSERT_EQ(R.Returned, STATUS_PENDING);
        PPENDING_ENTRY Entry = TarvoIrpEntry(R.Irp);
        ASSERT_NE(Entry, nullptr);
        EXPECT_EQ(Entry->Deadline - Before.QuadPart, C.Ticks) << C.TimeoutMs;
        EXPECT_EQ(Entry->Queue, &Dcb->AwaitingReplyList);
        EXPECT_EQ(Entry->Irp, R.Irp);
    }
}

TEST_F(DeliveryTest, WaitsAreRefusedOnAVolumeGoingAway) {
    BeginUnmount();
    TrackedIrp& W = Wait(4096);
    EXPECT_TRUE(W.Done());
    EXPECT_EQ(W.FinalStatus(), STATUS_NO_SUCH_DEVICE);
    EXPECT_FALSE(Vcb->HasEventWait);
}

// Batching off and on, with the Part's own example: a 1000-byte wait buffer
// and three 400-byte records.
TEST_F(DeliveryTest, OneRecordPerWaitOrABatch) {
    struct Case {
        BOOLEAN Batching;
        ULONG WaitBuffer;
        std::vector<size_t> FirstWaitSerials;
        ULONG FirstWaitBytes;
    };
    // Records of 400 bytes; a buffer of exactly 800 holds two of them.
    const Case Cases[] = {{FALSE, 1000, {1}, 400},
                          {TRUE, 1000, {1, 2}, 800},
                          {TRUE, 800, {1, 2}, 800},
                          {FALSE, 400, {1}, 400}};
    for (const Case& C : Cases) {
        Dcb->BatchingEnabled = C.Batching;
        ULONG Base = Dcb->SerialNumberCounter;
        for (int I = 0; I < 3; ++I) {
            ASSERT_EQ(Request(IRP_MJ_LOCK_CONTROL, 400).Returned, STATUS_PENDING);
        }
        TrackedIrp& W1 = Wait(C.WaitBuffer);
        Deliver();
        ASSERT_TRUE(W1.WaitDone());
        EXPECT_EQ(W1.FinalStatus(), STATUS_SUCCESS) << C.WaitBuffer;
        EXPECT_EQ(W1.FinalInformation(), C.FirstWaitBytes) << C.WaitBuffer;
        std::vector<ULONG> Got = Serials(W1);
        ASSERT_EQ(Got.size(), C.FirstWaitSerials.size());
        for (size_t I = 0; I < Got.size(); ++I) {
            EXPECT_EQ(Got[I], Base + C.FirstWaitSerials[I]);
        }
        // The rest goes to the next waits, in order.
        while (QueueLength(&Dcb->OutgoingRecordList) != 0) {
            TrackedIrp& Next = Wait(1000);
            Deliver();
            ASSERT_TRUE(Next.WaitDone());
            EXPECT_EQ(Next.FinalStatus(), STATUS_SUCCESS);
        }
        TarvoCancelQueue(&Dcb->AwaitingReplyList);
    }
}

// A request that finds a service wait parked and nothing queued before it
// is copied into that wait by the requesting thread: no delivery pass runs
// here, and neither queue's event is left set to wake the delivery thread.
// Otherwise the record queues behind the others and the thread is woken.
TEST_F(DeliveryTest, RequesterFillsAParkedWaitWhenNothingIsQueuedBeforeIt) {
    struct Case {
        const char* Name;
        BOOLEAN Batching;
        ULONG WaitBuffer;
        int QueuedBefore;       // requests queued before the wait was parked
        bool FilledByRequester; // the wait holds the new request's record at once
        NTSTATUS WaitStatus;    // of the wait once the request is queued (STATUS_PENDING: open)
        size_t RecordsQueuedAfter;
    };
    const Case Cases[] = {
        {"wait parked, queue empty", FALSE, 4096, 0, true, STATUS_SUCCESS, 0},
        {"the same with batching", TRUE, 65536, 0, true, STATUS_SUCCESS, 0},
        {"a record queued before the wait", FALSE, 4096, 1, false, STATUS_PENDING, 2},
        {"wait too small for the record", FALSE, 100, 0, false, STATUS_INSUFFICIENT_RESOURCES, 1},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        Dcb->BatchingEnabled = C.Batching;
        for (int I = 0; I < C.QueuedBefore; ++I) {
            ASSERT_EQ(Request(IRP_MJ_LOCK_CONTROL).Returned, STATUS_PENDING);
        }
        KeClearEvent(&Dcb->OutgoingRecordList.NotEmpty);
        TrackedIrp& W = Wait(C.WaitBuffer);
        ASSERT_EQ(W.Returned, STATUS_PENDING);
        // Parked with nothing queued, the wait wakes nobody; with records
        // queued, the delivery thread must come for them.
        EXPECT_EQ(KeReadStateEvent(&Dcb->ServiceWaitList.NotEmpty), C.QueuedBefore != 0 ? 1 : 0);
        KeClearEvent(&Dcb->ServiceWaitList.NotEmpty);

        ULONG Serial = Dcb->SerialNumberCounter + 1;
        TrackedIrp& R = Request(IRP_MJ_FLUSH_BUFFERS);
        ASSERT_EQ(R.Returned, STATUS_PENDING);
        EXPECT_EQ(W.Done(), C.WaitStatus != STATUS_PENDING);
        if (C.WaitStatus != STATUS_PENDING) {
            EXPECT_EQ(W.FinalStatus(), C.WaitStatus);
        }
        if (C.FilledByRequester) {
            EXPECT_EQ(Serials(W), std::vector<ULONG>{Serial});
            EXPECT_EQ(DeliveredRecords(W)[0].MajorFunction, IRP_MJ_FLUSH_BUFFERS);
        } else if (C.WaitStatus == STATUS_INSUFFICIENT_RESOURCES) {
            EXPECT_EQ(W.FinalInformation(), 0u);
        }
        EXPECT_EQ(QueueLength(&Dcb->OutgoingRecordList), C.RecordsQueuedAfter);
        EXPECT_EQ(KeReadStateEvent(&Dcb->OutgoingRecordList.NotEmpty),
                  C.RecordsQueuedAfter != 0 ? 1 : 0);
        EXPECT_EQ(QueueLength(&Dcb->ServiceWaitList), C.WaitStatus == STATUS_PENDING ? 1u : 0u);
        // Whatever was queued still reaches the service in serial order.
        std::vector<ULONG> Order;
        if (!C.FilledByRequester && C.WaitStatus == STATUS_PENDING) {
            Deliver();
            ASSERT_TRUE(W.WaitDone());
            for (ULONG Got : Serials(W)) {
                Order.push_back(Got);
            }
        }
        while (QueueLength(&Dcb->OutgoingRecordList) != 0) {
            TrackedIrp& Next = Wait(4096);
            Deliver();
            ASSERT_TRUE(Next.WaitDone());
            for (ULONG Got : Serials(Next)) {
                Order.push_back(Got);
            }
        }
        EXPECT_TRUE(std::is_sorted(Order.begin(), Order.end()));
        TarvoCancelQueue(&Dcb->AwaitingReplyList);
        TarvoCancelQueue(&Dcb->ServiceWaitList);
    }
}

TEST_F(DeliveryTest, RecordThatFitsNoBufferWaitsForOneThatDoes) {
    for (BOOLEAN Batching : {FALSE, TRUE}) {
        Dcb->BatchingEnabled = Batching;
        TrackedIrp& Big = Request(IRP_MJ_LOCK_CONTROL, 2000);
        TrackedIrp& Small = Request(IRP_MJ_LOCK_CONTROL, 176);
        TrackedIrp& W1 = Wait(1000);
        TrackedIrp& W2 = Wait(1000);
        Deliver();
        ASSERT_TRUE(W1.WaitDone());
        ASSERT_TRUE(W2.WaitDone());
        // The big record is moved behind the small one: the first wait gets
        // nothing, the second gets the small record.
        EXPECT_EQ(W1.FinalStatus(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(W1.FinalInformation(), 0u);
        EXPECT_EQ(W2.FinalStatus(), STATUS_SUCCESS);
        EXPECT_EQ(W2.FinalInformation(), 176u);
        EXPECT_EQ(QueueLength(&Dcb->OutgoingRecordList), 1u);
        // A buffer that is big enough takes it at last.
        TrackedIrp& W3 = Wait(4096);
        Deliver();
        ASSERT_TRUE(W3.WaitDone());
        EXPECT_EQ(W3.FinalInformation(), 2000u);
        EXPECT_EQ(QueueLength(&Dcb->OutgoingRecordList), 0u);
        (void)Big;
        (void)Small;
        TarvoCancelQueue(&Dcb->AwaitingReplyList);
    }
}

TEST_F(DeliveryTest, CancelledWaitReceivesNothing) {
    TrackedIrp& W1 = Wait(4096);
    TrackedIrp& W2 = Wait(4096);
    EXPECT_TRUE(IoCancelIrp(W1.Irp));
    ASSERT_TRUE(W1.Done());
    EXPECT_EQ(W1.FinalStatus(), STATUS_CANCELLED);
    EXPECT_EQ(W1.FinalInformation(), 0u);
    EXPECT_EQ(QueueLength(&Dcb->ServiceWaitList), 1u);
    Request(IRP_MJ_LOCK_CONTROL);
    Deliver();
    ASSERT_TRUE(W2.WaitDone());
    EXPECT_EQ(Serials(W2), std::vector<ULONG>{1});
    // A second cancel finds no routine.
    EXPECT_FALSE(IoCancelIrp(W1.Irp));
}

TEST_F(DeliveryTest, CancelledRequestLeavesTheQueue) {
    TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
    ASSERT_EQ(R.Returned, STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(R.Irp));
    EXPECT_TRUE(R.Done());
    EXPECT_EQ(R.FinalStatus(), STATUS_CANCELLED);
    EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), 0u);
    EXPECT_EQ(KeReadStateEvent(&Dcb->AwaitingReplyList.NotEmpty), 0);
    // Its record still goes to the service, whose reply then finds nothing.
    TrackedIrp& W = Wait(4096);
    Deliver();
    ASSERT_TRUE(W.WaitDone());
    EXPECT_EQ(Reply(ReplyBytes({{1}})), STATUS_SUCCESS);
    EXPECT_TRUE(Logged(u"Warning: no matching IRPs found for reply."));
}

TEST_F(DeliveryTest, DeliveryThreadCarriesRecordsBothWays) {
    StartDelivery();
    // A wait first, then a request; then a request first, then a wait.
    TrackedIrp& W1 = Wait(4096);
    TrackedIrp& R1 = Request(IRP_MJ_LOCK_CONTROL);
    ASSERT_TRUE(W1.WaitDone());
    EXPECT_EQ(Serials(W1), std::vector<ULONG>{1});
    TrackedIrp& R2 = Request(IRP_MJ_FLUSH_BUFFERS);
    TrackedIrp& W2 = Wait(4096);
    ASSERT_TRUE(W2.WaitDone());
    EXPECT_EQ(Serials(W2), std::vector<ULONG>{2});
    EXPECT_EQ(Reply(ReplyBytes({{1, STATUS_SUCCESS}})), STATUS_SUCCESS);
    EXPECT_EQ(Reply(ReplyBytes({{2, STATUS_ACCESS_DENIED}})), STATUS_SUCCESS);
    ASSERT_TRUE(R1.WaitDone());
    ASSERT_TRUE(R2.WaitDone());
    EXPECT_EQ(R1.FinalStatus(), STATUS_SUCCESS);
    EXPECT_EQ(R2.FinalStatus(), STATUS_ACCESS_DENIED);
}

TEST_F(DeliveryTest, GlobalNoticesStayQueuedAndDoNotSpinTheThread) {
    StartDelivery();
    PKEVENT Delivered = nullptr;
    PEVENT_REQUEST Notice = TarvoAllocateUnmountNotice(Dcb, &Delivered);
    ASSERT_NE(Notice, nullptr);
    TarvoQueueRecord(&Global->GlobalNoticeList, Notice);
    // The thread still serves the mount's own records.
    TrackedIrp& W = Wait(4096);
    Request(IRP_MJ_LOCK_CONTROL);
    ASSERT_TRUE(W.WaitDone());
    EXPECT_EQ(QueueLength(&Global->GlobalNoticeList), 1u);
    EXPECT_EQ(KeReadStateEvent(Delivered), 0);
    TarvoFreeEventRequest(Notice); // the caller's reference; the queue keeps its own

    // With the notice still queued, the thread must block in its wait, not
    // wake again and again on an event left set: while this thread burns
    // 100 ms of its own CPU time, a blocked thread spends next to none,
    // where a spinning one would spend about as much.
    PKTHREAD Delivery = (PKTHREAD)Dcb->DeliveryThread;
    PKTHREAD Self = KeGetCurrentThread();
    uint64_t DeliveryBefore = hosted::ke::ThreadCpuTime(Delivery);
    uint64_t SelfBefore = hosted::ke::ThreadCpuTime(Self);
    constexpr uint64_t Window = 100'000'000; // ns
    while (hosted::ke::ThreadCpuTime(Self) - SelfBefore < Window) {
    }
    ASSERT_LT(hosted::ke::ThreadCpuTime(Delivery) - DeliveryBefore, Window / 10);
    EXPECT_STREQ(hosted::ke::BlockedIn(Delivery), "KeWaitForMultipleObjects");
}

TEST_F(DeliveryTest, DeliveryThreadWithoutWaitBlocksEndsAtOnce) {
    hosted::fault::FailNthAllocation(1);
    StartDelivery();
    // Its end is its only trace: the stop below does not hang.
    StopThreads();
}

TEST_F(DeliveryTest, StartFailures) {
    struct Case {
        const char* Site;
        bool Delivery;
    };
    const Case Cases[] = {{"PsCreateSystemThread", true},
                          {"PsCreateSystemThread", false},
                          {"ObReferenceObjectByHandle", true},
                          {"ObReferenceObjectByHandle", false}};
    for (const Case& C : Cases) {
        unsigned Before = hosted::ke::RunningSystemThreads();
        hosted::fault::FailNth(C.Site, 1, STATUS_INSUFFICIENT_RESOURCES);
        NTSTATUS Status = C.Delivery ? TarvoStartDeliveryThread(Dcb) : TarvoStartTimeoutThread(Dcb);
        EXPECT_EQ(Status, STATUS_INSUFFICIENT_RESOURCES) << C.Site;
        EXPECT_EQ(C.Delivery ? Dcb->DeliveryThread : Dcb->TimeoutThread, nullptr) << C.Site;
        // A thread that was started but cannot be referenced has been
        // stopped and waited for, and its stop event is clear again.
        EXPECT_EQ(hosted::ke::RunningSystemThreads(), Before) << C.Site;
        EXPECT_EQ(KeReadStateEvent(&Dcb->ReleaseEvent), 0) << C.Site;
        EXPECT_EQ(KeReadStateEvent(&Dcb->TimeoutThreadStopEvent), 0) << C.Site;
        hosted::fault::Reset();
    }
}

} // namespace
} // namespace tarvo_test
