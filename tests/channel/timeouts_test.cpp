// Time-outs on the test clock: a request with no reply fails 15 to 20
// seconds after it was parked; opens fail through the open completion (at
// once when cancelled or when their oplock wait failed); a failure before
// the keepalive is armed unmounts; a pause longer than 7 seconds is taken
// for a sleep of the machine and that wake-up's check is skipped.
#include <thread>

#include "channel_fixture.h"

namespace tarvo_test {
namespace {

constexpr const char16_t* TimeoutUnmountMessage =
    u"Unmounting due to operation timeout before keepalive handle was activated.";
constexpr const char16_t* WakeMessage = u"Wake from sleep detected.";

class TimeoutsTest : public ChannelTest {
  protected:
    // A request that is due at the next pass whatever its deadline: its
    // completion tells the test that a pass has run (a pass takes every due
    // entry under one lock, so everything else it fails is final then).
    TrackedIrp& Probe() {
        TrackedIrp& Tracked = NewIrp(IRP_MJ_LOCK_CONTROL);
        IoSetNextIrpStackLocation(Tracked.Irp);
        Tracked.Returned = TarvoParkIrp(VolumeDevice, Tracked.Irp, nullptr, &Dcb->AwaitingReplyList,
                                        0, TRUE, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Tracked.Returned, STATUS_PENDING);
        return Tracked;
    }

    // Moves the test clock by one period of the thread and waits for the
    // pass it causes.
    void Tick() {
        TrackedIrp& P = Probe();
        hosted::clock::AdvanceMs(TARVO_TIMEOUT_PERIOD_MS);
        ASSERT_TRUE(P.WaitDone());
        EXPECT_EQ(P.FinalStatus(), STATUS_INSUFFICIENT_RESOURCES);
    }

    // Starts the thread and waits for its first pass, which runs at once.
    void StartAndSettle() {
        TrackedIrp& P = Probe();
        StartTimeouts();
        ASSERT_TRUE(P.WaitDone());
    }

    // A parked open on a hand-made handle.
    TrackedIrp& ParkOpen(TestFile& File) {
        TrackedIrp& Tracked = Request(IRP_MJ_CREATE, TARVO_REQUEST_FIXED_SIZE, &File.FileObject);
        EXPECT_EQ(Tracked.Returned, STATUS_PENDING);
        return Tracked;
    }
};

TEST_F(TimeoutsTest, RequestFailsFifteenToTwentySecondsAfterParking) {
    TrackedIrp& R = Request(IRP_MJ_READ);
    ASSERT_EQ(R.Returned, STATUS_PENDING);
    StartAndSettle();
    // Ticks at 5 and 10 seconds leave it alone.
    for (int Second = 5; Second <= 10; Second += 5) {
        Tick();
        EXPECT_FALSE(R.Done()) << "failed at " << Second << " s";
    }
    // The tick at 15 seconds fails it.
    Tick();
    ASSERT_TRUE(R.Done());
    EXPECT_EQ(R.FinalStatus(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(R.FinalInformation(), 0u);
    // No message per timed-out request, and the keepalive is armed.
    EXPECT_EQ(LogText(), u"");
}

TEST_F(TimeoutsTest, LongerMountTimeout) {
    Dcb->IrpTimeout = 60000;
    TrackedIrp& R = Request(IRP_MJ_READ);
    StartAndSettle();
    for (int Second = 5; Second < 60; Second += 5) {
        Tick();
        ASSERT_FALSE(R.Done()) << "failed at " << Second << " s";
    }
    Tick();
    EXPECT_TRUE(R.Done());
}

TEST_F(TimeoutsTest, DirectPass) {
    // Without the thread: what a pass fails, and the unmount rule.
    struct Case {
        const char* Name;
        BOOLEAN KeepaliveArmed; // otherwise the pass runs with the VCB detached
        ULONG AdvanceMs;
        bool Fails;
        bool Unmounts;
    };
    const Case Cases[] = {
        // A tick short of the deadline, whatever part of a tick the
        // request was parked in.
        {"not due yet", FALSE, 14984, false, false},
        {"due, keepalive not armed", FALSE, 15000, true, true},
        {"due, keepalive armed", TRUE, 15000, true, false},
    };
    for (const Case& C : Cases) {
        hosted::eventlog::Clear();
        TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
        hosted::clock::AdvanceMs(C.AdvanceMs);
        size_t Notices = 0;
        if (C.KeepaliveArmed) {
            TarvoCheckTimeouts(Dcb);
        } else {
            Notices = RunDetached([&] { TarvoCheckTimeouts(Dcb); });
        }
        EXPECT_EQ(R.Done(), C.Fails) << C.Name;
        EXPECT_EQ(Logged(TimeoutUnmountMessage), C.Unmounts) << C.Name;
        EXPECT_EQ(Notices, C.Unmounts ? 1u : 0u) << C.Name;
        TarvoCancelQueue(&Dcb->AwaitingReplyList);
    }
}

TEST_F(TimeoutsTest, OnlyAPassedDeadlineUnmountsBeforeTheKeepalive) {
    // An open the application cancelled, or whose oplock wait failed, is
    // due at once but says nothing about the service: failing it before
    // the keepalive is armed must not unmount the volume.
    struct Case {
        const char* Name;
        bool Cancelled; // else its oplock wait failed
        NTSTATUS Status;
        LONG Events; // FCB OplockEventHistory afterwards
    };
    const Case Cases[] = {
        {"open cancelled by its application", true, STATUS_CANCELLED, 0x10},
        {"open whose oplock wait failed", false, STATUS_INSUFFICIENT_RESOURCES, 0x20},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        hosted::eventlog::Clear();
        TestFile File(Vcb);
        TrackedIrp* Open = nullptr;
        if (C.Cancelled) {
            Open = &ParkOpen(File);
            EXPECT_TRUE(IoCancelIrp(Open->Irp));
        } else {
            Open = &NewIrp(IRP_MJ_CREATE, &File.FileObject);
            IoSetNextIrpStackLocation(Open->Irp);
            Open->Irp->IoStatus.Status = STATUS_CANCELLED;
            TarvoOplockCompleteCreate(VolumeDevice, Open->Irp);
        }
        size_t Notices = RunDetached([&] { TarvoCheckTimeouts(Dcb); });
        ASSERT_TRUE(Open->Done());
        EXPECT_EQ(File.OplockEvents(), C.Events);
        EXPECT_EQ(Notices, 0u);
        EXPECT_FALSE(Logged(TimeoutUnmountMessage));
    }
}

TEST_F(TimeoutsTest, TimedOutOpenFailsThroughTheOpenCompletion) {
    TestFile File(Vcb);
    TrackedIrp& Open = ParkOpen(File);
    hosted::clock::AdvanceMs(TARVO_DEFAULT_IRP_TIMEOUT_MS);
    TarvoCheckTimeouts(Dcb);
    ASSERT_TRUE(Open.Done());
    // Timed out (0x20), not cancelled (0x10).
    EXPECT_EQ(File.OplockEvents(), 0x20);
    EXPECT_EQ(Open.Irp->CancelRoutine, nullptr);
}

TEST_F(TimeoutsTest, CancelledOpenIsCompletedAtOnce) {
    TestFile File(Vcb);
    TrackedIrp& Open = ParkOpen(File);
    StartAndSettle();
    // The open's cancel routine only marks it; the thread, woken at once,
    // fails it through the open completion. The clock does not move.
    EXPECT_TRUE(IoCancelIrp(Open.Irp));
    ASSERT_TRUE(Open.WaitDone());
    EXPECT_EQ(File.OplockEvents(), 0x10);
}

TEST_F(TimeoutsTest, CancelledOpenThatIsNoLongerParkedIsLeftToItsOwner) {
    TestFile File(Vcb);
    TrackedIrp& Open = ParkOpen(File);
    // The reply takes it first; a cancel arriving afterwards finds no
    // routine and marks nothing.
    EXPECT_EQ(Reply(ReplyBytes({{1}})), STATUS_SUCCESS);
    ASSERT_TRUE(Open.Done());
    EXPECT_FALSE(IoCancelIrp(Open.Irp));
    EXPECT_EQ(KeReadStateEvent(&Dcb->TimeoutCheckEvent), 0);
}

TEST_F(TimeoutsTest, FailedOplockWaitFailsTheOpenAtOnce) {
    TestFile File(Vcb);
    StartAndSettle();
    TrackedIrp& Open = NewIrp(IRP_MJ_CREATE, &File.FileObject);
    IoSetNextIrpStackLocation(Open.Irp);
    Open.Irp->IoStatus.Status = STATUS_CANCELLED;
    TarvoOplockCompleteCreate(VolumeDevice, Open.Irp);
    ASSERT_TRUE(Open.WaitDone());
    // The forced status only made it due: it counts as timed out, and the
    // failed open released its CCB without marking it for a retry.
    EXPECT_EQ(File.OplockEvents(), 0x20);
    EXPECT_EQ(File.FileObject.FsContext2, nullptr);
}

TEST_F(TimeoutsTest, SuccessfulOplockWaitRedispatchesTheOpen) {
    TestFile File(Vcb);
    StartDelivery();
    TrackedIrp& Open = NewIrp(IRP_MJ_CREATE, &File.FileObject);
    IoSetNextIrpStackLocation(Open.Irp);
    Open.Irp->IoStatus.Status = STATUS_SUCCESS;
    TarvoOplockCompleteCreate(VolumeDevice, Open.Irp);
    // The delivery thread runs it through dispatch again, whose open
    // completes it.
    ASSERT_TRUE(Open.WaitDone());
    EXPECT_EQ(File.Ccb->Flags & TARVO_FLAG_RETRY_OPEN, (LONG)TARVO_FLAG_RETRY_OPEN);
    EXPECT_EQ(File.OplockEvents(), 0x40);
}

TEST_F(TimeoutsTest, OplockWaitOnAVolumeGoingAwayStillCompletesTheOpen) {
    TestFile File(Vcb);
    BeginUnmount();
    for (NTSTATUS WaitStatus : {STATUS_SUCCESS, STATUS_CANCELLED}) {
        TrackedIrp& Open = NewIrp(IRP_MJ_CREATE, &File.FileObject);
        IoSetNextIrpStackLocation(Open.Irp);
        Open.Irp->IoStatus.Status = WaitStatus;
        TarvoOplockCompleteCreate(VolumeDevice, Open.Irp);
        EXPECT_TRUE(Open.Done());
    }
}

TEST_F(TimeoutsTest, WakeFromSleepSkipsThatCheck) {
    // A pause of the thread longer than 7 seconds is a sleep of the
    // machine; exactly 7 seconds is not.
    struct Case {
        const char* Name;
        LONGLONG Pause; // 100-ns units the wall clock jumps while the thread waits
        bool Skipped;
    };
    const Case Cases[] = {
        {"a pause of exactly 7 s", 70000000LL, false},
        {"a pause just over 7 s", 70000001LL, true},
        {"a sleep of a minute", 600000000LL, true},
    };
    // The driver's deletion thread waits on the clock as well; with the
    // clock standing still it stays in its wait, so one waiter beyond it is
    // the time-out thread.
    const unsigned InWait = 2;
    StartAndSettle();
    for (const Case& C : Cases) {
        hosted::eventlog::Clear();
        // The thread has read the time before its wait once it waits there.
        ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(InWait)) << C.Name;
        TrackedIrp& P = Probe();
        hosted::clock::JumpSystemTime(C.Pause);
        KeSetEvent(&Dcb->TimeoutCheckEvent, IO_NO_INCREMENT, FALSE);
        if (!C.Skipped) {
            ASSERT_TRUE(P.WaitDone()) << C.Name;
            EXPECT_FALSE(Logged(WakeMessage)) << C.Name;
            continue;
        }
        auto Until = std::chrono::steady_clock::now() + HangGuard;
        while (!Logged(WakeMessage) && std::chrono::steady_clock::now() < Until) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(Logged(WakeMessage)) << C.Name;
        // Nothing failed at that wake-up; the next one checks as usual.
        EXPECT_FALSE(P.Done()) << C.Name;
        ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(InWait)) << C.Name;
        KeSetEvent(&Dcb->TimeoutCheckEvent, IO_NO_INCREMENT, FALSE);
        ASSERT_TRUE(P.WaitDone()) << C.Name;
        EXPECT_EQ(P.FinalStatus(), STATUS_INSUFFICIENT_RESOURCES) << C.Name;
    }
}

TEST_F(TimeoutsTest, OnlyRequestsAwaitingAReplyTimeOut) {
    TrackedIrp& W = Wait(4096);
    StartAndSettle();
    for (int I = 0; I < 4; ++I) {
        Tick();
    }
    EXPECT_FALSE(W.Done());
}

} // namespace
} // namespace tarvo_test
