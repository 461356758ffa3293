// The channel on a real mount: a volume mounted through the service
// library, served by the scripted service's workers, with requests queued
// the way an operation queues them (the operations come later). What the
// hand-made mount shows in the other suites is shown here end to end: a
// batch that fills a 1000-byte wait buffer, a time-out once the keepalive
// is armed that fails the request and keeps the volume, and a cancelled
// request whose answer arrives after it is gone.
#include <memory>
#include <mutex>

#include "channel/channel.h"
#include "core/dispatch.h"
#include "mount/mount_fixture.h"
#include "support/scripted_service.h"

namespace tarvo_test {
namespace {

using tarvo::service::MountOptions;
using tarvo::service::ServiceSettings;
using tarvo::testing::ScriptedAnswer;
using tarvo::testing::ScriptedService;

struct Queued {
    PIRP Irp = nullptr;
    NTSTATUS Queueing = STATUS_SUCCESS;
    std::mutex Lock;
    int Completions = 0; // guarded by Lock
    NTSTATUS Status = 0; // guarded by Lock
    bool Done() {
        std::lock_guard Guard(Lock);
        return Completions > 0;
    }
    NTSTATUS Final() {
        std::lock_guard Guard(Lock);
        return Status;
    }
};

class RealMountTest : public tarvo_mount_test::MountTest {
  protected:
    void TearDown() override {
        // An armed keepalive's close unmounts a volume still mounted and
        // waits on the clock for the notice.
        WithClock([&] {
            hosted::ps::Attach As(Service);
            Scripted.Stop();
        });
        for (auto& Request : Requests) {
            std::lock_guard Guard(Request->Lock);
            EXPECT_EQ(Request->Completions, 1);
            IoFreeIrp(Request->Irp);
        }
        MountTest::TearDown();
    }

    void MountScripted(std::vector<std::string> Flags, ServiceSettings Settings = {}) {
        MountOptions O;
        O.MountPoint = u"M";
        O.Flags = std::move(Flags);
        O.Threads = 1;
        O.BaseGuid = tarvo_mount_test::TestBaseGuid;
        hosted::ps::Attach As(Service);
        auto Got = Scripted.Mount(O, std::move(Settings));
        ASSERT_TRUE(Got) << Got.Error().Message;
        tarvo_mount_test::StartOutcome Mount;
        std::u16string Name = Scripted.Served().Volume().DeviceName;
        std::memcpy(Mount.Result.DeviceName, Name.c_str(), (Name.size() + 1) * 2);
        Dcb = DcbOf(Mount);
        ASSERT_NE(Dcb, nullptr);
        ASSERT_NE(Dcb->Vcb, nullptr);
    }

    static NTSTATUS Record(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
        auto* Q = static_cast<Queued*>(Context);
        std::lock_guard Guard(Q->Lock);
        Q->Completions++;
        Q->Status = Irp->IoStatus.Status;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // A byte-range lock request with a record of Size bytes, queued as the
    // lock operation queues it.
    Queued& Request(ULONG Size = TARVO_REQUEST_FIXED_SIZE) {
        PDEVICE_OBJECT Volume = Dcb->Vcb->DeviceObject;
        auto Q = std::make_unique<Queued>();
        Q->Irp = IoAllocateIrp(Volume->StackSize, FALSE);
        PIO_STACK_LOCATION Sp = IoGetNextIrpStackLocation(Q->Irp);
        Sp->MajorFunction = IRP_MJ_LOCK_CONTROL;
        Sp->DeviceObject = Volume;
        IoSetCompletionRoutine(Q->Irp, Record, Q.get(), TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(Q->Irp);
        PEVENT_REQUEST Record = TarvoAllocateRequest(Dcb, Q->Irp, Size, nullptr);
        Q->Queueing = TarvoQueueRequest(Volume, Q->Irp, Record, 0);
        if (Q->Queueing != STATUS_PENDING) {
            TarvoCompleteIrp(Q->Irp, Q->Queueing, 0);
        }
        Requests.push_back(std::move(Q));
        return *Requests.back();
    }

    // Moves the test clock in 100 ms steps until Done holds (a real-time
    // limit guards against a hang). With Always it moves whenever the
    // driver's background threads are parked, so time-outs fall due;
    // otherwise only while another thread (a delayed answer) waits on it.
    bool AdvanceUntil(const std::function<bool()>& Done, bool Always) {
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

    ScriptedService Scripted;
    PDCB Dcb = nullptr;
    std::vector<std::unique_ptr<Queued>> Requests;
};

TEST_F(RealMountTest, BatchFillsAThousandByteWait) {
    ServiceSettings Settings;
    Settings.WaitBufferBytes = 1000;
    MountScripted({"batching"}, Settings);
    // The first request holds the only worker while three 400-byte ones
    // queue up; its next wait takes two of them (800 bytes), the one after
    // the third.
    Scripted.AnswerNext(ScriptedAnswer::WithStatus(STATUS_SUCCESS).After(1000));
    Scripted.Answer(IRP_MJ_LOCK_CONTROL, ScriptedAnswer::WithStatus(STATUS_LOCK_NOT_GRANTED));
    Queued& First = Request();
    ASSERT_TRUE(Scripted.WaitForRequests(1));
    Queued* More[] = {&Request(400), &Request(400), &Request(400)};
    ASSERT_TRUE(AdvanceUntil([&] { return More[2]->Done(); }, false));
    EXPECT_EQ(First.Final(), STATUS_SUCCESS);
    for (Queued* Q : More) {
        EXPECT_EQ(Q->Final(), STATUS_LOCK_NOT_GRANTED);
    }
    EXPECT_EQ(Scripted.Deliveries(), (std::vector<size_t>{1, 2, 1}));
    hosted::ps::Attach As(Service);
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}

TEST_F(RealMountTest, TimeOutAfterTheKeepaliveIsArmedKeepsTheVolume) {
    MountScripted({});
    // What FSCTL_ACTIVATE_KEEPALIVE records; the control itself comes with
    // the keepalive file.
    Dcb->Vcb->IsKeepaliveActive = TRUE;
    Scripted.Answer(IRP_MJ_LOCK_CONTROL, ScriptedAnswer::Silence());
    Queued& Q = Request();
    ASSERT_TRUE(Scripted.WaitForRequests(1));
    ASSERT_TRUE(AdvanceUntil([&] { return Q.Done(); }, true));
    EXPECT_EQ(Q.Final(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(
        Logged(u"Unmounting due to operation timeout before keepalive handle was activated."));
    EXPECT_TRUE(Scripted.Served().Serving());
    // The volume still carries requests.
    Scripted.Answer(IRP_MJ_LOCK_CONTROL, ScriptedAnswer::WithStatus(STATUS_SUCCESS));
    Queued& After = Request();
    ASSERT_TRUE(AdvanceUntil([&] { return After.Done(); }, false));
    EXPECT_EQ(After.Final(), STATUS_SUCCESS);
    hosted::ps::Attach As(Service);
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}

TEST_F(RealMountTest, AnswerForACancelledRequestFindsNothing) {
    MountScripted({});
    Scripted.Answer(IRP_MJ_LOCK_CONTROL, ScriptedAnswer::WithStatus(STATUS_SUCCESS).After(500));
    Queued& Q = Request();
    ASSERT_TRUE(Scripted.WaitForRequests(1));
    EXPECT_TRUE(IoCancelIrp(Q.Irp));
    EXPECT_EQ(Q.Final(), STATUS_CANCELLED);
    ASSERT_TRUE(
        AdvanceUntil([] { return Logged(u"Warning: no matching IRPs found for reply."); }, false));
    EXPECT_TRUE(Scripted.Served().Serving());
    hosted::ps::Attach As(Service);
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_test
