// The service library through the real driver: a volume mounted by the
// library, requests carried to the scripted service and back (batched and
// not), requests it leaves unanswered failed at the mount's time-out, a
// misused reply protocol, the service's process ending, and every unmount
// road the service has — each leaving nothing behind once deletion has run.
//
// Until the operations exist no application request reaches the service,
// so the tests queue requests the way an operation does: a byte-range lock
// IRP whose record goes through the channel's queue, whose completion
// applies the reply's status.
#include <chrono>
#include <mutex>
#include <thread>

#include "channel/channel.h"
#include "core/dispatch.h"
#include "mount/mount_fixture.h"
#include "service/service.h"
#include "support/scripted_service.h"

namespace tarvo::service {
namespace {

using tarvo_mount_test::MountTest;
using testing::ScriptedAnswer;
using testing::ScriptedService;

// A request IRP on the volume and what became of it.
struct Queued {
    PIRP Irp = nullptr;
    NTSTATUS Queueing = STATUS_SUCCESS;
    std::mutex Lock;
    bool Completed = false; // guarded by Lock
    NTSTATUS Status = 0;    // guarded by Lock
    bool Done() {
        std::lock_guard Guard(Lock);
        return Completed;
    }
    NTSTATUS Final() {
        std::lock_guard Guard(Lock);
        return Status;
    }
};

class DriverService : public MountTest {
  protected:
    void TearDown() override {
        // An armed keepalive's close unmounts a volume still mounted and
        // waits on the clock for the notice.
        WithClock([&] {
            hosted::ps::Attach As(Service);
            Scripted.Stop();
        });
        for (auto& Request : Requests) {
            EXPECT_TRUE(Request->Done()) << "a request was left parked";
            if (Request->Irp != nullptr) {
                IoFreeIrp(Request->Irp);
            }
        }
        MountTest::TearDown();
    }

    MountOptions Options(std::vector<std::string> Flags = {}, unsigned Threads = 2) {
        MountOptions O;
        O.MountPoint = u"M";
        O.Flags = std::move(Flags);
        O.Threads = Threads;
        O.BaseGuid = tarvo_mount_test::TestBaseGuid;
        return O;
    }

    void MountScripted(MountOptions O, ServiceSettings Settings = {}) {
        hosted::ps::Attach As(Service);
        Outcome<MountedVolume> Got = Scripted.Mount(O, std::move(Settings));
        ASSERT_TRUE(Got) << Got.Error().Message;
    }

    PDEVICE_OBJECT VolumeDevice(ScriptedService& Of) {
        tarvo_mount_test::StartOutcome Mount;
        std::u16string Name = Of.Served().Volume().DeviceName;
        std::memcpy(Mount.Result.DeviceName, Name.c_str(), (Name.size() + 1) * 2);
        PDCB Dcb = DcbOf(Mount);
        return Dcb != nullptr && Dcb->Vcb != nullptr ? Dcb->Vcb->DeviceObject : nullptr;
    }

    static NTSTATUS Record(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
        auto* Q = static_cast<Queued*>(Context);
        std::lock_guard Guard(Q->Lock);
        Q->Completed = true;
        Q->Status = Irp->IoStatus.Status;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Queues a byte-range lock request on the volume Of serves.
    Queued& Request(ScriptedService& Of) {
        PDEVICE_OBJECT Volume = VolumeDevice(Of);
        EXPECT_NE(Volume, nullptr);
        auto Q = std::make_unique<Queued>();
        Q->Irp = IoAllocateIrp(Volume->StackSize, FALSE);
        PIO_STACK_LOCATION Sp = IoGetNextIrpStackLocation(Q->Irp);
        Sp->MajorFunction = IRP_MJ_LOCK_CONTROL;
        Sp->DeviceObject = Volume;
        IoSetCompletionRoutine(Q->Irp, Record, Q.get(), TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(Q->Irp);
        PVCB Vcb = TarvoVcbFromDevice(Volume);
        PEVENT_REQUEST Record = TarvoAllocateRequest(Vcb->Dcb, Q->Irp, 176, nullptr);
        Q->Queueing = TarvoQueueRequest(Volume, Q->Irp, Record, 0);
        if (Q->Queueing != STATUS_PENDING) {
            TarvoCompleteIrp(Q->Irp, Q->Queueing, 0);
        }
        Requests.push_back(std::move(Q));
        return *Requests.back();
    }

    // Moves the test clock on in 100 ms steps until Done holds (or a
    // real-time safety limit passes). With Always the clock moves whenever
    // the driver's background threads are parked on it, so time-outs fall
    // due; otherwise only while some other thread (a delayed answer, an
    // unmount waiting for its notice) waits on it too.
    bool AdvanceUntil(const std::function<bool()>& Done, bool Always = true) {
        auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Done()) {
            if (std::chrono::steady_clock::now() > Limit) {
                return false;
            }
            unsigned Background = BackgroundTimedWaiters();
            unsigned Parked = hosted::clock::TimedWaiters();
            if (Always ? Parked >= Background : Parked > Background) {
                hosted::clock::AdvanceMs(100);
            }
            std::this_thread::yield();
        }
        return true;
    }
    // Lets answers delayed on the test clock go out, without letting any
    // request reach its time-out.
    bool RunDelayedAnswers(const std::function<bool()>& Done) { return AdvanceUntil(Done, false); }

    // The driver's release of a volume has run to its end (its devices are
    // queued for deletion).
    static bool ReleaseFinished() { return Logged(u"Finished event release."); }

    // What a released volume must leave once deletion has run.
    void ExpectNothingLeft() {
        EXPECT_EQ(MountEntries(), 0u);
        RunDeletionPasses();
        EXPECT_FALSE(NameExists(u"\\Device\\Volume" + tarvo_mount_test::TestGuidText));
        EXPECT_FALSE(NameExists(u"\\DosDevices\\M:"));
    }

    ScriptedService Scripted;
    std::vector<std::unique_ptr<Queued>> Requests;
};

TEST_F(DriverService, RequestsTravelToTheServiceAndBack) {
    struct Case {
        const char* Name;
        std::vector<std::string> Flags;
        std::vector<size_t> Deliveries;
    } Cases[] = {{"unbatched", {}, {1, 1, 1, 1}}, {"batched", {"batching"}, {1, 3}}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        ScriptedService Local;
        Local.Answer(IRP_MJ_LOCK_CONTROL, ScriptedAnswer::WithStatus(STATUS_LOCK_NOT_GRANTED));
        {
            hosted::ps::Attach As(Service);
            ASSERT_TRUE(Local.Mount(Options(C.Flags, 1)));
        }
        // The first request holds the only worker on the test clock while
        // three more queue up; they then arrive in one wait when batching.
        Local.AnswerNext(ScriptedAnswer::WithStatus(STATUS_SUCCESS).After(1000));
        Queued& First = Request(Local);
        ASSERT_TRUE(Local.WaitForRequests(1));
        Queued* More[] = {&Request(Local), &Request(Local), &Request(Local)};
        ASSERT_TRUE(RunDelayedAnswers([&] { return More[2]->Done(); }));
        EXPECT_EQ(First.Final(), STATUS_SUCCESS);
        for (Queued* Q : More) {
            EXPECT_EQ(Q->Final(), STATUS_LOCK_NOT_GRANTED);
        }
        EXPECT_EQ(Local.Deliveries(), C.Deliveries);
        for (size_t I = 0; I < 4; ++I) {
            EXPECT_EQ(Local.ReceivedHeader(I).SerialNumber, I + 1);
            EXPECT_EQ(Local.ReceivedHeader(I).MajorFunction, IRP_MJ_LOCK_CONTROL);
        }
        {
            hosted::ps::Attach As(Service);
            EXPECT_EQ(Local.Unmount(), STATUS_SUCCESS);
        }
        ExpectNothingLeft();
    }
}

TEST_F(DriverService, EveryUnmountRoadOfTheServiceLeavesNothing) {
    enum class Road { Unmount, ByMountPoint };
    struct Case {
        const char* Name;
        Road How;
        std::vector<std::string> Flags;
    } Cases[] = {
        {"unmount, link", Road::Unmount, {}},
        {"unmount, mount manager", Road::Unmount, {"use-mount-manager"}},
        {"by mount point, link", Road::ByMountPoint, {}},
        {"by mount point, mount manager", Road::ByMountPoint, {"use-mount-manager"}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        ScriptedService Local;
        {
            hosted::ps::Attach As(Service);
            ASSERT_TRUE(Local.Mount(Options(C.Flags, 3)));
        }
        EXPECT_EQ(MountEntries(), 1u);
        {
            hosted::ps::Attach As(Service);
            if (C.How == Road::Unmount) {
                EXPECT_EQ(Local.Unmount(), STATUS_SUCCESS);
            } else {
                EXPECT_EQ(UnmountByMountPoint(u"M"), STATUS_SUCCESS);
                Local.Served().WaitUntilVolumeGone();
                Local.Stop();
            }
        }
        EXPECT_FALSE(Local.Served().Serving());
        ExpectNothingLeft();
    }
}

TEST_F(DriverService, UnansweredRequestTimesOutAndUnmounts) {
    Scripted.Answer(IRP_MJ_LOCK_CONTROL, ScriptedAnswer::Silence());
    MountOptions O = Options({}, 1);
    O.TimeoutMs = 20000;
    // Without the keepalive a time-out takes the volume down.
    ServiceSettings Unarmed;
    Unarmed.Keepalive = false;
    MountScripted(O, Unarmed);
    Queued& Q = Request(Scripted);
    ASSERT_TRUE(Scripted.WaitForRequests(1));
    ASSERT_TRUE(AdvanceUntil([&] { return Q.Done(); }));
    EXPECT_EQ(Q.Final(), STATUS_INSUFFICIENT_RESOURCES);
    // No keepalive was armed: the driver takes the service for stuck and
    // unmounts; the workers see their waits end.
    ASSERT_TRUE(AdvanceUntil([&] { return !Scripted.Served().Serving() && ReleaseFinished(); }));
    EXPECT_TRUE(
        Logged(u"Unmounting due to operation timeout before keepalive handle was activated."));
    Scripted.Stop();
    ExpectNothingLeft();
}

TEST_F(DriverService, MisusedReplyProtocolUnmounts) {
    struct Case {
        const char* Name;
        std::vector<std::string> Flags;
        ScriptedAnswer Answer;
        const char16_t* Logs;
    };
    auto TwoReplies = [](ULONG Serial) {
        std::vector<UCHAR> Bytes(96, 0);
        std::memcpy(Bytes.data(), &Serial, 4);
        ULONG Next = Serial + 1;
        std::memcpy(Bytes.data() + 48, &Next, 4);
        return Bytes;
    };
    std::vector<Case> Cases = {
        {"two replies without batching",
         {},
         ScriptedAnswer::RawBytes(TwoReplies(1)),
         u"Unexpected batch reply with batching flagged off."},
        {"record longer than its buffer",
         {"batching"},
         [] {
             ScriptedAnswer A;
             A.BufferLength = 1000; // says 1000 bytes, sends none
             return A;
         }(),
         u"Full EVENT_INFORMATION size too large for passed-in buffer."},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        hosted::eventlog::Clear();
        ScriptedService Local;
        Local.Answer(IRP_MJ_LOCK_CONTROL, C.Answer);
        {
            hosted::ps::Attach As(Service);
            ASSERT_TRUE(Local.Mount(Options(C.Flags, 1)));
        }
        Queued& Q = Request(Local);
        ASSERT_TRUE(RunDelayedAnswers(
            [&] { return Q.Done() && !Local.Served().Serving() && ReleaseFinished(); }));
        EXPECT_TRUE(Logged(C.Logs));
        EXPECT_TRUE(Logged(u"Unmounting to avoid hanging requests due to incorrect usage."));
        {
            hosted::ps::Attach As(Service);
            Local.Stop();
        }
        ExpectNothingLeft();
    }
}

TEST_F(DriverService, PendingReplyFailsTheRequestButKeepsTheVolume) {
    Scripted.Answer(IRP_MJ_LOCK_CONTROL, ScriptedAnswer::Pending());
    MountScripted(Options({}, 1));
    Queued& Q = Request(Scripted);
    ASSERT_TRUE(RunDelayedAnswers([&] { return Q.Done(); }));
    EXPECT_NE(Q.Final(), STATUS_PENDING);
    EXPECT_FALSE(NT_SUCCESS(Q.Final()));
    std::u16string Log = LogText();
    EXPECT_TRUE(Logged(u"DLL returned STATUS_PENDING for IRP of type 17."))
        << std::string(Log.begin(), Log.end());
    EXPECT_TRUE(Scripted.Served().Serving());
    hosted::ps::Attach As(Service);
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}

TEST_F(DriverService, ServiceProcessEndingLeavesTheDriverToCleanUp) {
    PEPROCESS Own = NewProcess("doomed service");
    ServiceSettings Settings;
    Settings.Process = Own;
    Settings.Keepalive = false;
    MountScripted(Options({}, 2), Settings);
    hosted::ps::TerminateProcess(Own);
    // Its waits were cancelled and its handles closed: the workers end.
    Scripted.Served().WaitUntilVolumeGone();
    EXPECT_EQ(MountEntries(), 1u) << "no keepalive: the volume stays";
    // A request parked now reaches nobody; it fails at the time-out, and the
    // volume goes with it.
    Queued& Q = Request(Scripted);
    ASSERT_TRUE(AdvanceUntil([&] { return Q.Done() && ReleaseFinished(); }));
    EXPECT_EQ(Q.Final(), STATUS_INSUFFICIENT_RESOURCES);
    Scripted.Stop();
    ExpectNothingLeft();
}

TEST_F(DriverService, ServiceProcessEndingWithItsKeepaliveArmedTakesTheVolume) {
    // The library arms the keepalive once its first wait reached the
    // driver; the process's end closes the armed handle, whose cleanup
    // unmounts at once, without waiting for a time-out.
    PEPROCESS Own = NewProcess("doomed service");
    ServiceSettings Settings;
    Settings.Process = Own;
    Settings.Keepalive = true;
    MountScripted(Options({}, 2), Settings);
    EXPECT_TRUE(Scripted.Served().Channel().KeepaliveArmed());
    EXPECT_TRUE(Logged(u"Activating keepalive handle from process "));
    WithClock([&] { hosted::ps::TerminateProcess(Own); });
    Scripted.Served().WaitUntilVolumeGone();
    EXPECT_TRUE(Logged(u"Unmounting due to keepalive close."));
    EXPECT_TRUE(AdvanceUntil([] { return ReleaseFinished(); }));
    Scripted.Stop();
    ExpectNothingLeft();
}

TEST_F(DriverService, MountPointConflictsAreReportedInWords) {
    MountScripted(Options());
    ScriptedService Second;
    hosted::ps::Attach As(Service);
    Outcome<MountedVolume> Refused = Second.Mount(Options());
    ASSERT_FALSE(Refused);
    EXPECT_NE(Refused.Error().Message.find("resolve-mount-conflicts"), std::string::npos);

    // The same owner replaces its own drive; the old volume's unmount gives
    // its service 10 ms of test-clock time to take the notice.
    std::optional<Outcome<MountedVolume>> Result;
    WithClock([&] {
        hosted::ps::Attach Inner(Service);
        Result = Second.Mount(Options({"resolve-mount-conflicts"}));
    });
    Outcome<MountedVolume>& Replaced = *Result;
    ASSERT_TRUE(Replaced) << Replaced.Error().Message;
    EXPECT_TRUE(Replaced->ResultFlags & TARVO_RESULT_REPLACED_DRIVE)
        << DescribeResultFlags(Replaced->ResultFlags);
    EXPECT_EQ(Replaced->MountId, 2u);
    Scripted.Served().WaitUntilVolumeGone();
    Scripted.Stop();
    EXPECT_EQ(Second.Unmount(), STATUS_SUCCESS);
    EXPECT_EQ(MountEntries(), 0u);
    RunDeletionPasses();
}

} // namespace
} // namespace tarvo::service
