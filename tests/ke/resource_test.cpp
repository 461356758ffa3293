// Executive resources: recursion, the exclusive owner acquiring shared,
// try-acquire against other holders and waiters, the order in which waiters
// are granted (readers queue behind a writer, the readers that waited go
// first when a writer lets go, starving a writer on purpose), conversion,
// owner-aware queries and the verifier's reports on misuse.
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

// A thread that acquires the resource one way (waiting as long as it
// takes), inside a critical region, and holds it until Release().
class Holder {
  public:
    using Acquire = BOOLEAN (*)(PERESOURCE, BOOLEAN);
    Holder(PERESOURCE Resource, Acquire How) {
        KeInitializeEvent(&Go, NotificationEvent, FALSE);
        Thread = std::thread([this, Resource, How] {
            KeEnterCriticalRegion();
            if (How(Resource, TRUE)) {
                Acquired = true;
                KeWaitForSingleObject(&Go, Executive, KernelMode, FALSE, nullptr);
                ExReleaseResourceLite(Resource);
            }
            KeLeaveCriticalRegion();
        });
    }
    bool Holds() const { return Acquired.load(); }
    void WaitUntilItHolds() const {
        while (!Acquired.load()) {
            std::this_thread::yield();
        }
    }
    void Release() {
        KeSetEvent(&Go, IO_NO_INCREMENT, FALSE);
        Thread.join();
    }
    ~Holder() {
        if (Thread.joinable()) {
            Release();
        }
    }

  private:
    KEVENT Go;
    std::atomic<bool> Acquired{false};
    std::thread Thread;
};

// Yields until the resource counts the given waiters (a waiter is counted
// before it sleeps, and a release grants it whether it sleeps yet or not).
void WaitForWaiters(PERESOURCE Resource, ULONG Exclusive, ULONG Shared) {
    while (ExGetExclusiveWaiterCount(Resource) != Exclusive ||
           ExGetSharedWaiterCount(Resource) != Shared) {
        std::this_thread::yield();
    }
}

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
    BOOLEAN WaitForExclusive;
};

TEST_F(ResourceTest, TryAcquireAgainstOtherHolders) {
    const TryCase cases[] = {
        {"held exclusive elsewhere", Hold::Exclusive, FALSE, FALSE, FALSE, FALSE},
        {"held shared elsewhere", Hold::Shared, FALSE, TRUE, TRUE, TRUE},
        {"shared elsewhere, exclusive waiter queued", Hold::SharedWithExclusiveWaiter, FALSE, FALSE,
         TRUE, FALSE},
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
        BOOLEAN behind = ExAcquireSharedWaitForExclusive(&Resource, FALSE);
        EXPECT_EQ(behind, c.WaitForExclusive);
        if (behind) {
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

// A stream of readers that use the normal shared acquire (or wait for
// exclusive waiters on purpose) never starves a writer: they queue behind
// it, and once the writer lets go they all get the resource at once, ahead
// of a writer that queued after them.
TEST_F(ResourceTest, SharedAcquirersQueueBehindAnExclusiveWaiter) {
    struct Case {
        const char* Name;
        Holder::Acquire Shared;
    };
    const Case cases[] = {
        {"ExAcquireResourceSharedLite", ExAcquireResourceSharedLite},
        {"ExAcquireSharedWaitForExclusive", ExAcquireSharedWaitForExclusive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Holder reader(&Resource, ExAcquireResourceSharedLite);
        reader.WaitUntilItHolds();
        Holder writer(&Resource, ExAcquireResourceExclusiveLite);
        WaitForWaiters(&Resource, 1, 0);
        EXPECT_FALSE(c.Shared(&Resource, FALSE));
        Holder late1(&Resource, c.Shared);
        Holder late2(&Resource, c.Shared);
        WaitForWaiters(&Resource, 1, 2);
        Holder secondWriter(&Resource, ExAcquireResourceExclusiveLite);
        WaitForWaiters(&Resource, 2, 2);

        reader.Release(); // the last shared owner lets go: the oldest writer's turn
        writer.WaitUntilItHolds();
        EXPECT_EQ(ExGetSharedWaiterCount(&Resource), 2u);
        writer.Release(); // the readers that queued behind it, not the second writer
        late1.WaitUntilItHolds();
        late2.WaitUntilItHolds();
        EXPECT_EQ(ExGetExclusiveWaiterCount(&Resource), 1u);
        EXPECT_FALSE(secondWriter.Holds());
        late1.Release();
        late2.Release();
        secondWriter.WaitUntilItHolds();
        secondWriter.Release();
    }
}

TEST_F(ResourceTest, StarveExclusiveJoinsReadersAheadOfAnExclusiveWaiter) {
    Holder reader(&Resource, ExAcquireResourceSharedLite);
    reader.WaitUntilItHolds();
    Holder writer(&Resource, ExAcquireResourceExclusiveLite);
    WaitForWaiters(&Resource, 1, 0);
    Holder starver(&Resource, ExAcquireSharedStarveExclusive);
    starver.WaitUntilItHolds();
    reader.Release();
    EXPECT_EQ(ExGetExclusiveWaiterCount(&Resource), 1u); // still held by the starver
    starver.Release();
    writer.WaitUntilItHolds();
    writer.Release();
}

// A thread that already holds the resource shared is granted it again
// behind an exclusive waiter, except by ExAcquireSharedWaitForExclusive,
// which waits even then: for an exclusive waiter that waits for this very
// hold, so for ever. The hosted kernel reports that wait and fails it.
TEST_F(ResourceTest, SharedOwnerAskingAgainBehindAnExclusiveWaiter) {
    ASSERT_TRUE(ExAcquireResourceSharedLite(&Resource, TRUE));
    Holder writer(&Resource, ExAcquireResourceExclusiveLite);
    WaitForWaiters(&Resource, 1, 0);
    EXPECT_TRUE(ExAcquireResourceSharedLite(&Resource, FALSE));
    EXPECT_TRUE(ExAcquireSharedStarveExclusive(&Resource, FALSE));
    EXPECT_FALSE(ExAcquireSharedWaitForExclusive(&Resource, FALSE));
    EXPECT_TRUE(hosted::verifier::Violations().empty());
    EXPECT_FALSE(ExAcquireSharedWaitForExclusive(&Resource, TRUE));
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Resource), 3u);
    for (int i = 0; i < 3; i++) {
        ExReleaseResourceLite(&Resource);
    }
    writer.WaitUntilItHolds();
    writer.Release();
    ExDeleteResourceLite(&Resource);
    std::string findings = Finish();
    EXPECT_TRUE(
        HasFinding(findings, {"ExAcquireSharedWaitForExclusive", "ERESOURCE",
                              "which holds it shared, behind an exclusive waiter", "deadlock"}))
        << findings;
}

TEST_F(ResourceTest, ConvertingToSharedLetsTheWaitingReadersIn) {
    ASSERT_TRUE(ExAcquireResourceExclusiveLite(&Resource, TRUE));
    Holder reader(&Resource, ExAcquireResourceSharedLite);
    Holder writer(&Resource, ExAcquireResourceExclusiveLite);
    WaitForWaiters(&Resource, 1, 1);
    ExConvertExclusiveToSharedLite(&Resource);
    reader.WaitUntilItHolds();
    EXPECT_EQ(ExGetExclusiveWaiterCount(&Resource), 1u);
    reader.Release();
    ExReleaseResourceLite(&Resource);
    writer.WaitUntilItHolds();
    writer.Release();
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
