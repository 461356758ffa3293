// Request and reply records: the size bounds of a request record, the header
// every operation fills, the unmount notice, and how many bytes a reply
// record occupies in a batch and may be read by its completion.
#include "channel_fixture.h"

namespace tarvo_test {
namespace {

using RecordsTest = ChannelTest;

TEST_F(RecordsTest, RequestSizeBounds) {
    struct Case {
        ULONG Size;
        bool Accepted;
    };
    const Case Cases[] = {
        {0, false},    {175, false},        {176, true},         {177, true},
        {40000, true}, {0xFFFFFF38, false}, {0xFFFFFFFF, false},
    };
    for (const Case& C : Cases) {
        PEVENT_REQUEST Record = TarvoAllocateEventRequest(C.Size);
        EXPECT_EQ(Record != nullptr, C.Accepted) << C.Size;
        if (Record != nullptr) {
            EXPECT_EQ(Record->Length, C.Size);
            // Every byte but Length reaches the service as 0.
            for (ULONG At = sizeof(ULONG); At < C.Size; ++At) {
                ASSERT_EQ(((PUCHAR)Record)[At], 0) << "byte " << At << " of " << C.Size;
            }
            EXPECT_EQ(((ULONG_PTR)Record) % 8, 0u);
            TarvoFreeEventRequest(Record);
        }
    }
}

TEST_F(RecordsTest, NoPoolNoRecord) {
    hosted::fault::FailNthAllocation(1);
    EXPECT_EQ(TarvoAllocateEventRequest(TARVO_REQUEST_FIXED_SIZE), nullptr);
}

TEST_F(RecordsTest, HeaderComesFromTheIrpTheMountAndTheHandle) {
    TrackedIrp& Tracked = NewIrp(IRP_MJ_DIRECTORY_CONTROL);
    PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Tracked.Irp);
    IrpSp->MinorFunction = 2;
    IrpSp->Flags = 0x81;
    IoSetNextIrpStackLocation(Tracked.Irp);
    CCB Ccb = {};
    Ccb.Identifier.Type = TARVO_TAG_CCB;
    Ccb.Flags = TARVO_FLAG_DIRECTORY | TARVO_FLAG_OPENED;
    Ccb.UserContext = 0x1122334455667788ull;

    PEVENT_REQUEST Record = TarvoAllocateRequest(Dcb, Tracked.Irp, 200, &Ccb);
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(Record->Length, 200u);
    EXPECT_EQ(Record->MountId, 7u);
    EXPECT_EQ(Record->SerialNumber, 0u); // drawn only when parked
    EXPECT_EQ(Record->ProcessId, IoGetRequestorProcessId(Tracked.Irp));
    EXPECT_EQ(Record->MajorFunction, IRP_MJ_DIRECTORY_CONTROL);
    EXPECT_EQ(Record->MinorFunction, 2);
    EXPECT_EQ(Record->Reserved1, 0);
    EXPECT_EQ(Record->Flags, 0x81u);
    EXPECT_EQ(Record->FileFlags, TARVO_FLAG_DIRECTORY | TARVO_FLAG_OPENED);
    EXPECT_EQ(Record->Reserved2, 0u);
    // The handle's context is the operation's to set.
    EXPECT_EQ(Record->Context, 0u);
    TarvoFreeEventRequest(Record);

    // Without a handle nothing is set in FileFlags.
    Record = TarvoAllocateRequest(Dcb, Tracked.Irp, TARVO_REQUEST_FIXED_SIZE, nullptr);
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(Record->FileFlags, 0u);
    TarvoFreeEventRequest(Record);
    TarvoCompleteIrp(Tracked.Irp, STATUS_SUCCESS, 0);
}

TEST_F(RecordsTest, ReplyStepAndExtent) {
    struct Case {
        UCHAR Major;
        NTSTATUS Status;
        ULONG BufferLength;
        ULONGLONG Step;
        ULONGLONG Extent;
    };
    const Case Cases[] = {
        {IRP_MJ_READ, STATUS_SUCCESS, 0, 48, 48},
        {IRP_MJ_READ, STATUS_SUCCESS, 4, 48, 48},
        {IRP_MJ_READ, STATUS_SUCCESS, 8, 48, 48},
        {IRP_MJ_READ, STATUS_SUCCESS, 9, 49, 49},
        {IRP_MJ_READ, STATUS_SUCCESS, 1000, 1040, 1040},
        // A write's reply carries no data, whatever it says.
        {IRP_MJ_WRITE, STATUS_SUCCESS, 100, 48, 48},
        // An overflow reply ends a batch at 48 bytes but its data may be read.
        {IRP_MJ_QUERY_INFORMATION, STATUS_BUFFER_OVERFLOW, 100, 48, 140},
        // A hostile length must not wrap around.
        {IRP_MJ_READ, STATUS_SUCCESS, 0xFFFFFFFF, 0x100000027ull, 0x100000027ull},
    };
    for (const Case& C : Cases) {
        EVENT_INFORMATION Reply = {};
        Reply.Status = C.Status;
        Reply.BufferLength = C.BufferLength;
        EXPECT_EQ(TarvoReplyRecordStep(C.Major, &Reply), C.Step)
            << (int)C.Major << " " << C.BufferLength;
        EXPECT_EQ(TarvoReplyRecordExtent(C.Major, &Reply), C.Extent)
            << (int)C.Major << " " << C.BufferLength;
    }
}

TEST_F(RecordsTest, UnmountNoticeNamesTheVolume) {
    PEVENT_REQUEST Record = TarvoAllocateUnmountNotice(Dcb, nullptr);
    ASSERT_NE(Record, nullptr);
    PUNMOUNT_NOTICE Notice = (PUNMOUNT_NOTICE)Record;
    EXPECT_EQ(Notice->Length, TARVO_REQUEST_FIXED_SIZE);
    for (UCHAR Byte : Notice->ZeroHeader) {
        EXPECT_EQ(Byte, 0);
    }
    EXPECT_EQ(std::u16string(Notice->DeviceName),
              u"\\Volume{01234567-89ab-cdef-0123-456789abcdef}");
    TarvoFreeEventRequest(Record);

    // A name longer than the payload is cut to 63 characters and a NUL.
    std::u16string Long = u"\\DosDevices\\Global\\" + std::u16string(100, u'x');
    UNICODE_STRING LongLink;
    RtlInitUnicodeString(&LongLink, Long.c_str());
    Dcb->SymbolicLinkName = &LongLink;
    Record = TarvoAllocateUnmountNotice(Dcb, nullptr);
    ASSERT_NE(Record, nullptr);
    Notice = (PUNMOUNT_NOTICE)Record;
    EXPECT_EQ(std::u16string(Notice->DeviceName), u"\\" + std::u16string(62, u'x'));
    TarvoFreeEventRequest(Record);
    Dcb->SymbolicLinkName = &Mount.LinkName;
}

TEST_F(RecordsTest, NoticeEventOutlivesWhicheverSideLetsGoFirst) {
    // The delivery drops its reference first: the caller's wait still has
    // its event; then the other order, where nobody ever delivers.
    for (bool DeliveredFirst : {true, false}) {
        PKEVENT Delivered = nullptr;
        PEVENT_REQUEST Record = TarvoAllocateUnmountNotice(Dcb, &Delivered);
        ASSERT_NE(Record, nullptr);
        ASSERT_NE(Delivered, nullptr);
        EXPECT_EQ(KeReadStateEvent(Delivered), 0);
        TarvoQueueRecord(&Dcb->OutgoingRecordList, Record);
        if (DeliveredFirst) {
            TrackedIrp& W = Wait(1000);
            Deliver();
            ASSERT_TRUE(W.WaitDone());
            EXPECT_EQ(W.FinalInformation(), TARVO_REQUEST_FIXED_SIZE);
            EXPECT_NE(KeReadStateEvent(Delivered), 0);
            TarvoFreeEventRequest(Record); // the caller's reference, last
        } else {
            TarvoFreeEventRequest(Record); // the caller gives up first
            TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
        }
    }
}

} // namespace
} // namespace tarvo_test
