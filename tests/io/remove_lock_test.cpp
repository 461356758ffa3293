// Remove locks: acquisitions count, a release-and-wait waits for every other
// holder and refuses new acquisitions from its start; a lock size that is
// neither the record's nor 32 is reported.
#include <atomic>
#include <thread>

#include "io_fixture.h"

namespace {

class RemoveLockTest : public IoTest {};

TEST_F(RemoveLockTest, ReleaseAndWaitWaitsForTheOtherHolders) {
    IO_REMOVE_LOCK Lock;
    IoInitializeRemoveLockEx(&Lock, POOL_TAG('T', 'A', 'R', 'V'), 1, 100, 32);
    int Self = 0, Other = 0;
    ASSERT_EQ(IoAcquireRemoveLock(&Lock, &Self), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&Lock, &Other), STATUS_SUCCESS);
    std::atomic<bool> Released{false};
    std::thread Waiter([&] {
        IoReleaseRemoveLockAndWait(&Lock, &Self);
        Released = true;
    });
    // New acquisitions fail once the removal has begun.
    while (!__atomic_load_n(&Lock.Common.Removed, __ATOMIC_SEQ_CST)) {
        std::this_thread::yield();
    }
    EXPECT_EQ(IoAcquireRemoveLock(&Lock, &Self), STATUS_DELETE_PENDING);
    EXPECT_FALSE(Released);
    IoReleaseRemoveLock(&Lock, &Other);
    Waiter.join();
    EXPECT_TRUE(Released);
    EXPECT_EQ(Lock.Common.IoCount, 0);
}

TEST_F(RemoveLockTest, ReleaseAndWaitWithoutOtherHoldersReturnsAtOnce) {
    IO_REMOVE_LOCK Lock;
    IoInitializeRemoveLock(&Lock, 0, 0, 0);
    ASSERT_EQ(IoAcquireRemoveLock(&Lock, nullptr), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&Lock, nullptr);
    EXPECT_EQ(Lock.Common.IoCount, 0);
}

TEST_F(RemoveLockTest, WrongLockSizeIsReported) {
    IO_REMOVE_LOCK Lock = {};
    IoInitializeRemoveLockEx(&Lock, 0, 0, 0, 24);
    ExpectedFindings = {"lock size is neither 32 nor the record's"};
}

} // namespace
