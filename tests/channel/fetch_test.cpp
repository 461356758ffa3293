// IOCTL_FETCH_REQUEST: the full record of a split write, fetched once by
// serial number, with the write left parked; short inputs, small outputs,
// unknown serial numbers, requests that hold no record, and a split write
// cancelled before its fetch.
#include "channel_fixture.h"
#include "hosted/process.h"
#include "hosted/user.h"
#include "support/side_thread.h"

namespace tarvo_test {
namespace {

using FetchTest = ChannelTest;

TEST_F(FetchTest, FullRecordIsFetchedOnceAndTheWriteStaysParked) {
    TrackedIrp& W = SplitWrite(40000);
    ASSERT_EQ(W.Returned, STATUS_PENDING);
    TrackedIrp& F = Fetch(1, 48, 40000);
    ASSERT_TRUE(F.Done());
    EXPECT_EQ(F.FinalStatus(), STATUS_SUCCESS);
    EXPECT_EQ(F.FinalInformation(), 40000u);
    EVENT_REQUEST Fetched;
    std::memcpy(&Fetched, F.Buffer.data(), sizeof(Fetched));
    EXPECT_EQ(Fetched.Length, 40000u);
    EXPECT_EQ(Fetched.SerialNumber, 1u);
    EXPECT_EQ(Fetched.MajorFunction, IRP_MJ_WRITE);
    EXPECT_EQ(F.Buffer[39999], (UCHAR)39999);
    EXPECT_EQ(W.Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_WRITE_RECORD], nullptr);
    EXPECT_FALSE(W.Done());

    // Again: the record is gone; the write is not touched.
    TrackedIrp& Again = Fetch(1, 48, 40000);
    EXPECT_EQ(Again.FinalStatus(), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(W.Done());
    EXPECT_EQ(W.Irp->CancelRoutine, (PDRIVER_CANCEL)TarvoCancelPendingIrp);

    // The reply ends the write.
    EXPECT_EQ(Reply(ReplyBytes({{1}})), STATUS_SUCCESS);
    EXPECT_TRUE(W.Done());
}

TEST_F(FetchTest, FetchMeetsAWriteWhoseCancelIsUnderWay) {
    // The cancel takes the write's routine while the fetch holds the queue's
    // lock, so its cancel routine waits there. The fetch must leave the
    // write to it: arming the routine again would leave a cancel routine on
    // an IRP that its cancel routine then completes.
    TrackedIrp& W = SplitWrite(40000);
    ASSERT_EQ(W.Returned, STATUS_PENDING);
    std::unique_ptr<tarvo::testing::SideThread> Canceller;
    const char* HeldIn = nullptr;
    hosted::fault::OnCall(
        "KeAcquireSpinLock", 1,
        [&] {
            Canceller = std::make_unique<tarvo::testing::SideThread>([&] { IoCancelIrp(W.Irp); });
            HeldIn = Canceller->WaitBlockedOrDone();
        },
        &Dcb->AwaitingReplyList.Lock);
    TrackedIrp& F = Fetch(1, 48, 40000);
    ASSERT_NE(Canceller, nullptr);
    Canceller->Join();
    EXPECT_STREQ(HeldIn, "KeAcquireSpinLock");
    ASSERT_TRUE(F.Done());
    EXPECT_EQ(F.FinalStatus(), STATUS_CANCELLED);
    EXPECT_EQ(F.FinalInformation(), 0u);
    ASSERT_TRUE(W.Done());
    EXPECT_EQ(W.FinalStatus(), STATUS_CANCELLED);
    EXPECT_EQ(W.Irp->CancelRoutine, nullptr);
    EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), 0u);
}

TEST_F(FetchTest, Refusals) {
    TrackedIrp& Split = SplitWrite(40000);    // serial 1
    TrackedIrp& Plain = Request(IRP_MJ_READ); // serial 2, holds no record
    struct Case {
        const char* Name;
        ULONG Serial;
        ULONG InputLength;
        ULONG OutputLength;
        NTSTATUS Expected;
    };
    const Case Cases[] = {
        {"47-byte input", 1, 47, 40000, STATUS_BUFFER_TOO_SMALL},
        {"no parked request with that serial", 9, 48, 40000, STATUS_CANCELLED},
        {"a request that is not a split write", 2, 48, 40000, STATUS_INVALID_PARAMETER},
    };
    for (const Case& C : Cases) {
        TrackedIrp& F = Fetch(C.Serial, C.InputLength, C.OutputLength);
        ASSERT_TRUE(F.Done()) << C.Name;
        EXPECT_EQ(F.FinalStatus(), C.Expected) << C.Name;
        EXPECT_EQ(F.FinalInformation(), 0u) << C.Name;
    }
    EXPECT_NE(Split.Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_WRITE_RECORD], nullptr);
    EXPECT_FALSE(Split.Done());
    EXPECT_FALSE(Plain.Done());
    EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), 2u);
}

TEST_F(FetchTest, OutputTooSmallStillConsumesTheRecord) {
    TrackedIrp& W = SplitWrite(40000);
    TrackedIrp& F = Fetch(1, 48, 39999);
    EXPECT_EQ(F.FinalStatus(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(F.FinalInformation(), 0u);
    EXPECT_EQ(W.Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_WRITE_RECORD], nullptr);
    EXPECT_FALSE(W.Done());
}

TEST_F(FetchTest, SplitWriteFailedBeforeItsFetchFreesItsRecord) {
    // Cancelled, timed out, cancelled at unmount: the stored record goes
    // with the write each time (the verifier's pool check would see it).
    TrackedIrp& Cancelled = SplitWrite(40000);
    EXPECT_TRUE(IoCancelIrp(Cancelled.Irp));
    EXPECT_EQ(Cancelled.FinalStatus(), STATUS_CANCELLED);

    TrackedIrp& TimedOut = SplitWrite(40000);
    hosted::clock::AdvanceMs(TARVO_DEFAULT_IRP_TIMEOUT_MS);
    TarvoCheckTimeouts(Dcb);
    ASSERT_TRUE(TimedOut.Done());
    EXPECT_EQ(TimedOut.FinalStatus(), STATUS_INSUFFICIENT_RESOURCES);

    TrackedIrp& AtUnmount = SplitWrite(40000);
    TarvoCancelQueue(&Dcb->AwaitingReplyList);
    EXPECT_EQ(AtUnmount.FinalStatus(), STATUS_CANCELLED);
}

// The service's own fetch, from user mode: the I/O manager locks the output
// buffer behind an MDL the driver must map itself.
class UserModeFetchTest : public FetchTest {
  protected:
    const char16_t* VolumeDeviceName() override { return u"\\Device\\ChannelFetchVolume"; }
};

TEST_F(UserModeFetchTest, ServiceFetchesThroughItsHandle) {
    TrackedIrp& W = SplitWrite(40000);
    ASSERT_EQ(W.Returned, STATUS_PENDING);
    PEPROCESS Service = hosted::ps::CreateProcess("service");
    {
        hosted::ps::Attach As(Service);
        UNICODE_STRING Name;
        RtlInitUnicodeString(&Name, VolumeDeviceName());
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK Iosb{};
        HANDLE Volume = nullptr;
        ASSERT_EQ(NtCreateFile(&Volume, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &Attributes,
                               &Iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                  STATUS_SUCCESS);
        std::vector<UCHAR> Input(48, 0);
        ULONG Serial = 1;
        std::memcpy(Input.data(), &Serial, sizeof(Serial));
        std::vector<UCHAR> Output(40000, 0);
        EXPECT_EQ(NtDeviceIoControlFile(Volume, nullptr, nullptr, nullptr, &Iosb,
                                        IOCTL_FETCH_REQUEST, Input.data(), (ULONG)Input.size(),
                                        Output.data(), (ULONG)Output.size()),
                  STATUS_SUCCESS);
        EXPECT_EQ(Iosb.Information, 40000u);
        EVENT_REQUEST Fetched;
        std::memcpy(&Fetched, Output.data(), sizeof(Fetched));
        EXPECT_EQ(Fetched.SerialNumber, 1u);
        EXPECT_EQ(Output[39999], (UCHAR)39999);
        // A bad output pointer is refused by the I/O manager's probe, and
        // the write stays parked.
        NTSTATUS Bad = NtDeviceIoControlFile(Volume, nullptr, nullptr, nullptr, &Iosb,
                                             IOCTL_FETCH_REQUEST, Input.data(), (ULONG)Input.size(),
                                             hosted::user::NoAccessAddress(), (ULONG)Output.size());
        EXPECT_FALSE(NT_SUCCESS(Bad));
        EXPECT_FALSE(W.Done());
        NtClose(Volume);
    }
    hosted::ps::TerminateProcess(Service);
    hosted::ps::ReleaseProcess(Service);
}

} // namespace
} // namespace tarvo_test
