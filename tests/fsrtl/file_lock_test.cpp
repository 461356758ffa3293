// The byte-range lock package: the calls of cleanup on files without locks
// (an initialised lock set is empty, unlocking everything has nothing to
// release, a lock record never initialised is reported), lock and unlock
// requests (granted, refused, waiting until the range is free, cancelled,
// ended with the file) and the read and write checks against held locks.
#include <memory>
#include <vector>

#include "fsrtl_fixture.h"

namespace {

int Unlocks = 0;
void CountUnlock(PVOID, PVOID) {
    ++Unlocks;
}

using FileLockTest = PackageTest;

TEST_F(FileLockTest, AFileWithoutLocksHasNothingToRelease) {
    FILE_LOCK lock;
    memset(&lock, 0xAB, sizeof(lock));
    FsRtlInitializeFileLock(&lock, nullptr, CountUnlock);
    EXPECT_EQ(lock.LockInformation, nullptr);
    EXPECT_EQ(lock.UnlockRoutine, CountUnlock);
    EXPECT_FALSE(lock.FastIoIsQuestionable);
    FILE_OBJECT file{};
    EXPECT_EQ(FsRtlFastUnlockAll(&lock, &file, PsGetCurrentProcess(), nullptr),
              STATUS_RANGE_NOT_LOCKED);
    EXPECT_FALSE(FsRtlAreThereCurrentOrInProgressFileLocks(&lock));
    EXPECT_EQ(Unlocks, 0);
    FsRtlUninitializeFileLock(&lock);
    EXPECT_EQ(lock.LockInformation, nullptr);
    // A zero-filled record is the same empty set.
    FILE_LOCK zeroed{};
    EXPECT_EQ(FsRtlFastUnlockAll(&zeroed, &file, PsGetCurrentProcess(), nullptr),
              STATUS_RANGE_NOT_LOCKED);
    FsRtlUninitializeFileLock(&zeroed);
}

TEST_F(FileLockTest, ARecordNeverInitialisedIsReported) {
    FILE_LOCK lock;
    int garbage[8] = {};
    lock.LockInformation = garbage;
    FILE_OBJECT file{};
    EXPECT_EQ(FsRtlFastUnlockAll(&lock, &file, PsGetCurrentProcess(), nullptr),
              STATUS_RANGE_NOT_LOCKED);
    EXPECT_NE(FindingsAbout("not lock state"), "");
    hosted::verifier::ClearViolations();
}

} // namespace

// Lock requests as a file system hands them over, and the read and write
// checks against what they hold.
namespace {

struct LockOwner {
    FILE_OBJECT* File;
    ULONG Key;
};

class LockRequestTest : public PackageTest {
  protected:
    void SetUp() override {
        PackageTest::SetUp();
        FsRtlInitializeFileLock(&Lock, nullptr, nullptr);
    }
    void TearDown() override {
        FsRtlUninitializeFileLock(&Lock);
        PackageTest::TearDown();
    }

    PIRP LockIrp(UCHAR Minor, LockOwner Owner, LONGLONG Offset, LONGLONG Length, UCHAR Flags,
                 Completion* Done) {
        PIRP irp = MakeIrp(IRP_MJ_LOCK_CONTROL, Owner.File, Done);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->MinorFunction = Minor;
        stack->Flags = Flags;
        auto* length = new LARGE_INTEGER;
        length->QuadPart = Length;
        Lengths.emplace_back(length);
        stack->Parameters.LockControl.Length = length;
        stack->Parameters.LockControl.Key = Owner.Key;
        stack->Parameters.LockControl.ByteOffset.QuadPart = Offset;
        return irp;
    }
    NTSTATUS Request(UCHAR Minor, LockOwner Owner, LONGLONG Offset, LONGLONG Length,
                     UCHAR Flags = SL_FAIL_IMMEDIATELY) {
        Completion done;
        NTSTATUS status =
            FsRtlProcessFileLock(&Lock, LockIrp(Minor, Owner, Offset, Length, Flags, &done), this);
        EXPECT_TRUE(done.Done) << "the package completes what it does not park";
        EXPECT_EQ(done.Status, status);
        return status;
    }
    NTSTATUS Take(LockOwner Owner, LONGLONG Offset, LONGLONG Length, bool Exclusive) {
        return Request(IRP_MN_LOCK, Owner, Offset, Length,
                       SL_FAIL_IMMEDIATELY | (Exclusive ? SL_EXCLUSIVE_LOCK : 0));
    }
    bool MayAccess(UCHAR Major, LockOwner Owner, LONGLONG Offset, ULONG Length) {
        Completion unused;
        PIRP irp = MakeIrp(Major, Owner.File, &unused);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->Parameters.Read.ByteOffset.QuadPart = Offset;
        stack->Parameters.Read.Length = Length;
        stack->Parameters.Read.Key = Owner.Key;
        bool allowed = Major == IRP_MJ_READ ? FsRtlCheckLockForReadAccess(&Lock, irp) != FALSE
                                            : FsRtlCheckLockForWriteAccess(&Lock, irp) != FALSE;
        IoFreeIrp(irp);
        return allowed;
    }

    FILE_LOCK Lock;
    FILE_OBJECT A{}, B{};
    std::vector<std::unique_ptr<LARGE_INTEGER>> Lengths;
};

TEST_F(LockRequestTest, ReadsAndWritesAgainstHeldLocks) {
    // No locks at all: everything may go ahead.
    EXPECT_TRUE(MayAccess(IRP_MJ_READ, {&A, 0}, 0, 100));
    EXPECT_TRUE(MayAccess(IRP_MJ_WRITE, {&B, 0}, 0, 100));
    ASSERT_EQ(Take({&A, 0}, 100, 50, true), STATUS_SUCCESS);   // exclusive [100, 150)
    ASSERT_EQ(Take({&A, 0}, 1000, 10, false), STATUS_SUCCESS); // shared [1000, 1010)
    EXPECT_TRUE(Lock.FastIoIsQuestionable);
    struct Case {
        UCHAR Major;
        LockOwner Owner;
        LONGLONG Offset;
        ULONG Length;
        bool Allowed;
    } cases[] = {
        {IRP_MJ_READ, {&B, 0}, 0, 100, true},     // ends right before the lock
        {IRP_MJ_READ, {&B, 0}, 99, 2, false},     // overlaps its first byte
        {IRP_MJ_READ, {&B, 0}, 149, 1, false},    // its last byte
        {IRP_MJ_READ, {&B, 0}, 150, 10, true},    // right after it
        {IRP_MJ_READ, {&B, 0}, 120, 0, true},     // nothing to read
        {IRP_MJ_READ, {&A, 0}, 100, 50, true},    // the owner reads
        {IRP_MJ_WRITE, {&A, 0}, 100, 50, true},   // and writes
        {IRP_MJ_READ, {&A, 7}, 100, 50, false},   // but not under another key
        {IRP_MJ_WRITE, {&B, 0}, 120, 1, false},   // another handle may not write
        {IRP_MJ_READ, {&B, 0}, 1000, 10, true},   // a shared lock lets anyone read
        {IRP_MJ_WRITE, {&B, 0}, 1005, 1, false},  // and nobody write,
        {IRP_MJ_WRITE, {&A, 0}, 1005, 1, false},  // not even its owner
        {IRP_MJ_WRITE, {&A, 0}, 1010, 100, true}, // past it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MayAccess(c.Major, c.Owner, c.Offset, c.Length), c.Allowed)
            << (c.Major == IRP_MJ_READ ? "read" : "write") << " at " << c.Offset << " of "
            << c.Length << (c.Owner.File == &A ? " by the owner" : " by another handle");
    }
    LARGE_INTEGER start{}, length{};
    start.QuadPart = 140;
    length.QuadPart = 20;
    EXPECT_FALSE(FsRtlFastCheckLockForRead(&Lock, &start, &length, 0, &B, nullptr));
    EXPECT_TRUE(FsRtlFastCheckLockForRead(&Lock, &start, &length, 0, &A, nullptr));
}

TEST_F(LockRequestTest, GrantsRefusesAndReleases) {
    struct Step {
        UCHAR Minor;
        LockOwner Owner;
        LONGLONG Offset;
        LONGLONG Length;
        bool Exclusive;
        NTSTATUS Expected;
    } steps[] = {
        {IRP_MN_LOCK, {&A, 0}, 0, 10, true, STATUS_SUCCESS},
        {IRP_MN_LOCK, {&A, 0}, 5, 10, true, STATUS_LOCK_NOT_GRANTED},   // exclusive overlaps
        {IRP_MN_LOCK, {&B, 0}, 9, 1, false, STATUS_LOCK_NOT_GRANTED},   // shared over exclusive
        {IRP_MN_LOCK, {&B, 0}, 10, 10, false, STATUS_SUCCESS},          // adjacent
        {IRP_MN_LOCK, {&A, 0}, 15, 10, false, STATUS_SUCCESS},          // shared over shared
        {IRP_MN_LOCK, {&A, 0}, 12, 0, true, STATUS_SUCCESS},            // zero length fits
        {IRP_MN_LOCK, {&A, 0}, 2, -1, true, STATUS_INVALID_LOCK_RANGE}, // wraps past 2^64
        {IRP_MN_LOCK, {&A, 0}, 0x7FFFFFFFFFFFFFF0, 0x20, true, STATUS_SUCCESS},
        {IRP_MN_UNLOCK_SINGLE, {&A, 0}, 0, 9, false, STATUS_RANGE_NOT_LOCKED},  // not that range
        {IRP_MN_UNLOCK_SINGLE, {&B, 0}, 0, 10, false, STATUS_RANGE_NOT_LOCKED}, // not its lock
        {IRP_MN_UNLOCK_SINGLE, {&A, 3}, 0, 10, false, STATUS_RANGE_NOT_LOCKED}, // not its key
        {IRP_MN_UNLOCK_SINGLE, {&A, 0}, 0, 10, false, STATUS_SUCCESS},
        {IRP_MN_LOCK, {&B, 0}, 5, 5, true, STATUS_SUCCESS}, // the room is free again
        {IRP_MN_UNLOCK_ALL_BY_KEY, {&B, 9}, 0, 0, false, STATUS_SUCCESS},
        {IRP_MN_UNLOCK_SINGLE, {&B, 0}, 5, 5, false, STATUS_SUCCESS}, // the key-9 sweep left it
        {IRP_MN_UNLOCK_ALL, {&A, 0}, 0, 0, false, STATUS_SUCCESS},
        {IRP_MN_UNLOCK_ALL, {&A, 0}, 0, 0, false, STATUS_SUCCESS}, // nothing left is no error
        {0x09, {&A, 0}, 0, 0, false, STATUS_INVALID_DEVICE_REQUEST},
    };
    int index = 0;
    for (const Step& s : steps) {
        UCHAR flags = SL_FAIL_IMMEDIATELY | (s.Exclusive ? SL_EXCLUSIVE_LOCK : 0);
        EXPECT_EQ(Request(s.Minor, s.Owner, s.Offset, s.Length, flags), s.Expected)
            << "step " << index;
        ++index;
    }
    // B's shared [10, 20) is all that is left.
    PFILE_LOCK_INFO first = FsRtlGetNextFileLock(&Lock, TRUE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->FileObject, &B);
    EXPECT_EQ(first->StartingByte.QuadPart, 10);
    EXPECT_EQ(first->EndingByte.QuadPart, 19);
    EXPECT_FALSE(first->ExclusiveLock);
    EXPECT_EQ(FsRtlGetNextFileLock(&Lock, FALSE), nullptr);
}

std::vector<FILE_LOCK_INFO> Unlocked;
void RecordUnlock(PVOID, PVOID Info) {
    Unlocked.push_back(*static_cast<PFILE_LOCK_INFO>(Info));
}
int CompletedThroughRoutine = 0;
NTSTATUS CompleteThroughRoutine(PVOID, PIRP Irp) {
    ++CompletedThroughRoutine;
    NTSTATUS status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

TEST_F(LockRequestTest, AWaitingLockIsGrantedWhenTheRangeIsFreed) {
    FsRtlUninitializeFileLock(&Lock);
    FsRtlInitializeFileLock(&Lock, CompleteThroughRoutine, RecordUnlock);
    Unlocked.clear();
    CompletedThroughRoutine = 0;
    ASSERT_EQ(Take({&A, 0}, 0, 100, true), STATUS_SUCCESS);
    Completion waited;
    PIRP waiting = LockIrp(IRP_MN_LOCK, {&B, 0}, 50, 10, SL_EXCLUSIVE_LOCK, &waited);
    EXPECT_EQ(FsRtlProcessFileLock(&Lock, waiting, nullptr), STATUS_PENDING);
    EXPECT_FALSE(waited.Done);
    EXPECT_TRUE(FsRtlAreThereCurrentOrInProgressFileLocks(&Lock));
    // A lock elsewhere does not free the waiter's range.
    ASSERT_EQ(Take({&A, 0}, 500, 1, true), STATUS_SUCCESS);
    EXPECT_FALSE(waited.Done);
    FILE_OBJECT* owner = &A;
    EXPECT_EQ(FsRtlFastUnlockAll(&Lock, owner, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(waited.Done);
    EXPECT_EQ(waited.Status, STATUS_SUCCESS);
    EXPECT_EQ(Unlocked.size(), 2u) << "the unlock routine hears of each lock released";
    EXPECT_EQ(CompletedThroughRoutine, 3) << "two takes and the grant";
    EXPECT_FALSE(MayAccess(IRP_MJ_READ, {&A, 0}, 55, 1)) << "B holds it now";
}

TEST_F(LockRequestTest, AWaitingLockCanBeCancelledOrEndedWithItsFile) {
    ASSERT_EQ(Take({&A, 0}, 0, 100, true), STATUS_SUCCESS);
    Completion cancelled, ended;
    PIRP first = LockIrp(IRP_MN_LOCK, {&B, 0}, 0, 1, 0, &cancelled);
    PIRP second = LockIrp(IRP_MN_LOCK, {&B, 0}, 1, 1, 0, &ended);
    EXPECT_EQ(FsRtlProcessFileLock(&Lock, first, nullptr), STATUS_PENDING);
    EXPECT_EQ(FsRtlProcessFileLock(&Lock, second, nullptr), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(first));
    EXPECT_TRUE(cancelled.Done);
    EXPECT_EQ(cancelled.Status, STATUS_CANCELLED);
    // The file goes with a request still waiting: it is completed, not lost.
    FsRtlUninitializeFileLock(&Lock);
    EXPECT_TRUE(ended.Done);
    EXPECT_EQ(ended.Status, STATUS_RANGE_NOT_LOCKED);
    FsRtlInitializeFileLock(&Lock, nullptr, nullptr);
    // A request cancelled before it could wait is completed at once.
    Completion early;
    ASSERT_EQ(Take({&A, 0}, 0, 100, true), STATUS_SUCCESS);
    PIRP third = LockIrp(IRP_MN_LOCK, {&B, 0}, 0, 1, 0, &early);
    third->Cancel = TRUE;
    EXPECT_EQ(FsRtlProcessFileLock(&Lock, third, nullptr), STATUS_PENDING);
    EXPECT_TRUE(early.Done);
    EXPECT_EQ(early.Status, STATUS_CANCELLED);
}

// The unlock forms a file system calls without an IRP: one range exactly,
// every lock of a key, every lock of a handle; a handle's cleanup also
// ends the requests it still has waiting, which would otherwise outlive it.
TEST_F(LockRequestTest, TheFastUnlockFormsAndTheWaitersOfAHandleThatGoes) {
    // The owner's process as the package sees it: its IRPs' requestor.
    Completion unused;
    PIRP probe = MakeIrp(IRP_MJ_LOCK_CONTROL, &A, &unused);
    PEPROCESS process = IoGetRequestorProcess(probe);
    IoFreeIrp(probe);
    ASSERT_EQ(Take({&A, 1}, 0, 10, true), STATUS_SUCCESS);
    ASSERT_EQ(Take({&A, 1}, 20, 10, true), STATUS_SUCCESS);
    ASSERT_EQ(Take({&A, 2}, 40, 10, true), STATUS_SUCCESS);
    LARGE_INTEGER offset, length;
    offset.QuadPart = 0;
    length.QuadPart = 5;
    EXPECT_EQ(FsRtlFastUnlockSingle(&Lock, &A, &offset, &length, process, 1, nullptr, FALSE),
              STATUS_RANGE_NOT_LOCKED)
        << "only the exact range unlocks";
    length.QuadPart = 10;
    EXPECT_EQ(FsRtlFastUnlockSingle(&Lock, &A, &offset, &length, process, 2, nullptr, FALSE),
              STATUS_RANGE_NOT_LOCKED)
        << "another key's lock stays";
    EXPECT_EQ(FsRtlFastUnlockSingle(&Lock, &A, &offset, &length, process, 1, nullptr, FALSE),
              STATUS_SUCCESS);
    EXPECT_TRUE(MayAccess(IRP_MJ_WRITE, {&B, 0}, 0, 10));
    EXPECT_EQ(FsRtlFastUnlockAllByKey(&Lock, &A, process, 1, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(MayAccess(IRP_MJ_WRITE, {&B, 0}, 20, 10));
    EXPECT_FALSE(MayAccess(IRP_MJ_WRITE, {&B, 0}, 40, 10)) << "key 2 still holds its range";

    // B waits for A's range under two keys; B's handle goes.
    Completion first, second;
    EXPECT_EQ(FsRtlProcessFileLock(&Lock, LockIrp(IRP_MN_LOCK, {&B, 7}, 40, 1, 0, &first), nullptr),
              STATUS_PENDING);
    EXPECT_EQ(
        FsRtlProcessFileLock(&Lock, LockIrp(IRP_MN_LOCK, {&B, 8}, 41, 1, 0, &second), nullptr),
        STATUS_PENDING);
    EXPECT_EQ(FsRtlFastUnlockAllByKey(&Lock, &B, process, 7, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(first.Done);
    EXPECT_EQ(first.Status, STATUS_RANGE_NOT_LOCKED);
    EXPECT_FALSE(second.Done) << "the other key's request still waits";
    EXPECT_EQ(FsRtlFastUnlockAll(&Lock, &B, process, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(second.Done);
    EXPECT_EQ(second.Status, STATUS_RANGE_NOT_LOCKED);
    EXPECT_TRUE(FsRtlAreThereCurrentOrInProgressFileLocks(&Lock)) << "A's key-2 lock stays";
    EXPECT_EQ(FsRtlFastUnlockAll(&Lock, &A, process, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(FsRtlAreThereCurrentOrInProgressFileLocks(&Lock));
}

} // namespace
