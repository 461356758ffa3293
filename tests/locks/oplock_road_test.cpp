// Oplocks on a real mount, through the application's NtFsControlFile: the
// controls refused on a mount without oplocks and for bad requests
// (buffers too short, unknown levels, directories, acknowledgements
// without a break, delete-pending files, other handles open); a level 1
// oplock broken by another open, which waits for the acknowledgement; a
// read held by a break, queued to the service when the break is over or
// completed with its cancellation; a split write held by a break, all its
// data fetched after the acknowledgement or its stored record freed with
// its cancellation; the FCB's oplock history; and, with
// real threads, a break racing the holder's close. Every test ends with
// the verifier check.
#include <atomic>
#include <thread>

#include "locks_fixture.h"
#include "support/side_thread.h"

namespace tarvo_locks_test {
namespace {

constexpr ULONG R = OPLOCK_LEVEL_CACHE_READ;
constexpr ULONG H = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr ULONG W = OPLOCK_LEVEL_CACHE_WRITE;

// One oplock control as an application sends it, asynchronous on a handle
// without synchronous I/O: the call's status, then its completion.
struct OplockCall {
    NTSTATUS Returned = STATUS_UNSUCCESSFUL;
    IO_STATUS_BLOCK IoStatus{};
    HANDLE Event = nullptr;
    // Input and output of FSCTL_REQUEST_OPLOCK.
    REQUEST_OPLOCK_INPUT_BUFFER Input{};
    REQUEST_OPLOCK_OUTPUT_BUFFER Output{};
};

class OplockRoadTest : public LocksTest {
  protected:
    void TearDown() override {
        {
            hosted::ps::Attach As(App);
            for (auto& C : Calls) {
                if (C->Event != nullptr) {
                    NtClose(C->Event);
                }
            }
        }
        LocksTest::TearDown();
        Calls.clear();
    }

    // Sends the control from the calling thread (attached to App); for
    // FSCTL_REQUEST_OPLOCK with Level and Flags, and the buffer lengths
    // given (0: the full records).
    OplockCall& Send(HANDLE Handle, ULONG Code, ULONG Level = 0,
                     ULONG Flags = REQUEST_OPLOCK_INPUT_FLAG_REQUEST, ULONG InputLength = 0,
                     ULONG OutputLength = 0) {
        auto C = std::make_unique<OplockCall>();
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtCreateEvent(&C->Event, 0, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
        bool Granular = Code == FSCTL_REQUEST_OPLOCK;
        C->Input = {REQUEST_OPLOCK_CURRENT_VERSION, sizeof(REQUEST_OPLOCK_INPUT_BUFFER), Level,
                    Flags};
        C->Returned = NtFsControlFile(
            Handle, C->Event, nullptr, nullptr, &C->IoStatus, Code, Granular ? &C->Input : nullptr,
            Granular ? (InputLength != 0 ? InputLength : sizeof(C->Input)) : 0,
            Granular ? &C->Output : nullptr,
            Granular ? (OutputLength != 0 ? OutputLength : sizeof(C->Output)) : 0);
        Calls.push_back(std::move(C));
        return *Calls.back();
    }
    // Whether the call has completed (its thread, inside Attach, runs the
    // completion when it looks).
    bool Completed(OplockCall& C) {
        hosted::ps::Attach As(App);
        LARGE_INTEGER Zero{};
        return NtWaitForSingleObject(C.Event, FALSE, &Zero) == STATUS_SUCCESS;
    }
    // The status a call ends with: what it returned when it did not pend.
    NTSTATUS Ended(OplockCall& C) {
        if (C.Returned != STATUS_PENDING) {
            return C.Returned;
        }
        hosted::ps::Attach As(App);
        NtWaitForSingleObject(C.Event, FALSE, nullptr);
        return __atomic_load_n(&C.IoStatus.Status, __ATOMIC_ACQUIRE);
    }

    std::vector<std::unique_ptr<OplockCall>> Calls;
};

const ULONG AllOplockControls[] = {
    FSCTL_REQUEST_OPLOCK_LEVEL_1,   FSCTL_REQUEST_OPLOCK_LEVEL_2,    FSCTL_REQUEST_BATCH_OPLOCK,
    FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, FSCTL_OPBATCH_ACK_CLOSE_PENDING, FSCTL_OPLOCK_BREAK_NOTIFY,
    FSCTL_OPLOCK_BREAK_ACK_NO_2,    FSCTL_REQUEST_FILTER_OPLOCK,     FSCTL_REQUEST_OPLOCK,
};

TEST_F(OplockRoadTest, WithoutOplocksForTheMountEveryOplockControlIsNotSupported) {
    MountMemfs(2);
    HANDLE A = OpenAsync(u"\\plain.bin");
    for (ULONG Code : AllOplockControls) {
        SCOPED_TRACE(Code);
        EXPECT_EQ(Ended(Send(A, Code, R)), STATUS_NOT_SUPPORTED);
    }
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

struct RefusalCase {
    const char* What;
    bool OnDirectory;
    bool SecondHandle; // another handle of the file is open
    bool DeletePending;
    ULONG Code;
    ULONG Level;
    ULONG Flags;
    ULONG InputLength;
    ULONG OutputLength;
    NTSTATUS Expected; // STATUS_PENDING: granted (held until the handle closes)
};

TEST_F(OplockRoadTest, OplockRequestsGetTheirStatusesBadOnesIncluded) {
    MountMemfs(2, {"oplocks"});
    ASSERT_TRUE(Fs.Add(u"\\dir", true));
    const ULONG Req = REQUEST_OPLOCK_INPUT_FLAG_REQUEST, Ack = REQUEST_OPLOCK_INPUT_FLAG_ACK;
    const RefusalCase Cases[] = {
        {"level 1 on the only handle", false, false, false, FSCTL_REQUEST_OPLOCK_LEVEL_1, 0, 0, 0,
         0, STATUS_PENDING},
        {"level 1 with another handle open", false, true, false, FSCTL_REQUEST_OPLOCK_LEVEL_1, 0, 0,
         0, 0, STATUS_OPLOCK_NOT_GRANTED},
        {"RWH", false, false, false, FSCTL_REQUEST_OPLOCK, R | W | H, Req, 0, 0, STATUS_PENDING},
        {"an 11-byte input", false, false, false, FSCTL_REQUEST_OPLOCK, R, Req, 11, 0,
         STATUS_BUFFER_TOO_SMALL},
        {"a 23-byte output", false, false, false, FSCTL_REQUEST_OPLOCK, R, Req, 0, 23,
         STATUS_BUFFER_TOO_SMALL},
        {"an unknown level", false, false, false, FSCTL_REQUEST_OPLOCK, W, Req, 0, 0,
         STATUS_INVALID_PARAMETER},
        {"neither request nor acknowledgement", false, false, false, FSCTL_REQUEST_OPLOCK, R, 0, 0,
         0, STATUS_INVALID_PARAMETER},
        {"an acknowledgement without a break", false, false, false, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE,
         0, 0, 0, 0, STATUS_INVALID_OPLOCK_PROTOCOL},
        {"a granular acknowledgement without a break", false, false, false, FSCTL_REQUEST_OPLOCK, R,
         Ack, 0, 0, STATUS_INVALID_OPLOCK_PROTOCOL},
        {"level 1 on a directory", true, false, false, FSCTL_REQUEST_OPLOCK_LEVEL_1, 0, 0, 0, 0,
         STATUS_INVALID_PARAMETER},
        {"RW on a directory", true, false, false, FSCTL_REQUEST_OPLOCK, R | W, Req, 0, 0,
         STATUS_INVALID_PARAMETER},
        {"RH on a directory", true, false, false, FSCTL_REQUEST_OPLOCK, R | H, Req, 0, 0,
         STATUS_PENDING},
        {"batch on a delete-pending file", false, false, true, FSCTL_REQUEST_BATCH_OPLOCK, 0, 0, 0,
         0, STATUS_DELETE_PENDING},
        {"RH on a delete-pending file", false, false, true, FSCTL_REQUEST_OPLOCK, R | H, Req, 0, 0,
         STATUS_DELETE_PENDING},
        {"level 2 on a delete-pending file", false, false, true, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0, 0,
         0, 0, STATUS_PENDING},
    };
    int Round = 0;
    for (const RefusalCase& C : Cases) {
        SCOPED_TRACE(C.What);
        std::u16string Path =
            C.OnDirectory ? u"\\dir" : u"\\f" + std::u16string(1, (char16_t)(u'a' + Round++));
        HANDLE A;
        if (C.OnDirectory) {
            tarvo_files_test::OpenArgs Args;
            Args.Options = FILE_DIRECTORY_FILE;
            Args.Access = FILE_GENERIC_READ;
            tarvo_files_test::AppOpen Open = OpenFile(Path, Args);
            ASSERT_EQ(Open.Status, STATUS_SUCCESS);
            A = Open.Handle;
        } else {
            A = OpenAsync(Path);
        }
        HANDLE Second = C.SecondHandle ? OpenAsync(Path) : nullptr;
        if (C.DeletePending) {
            InterlockedOr(&FcbOf(A)->Flags, (LONG)TARVO_FLAG_DELETE_ON_CLOSE);
        }
        OplockCall& Call = Send(A, C.Code, C.Level, C.Flags, C.InputLength, C.OutputLength);
        EXPECT_EQ(Call.Returned, C.Expected);
        if (C.DeletePending) {
            InterlockedAnd(&FcbOf(A)->Flags, ~(LONG)TARVO_FLAG_DELETE_ON_CLOSE);
        }
        if (Second != nullptr) {
            CloseFile(Second);
        }
        CloseFile(A);
        if (C.Expected == STATUS_PENDING) {
            EXPECT_EQ(Ended(Call), STATUS_SUCCESS) << "a held oplock ends with its handle";
        }
    }
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(OplockRoadTest, AConflictingOpenBreaksALevel1OplockAndWaitsForTheAcknowledgement) {
    MountMemfs(2, {"oplocks"});
    HANDLE A = OpenAsync(u"\\held.bin");
    OplockCall& Oplock = Send(A, FSCTL_REQUEST_OPLOCK_LEVEL_1);
    ASSERT_EQ(Oplock.Returned, STATUS_PENDING);
    EXPECT_FALSE(Completed(Oplock));

    std::atomic<NTSTATUS> Opened{STATUS_PENDING};
    HANDLE B = nullptr;
    tarvo::testing::SideThread Opener([&] {
        tarvo_files_test::OpenArgs Args;
        Args.Access = FILE_GENERIC_READ;
        tarvo_files_test::AppOpen Open = OpenFile(u"\\held.bin", Args);
        B = Open.Handle;
        Opened.store(Open.Status);
    });
    ASSERT_NE(Opener.WaitBlockedOrDone(), nullptr) << "the open waits for the break";
    EXPECT_EQ(Ended(Oplock), STATUS_SUCCESS);
    EXPECT_EQ(Oplock.IoStatus.Information, (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_LEVEL_2);
    EXPECT_EQ(Opened.load(), STATUS_PENDING) << "until the holder acknowledges";

    OplockCall& Level2 = Send(A, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE);
    EXPECT_EQ(Level2.Returned, STATUS_PENDING) << "the acknowledgement holds level 2";
    Opener.Join();
    EXPECT_EQ(Opened.load(), STATUS_SUCCESS);
    PFCB Fcb = FcbOf(A);
    EXPECT_EQ(Fcb->OplockFsctlHistory & 0x9, 0x9) << "level 1 and the acknowledgement";
    EXPECT_EQ(Fcb->OplockFsctlCount, 2);
    EXPECT_NE(Fcb->MajorFunctionHistory & (1 << IRP_MJ_FILE_SYSTEM_CONTROL), 0);

    // A write through the new handle breaks level 2 to none, waiting for
    // nothing.
    EXPECT_EQ(WriteRange(OpenReadWrite(u"\\held.bin"), 0, 10), STATUS_SUCCESS);
    EXPECT_EQ(Ended(Level2), STATUS_SUCCESS);
    EXPECT_EQ(Level2.IoStatus.Information, (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
    (void)B;
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

// On a locks-in-service mount the open count given for every request is 0:
// an exclusive oplock is granted with other handles open, so a read of
// another handle meets it.
TEST_F(OplockRoadTest, AReadHeldByABreakIsQueuedWhenTheBreakEndsOrEndsWithItsCancellation) {
    MountMemfs(2, {"oplocks", "locks-in-service"});
    HANDLE Reader = OpenReadWrite(u"\\read.bin");
    ASSERT_EQ(WriteRange(Reader, 0, 100), STATUS_SUCCESS);
    HANDLE A = OpenAsync(u"\\read.bin");
    OplockCall& Oplock = Send(A, FSCTL_REQUEST_OPLOCK, R | W | H);
    ASSERT_EQ(Oplock.Returned, STATUS_PENDING) << "granted with another handle open";

    std::atomic<NTSTATUS> Read{STATUS_PENDING};
    tarvo::testing::SideThread ReadingThread([&] { Read.store(ReadRange(Reader, 0, 100)); });
    ASSERT_NE(ReadingThread.WaitBlockedOrDone(), nullptr) << "the read waits for the break";
    EXPECT_EQ(Ended(Oplock), STATUS_SUCCESS);
    EXPECT_EQ(Oplock.Output.NewOplockLevel, R | H);
    EXPECT_NE(Oplock.Output.Flags & REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED, 0u);
    uint64_t ReadsBefore = Fs.Stats().Reads;
    EXPECT_EQ(Read.load(), STATUS_PENDING);
    OplockCall& Kept = Send(A, FSCTL_REQUEST_OPLOCK, R | H, REQUEST_OPLOCK_INPUT_FLAG_ACK);
    EXPECT_EQ(Kept.Returned, STATUS_PENDING) << "RH kept";
    ReadingThread.Join();
    EXPECT_EQ(Read.load(), STATUS_SUCCESS);
    EXPECT_EQ(Fs.Stats().Reads, ReadsBefore + 1) << "the read went to the service after the break";
    EXPECT_NE(FcbOf(A)->OplockEventHistory & 0x8, 0) << "the granular acknowledgement";

    // A write breaks RH to none and waits; cancelled, it ends with
    // STATUS_CANCELLED and never reaches the service.
    HANDLE Writer = OpenAsync(u"\\read.bin");
    uint64_t WritesBefore = Fs.Stats().Writes;
    {
        hosted::ps::Attach As(App);
        std::vector<UCHAR> Data(10, 1);
        IO_STATUS_BLOCK IoStatus{};
        HANDLE Event = nullptr;
        ASSERT_EQ(NtCreateEvent(&Event, 0, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
        LARGE_INTEGER At{};
        EXPECT_EQ(
            NtWriteFile(Writer, Event, nullptr, nullptr, &IoStatus, Data.data(), 10, &At, nullptr),
            STATUS_PENDING);
        IO_STATUS_BLOCK CancelStatus{};
        EXPECT_EQ(NtCancelIoFile(Writer, &CancelStatus), STATUS_SUCCESS);
        NtWaitForSingleObject(Event, FALSE, nullptr);
        EXPECT_EQ(__atomic_load_n(&IoStatus.Status, __ATOMIC_ACQUIRE), STATUS_CANCELLED);
        NtClose(Event);
    }
    EXPECT_EQ(Fs.Stats().Writes, WritesBefore);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

// A write too large for one record (its data fetched by the service after
// the notice) held by a break: once the holder acknowledges, the notice
// goes and the service fetches every byte; cancelled while held, the write
// ends with STATUS_CANCELLED, never reaches the service, and its stored
// full record is freed (the verifier's leak check at the end).
TEST_F(OplockRoadTest, ASplitWriteHeldByABreakWritesAllItsDataOrFreesItsRecordWhenCancelled) {
    MountMemfs(2, {"oplocks", "locks-in-service"});
    constexpr ULONG Size = 3 * 32768 + 123;
    HANDLE Writer = OpenReadWrite(u"\\split.bin");
    HANDLE A = OpenAsync(u"\\split.bin");

    OplockCall& First = Send(A, FSCTL_REQUEST_OPLOCK_LEVEL_1);
    ASSERT_EQ(First.Returned, STATUS_PENDING) << "granted with another handle open";
    std::vector<UCHAR> Data = tarvo_readwrite_test::Pattern(Size, 5);
    uint64_t WritesBefore = Fs.Stats().Writes;
    tarvo_readwrite_test::Transfer Wrote;
    tarvo::testing::SideThread WritingThread([&] { Wrote = Write(Writer, Data, 0); });
    ASSERT_NE(WritingThread.WaitBlockedOrDone(), nullptr) << "the write waits for the break";
    EXPECT_EQ(Ended(First), STATUS_SUCCESS);
    EXPECT_EQ(First.IoStatus.Information, (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
    EXPECT_EQ(Fs.Stats().Writes, WritesBefore) << "nothing reached the service yet";
    EXPECT_FALSE(WritingThread.Done());
    EXPECT_EQ(Ended(Send(A, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE)), STATUS_SUCCESS);
    WritingThread.Join();
    EXPECT_EQ(Wrote.Status, STATUS_SUCCESS);
    EXPECT_EQ(Wrote.Information, Size);
    EXPECT_EQ(Fs.Stats().Writes, WritesBefore + 1);
    std::vector<UCHAR> Back(Size);
    ASSERT_EQ(Read(Writer, Back, 0).Status, STATUS_SUCCESS);
    EXPECT_TRUE(Back == Data) << "every byte of the fetched record";

    // Again, cancelled while the break holds it.
    HANDLE AsyncWriter = OpenAsync(u"\\split.bin");
    OplockCall& Second = Send(A, FSCTL_REQUEST_OPLOCK_LEVEL_1);
    ASSERT_EQ(Second.Returned, STATUS_PENDING);
    std::vector<UCHAR> Other = tarvo_readwrite_test::Pattern(Size, 6);
    {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK IoStatus{};
        HANDLE Event = nullptr;
        ASSERT_EQ(NtCreateEvent(&Event, 0, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
        LARGE_INTEGER At{};
        EXPECT_EQ(NtWriteFile(AsyncWriter, Event, nullptr, nullptr, &IoStatus, Other.data(), Size,
                              &At, nullptr),
                  STATUS_PENDING);
        EXPECT_EQ(Ended(Second), STATUS_SUCCESS) << "the write broke the oplock";
        IO_STATUS_BLOCK CancelStatus{};
        EXPECT_EQ(NtCancelIoFile(AsyncWriter, &CancelStatus), STATUS_SUCCESS);
        NtWaitForSingleObject(Event, FALSE, nullptr);
        EXPECT_EQ(__atomic_load_n(&IoStatus.Status, __ATOMIC_ACQUIRE), STATUS_CANCELLED);
        NtClose(Event);
    }
    EXPECT_EQ(Ended(Send(A, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE)), STATUS_SUCCESS)
        << "the break is still there to acknowledge";
    EXPECT_EQ(Fs.Stats().Writes, WritesBefore + 1) << "the cancelled write never reached it";
    ASSERT_EQ(Read(Writer, Back, 0).Status, STATUS_SUCCESS);
    EXPECT_TRUE(Back == Data) << "the file is as the first write left it";
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

// Real threads (CI runs this suite under ThreadSanitizer too): the holder
// closes its handle while another open breaks its oplock; the open
// completes once, successfully, whichever comes first.
TEST_F(OplockRoadTest, ABreakRacingTheHoldersCloseEndsTheOpenOnce) {
    MountMemfs(2, {"oplocks"});
    for (int Round = 0; Round < 40; ++Round) {
        HANDLE A = OpenAsync(u"\\race.bin");
        OplockCall& Oplock = Send(A, FSCTL_REQUEST_BATCH_OPLOCK);
        ASSERT_EQ(Oplock.Returned, STATUS_PENDING);
        std::atomic<NTSTATUS> Opened{STATUS_PENDING};
        std::thread Opener([&] {
            tarvo_files_test::AppOpen Open = OpenFile(u"\\race.bin");
            Opened.store(Open.Status);
            if (Open.Handle != nullptr) {
                CloseFile(Open.Handle);
            }
        });
        CloseFile(A);
        Opener.join();
        EXPECT_EQ(Opened.load(), STATUS_SUCCESS);
        EXPECT_EQ(Ended(Oplock), STATUS_SUCCESS);
    }
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_locks_test
