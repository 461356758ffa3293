// Reads and writes sent to the volume as a kernel component sends them,
// with the IRP in the test's hands: paging reads and writes (their flags,
// a paging append that never reaches the service), the current-position
// marker on a handle without a position of its own, a request without a
// file object, and a split write cancelled while the service would fetch
// its data. Every test ends with the verifier check.
#include "readwrite_fixture.h"
#include "support/irp_outcome.h"

namespace tarvo_readwrite_test {
namespace {

using tarvo::testing::ScriptedAnswer;
using tarvo_files_test::OpenAnswer;

// One read or write IRP built by hand over a nonpaged buffer.
struct KernelTransfer : tarvo::testing::IrpOutcome {
    // The MDL describes this vector's storage, so it must not be resized or replaced while the IRP
    // is in use.
    std::vector<UCHAR> Buffer;
    PIRP Irp = nullptr;
    // Stays null for an empty buffer, and the IRP then carries no MdlAddress.
    PMDL Mdl = nullptr;
};

class KernelTransferTest : public ReadWriteTest {
  protected:
    // The test owns its IRPs and MDLs and frees them before the base class tears down. The MDL
    // goes separately because IoFreeIrp does not free it. Zero completions pass here; a test that
    // needs one waits for it with WaitDone.
    void TearDown() override {
        for (auto& T : Transfers) {
            EXPECT_LE(T->Completions, 1) << "a transfer was completed twice";
            if (T->Irp != nullptr) {
                if (T->Mdl != nullptr) {
                    IoFreeMdl(T->Mdl);
                }
                IoFreeIrp(T->Irp);
            }
        }
        Transfers.clear();
        ReadWriteTest::TearDown();
    }

    // Sends the IRP; returns what the dispatch returned.
    KernelTransfer& Send(UCHAR Major, PFILE_OBJECT FileObject, std::vector<UCHAR> Buffer,
                         LARGE_INTEGER Offset, ULONG IrpFlags, NTSTATUS* Returned = nullptr) {
        // Kept on the heap because the IRP holds its address as completion context, which has to
        // stay the same when Transfers grows.
        auto T = std::make_unique<KernelTransfer>();
        T->Buffer = std::move(Buffer);
        T->Irp = IoAllocateIrp(Volume->StackSize, FALSE);
        if (!T->Buffer.empty()) {
            T->Mdl =
                IoAllocateMdl(T->Buffer.data(), (ULONG)T->Buffer.size(), FALSE, FALSE, nullptr);
            // This stands in for probing and locking the pages, so teardown has nothing to unlock
            // before IoFreeMdl.
            MmBuildMdlForNonPagedPool(T->Mdl);
            T->Irp->MdlAddress = T->Mdl;
        }
        T->Irp->Flags |= IrpFlags;
        PIO_STACK_LOCATION Sp = IoGetNextIrpStackLocation(T->Irp);
        Sp->MajorFunction = Major;
        Sp->DeviceObject = Volume;
        Sp->FileObject = FileObject;
        // Writes are filled in through Parameters.Read as well: Length and ByteOffset lie at the
        // same place in Parameters.Write.
        Sp->Parameters.Read.Length = (ULONG)T->Buffer.size();
        Sp->Parameters.Read.ByteOffset = Offset;
        // The context travels as a void pointer, so it is cast to the base type first. The three
        // TRUE values ask for the routine on success, on error and on cancel.
        IoSetCompletionRoutine(T->Irp, tarvo::testing::RecordIrpOutcome,
                               static_cast<tarvo::testing::IrpOutcome*>(T.get()), TRUE, TRUE, TRUE);
        // IoCallDriver would normally make this step. The dispatch is called directly below, so
        // the location just filled must be made current by hand, and only after
        // IoSetCompletionRoutine, which writes to the next location.
        IoSetNextIrpStackLocation(T->Irp);
        KernelTransfer& Result = *T;
        // Stored before the dispatch, so teardown finds the transfer however the test ends. Result
        // refers to the object itself, which the move of its pointer leaves in place.
        Transfers.push_back(std::move(T));
        NTSTATUS Status = TarvoTopLevelDispatch(Volume, Result.Irp);
        if (Returned != nullptr) {
            *Returned = Status;
        }
        return Result;
    }

    // The create has to be scripted before the open that consumes it. Options decides whether the
    // handle is synchronous and so keeps a position. The status is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    HANDLE OpenScripted(ULONG Options) {
        Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_OPENED, 0, 0x55));
        tarvo_files_test::OpenArgs Args;
        Args.Options = Options;
        Args.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        tarvo_files_test::AppOpen Open = OpenFile(u"\\k", Args);
        EXPECT_EQ(Open.Status, STATUS_SUCCESS);
        return Open.Handle;
    }

    std::vector<std::unique_ptr<KernelTransfer>> Transfers;
};

LARGE_INTEGER At(LONGLONG Offset) {
    LARGE_INTEGER L;
    L.QuadPart = Offset;
    return L;
}

TEST_F(KernelTransferTest, PagingReadsAndWritesCarryTheirFlagAndAPagingAppendIsDropped) {
    MountScripted();
    HANDLE H = OpenScripted(FILE_SYNCHRONOUS_IO_NONALERT);
    PFILE_OBJECT File = FileObjectOf(H);
    // A value that neither transfer could leave behind: the read ends at 8192 + 4096 = 12288 and
    // the write at 4096 + 4096 = 8192.
    File->CurrentByteOffset.QuadPart = 77;
    Scripted.Answer(IRP_MJ_READ, ScriptedAnswer::WithData(Pattern(4096)));
    KernelTransfer& Read =
        Send(IRP_MJ_READ, File, std::vector<UCHAR>(4096), At(8192), IRP_PAGING_IO | IRP_NOCACHE);
    ASSERT_TRUE(Read.WaitDone());
    EXPECT_EQ(Read.Status, STATUS_SUCCESS);
    EXPECT_EQ(Read.Buffer, Pattern(4096));
    EXPECT_EQ(File->CurrentByteOffset.QuadPart, 77) << "paging I/O never moves the position";
    auto Reads = ReceivedRecords(IRP_MJ_READ);
    ASSERT_EQ(Reads.size(), 1u);
    EXPECT_NE(HeaderOf(Reads[0]).FileFlags & TARVO_FLAG_PAGING_IO, 0u);
    EXPECT_NE(HeaderOf(Reads[0]).FileFlags & TARVO_FLAG_NO_CACHE, 0u);
    EXPECT_EQ(ReadPayload(Reads[0]).ByteOffset, 8192);

    ScriptedAnswer Wrote = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
    // A write's answer has no data, only the number of bytes taken, which comes back as
    // Information.
    Wrote.BufferLength = 4096;
    Scripted.Answer(IRP_MJ_WRITE, Wrote);
    KernelTransfer& Write =
        Send(IRP_MJ_WRITE, File, Pattern(4096), At(4096), IRP_PAGING_IO | IRP_NOCACHE);
    ASSERT_TRUE(Write.WaitDone());
    EXPECT_EQ(Write.Status, STATUS_SUCCESS);
    EXPECT_EQ(Write.Information, 4096u);
    auto Writes = ReceivedRecords(IRP_MJ_WRITE);
    ASSERT_EQ(Writes.size(), 1u);
    EXPECT_NE(HeaderOf(Writes[0]).FileFlags & TARVO_FLAG_PAGING_IO, 0u);

    NTSTATUS Returned = STATUS_PENDING;
    // The append succeeds inside the dispatch with zero bytes written. The one write record
    // counted below is still that of the ordinary paging write.
    KernelTransfer& Append = Send(IRP_MJ_WRITE, File, Pattern(16),
                                  Marker(FILE_WRITE_TO_END_OF_FILE), IRP_PAGING_IO, &Returned);
    EXPECT_EQ(Returned, STATUS_SUCCESS);
    ASSERT_TRUE(Append.WaitDone());
    EXPECT_EQ(Append.Information, 0u);
    EXPECT_EQ(ReceivedRecords(IRP_MJ_WRITE).size(), 1u) << "a paging append never reaches it";
    EXPECT_EQ(File->CurrentByteOffset.QuadPart, 77);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(KernelTransferTest, TheCurrentPositionMarkerOnAHandleWithoutPosition) {
    MountScripted();
    // Without a synchronous option the I/O manager keeps no position for the handle, so the 300
    // below is put into the file object by hand.
    HANDLE H = OpenScripted(0);
    PFILE_OBJECT File = FileObjectOf(H);
    File->CurrentByteOffset.QuadPart = 300;
    // A read resolves it to the file object's position all the same.
    Scripted.Answer(IRP_MJ_READ, ScriptedAnswer::WithData(Pattern(8)));
    KernelTransfer& Read =
        Send(IRP_MJ_READ, File, std::vector<UCHAR>(8), Marker(FILE_USE_FILE_POINTER_POSITION), 0);
    ASSERT_TRUE(Read.WaitDone());
    EXPECT_EQ(Read.Status, STATUS_SUCCESS);
    ASSERT_EQ(ReceivedRecords(IRP_MJ_READ).size(), 1u);
    EXPECT_EQ(ReadPayload(ReceivedRecords(IRP_MJ_READ)[0]).ByteOffset, 300);
    // Had the read moved it, the position would now be 300 + 8 = 308.
    EXPECT_EQ(File->CurrentByteOffset.QuadPart, 300) << "only synchronous handles move";
    // A write sends the marker for the service to resolve.
    ScriptedAnswer Wrote = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
    Wrote.BufferLength = 8;
    Scripted.Answer(IRP_MJ_WRITE, Wrote);
    KernelTransfer& Write =
        Send(IRP_MJ_WRITE, File, Pattern(8), Marker(FILE_USE_FILE_POINTER_POSITION), 0);
    ASSERT_TRUE(Write.WaitDone());
    EXPECT_EQ(Write.Status, STATUS_SUCCESS);
    ASSERT_EQ(ReceivedRecords(IRP_MJ_WRITE).size(), 1u);
    // The marker is a low part of 0xFFFFFFFE with a high part of -1, which reads as -2 in 64 bits.
    // The 300 in the file object is not put in its place.
    EXPECT_EQ(WritePayload(ReceivedRecords(IRP_MJ_WRITE)[0]).ByteOffset, -2);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// Neither request has a scripted answer, since both are settled in the dispatch: the read succeeds
// with its full length, the write is refused.
TEST_F(KernelTransferTest, WithoutAFileObject) {
    MountScripted();
    NTSTATUS Returned = 0;
    KernelTransfer& Read = Send(IRP_MJ_READ, nullptr, std::vector<UCHAR>(64), At(0), 0, &Returned);
    EXPECT_EQ(Returned, STATUS_SUCCESS);
    ASSERT_TRUE(Read.WaitDone());
    EXPECT_EQ(Read.Information, 64u) << "the buffer is handed back as it stands";
    KernelTransfer& Write = Send(IRP_MJ_WRITE, nullptr, Pattern(64), At(0), 0, &Returned);
    EXPECT_EQ(Returned, STATUS_INVALID_DEVICE_REQUEST);
    // A refused request must still be completed, not only returned with an error, or its sender
    // would wait forever.
    ASSERT_TRUE(Write.WaitDone());
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_READ).empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(KernelTransferTest, ASplitWriteCancelledBeforeItsFetch) {
    MountScripted();
    HANDLE H = OpenScripted(FILE_SYNCHRONOUS_IO_NONALERT);
    // With no answer from the service the write stays outstanding, which leaves time to cancel it.
    Scripted.Answer(IRP_MJ_WRITE, ScriptedAnswer::Silence());
    KernelTransfer& Write = Send(IRP_MJ_WRITE, FileObjectOf(H), Pattern(40000), At(0), 0);
    // The cancel must come after the service has the notice; the fetch below needs the serial
    // number from it.
    ASSERT_TRUE(WaitForReceived(IRP_MJ_WRITE, 1));
    EVENT_REQUEST Notice = HeaderOf(ReceivedRecords(IRP_MJ_WRITE)[0]);
    // The record is only the fixed part: 40000 bytes are too many for one record, so the data is
    // left to be fetched.
    EXPECT_EQ(Notice.Length, TARVO_REQUEST_FIXED_SIZE);
    IoCancelIrp(Write.Irp);
    ASSERT_TRUE(Write.WaitDone());
    EXPECT_EQ(Write.Status, STATUS_CANCELLED);
    // The service's fetch comes too late: nothing is left to fetch.
    hosted::ps::Attach As(Service);
    // The size asked for has room for the fixed part and all 40000 bytes, so a short buffer cannot
    // be the reason for the failure.
    auto Fetched = Scripted.Served().Channel().FetchFullRecord(Notice.SerialNumber,
                                                               TARVO_REQUEST_FIXED_SIZE + 40000);
    ASSERT_FALSE(Fetched);
    EXPECT_EQ(Fetched.Error().Status, STATUS_CANCELLED);
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}

TEST_F(KernelTransferTest, AByteRangeLockOfAnotherHandleStopsReadsButNotPagingReadsOrWrites) {
    MountScripted();
    // Two handles are needed because a lock does not stop the file object that holds it.
    HANDLE Holder = OpenScripted(FILE_SYNCHRONOUS_IO_NONALERT);
    HANDLE Reader = OpenScripted(FILE_SYNCHRONOUS_IO_NONALERT);
    PFCB Fcb = FcbOf(Holder);
    // The lock is kept in the FCB, so the reader meets it only if both handles share one.
    ASSERT_EQ(Fcb, FcbOf(Reader));

    // An exclusive lock of bytes 100-199, granted through the package as
    // the lock control would.
    KernelTransfer Lock;
    // This transfer is not in Transfers, so teardown does not know of it and the IRP is freed
    // here.
    Lock.Irp = IoAllocateIrp(Volume->StackSize, FALSE);
    LARGE_INTEGER LockOffset = At(100), LockLength = At(100);
    PIO_STACK_LOCATION Sp = IoGetNextIrpStackLocation(Lock.Irp);
    Sp->MajorFunction = IRP_MJ_LOCK_CONTROL;
    Sp->MinorFunction = IRP_MN_LOCK;
    Sp->Flags = SL_EXCLUSIVE_LOCK | SL_FAIL_IMMEDIATELY;
    Sp->DeviceObject = Volume;
    Sp->FileObject = FileObjectOf(Holder);
    Sp->Parameters.LockControl.ByteOffset = LockOffset;
    // The IRP holds a pointer to the length, so LockLength must live until the lock has been
    // processed.
    Sp->Parameters.LockControl.Length = &LockLength;
    IoSetCompletionRoutine(Lock.Irp, tarvo::testing::RecordIrpOutcome,
                           static_cast<tarvo::testing::IrpOutcome*>(&Lock), TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(Lock.Irp);
    // Success, as opposed to STATUS_PENDING, means the package is done with the IRP, so it can be
    // freed at once.
    ASSERT_EQ(FsRtlProcessFileLock(&Fcb->FileLock, Lock.Irp, nullptr), STATUS_SUCCESS);
    IoFreeIrp(Lock.Irp);

    std::vector<UCHAR> Buffer(50);
    // The read covers bytes 150-199, wholly inside the locked 100-199.
    EXPECT_EQ(Read(Reader, Buffer, 150).Status, STATUS_FILE_LOCK_CONFLICT);
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_READ).empty()) << "a refused read never reaches it";

    Scripted.Answer(IRP_MJ_READ, ScriptedAnswer::WithData(Pattern(50)));
    // Same file object and same range as the refused read; IRP_PAGING_IO is what lets it through.
    KernelTransfer& Paging =
        Send(IRP_MJ_READ, FileObjectOf(Reader), std::vector<UCHAR>(50), At(150), IRP_PAGING_IO);
    ASSERT_TRUE(Paging.WaitDone());
    EXPECT_EQ(Paging.Status, STATUS_SUCCESS) << "paging reads are never checked";

    ScriptedAnswer Wrote = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
    Wrote.BufferLength = 50;
    Scripted.Answer(IRP_MJ_WRITE, Wrote);
    EXPECT_EQ(Write(Reader, Pattern(50), 150).Status, STATUS_SUCCESS)
        << "writes are not checked against byte-range locks";
    // Bytes 0-49 end before the lock begins at 100, so the same handle can read here.
    EXPECT_EQ(Read(Reader, Buffer, 0).Status, STATUS_SUCCESS) << "outside the range";
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_readwrite_test
