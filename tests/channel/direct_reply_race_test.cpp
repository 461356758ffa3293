// A service that rewrites a reply's header in its own pages while the
// driver works on it: IOCTL_EVENT_REPLY_DIRECT hands the driver the
// service's pages behind an MDL, so the header the driver checked (its
// length against the buffer, its status) may change before the request's
// completion reads it. The rewrite runs from a hook at a call the driver
// makes after its check and before the completion uses the record (the
// aligned copy's allocation for a write's reply, the mapping of the
// caller's buffer for a read's), so the interleaving is the same on every
// run. Whatever the service writes there afterwards, the request ends as
// the checked header said, and nothing is read past the record.
#include "channel_fixture.h"

namespace tarvo_test {
namespace {

struct RaceCase {
    const char* Name;
    UCHAR Major;
    ULONG Length;      // the request's read or write length
    ULONG Answered;    // BufferLength of the header the driver checks
    const char* Site;  // the call after the check where the service strikes
    ULONG RewrittenTo; // BufferLength the service puts there instead
    NTSTATUS Status;   // what the request must end with
    ULONG Information; // and its byte count
};

void PrintTo(const RaceCase& C, std::ostream* Out) {
    *Out << C.Name;
}

class DirectReplyRaceTest : public ChannelTest, public ::testing::WithParamInterface<RaceCase> {
  protected:
    // A read or write request of Length bytes, parked; a read's buffer is
    // the caller's pages, locked and not yet mapped, as a direct read's are.
    TrackedIrp& Park(const RaceCase& C) {
        TrackedIrp& Tracked = NewIrp(C.Major);
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Tracked.Irp);
        if (C.Major == IRP_MJ_READ) {
            Tracked.Buffer.assign(C.Length, 0x11);
            Tracked.Mdl = IoAllocateMdl(Tracked.Buffer.data(), C.Length, FALSE, FALSE, nullptr);
            MmProbeAndLockPages(Tracked.Mdl, KernelMode, IoWriteAccess);
            Tracked.Irp->MdlAddress = Tracked.Mdl;
            IrpSp->Parameters.Read.Length = C.Length;
        } else {
            IrpSp->Parameters.Write.Length = C.Length;
        }
        return Queue(Tracked);
    }
    // Undoes Park's MDL once the request is over.
    static void Unpark(TrackedIrp& Tracked) {
        if (Tracked.Major == IRP_MJ_READ && Tracked.Mdl != nullptr) {
            MmUnlockPages(Tracked.Mdl);
            IoFreeMdl(Tracked.Mdl);
            Tracked.Mdl = nullptr;
            Tracked.Irp->MdlAddress = nullptr;
        }
    }
};

TEST_P(DirectReplyRaceTest, TheRequestEndsAsTheCheckedHeaderSaid) {
    const RaceCase& C = GetParam();
    DirectReplies = true;
    TrackedIrp& Parked = Park(C);
    ASSERT_EQ(Parked.Returned, STATUS_PENDING);

    // The service's rewrite: from the moment the driver holds the queue's
    // lock to match the reply, the next call at Site is after the check.
    bool Rewritten = false;
    hosted::fault::OnCall(
        "KeAcquireSpinLock", 1,
        [&] {
            hosted::fault::OnCall(C.Site, 1, [&] {
                PUCHAR Shared = Irps.back()->Buffer.data(); // the reply IRP's pages
                EVENT_INFORMATION Header;
                std::memcpy(&Header, Shared, sizeof(Header));
                Header.Status = STATUS_DISK_FULL;
                Header.BufferLength = C.RewrittenTo;
                std::memcpy(Shared, &Header, offsetof(EVENT_INFORMATION, Buffer));
                Rewritten = true;
            });
        },
        &Dcb->AwaitingReplyList.Lock);

    // A write's reply takes 48 bytes whatever its count.
    ULONG Occupies = C.Major == IRP_MJ_WRITE ? TARVO_REPLY_MINIMUM_SIZE : 0;
    EXPECT_EQ(Reply(ReplyBytes({{1, STATUS_SUCCESS, C.Answered, 0, Occupies}})), STATUS_SUCCESS);
    EXPECT_TRUE(Rewritten) << "the service's rewrite never ran: the test shows nothing";
    ASSERT_TRUE(Parked.Done());
    EXPECT_EQ(Parked.FinalStatus(), C.Status);
    EXPECT_EQ(Parked.FinalInformation(), C.Information);
    if (C.Major == IRP_MJ_READ) {
        std::vector<UCHAR> Expected(C.Length, 0);
        std::fill(Expected.begin(), Expected.begin() + C.Answered, 0xA5);
        EXPECT_EQ(Parked.Buffer, Expected) << "the checked bytes, then zeros";
    }
    Unpark(Parked);
}

INSTANTIATE_TEST_SUITE_P(Rewrites, DirectReplyRaceTest,
                         ::testing::Values(
                             // Used as rewritten, the count would exceed what was written.
                             RaceCase{"a write's count and status", IRP_MJ_WRITE, 100, 60,
                                      "ExAllocatePoolWithTag", 1000, STATUS_SUCCESS, 60},
                             // Used as rewritten, the copy would run 4000 bytes from a 72-byte
                             // record into a 64-byte buffer.
                             RaceCase{"a read's length and status", IRP_MJ_READ, 64, 32,
                                      "MmMapLockedPagesSpecifyCache", 4000, STATUS_SUCCESS, 32},
                             RaceCase{"a read's length grown to what was asked", IRP_MJ_READ, 64, 8,
                                      "MmMapLockedPagesSpecifyCache", 64, STATUS_SUCCESS, 8}),
                         [](const ::testing::TestParamInfo<RaceCase>& Info) {
                             std::string Name;
                             for (const char* P = Info.param.Name; *P != 0; ++P) {
                                 Name += std::isalnum((unsigned char)*P) ? *P : '_';
                             }
                             return Name;
                         });

} // namespace
} // namespace tarvo_test
