// Executive resources: recursion, the exclusive owner acquiring shared,
// try-acquire against other holders and waiters, owner-aware queries and
// the verifier's reports on misuse.
#include <atomic>
#include <functional>
#include <thread>

#include "hosted/ke.h"
#include "kernel_fixture.h"
#include "platform/ex.h"

namespace {

class ResourceTest : public KernelTest {
  protected:
    // The test's thread uses the resource as kernel code must: inside a
    // critical region.
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(ExInitializeResourceLite(&Resource), STATUS_SUCCESS);
        KeEnterCriticalRegion();
    }
    void TearDown() override {
        KeLeaveCriticalRegion();
        if (!Finished) {
            ExDeleteResourceLite(&Resource);
        }
        KernelTest::TearDown();
    }
    ERESOURCE Resource;
};

// Runs Body on another thread, inside a critical region, and waits until it
// has run; the thread then keeps what it acquired until Finish().
// A plain thread that uses resources inside a critical region.
std::thread InCriticalRegion(std::function<void()> Body) {
    return std::thread([Body] {
        KeEnterCriticalRegion();
        Body();
        KeLeaveCriticalRegion();
    });
}

class OtherThread {
  public:
    explicit OtherThread(std::function<void()> Body) {
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        KeInitializeEvent(&Go, NotificationEvent, FALSE);
        Thread = std::thread([this, Body] {
            KeEnterCriticalRegion();
            Body();
            KeSetEvent(&Done, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&Go, Executive, KernelMode, FALSE, nullptr);
            if (Then) {
                Then();
            }
            KeLeaveCriticalRegion();
        });
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    }
    void Finish(std::function<void()> Last = nullptr) {
        Then = Last;
        KeSetEvent(&Go, IO_NO_INCREMENT, FALSE);
        Thread.join();
    }
    ~OtherThread() {
        if (Thread.joinable()) {
            Finish();
        }
    }

  private:
    KEVENT Done, Go;
    std::function<void()> Then;
    std::thread Thread;
};

TEST_F(ResourceTest, RecursiveExclusiveAndSharedUnderExclusive) {
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(&Resource, TRUE));
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(&Resource, FALSE));
    EXPECT_TRUE(ExAcquireResourceSharedLite(&Resource, FALSE)); // owner may take it shared
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&Resource));
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Resource), 3u);
    ExReleaseResourceLite(&Resource);
    ExReleaseResourceLite(&Resource);
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&Resource));
    ExReleaseResourceLite(&Resource);
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&Resource));
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Resource), 0u);
}

enum class Hold { Exclusive, Shared, SharedWithExclusiveWaiter };

struct TryCase {
    const char* Name;
    Hold Other;
    BOOLEAN Exclusive;
    BOOLEAN Shared;
    BOOLEAN StarveExclusive;
};

TEST_F(ResourceTest, TryAcquireAgainstOtherHolders) {
    const TryCase cases[] = {
        {"held exclusive elsewhere", Hold::Exclusive, FALSE, FALSE, FALSE},
        {"held shared elsewhere", Hold::Shared, FALSE, TRUE, TRUE},
        {"shared elsewhere, exclusive waiter queued", Hold::SharedWithExclusiveWaiter, FALSE, FALSE,
         TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OtherThread holder([&] {
            if (c.Other == Hold::Exclusive) {
                ExAcquireResourceExclusiveLite(&Resource, TRUE);
            } else {
                ExAcquireResourceSharedLite(&Resource, TRUE);
            }
        });
        std::thread waiter;
        if (c.Other == Hold::SharedWithExclusiveWaiter) {
            waiter = InCriticalRegion([&] {
                ExAcquireResourceExclusiveLite(&Resource, TRUE);
                ExReleaseResourceLite(&Resource);
            });
            while (ExGetExclusiveWaiterCount(&Resource) == 0) {
                std::this_thread::yield();
            }
        }
        EXPECT_EQ(ExAcquireResourceExclusiveLite(&Resource, FALSE), c.Exclusive);
        BOOLEAN shared = ExAcquireResourceSharedLite(&Resource, FALSE);
        EXPECT_EQ(shared, c.Shared);
        if (shared) {
            ExReleaseResourceLite(&Resource);
        }
        BOOLEAN starve = ExAcquireSharedStarveExclusive(&Resource, FALSE);
        EXPECT_EQ(starve, c.StarveExclusive);
        if (starve) {
            ExReleaseResourceLite(&Resource);
        }
        holder.Finish([&] { ExReleaseResourceLite(&Resource); });
        if (waiter.joinable()) {
            waiter.join();
        }
    }
}

TEST_F(ResourceTest, ExclusiveWaiterGetsTheResourceWhenSharedHoldersLeave) {
    OtherThread reader([&] { ExAcquireResourceSharedLite(&Resource, TRUE); });
    std::atomic<bool> acquired{false};
    std::thread writer = InCriticalRegion([&] {
        ExAcquireResourceExclusiveLite(&Resource, TRUE);
        acquired = true;
        ExReleaseResourceLite(&Resource);
    });
    while (ExGetExclusiveWaiterCount(&Resource) == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(acquired.load());
    // A shared holder may take it again even with an exclusive waiter queued.
    reader.Finish([&] {
        EXPECT_TRUE(ExAcquireResourceSharedLite(&Resource, FALSE));
        ExReleaseResourceLite(&Resource);
        ExReleaseResourceLite(&Resource);
    });
    writer.join();
    EXPECT_TRUE(acquired.load());
}

TEST_F(ResourceTest, ConvertExclusiveToSharedLetsReadersIn) {
    ExAcquireResourceExclusiveLite(&Resource, TRUE);
    ExConvertExclusiveToSharedLite(&Resource);
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&Resource));
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Resource), 1u);
    OtherThread reader([&] { EXPECT_TRUE(ExAcquireResourceSharedLite(&Resource, FALSE)); });
    reader.Finish([&] { ExReleaseResourceLite(&Resource); });
    ExReleaseResourceLite(&Resource);
}

TEST_F(ResourceTest, CriticalRegionHelpersPairUp) {
    KeLeaveCriticalRegion(); // the fixture's, for a thread without one
    ExEnterCriticalRegionAndAcquireResourceExclusive(&Resource);
    EXPECT_TRUE(KeAreApcsDisabled());
    EXPECT_EQ(hosted::ke::CriticalRegionDepth(), 1);
    KeEnterCriticalRegion();
    EXPECT_EQ(hosted::ke::CriticalRegionDepth(), 2);
    KeLeaveCriticalRegion();
    ExReleaseResourceAndLeaveCriticalRegion(&Resource);
    EXPECT_FALSE(KeAreApcsDisabled());
    EXPECT_EQ(hosted::ke::CriticalRegionDepth(), 0);
    ExEnterCriticalRegionAndAcquireResourceShared(&Resource);
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Resource), 1u);
    ExReleaseResourceAndLeaveCriticalRegion(&Resource);
    KeEnterCriticalRegion();
}

TEST_F(ResourceTest, ReleaseByANonOwnerIsReportedAndChangesNothing) {
    OtherThread owner([&] { ExAcquireResourceExclusiveLite(&Resource, TRUE); });
    ExReleaseResourceLite(&Resource);
    EXPECT_FALSE(ExAcquireResourceSharedLite(&Resource, FALSE)); // still held by the owner
    owner.Finish([&] { ExReleaseResourceLite(&Resource); });
    ExDeleteResourceLite(&Resource);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"ExReleaseResourceLite", "ERESOURCE", "does not hold it"}))
        << findings;
}

TEST_F(ResourceTest, ResourceLeftUndeletedOrDeletedWhileHeldIsReported) {
    ERESOURCE leaked;
    ExInitializeResourceLite(&leaked);
    ExAcquireResourceExclusiveLite(&Resource, TRUE);
    ExDeleteResourceLite(&Resource);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"ExDeleteResourceLite", "deleted while held"})) << findings;
    EXPECT_TRUE(HasFinding(findings, {"resource leak", "never deleted"})) << findings;
}

} // namespace
