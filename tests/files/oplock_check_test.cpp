// The oplock check that operations on a file make before they queue their
// request, and the completion the oplock package calls when a break that
// held one is over: a mount without oplocks never asks the package, one
// with oplocks gets the package's verdict as it stands; after the break a
// request goes to the service's queue, and a failed break completes the
// operation with its status and frees the request.
#include "channel/channel_fixture.h"
#include "ops/ops.h"

namespace tarvo_test {
namespace {

using OplockCheckTest = ChannelTest;

TEST_F(OplockCheckTest, OnlyAMountWithOplocksAsksThePackage) {
    TestFile File(Vcb);
    struct Case {
        BOOLEAN OplocksEnabled;
        NTSTATUS PackageSays;
        NTSTATUS Expected;
        ULONG PackageCalls;
    } Cases[] = {
        {FALSE, STATUS_CANCELLED, STATUS_SUCCESS, 0},
        {TRUE, STATUS_SUCCESS, STATUS_SUCCESS, 1},
        {TRUE, STATUS_CANCELLED, STATUS_CANCELLED, 1},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << "oplocks " << (int)C.OplocksEnabled << ", package "
                                        << std::hex << C.PackageSays);
        hosted::fault::Reset();
        Dcb->OplocksEnabled = C.OplocksEnabled;
        if (C.PackageSays != STATUS_SUCCESS) {
            hosted::fault::FailNth("FsRtlCheckOplockEx", 1, C.PackageSays);
        }
        TrackedIrp& Tracked = NewIrp(IRP_MJ_READ, &File.FileObject);
        IoSetNextIrpStackLocation(Tracked.Irp);
        EXPECT_EQ(
            TarvoCheckOplock(File.Fcb, Tracked.Irp, nullptr, TarvoOplockComplete, TarvoPrePostIrp),
            C.Expected);
        EXPECT_EQ(hosted::fault::Calls("FsRtlCheckOplockEx"), C.PackageCalls);
        // Not held by the package: the caller completes it.
        TarvoCompleteIrpStatus(Tracked.Irp, STATUS_SUCCESS);
    }
}

TEST_F(OplockCheckTest, AfterTheBreakTheRequestIsQueuedOrTheOperationFails) {
    TestFile File(Vcb);
    struct Case {
        NTSTATUS Break;
        bool Queued;
    } Cases[] = {{STATUS_SUCCESS, true}, {STATUS_CANCELLED, false}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << "break status " << std::hex << C.Break);
        TrackedIrp& Tracked = NewIrp(IRP_MJ_READ, &File.FileObject);
        IoSetNextIrpStackLocation(Tracked.Irp);
        PEVENT_REQUEST Record =
            TarvoAllocateRequest(Dcb, Tracked.Irp, TARVO_REQUEST_FIXED_SIZE, File.Ccb);
        ASSERT_NE(Record, nullptr);
        size_t Parked = QueueLength(&Dcb->AwaitingReplyList);
        size_t Outgoing = QueueLength(&Dcb->OutgoingRecordList);
        // As the package leaves the IRP when it calls back.
        TarvoPrePostIrp(nullptr, Tracked.Irp);
        Tracked.Irp->IoStatus.Status = C.Break;
        TarvoOplockComplete(Record, Tracked.Irp);
        if (C.Queued) {
            EXPECT_FALSE(Tracked.Done());
            EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), Parked + 1);
            EXPECT_EQ(QueueLength(&Dcb->OutgoingRecordList), Outgoing + 1);
        } else {
            ASSERT_TRUE(Tracked.Done());
            EXPECT_EQ(Tracked.Status, C.Break);
            EXPECT_EQ(Tracked.Information, 0u);
            EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), Parked);
            EXPECT_EQ(QueueLength(&Dcb->OutgoingRecordList), Outgoing);
        }
    }
    // The queued one is cancelled by the teardown, as an unmount would.
}

} // namespace
} // namespace tarvo_test
