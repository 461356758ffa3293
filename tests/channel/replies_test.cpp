// Replies: matching by serial number in one forward walk, batches with and
// without batching, each misuse rule with its message, status and unmount,
// replies that run past their buffer, replies for requests that are gone,
// STATUS_PENDING from the service, the flush and lock completions, the
// combined control that hands replies over and waits in one request, and
// the direct control's split form, which answers one read with its data
// elsewhere.
#include "channel_fixture.h"

namespace tarvo_test {
namespace {

using RepliesTest = ChannelTest;

constexpr const char16_t* UnmountMessage =
    u"Unmounting to avoid hanging requests due to incorrect usage.";

// One case: requests parked (by major), the reply buffer built from specs
// (plus trailing bytes), and what must come of it.
struct ReplyCase {
    const char* Name;
    BOOLEAN Batching;
    std::vector<UCHAR> Parked;        // major function of each parked request, serials 1, 2, ...
    std::vector<ReplyRecord> Replies; // the buffer
    size_t Trailing;                  // bytes after the last record
    NTSTATUS ReplyStatus;             // what IOCTL_EVENT_REPLY returns
    std::vector<NTSTATUS>
        Outcomes;            // per parked request: its status, or STATUS_PENDING if untouched
    const char16_t* Message; // logged, or nullptr
    bool Unmount;
    std::vector<size_t> Cancel = {}; // requests cancelled before the reply (0-based)
};

void PrintTo(const ReplyCase& C, std::ostream* Out) {
    *Out << C.Name;
}

class ReplyTable : public RepliesTest, public ::testing::WithParamInterface<ReplyCase> {
  protected:
    void Run(const ReplyCase& C);
};

// Both reply controls follow every rule alike: the direct one only reads
// the records from elsewhere.
TEST_P(ReplyTable, Case) {
    Run(GetParam());
}
TEST_P(ReplyTable, CaseThroughTheDirectControl) {
    DirectReplies = true;
    Run(GetParam());
}

void ReplyTable::Run(const ReplyCase& C) {
    Dcb->BatchingEnabled = C.Batching;
    std::vector<TrackedIrp*> Parked;
    for (UCHAR Major : C.Parked) {
        TrackedIrp& R = Request(Major);
        ASSERT_EQ(R.Returned, STATUS_PENDING);
        Parked.push_back(&R);
    }
    for (size_t Index : C.Cancel) {
        EXPECT_TRUE(IoCancelIrp(Parked[Index]->Irp));
    }
    NTSTATUS Status = STATUS_PENDING;
    size_t Notices = RunDetached([&] { Status = Reply(ReplyBytes(C.Replies, C.Trailing)); });
    EXPECT_EQ(Status, C.ReplyStatus);
    EXPECT_EQ(Notices, C.Unmount ? 1u : 0u);
    for (size_t I = 0; I < Parked.size(); ++I) {
        if (C.Outcomes[I] == STATUS_PENDING) {
            EXPECT_FALSE(Parked[I]->Done()) << "request " << I + 1;
        } else {
            ASSERT_TRUE(Parked[I]->Done()) << "request " << I + 1;
            EXPECT_EQ(Parked[I]->FinalStatus(), C.Outcomes[I]) << "request " << I + 1;
        }
    }
    if (C.Message != nullptr) {
        EXPECT_TRUE(Logged(C.Message)) << std::string(LogText().begin(), LogText().end());
    }
    EXPECT_EQ(Logged(UnmountMessage), C.Unmount);
}

constexpr NTSTATUS Untouched = STATUS_PENDING;
constexpr UCHAR Lock = IRP_MJ_LOCK_CONTROL;
constexpr UCHAR Write = IRP_MJ_WRITE;
constexpr UCHAR Flush = IRP_MJ_FLUSH_BUFFERS;

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(
        ReplyCase{"one reply",
                  FALSE,
                  {Lock},
                  {{1, STATUS_ACCESS_DENIED}},
                  0,
                  STATUS_SUCCESS,
                  {STATUS_ACCESS_DENIED},
                  nullptr,
                  false},
        ReplyCase{"two replies without batching",
                  FALSE,
                  {Lock, Lock},
                  {{1, STATUS_SUCCESS}, {2, STATUS_SUCCESS}},
                  0,
                  STATUS_INVALID_PARAMETER,
                  {STATUS_SUCCESS, Untouched},
                  u"Unexpected batch reply with batching flagged off.",
                  true},
        ReplyCase{"a sorted batch",
                  TRUE,
                  {Lock, Flush, Lock},
                  {{1, STATUS_SUCCESS}, {2, STATUS_DISK_FULL}, {3, STATUS_ACCESS_DENIED}},
                  0,
                  STATUS_SUCCESS,
                  {STATUS_SUCCESS, STATUS_DISK_FULL, STATUS_ACCESS_DENIED},
                  nullptr,
                  false},
        ReplyCase{"a batch that skips a request",
                  TRUE,
                  {Lock, Lock, Lock},
                  {{1, STATUS_SUCCESS}, {3, STATUS_SUCCESS}},
                  0,
                  STATUS_SUCCESS,
                  {STATUS_SUCCESS, Untouched, STATUS_SUCCESS},
                  nullptr,
                  false},
        // The second record is read once the walk moves past 7, so 8 is
        // parked too.
        ReplyCase{"serials 7 then 5",
                  TRUE,
                  {Lock, Lock, Lock, Lock, Lock, Lock, Lock, Lock},
                  {{7, STATUS_SUCCESS}, {5, STATUS_SUCCESS}},
                  0,
                  STATUS_INVALID_PARAMETER,
                  {Untouched, Untouched, Untouched, Untouched, Untouched, Untouched, STATUS_SUCCESS,
                   Untouched},
                  u"Reply batch not sorted by serial number.",
                  true},
        ReplyCase{"a duplicated serial",
                  TRUE,
                  {Lock, Lock},
                  {{1, STATUS_SUCCESS}, {1, STATUS_ACCESS_DENIED}, {2, STATUS_SUCCESS}},
                  0,
                  STATUS_SUCCESS,
                  // The second 1 finds no entry of its own: it is stepped
                  // over and the record for 2 still applies.
                  {STATUS_SUCCESS, STATUS_SUCCESS},
                  nullptr,
                  false},
        ReplyCase{"a batch answering a request that was cancelled",
                  TRUE,
                  {Lock, Lock, Lock},
                  {{1, STATUS_SUCCESS}, {2, STATUS_SUCCESS}, {3, STATUS_DISK_FULL}},
                  0,
                  STATUS_SUCCESS,
                  {STATUS_SUCCESS, STATUS_CANCELLED, STATUS_DISK_FULL},
                  nullptr,
                  false,
                  {1}},
        ReplyCase{"a record of unknown size for a request that was cancelled",
                  TRUE,
                  {Lock, Lock, Lock},
                  {{1, STATUS_SUCCESS}, {2, STATUS_SUCCESS, 100}, {3, STATUS_DISK_FULL}},
                  0,
                  STATUS_SUCCESS,
                  // Its step depends on what the request was (a write's
                  // reply takes 48 bytes): the walk cannot go on.
                  {STATUS_SUCCESS, STATUS_CANCELLED, Untouched},
                  nullptr,
                  false,
                  {1}},
        // An answer for a request that is gone is no misuse, whatever
        // bytes follow it, with batching or without.
        ReplyCase{"a cancelled request's reply and 42 more bytes",
                  TRUE,
                  {Lock, Lock},
                  {{1, STATUS_SUCCESS}},
                  42,
                  STATUS_SUCCESS,
                  {STATUS_CANCELLED, Untouched},
                  u"Warning: no matching IRPs found for reply.",
                  false,
                  {0}},
        ReplyCase{"a cancelled request's reply and more bytes without batching",
                  FALSE,
                  {Lock, Lock},
                  {{1, STATUS_SUCCESS}},
                  16,
                  STATUS_SUCCESS,
                  {STATUS_CANCELLED, Untouched},
                  u"Warning: no matching IRPs found for reply.",
                  false,
                  {0}},
        ReplyCase{"90 bytes: one record and 42 more",
                  TRUE,
                  {Lock, Lock},
                  {{1, STATUS_SUCCESS}},
                  42,
                  STATUS_SUCCESS,
                  {STATUS_SUCCESS, Untouched},
                  u"Wrong input buffer length.",
                  true},
        ReplyCase{"96 bytes: a second record at 48",
                  TRUE,
                  {Lock, Lock},
                  {{1, STATUS_SUCCESS}, {2, STATUS_ACCESS_DENIED}},
                  0,
                  STATUS_SUCCESS,
                  {STATUS_SUCCESS, STATUS_ACCESS_DENIED},
                  nullptr,
                  false},
        ReplyCase{"a reply for a request that is not parked",
                  FALSE,
                  {Lock},
                  {{9, STATUS_SUCCESS}},
                  0,
                  STATUS_SUCCESS,
                  {Untouched},
                  u"Warning: no matching IRPs found for reply.",
                  false},
        ReplyCase{"overflow ends a batch",
                  TRUE,
                  {Lock, Lock},
                  {{1, STATUS_BUFFER_OVERFLOW, 8}, {2, STATUS_SUCCESS}},
                  0,
                  STATUS_SUCCESS,
                  {STATUS_BUFFER_OVERFLOW, Untouched},
                  nullptr,
                  false},
        ReplyCase{"BufferLength beyond the input",
                  FALSE,
                  {Lock},
                  {{1, STATUS_SUCCESS, 1000, 0, 48}},
                  0,
                  STATUS_INVALID_PARAMETER,
                  {STATUS_CANCELLED},
                  u"Full EVENT_INFORMATION size too large for passed-in buffer.",
                  true},
        ReplyCase{"a hostile BufferLength",
                  TRUE,
                  {Lock},
                  {{1, STATUS_SUCCESS, 0xFFFFFFF0u, 0, 48}},
                  0,
                  STATUS_INVALID_PARAMETER,
                  {STATUS_CANCELLED},
                  u"Unexpected end of event info list.",
                  true},
        ReplyCase{"a write's reply takes 48 bytes whatever it claims",
                  TRUE,
                  {Write, Lock},
                  {{1, STATUS_SUCCESS, 100, 0, 48}, {2, STATUS_ACCESS_DENIED}},
                  0,
                  STATUS_SUCCESS,
                  // The write carried no data, so its claim of 100 bytes
                  // written is refused by the write's completion.
                  {STATUS_INSUFFICIENT_RESOURCES, STATUS_ACCESS_DENIED},
                  nullptr,
                  false},
        ReplyCase{"records with odd lengths",
                  TRUE,
                  {Lock, Lock, Lock},
                  {{1, STATUS_SUCCESS, 9}, {2, STATUS_DISK_FULL, 13}, {3, STATUS_SUCCESS}},
                  0,
                  STATUS_SUCCESS,
                  {STATUS_SUCCESS, STATUS_DISK_FULL, STATUS_SUCCESS},
                  nullptr,
                  false},
        ReplyCase{"STATUS_PENDING from the service",
                  FALSE,
                  {Lock},
                  {{1, STATUS_PENDING}},
                  0,
                  STATUS_SUCCESS,
                  {STATUS_INTERNAL_ERROR},
                  u"DLL returned STATUS_PENDING for IRP of type 17. It should never return "
                  u"STATUS_PENDING for any IRP.",
                  false}),
    [](const ::testing::TestParamInfo<ReplyCase>& Info) {
        std::string Name;
        for (const char* P = Info.param.Name; *P != 0; ++P) {
            Name += std::isalnum((unsigned char)*P) ? *P : '_';
        }
        return Name;
    });

// IOCTL_EVENT_REPLY_WAIT applies its replies as IOCTL_EVENT_REPLY does and
// then waits as IOCTL_EVENT_WAIT does; refused replies park nothing.
TEST_F(RepliesTest, ReplyAndWaitInOneRequest) {
    struct Case {
        const char* Name;
        size_t InputBytes; // 0: no replies; otherwise a reply for the parked request, cut to this
        bool Unmounting;
        NTSTATUS Immediate;   // the control's status when it does not pend
        bool RequestAnswered; // the parked request is completed by the reply
    };
    const Case Cases[] = {
        {"a reply and a wait", TARVO_REPLY_MINIMUM_SIZE, false, STATUS_PENDING, true},
        {"a wait alone", 0, false, STATUS_PENDING, false},
        {"a reply shorter than a record", 47, false, STATUS_BUFFER_TOO_SMALL, false},
        {"one byte (the service's probe)", 1, false, STATUS_BUFFER_TOO_SMALL, false},
        // Last: a volume going away stays so.
        {"a volume going away", TARVO_REPLY_MINIMUM_SIZE, true, STATUS_NO_SUCH_DEVICE, false},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TrackedIrp& Parked = Request(IRP_MJ_LOCK_CONTROL);
        ASSERT_EQ(Parked.Returned, STATUS_PENDING);
        TrackedIrp& First = Wait(4096);
        Deliver();
        ASSERT_TRUE(First.Done());
        ULONG Serial = Serials(First).at(0);
        if (C.Unmounting) {
            BeginUnmount();
        }
        std::vector<UCHAR> Input = ReplyBytes({{Serial, STATUS_ACCESS_DENIED}});
        Input.resize(C.InputBytes);
        TrackedIrp& Combined = Control(IOCTL_EVENT_REPLY_WAIT, Input, 4096);
        EXPECT_EQ(Combined.Returned, C.Immediate);
        EXPECT_EQ(Parked.Done(), C.RequestAnswered);
        if (C.RequestAnswered) {
            EXPECT_EQ(Parked.FinalStatus(), STATUS_ACCESS_DENIED);
        }
        if (C.Immediate != STATUS_PENDING) {
            ASSERT_TRUE(Combined.Done());
            EXPECT_EQ(Combined.FinalStatus(), C.Immediate);
            EXPECT_EQ(QueueLength(&Dcb->ServiceWaitList), 0u);
        } else {
            // Parked as a wait: the next request's record lands in it.
            EXPECT_FALSE(Combined.Done());
            ASSERT_EQ(Request(IRP_MJ_FLUSH_BUFFERS).Returned, STATUS_PENDING);
            ASSERT_TRUE(Combined.Done());
            EXPECT_EQ(Combined.FinalStatus(), STATUS_SUCCESS);
            ASSERT_EQ(DeliveredRecords(Combined).size(), 1u);
            EXPECT_EQ(DeliveredRecords(Combined)[0].MajorFunction, IRP_MJ_FLUSH_BUFFERS);
        }
        TarvoCancelQueue(&Dcb->AwaitingReplyList);
        TarvoCancelQueue(&Dcb->ServiceWaitList);
        hosted::eventlog::Clear();
    }
}

TEST_F(RepliesTest, ShortOrMisplacedReplies) {
    TrackedIrp& R = Request(IRP_MJ_LOCK_CONTROL);
    std::vector<UCHAR> Bytes = ReplyBytes({{1}});
    Bytes.resize(47);
    EXPECT_EQ(Reply(Bytes), STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(R.Done());
    // Once the volume is going away replies are refused untouched; the
    // unmount cancels what is parked.
    BeginUnmount();
    EXPECT_EQ(Reply(ReplyBytes({{1}})), STATUS_NO_SUCH_DEVICE);
    EXPECT_FALSE(R.Done());
}

TEST_F(RepliesTest, SerialNumberZeroNamesNoRequest) {
    // An open parked again after its oplock wait failed was never sent to
    // the service: its entry has no serial number (0). A reply naming 0
    // must not reach it; in a batch such a record is stepped over.
    Dcb->BatchingEnabled = TRUE;
    TestFile File(Vcb);
    TrackedIrp& Open = NewIrp(IRP_MJ_CREATE, &File.FileObject);
    IoSetNextIrpStackLocation(Open.Irp);
    Open.Returned = TarvoParkIrp(VolumeDevice, Open.Irp, nullptr, &Dcb->AwaitingReplyList, 0, TRUE,
                                 STATUS_CANCELLED);
    ASSERT_EQ(Open.Returned, STATUS_PENDING);
    TrackedIrp& Flush = Request(IRP_MJ_FLUSH_BUFFERS); // serial 1

    EXPECT_EQ(Reply(ReplyBytes({{0, STATUS_SUCCESS}})), STATUS_SUCCESS);
    EXPECT_TRUE(Logged(u"Warning: no matching IRPs found for reply."));
    EXPECT_EQ(Reply(ReplyBytes({{0, STATUS_SUCCESS}, {1, STATUS_DISK_FULL}})), STATUS_SUCCESS);
    EXPECT_FALSE(Open.Done());
    ASSERT_TRUE(Flush.Done());
    EXPECT_EQ(Flush.FinalStatus(), STATUS_DISK_FULL);
    // The open is still the time-out pass's to fail.
    TarvoCheckTimeouts(Dcb);
    EXPECT_TRUE(Open.Done());

    // Nor is 0 handed out when the counter wraps.
    Dcb->SerialNumberCounter = 0xFFFFFFFFu;
    TrackedIrp& Wrapped = Request(IRP_MJ_FLUSH_BUFFERS);
    ASSERT_EQ(Wrapped.Returned, STATUS_PENDING);
    EXPECT_EQ(Dcb->SerialNumberCounter, 1u);
    EXPECT_EQ(Reply(ReplyBytes({{1, STATUS_SUCCESS}})), STATUS_SUCCESS);
    EXPECT_TRUE(Wrapped.Done());
}

TEST_F(RepliesTest, VolumeGoingAwayInTheMiddleOfABatch) {
    // The volume becomes unusable while the first matched reply is applied:
    // the others have left the queue already and must each still be
    // completed once, with STATUS_NO_SUCH_DEVICE.
    Dcb->BatchingEnabled = TRUE;
    TrackedIrp& First = Request(IRP_MJ_LOCK_CONTROL);
    TrackedIrp& Second = Request(IRP_MJ_LOCK_CONTROL);
    TrackedIrp& Third = Request(IRP_MJ_LOCK_CONTROL);
    First.OnCompletion = [&] { BeginUnmount(); };
    EXPECT_EQ(
        Reply(ReplyBytes({{1, STATUS_DISK_FULL}, {2, STATUS_DISK_FULL}, {3, STATUS_DISK_FULL}})),
        STATUS_NO_SUCH_DEVICE);
    ASSERT_TRUE(First.Done());
    EXPECT_EQ(First.FinalStatus(), STATUS_DISK_FULL);
    for (TrackedIrp* Rest : {&Second, &Third}) {
        ASSERT_TRUE(Rest->Done());
        EXPECT_EQ(Rest->FinalStatus(), STATUS_NO_SUCH_DEVICE);
    }
    EXPECT_EQ(QueueLength(&Dcb->AwaitingReplyList), 0u);
}

// The split form of the direct control: one read's record in the system
// buffer, its data behind the MDL of the output buffer. Each case parks a
// read of 5000 bytes (serial 1) or a lock, then sends the record it says.
struct SplitCase {
    const char* Name;
    UCHAR Parked;
    ULONG InputLength;  // of the record in the system buffer (48 is one record)
    ULONG Serial;       // the record answers
    ULONG BufferLength; // the record claims
    ULONG DataLength;   // behind the MDL
    NTSTATUS ReplyStatus;
    NTSTATUS Outcome; // of the parked request, or STATUS_PENDING if untouched
    ULONG Information;
    const char16_t* Message;
    bool Unmount;
};

void PrintTo(const SplitCase& C, std::ostream* Out) {
    *Out << C.Name;
}

constexpr ULONG SplitReadLength = 5000;

class SplitReplyTable : public RepliesTest, public ::testing::WithParamInterface<SplitCase> {
  protected:
    // The read's buffer outlives the test body: an untouched read is
    // failed only by the teardown.
    std::vector<UCHAR> Application = std::vector<UCHAR>(SplitReadLength, 0xEE);
};

TEST_P(SplitReplyTable, Case) {
    const SplitCase& C = GetParam();
    TrackedIrp& Parked = NewIrp(C.Parked);
    if (C.Parked == IRP_MJ_READ) {
        IoGetNextIrpStackLocation(Parked.Irp)->Parameters.Read.Length = SplitReadLength;
        Parked.Irp->UserBuffer = Application.data();
    }
    ASSERT_EQ(Queue(Parked).Returned, STATUS_PENDING);

    EVENT_INFORMATION Record{};
    Record.SerialNumber = C.Serial;
    Record.Status = STATUS_SUCCESS;
    Record.BufferLength = C.BufferLength;
    TrackedIrp& Split = NewIrp(IRP_MJ_DEVICE_CONTROL);
    Split.Input.assign(std::max<ULONG>(C.InputLength, 1), 0);
    std::memcpy(Split.Input.data(), &Record, std::min<size_t>(C.InputLength, sizeof(Record)));
    Split.Buffer.resize(C.DataLength);
    for (ULONG I = 0; I < C.DataLength; ++I) {
        Split.Buffer[I] = static_cast<UCHAR>(I * 13 + 1);
    }
    PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Split.Irp);
    IrpSp->Parameters.DeviceIoControl.IoControlCode = IOCTL_EVENT_REPLY_DIRECT;
    IrpSp->Parameters.DeviceIoControl.InputBufferLength = C.InputLength;
    IrpSp->Parameters.DeviceIoControl.OutputBufferLength = C.DataLength;
    Split.Irp->AssociatedIrp.SystemBuffer = Split.Input.data();

    size_t Notices = RunDetached([&] { CallWithMdl(Split, C.DataLength); });
    ASSERT_TRUE(Split.Done());
    EXPECT_EQ(Split.FinalStatus(), C.ReplyStatus);
    EXPECT_EQ(Notices, C.Unmount ? 1u : 0u);
    EXPECT_EQ(Logged(UnmountMessage), C.Unmount);
    if (C.Message != nullptr) {
        EXPECT_TRUE(Logged(C.Message)) << std::string(LogText().begin(), LogText().end());
    }
    if (C.Outcome == STATUS_PENDING) {
        EXPECT_FALSE(Parked.Done());
        EXPECT_EQ(std::count(Application.begin(), Application.end(), 0xEE),
                  (ptrdiff_t)Application.size())
            << "the application's buffer is untouched";
        return;
    }
    ASSERT_TRUE(Parked.Done());
    EXPECT_EQ(Parked.FinalStatus(), C.Outcome);
    EXPECT_EQ(Parked.FinalInformation(), C.Information);
    for (ULONG I = 0; I < C.Information; ++I) {
        ASSERT_EQ(Application[I], static_cast<UCHAR>(I * 13 + 1)) << "byte " << I;
    }
    if (NT_SUCCESS(C.Outcome)) {
        EXPECT_EQ(std::count(Application.begin() + C.Information, Application.end(), 0),
                  (ptrdiff_t)(SplitReadLength - C.Information))
            << "what the service did not send reads as zeros";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Split, SplitReplyTable,
    ::testing::Values(SplitCase{"all of a read", IRP_MJ_READ, 48, 1, 5000, 5000, STATUS_SUCCESS,
                                STATUS_SUCCESS, 5000, nullptr, false},
                      SplitCase{"a short read from a longer buffer", IRP_MJ_READ, 48, 1, 100, 4096,
                                STATUS_SUCCESS, STATUS_SUCCESS, 100, nullptr, false},
                      // The read's completion refuses an answer longer than the read.
                      SplitCase{"more than the read asked for", IRP_MJ_READ, 48, 1, 6000, 6000,
                                STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, 0, nullptr, false},
                      SplitCase{"a record claiming more data than came", IRP_MJ_READ, 48, 1, 5000,
                                4999, STATUS_INVALID_PARAMETER, STATUS_PENDING, 0,
                                u"Full EVENT_INFORMATION size too large for passed-in buffer.",
                                true},
                      SplitCase{"an input that is not one record", IRP_MJ_READ, 40, 1, 5000, 5000,
                                STATUS_INFO_LENGTH_MISMATCH, STATUS_PENDING, 0, nullptr, false},
                      SplitCase{"the service's probe", IRP_MJ_READ, 1, 1, 0, 0,
                                STATUS_INFO_LENGTH_MISMATCH, STATUS_PENDING, 0, nullptr, false},
                      SplitCase{"a request that is not a read", IRP_MJ_LOCK_CONTROL, 48, 1, 16, 16,
                                STATUS_INVALID_PARAMETER, STATUS_PENDING, 0,
                                u"Split reply for a request that is not a read.", true},
                      SplitCase{"a request that is gone", IRP_MJ_READ, 48, 9, 5000, 5000,
                                STATUS_SUCCESS, STATUS_PENDING, 0,
                                u"Warning: no matching IRPs found for reply.", false}),
    [](const ::testing::TestParamInfo<SplitCase>& Info) {
        std::string Name;
        for (const char* P = Info.param.Name; *P != 0; ++P) {
            Name += std::isalnum((unsigned char)*P) ? *P : '_';
        }
        return Name;
    });

TEST_F(RepliesTest, FlushTakesTheHandlesNewContext) {
    TestFile File(Vcb);
    File.Ccb->UserContext = 1;
    TrackedIrp& R = Request(IRP_MJ_FLUSH_BUFFERS, 176, &File.FileObject);
    ASSERT_EQ(R.Returned, STATUS_PENDING);
    EXPECT_EQ(Reply(ReplyBytes({{1, STATUS_SUCCESS, 0, 0xABCDEF}})), STATUS_SUCCESS);
    ASSERT_TRUE(R.Done());
    EXPECT_EQ(R.FinalStatus(), STATUS_SUCCESS);
    EXPECT_EQ(R.FinalInformation(), 0u);
    EXPECT_EQ(File.Ccb->UserContext, 0xABCDEFu);
}

} // namespace
} // namespace tarvo_test
