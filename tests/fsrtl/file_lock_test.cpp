// The byte-range lock calls of cleanup on files without locks: an
// initialised lock set is empty, unlocking everything has nothing to
// release, and a lock record that was never initialised is reported.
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
