// The roads of a flush and of byte-range locks on a real mount. Flushes go
// to the service with the handle's context, and the reply decides; one on
// a handle the volume no longer knows succeeds and sends nothing. Locks are
// kept by the driver unless the mount keeps them in the service: a lock
// then refuses other handles' overlapping reads (writes are not checked)
// without the service hearing of it, waits, is cancelled or ends with its
// handle, and bad ranges get the package's statuses; on a locks-in-service mount every
// lock and unlock reaches the service as a record, and memfs keeps them.
// Every test ends with the verifier check.
#include "locks_fixture.h"
#include "support/irp_outcome.h"

namespace tarvo_locks_test {
namespace {

using tarvo::testing::ScriptedAnswer;
using tarvo_files_test::OpenAnswer;

class LockRoadTest : public LocksTest {
  protected:
    // A file opened on the scripted service with handle context Context.
    HANDLE OpenScripted(ULONGLONG Context = 0x77, ULONG ReplyFlags = 0,
                        const std::u16string& Path = u"\\f", ULONG Options = 0) {
        // The answer must be in place before OpenFile, because the open is what asks the service.
        // The context given here is the one that later records of this handle carry.
        Scripted.Answer(IRP_MJ_CREATE,
                        OpenAnswer(STATUS_SUCCESS, FILE_OPENED, ReplyFlags, Context));
        tarvo_files_test::OpenArgs Args;
        Args.Options = FILE_SYNCHRONOUS_IO_NONALERT | Options;
        // Read and write access also lets the handle lock: one opened for attributes alone is
        // refused with STATUS_ACCESS_DENIED.
        Args.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        tarvo_files_test::AppOpen Open = OpenFile(Path, Args);
        // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(Open.Status, STATUS_SUCCESS);
        return Open.Handle;
    }
};

// ---------------------------------------------------------------------------
// Flush.

TEST_F(LockRoadTest, AFlushTravelsWithTheHandlesContextAndTheReplyDecides) {
    MountScripted();
    HANDLE H = OpenScripted();
    struct Case {
        NTSTATUS Reply;
        // Put in the reply to the flush. The second case pairs a new context with a failure, so
        // the handle must take over the context even when the flush fails.
        ULONGLONG NewContext;
    } Cases[] = {{STATUS_SUCCESS, 0x88}, {STATUS_DISK_FULL, 0x99}};
    for (const Case& C : Cases) {
        ScriptedAnswer A = ScriptedAnswer::WithStatus(C.Reply);
        A.Context = C.NewContext;
        Scripted.Answer(IRP_MJ_FLUSH_BUFFERS, A);
        EXPECT_EQ(Flush(H), C.Reply);
        EXPECT_EQ(CcbOf(H)->UserContext, C.NewContext) << "the reply's context is the handle's";
    }
    auto Flushes = ReceivedRecords(IRP_MJ_FLUSH_BUFFERS);
    ASSERT_EQ(Flushes.size(), 2u);
    EXPECT_EQ(Flushes[0].size(), TARVO_REQUEST_FIXED_SIZE);
    // The first flush carries 0x77 from the open, the second 0x88 from the reply to the first. The
    // 0x99 of the last reply is seen only in the CCB, as no further flush is sent.
    EXPECT_EQ(HeaderOf(Flushes[0]).Context, 0x77u);
    EXPECT_EQ(HeaderOf(Flushes[1]).Context, 0x88u);
    EXPECT_TRUE(std::all_of(Flushes[0].begin() + TARVO_REQUEST_HEADER_SIZE, Flushes[0].end(),
                            [](UCHAR B) { return B == 0; }))
        << "a flush carries nothing but its header";
    // The file's history holds one bit per major function, at the position of the function's code.
    EXPECT_NE(CcbOf(H)->Fcb->MajorFunctionHistory & (1 << IRP_MJ_FLUSH_BUFFERS), 0);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(LockRoadTest, AFlushOnAHandleOfAnEarlierMountSucceedsAndSendsNothing) {
    MountScripted();
    HANDLE H = OpenScripted();
    // A failure is scripted on purpose: if the flush did reach the service, it would return
    // STATUS_DISK_FULL instead of the expected success.
    Scripted.Answer(IRP_MJ_FLUSH_BUFFERS, ScriptedAnswer::WithStatus(STATUS_DISK_FULL));
    PCCB Ccb = CcbOf(H);
    Ccb->MountId += 1000; // as a handle of a volume mounted before this one
    EXPECT_EQ(Flush(H), STATUS_SUCCESS);
    EXPECT_EQ(Lock(H, {0, 10}), STATUS_INVALID_PARAMETER) << "and a lock is refused";
    // Puts the real mount id back, so that the handle belongs to this mount again before the
    // unmount.
    Ccb->MountId -= 1000;
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_FLUSH_BUFFERS).empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Locks kept by the driver.

// What another handle's (Other) access gets while the first holds a lock.
struct AccessCase {
    const char* What;
    bool Exclusive;  // the first handle's lock on bytes 100-199
    bool Write;      // the access tried
    bool ByHolder;   // through the lock holder's handle instead
    LONGLONG Offset; // of the access
    ULONG Length;    // of the access
    NTSTATUS Expected;
};

TEST_F(LockRoadTest, ALockRefusesOtherHandlesOverlappingReadsAndTheServiceNeverHearsOfIt) {
    MountScripted();
    HANDLE Holder = OpenScripted(0x71);
    HANDLE Other = OpenScripted(0x72);
    // One byte answers each read, whatever length was asked. That is enough, because ReadRange
    // passes on only the status.
    Scripted.Answer(IRP_MJ_READ, ScriptedAnswer::WithData(std::vector<UCHAR>(1)));
    Scripted.Answer(IRP_MJ_WRITE, ScriptedAnswer::WithStatus(STATUS_SUCCESS));
    // The lock covers bytes 100-199. A read of 51 bytes at 50 ends on byte 100 and one at 199
    // starts on the last locked byte, so both conflict by a single byte; 100 bytes at 0 end on 99,
    // and a read at 200 starts just past the lock.
    const AccessCase Cases[] = {
        {"read inside an exclusive lock", true, false, false, 150, 10, STATUS_FILE_LOCK_CONFLICT},
        {"read overlapping its start", true, false, false, 50, 51, STATUS_FILE_LOCK_CONFLICT},
        {"read overlapping its end", true, false, false, 199, 100, STATUS_FILE_LOCK_CONFLICT},
        {"read just before it", true, false, false, 0, 100, STATUS_SUCCESS},
        {"read just after it", true, false, false, 200, 100, STATUS_SUCCESS},
        {"the holder reads its range", true, false, true, 100, 100, STATUS_SUCCESS},
        {"read inside a shared lock", false, false, false, 150, 10, STATUS_SUCCESS},
        // The write path makes no byte-range lock check: writes go ahead.
        {"write inside an exclusive lock", true, true, false, 100, 100, STATUS_SUCCESS},
        {"write inside a shared lock", false, true, false, 150, 10, STATUS_SUCCESS},
    };
    for (const AccessCase& C : Cases) {
        SCOPED_TRACE(C.What);
        // Locked and unlocked anew in each pass, so that no case depends on the lock another one
        // left. The ASSERTs end the test rather than let later cases run against a wrong lock set.
        ASSERT_EQ(Lock(Holder, {100, 100}, C.Exclusive), STATUS_SUCCESS);
        HANDLE Through = C.ByHolder ? Holder : Other;
        NTSTATUS Got = C.Write ? WriteRange(Through, C.Offset, C.Length)
                               : ReadRange(Through, C.Offset, C.Length);
        EXPECT_EQ(Got, C.Expected);
        ASSERT_EQ(Unlock(Holder, {100, 100}), STATUS_SUCCESS);
    }
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_LOCK_CONTROL).empty());
    // The history bit shows that the driver did handle lock requests, so the empty list above
    // means they were kept local, not that none was made.
    EXPECT_NE(CcbOf(Holder)->Fcb->MajorFunctionHistory & (1 << IRP_MJ_LOCK_CONTROL), 0);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// A request on one handle after the first handle locked bytes 100-199
// exclusively with key 5.
struct LockCase {
    const char* What;
    bool OnHolder; // on the lock holder's handle instead of the other one
    bool IsLock;   // a lock (exclusive, fail at once) or an unlock
    Range R;
    ULONG Key;
    NTSTATUS Expected;
};

TEST_F(LockRoadTest, LockAndUnlockRequestsGetThePackagesStatusesBadRangesIncluded) {
    MountScripted();
    HANDLE Holder = OpenScripted(0x71);
    HANDLE Other = OpenScripted(0x72);
    // Each failing unlock differs from the held lock in one respect: the handle, the key (6 for 5)
    // or the length (50 for 100). The unlock by another handle uses the right range and key, so
    // ownership alone refuses it. For the wrapping ranges, -16 is 2^64 - 16, and adding 32 gives
    // 2^64 + 16.
    const LockCase Cases[] = {
        {"a conflicting lock", false, true, {150, 100}, 0, STATUS_LOCK_NOT_GRANTED},
        {"the holder's own overlapping lock", true, true, {150, 10}, 5, STATUS_LOCK_NOT_GRANTED},
        {"a lock beside it", false, true, {200, 100}, 0, STATUS_SUCCESS},
        {"a zero-length lock inside it", false, true, {150, 0}, 0, STATUS_SUCCESS},
        {"a range that wraps past 2^64", false, true, {-16, 32}, 0, STATUS_INVALID_LOCK_RANGE},
        {"a range ending at the last byte", false, true, {-16, 16}, 0, STATUS_SUCCESS},
        {"an unlock of a range never locked", false, false, {1000, 10}, 0, STATUS_RANGE_NOT_LOCKED},
        {"an unlock by another handle", false, false, {100, 100}, 5, STATUS_RANGE_NOT_LOCKED},
        {"an unlock with another key", true, false, {100, 100}, 6, STATUS_RANGE_NOT_LOCKED},
        {"an unlock of part of the range", true, false, {100, 50}, 5, STATUS_RANGE_NOT_LOCKED},
        {"an unlock that wraps past 2^64", true, false, {-16, 32}, 5, STATUS_INVALID_LOCK_RANGE},
    };
    for (const LockCase& C : Cases) {
        SCOPED_TRACE(C.What);
        ASSERT_EQ(Lock(Holder, {100, 100}, true, 5), STATUS_SUCCESS);
        HANDLE On = C.OnHolder ? Holder : Other;
        NTSTATUS Got = C.IsLock ? Lock(On, C.R, true, C.Key) : Unlock(On, C.R, C.Key);
        EXPECT_EQ(Got, C.Expected);
        // Releases what the case was granted, so that it cannot conflict with a later one.
        if (C.IsLock && Got == STATUS_SUCCESS) {
            EXPECT_EQ(Unlock(On, C.R, C.Key), STATUS_SUCCESS) << "what was granted unlocks";
        }
        // Succeeds only if the case left the holder's lock whole, which is how a refused unlock is
        // shown to have freed nothing. The second unlock must then fail, as the lock was held just
        // once.
        ASSERT_EQ(Unlock(Holder, {100, 100}, 5), STATUS_SUCCESS) << "the holder's lock stayed";
        EXPECT_EQ(Unlock(Holder, {100, 100}, 5), STATUS_RANGE_NOT_LOCKED) << "and is gone now";
    }
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_LOCK_CONTROL).empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(LockRoadTest, ALocalLockOnADirectoryIsRefused) {
    MountScripted();
    // The directory flag in the create reply is what makes this handle a directory's; the request
    // itself is an ordinary open.
    HANDLE Dir = OpenScripted(0x71, TARVO_FLAG_DIRECTORY, u"\\d");
    EXPECT_EQ(Lock(Dir, {0, 10}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Unlock(Dir, {0, 10}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(LockRoadTest, AHandleWithoutReadOrWriteAccessMayNotLock) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_OPENED, 0, 0x71));
    tarvo_files_test::OpenArgs Args;
    // The open is made directly, since OpenScripted asks for read and write. Reading attributes
    // includes neither the right to read data nor the right to write it, and a lock needs one of
    // them.
    Args.Access = FILE_READ_ATTRIBUTES;
    tarvo_files_test::AppOpen Open = OpenFile(u"\\f", Args);
    ASSERT_EQ(Open.Status, STATUS_SUCCESS);
    EXPECT_EQ(Lock(Open.Handle, {0, 10}), STATUS_ACCESS_DENIED);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(LockRoadTest, AHandlesLocksGoWithItsLastHandle) {
    MountScripted();
    HANDLE Holder = OpenScripted(0x71);
    HANDLE Other = OpenScripted(0x72);
    Scripted.Answer(IRP_MJ_READ, ScriptedAnswer::WithData(std::vector<UCHAR>(1)));
    ASSERT_EQ(Lock(Holder, {0, 100}), STATUS_SUCCESS);
    // A second lock of another kind and key, so the cleanup at close has to go by the handle and
    // not by a single key.
    ASSERT_EQ(Lock(Holder, {500, 100}, false, 3), STATUS_SUCCESS);
    EXPECT_EQ(ReadRange(Other, 0, 10), STATUS_FILE_LOCK_CONFLICT);
    CloseFile(Holder);
    EXPECT_EQ(ReadRange(Other, 0, 10), STATUS_SUCCESS);
    // An exclusive lock on bytes 0-999 overlaps both old ranges. The read above could not reveal a
    // leftover at 500-599, because a shared lock lets other handles read.
    EXPECT_EQ(Lock(Other, {0, 1000}), STATUS_SUCCESS) << "nothing of the closed handle stays";
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// A lock that may wait: granted when the conflicting lock goes, cancelled
// by its thread, or ended when its own handle closes. None hangs.
TEST_F(LockRoadTest, AWaitingLockIsGrantedCancelledOrEndedWithItsHandle) {
    MountScripted();
    HANDLE Holder = OpenScripted(0x71);
    // Stays attached to the end of the test: the waiting-lock helpers do not attach themselves,
    // and their event handles belong to this process.
    hosted::ps::Attach As(App);
    // A handle without synchronous I/O, so that a lock that has to wait returns STATUS_PENDING
    // instead of blocking the test's only thread, which must still release the conflicting lock.
    HANDLE Async = OpenAsync(u"\\f");
    ASSERT_NE(Async, nullptr);
    ASSERT_EQ(Lock(Holder, {0, 100}), STATUS_SUCCESS);

    // Must stay alive until FinishWaitingLock returns, because the status block inside it is
    // written when the request completes.
    WaitingLock Granted;
    StartWaitingLock(Async, {50, 10}, Granted);
    ASSERT_EQ(Granted.Returned, STATUS_PENDING);
    EXPECT_TRUE(StillWaiting(Granted));
    // Releasing bytes 0-99 removes the only conflict with the waiting 50-59, so the waiter is
    // granted without asking again.
    ASSERT_EQ(Unlock(Holder, {0, 100}), STATUS_SUCCESS);
    EXPECT_EQ(FinishWaitingLock(Granted), STATUS_SUCCESS);
    EXPECT_EQ(Lock(Holder, {55, 1}), STATUS_LOCK_NOT_GRANTED) << "the waiter holds it now";
    // Clears the waiter's lock; otherwise the holder could not lock bytes 0-99 again below.
    ASSERT_EQ(Unlock(Async, {50, 10}), STATUS_SUCCESS);

    ASSERT_EQ(Lock(Holder, {0, 100}), STATUS_SUCCESS);
    WaitingLock Cancelled;
    StartWaitingLock(Async, {0, 1}, Cancelled);
    ASSERT_EQ(Cancelled.Returned, STATUS_PENDING);
    IO_STATUS_BLOCK CancelStatus{};
    // NtCancelIoFile cancels only requests issued by the calling thread, so it has to run on the
    // thread that started the waiting lock.
    EXPECT_EQ(NtCancelIoFile(Async, &CancelStatus), STATUS_SUCCESS);
    EXPECT_EQ(FinishWaitingLock(Cancelled), STATUS_CANCELLED);
    EXPECT_EQ(Unlock(Async, {0, 1}), STATUS_RANGE_NOT_LOCKED) << "a cancelled lock is not held";

    WaitingLock Ended;
    // The holder's lock on bytes 0-99 is still in place, so this request waits as well.
    StartWaitingLock(Async, {0, 1}, Ended);
    ASSERT_EQ(Ended.Returned, STATUS_PENDING);
    CloseFile(Async);
    // Works after the close because the wait is on the request's own event, not on the file
    // handle. The request ends with STATUS_RANGE_NOT_LOCKED, not with STATUS_CANCELLED as above.
    EXPECT_EQ(FinishWaitingLock(Ended), STATUS_RANGE_NOT_LOCKED);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Locks kept by the service.

TEST_F(LockRoadTest, OnALocksInServiceMountEveryRequestReachesTheServiceAsARecord) {
    MountScripted({"locks-in-service"});
    HANDLE H = OpenScripted(0x71, 0, u"\\dir\\locked.txt");
    // Opens the same file to read bytes 100-109 in each pass. They lie in the range the first case
    // locks exclusively, so a lock kept by the driver would refuse the read.
    HANDLE Other = OpenScripted(0x72, 0, u"\\dir\\locked.txt");
    Scripted.Answer(IRP_MJ_READ, ScriptedAnswer::WithData(std::vector<UCHAR>(1)));
    struct Case {
        const char* What;
        UCHAR Minor;
        bool Exclusive;
        Range R;
        ULONG Key;
        NTSTATUS Reply;
        // Flags expected in the record. The Lock helper asks to fail at once, so both locks carry
        // SL_FAIL_IMMEDIATELY and an exclusive one adds SL_EXCLUSIVE_LOCK; unlocks carry none.
        ULONG Flags;
    } Cases[] = {
        {"an exclusive lock",
         IRP_MN_LOCK,
         true,
         {100, 50},
         9,
         STATUS_SUCCESS,
         SL_FAIL_IMMEDIATELY | SL_EXCLUSIVE_LOCK},
        {"a shared lock the service refuses",
         IRP_MN_LOCK,
         false,
         {0, 1},
         0,
         STATUS_LOCK_NOT_GRANTED,
         SL_FAIL_IMMEDIATELY},
        {"an unlock", IRP_MN_UNLOCK_SINGLE, false, {100, 50}, 9, STATUS_SUCCESS, 0},
        {"an unlock the service refuses",
         IRP_MN_UNLOCK_SINGLE,
         false,
         {7, 7},
         0,
         STATUS_RANGE_NOT_LOCKED,
         0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        Scripted.Answer(IRP_MJ_LOCK_CONTROL, ScriptedAnswer::WithStatus(C.Reply));
        // Records pile up over the cases, so each pass checks that the count grew by exactly one
        // and looks at the last.
        size_t Before = ReceivedLocks().size();
        NTSTATUS Got =
            C.Minor == IRP_MN_LOCK ? Lock(H, C.R, C.Exclusive, C.Key) : Unlock(H, C.R, C.Key);
        EXPECT_EQ(Got, C.Reply);
        auto Locks = ReceivedLocks();
        ASSERT_EQ(Locks.size(), Before + 1);
        const ReceivedLock& L = Locks.back();
        EXPECT_EQ(L.Header.MinorFunction, C.Minor);
        EXPECT_EQ(L.Header.Flags, C.Flags);
        EXPECT_EQ(L.Header.Context, 0x71u);
        // The length counts the name in bytes: \dir\locked.txt has 15 characters, so 30 bytes
        // follow the fixed size.
        EXPECT_EQ(L.Header.Length, TARVO_REQUEST_FIXED_SIZE + L.Payload.FileNameLength);
        EXPECT_EQ(L.Payload.ByteOffset, C.R.Offset);
        EXPECT_EQ(L.Payload.LockLength, C.R.Length);
        EXPECT_EQ(L.Payload.Key, C.Key);
        EXPECT_EQ(L.Name, u"\\dir\\locked.txt");
        // The driver's own lock set stays empty: the other handle reads.
        EXPECT_EQ(ReadRange(Other, 100, 10), STATUS_SUCCESS);
    }
    // The handle's close sends the I/O manager's unlock-all first.
    Scripted.Answer(IRP_MJ_LOCK_CONTROL, ScriptedAnswer::WithStatus(STATUS_SUCCESS));
    CloseFile(H);
    auto Locks = ReceivedLocks();
    // Calling back() on an empty vector is undefined, so the test stops here if the close sent
    // nothing.
    ASSERT_FALSE(Locks.empty());
    EXPECT_EQ(Locks.back().Header.MinorFunction, IRP_MN_UNLOCK_ALL);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// One lock IRP sent as a kernel component sends it, with the IRP in the
// test's hands.
struct KernelLock : tarvo::testing::IrpOutcome {
    PIRP Irp = nullptr;
};

TEST_F(LockRoadTest, ARequestWithoutALengthSendsLengthZero) {
    MountScripted({"locks-in-service"});
    HANDLE H = OpenScripted(0x71);
    Scripted.Answer(IRP_MJ_LOCK_CONTROL, ScriptedAnswer::WithStatus(STATUS_SUCCESS));
    KernelLock K;
    // The IRP is built by hand because the Unlock helper passes a length each time, while this
    // request has a null length pointer.
    K.Irp = IoAllocateIrp(Volume->StackSize, FALSE);
    PIO_STACK_LOCATION Sp = IoGetNextIrpStackLocation(K.Irp);
    Sp->MajorFunction = IRP_MJ_LOCK_CONTROL;
    Sp->MinorFunction = IRP_MN_UNLOCK_ALL_BY_KEY;
    Sp->DeviceObject = Volume;
    Sp->FileObject = FileObjectOf(H);
    Sp->Parameters.LockControl.Length = nullptr;
    Sp->Parameters.LockControl.Key = 4;
    Sp->Parameters.LockControl.ByteOffset.QuadPart = 12;
    // The routine is stored in the next stack location, so it must be set before that location
    // becomes the current one. The three TRUEs make it run on success, error and cancel alike.
    IoSetCompletionRoutine(K.Irp, tarvo::testing::RecordIrpOutcome,
                           static_cast<tarvo::testing::IrpOutcome*>(&K), TRUE, TRUE, TRUE);
    // IoCallDriver would advance the stack location; the dispatch routine is called directly here,
    // so the test does it.
    IoSetNextIrpStackLocation(K.Irp);
    TarvoTopLevelDispatch(Volume, K.Irp);
    // Must come before the status is read and the IRP freed. If the wait fails, the ASSERT leaves
    // before IoFreeIrp can free an IRP still in use.
    ASSERT_TRUE(K.WaitDone());
    EXPECT_EQ(K.Status, STATUS_SUCCESS);
    IoFreeIrp(K.Irp);
    auto Locks = ReceivedLocks();
    ASSERT_EQ(Locks.size(), 1u);
    EXPECT_EQ(Locks[0].Header.MinorFunction, IRP_MN_UNLOCK_ALL_BY_KEY);
    // The null pointer arrives as length 0, while the offset 12 and key 4 still come through
    // unchanged.
    EXPECT_EQ(Locks[0].Payload.LockLength, 0);
    EXPECT_EQ(Locks[0].Payload.ByteOffset, 12);
    EXPECT_EQ(Locks[0].Payload.Key, 4u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(LockRoadTest, MemfsKeepsTheLocksOfALocksInServiceMount) {
    MountMemfs(2, {"locks-in-service"});
    HANDLE Holder = OpenReadWrite(u"\\kept.bin");
    HANDLE Other = OpenReadWrite(u"\\kept.bin");
    ASSERT_EQ(Lock(Holder, {0, 100}, true, 1), STATUS_SUCCESS);
    ASSERT_EQ(Lock(Holder, {200, 100}, false, 2), STATUS_SUCCESS);
    EXPECT_EQ(Fs.LocksOf(u"\\kept.bin").size(), 2u);
    EXPECT_EQ(Lock(Other, {50, 10}, false), STATUS_LOCK_NOT_GRANTED);
    EXPECT_EQ(Lock(Other, {250, 10}, false), STATUS_SUCCESS) << "shared locks share";
    // The range already has shared locks of both handles, and an exclusive lock cannot join them.
    EXPECT_EQ(Lock(Other, {250, 10}, true), STATUS_LOCK_NOT_GRANTED);
    EXPECT_EQ(Lock(Other, {-16, 32}), STATUS_INVALID_LOCK_RANGE) << "refused by the library";
    EXPECT_EQ(Unlock(Other, {0, 100}, 1), STATUS_RANGE_NOT_LOCKED) << "not the other's to free";
    EXPECT_EQ(Unlock(Holder, {0, 100}, 1), STATUS_SUCCESS);
    EXPECT_EQ(Lock(Other, {50, 10}), STATUS_SUCCESS);
    EXPECT_EQ(Flush(Holder), STATUS_SUCCESS);
    CloseFile(Holder);
    // The two left are the other handle's: the shared 250-259 and the exclusive 50-59. The
    // holder's 0-99 was unlocked earlier, and its 200-299 went with the close.
    EXPECT_EQ(Fs.LocksOf(u"\\kept.bin").size(), 2u) << "the closed handle's shared lock went";
    CloseFile(Other);
    EXPECT_TRUE(Fs.LocksOf(u"\\kept.bin").empty());
    // Refused locks count too: two by the holder, then the other handle's 50-59 refused, 250-259
    // shared, 250-259 exclusive refused and 50-59 granted. The seventh call, the wrapping one, is
    // not counted.
    EXPECT_EQ(Fs.Stats().Locks, 6u) << "the wrapping range never reached memfs";
    EXPECT_EQ(Fs.Stats().Flushes, 1u);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_locks_test
