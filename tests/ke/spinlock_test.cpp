// Spin locks, IRQL and fast mutexes: real exclusion between threads, the
// IRQL they raise to, and the verifier's reports on a lock taken against the
// declared order, held across a blocking wait, released by a non-owner, and
// on blocking waits at DISPATCH_LEVEL.
#include <thread>
#include <vector>

#include "hosted/ke.h"
#include "kernel_fixture.h"
#include "platform/ex.h"

namespace {

// Puts spin locks, interlocked lists and fast mutexes through correct use and deliberate misuse.
// The exclusion tests let four threads bump a plain counter under the lock and compare the total
// once they are joined. The misuse tests break one rule on the test's own thread or a helper's,
// then look for the expected words in the verifier's findings, read as text from Finish() or as
// records from Violations(). Events waited on without a time-out start signaled, so a reported
// wait still returns and the test can go on.
class SpinLockTest : public KernelTest {};

TEST_F(SpinLockTest, ExcludesOtherThreadsAndRaisesIrql) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0; // deliberately not atomic: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                counter++;
                KeReleaseSpinLock(&lock, old);
                // Another thread may hold the lock at this moment, so the check passes only if the
                // IRQL is tracked per thread and the release restores this thread's own old level.
                EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // A single lost update would leave the total below 20000. It is read after the joins, so no
    // lock is needed here.
    EXPECT_EQ(counter, 4 * 5000);
    EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST_F(SpinLockTest, InterlockedListsKeepOrder) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head, a, b, c;
    InitializeListHead(&head);
    // The inserts return the neighbour the new entry displaced: null for an empty list, the former
    // last entry for a tail insert, the former first for a head insert. After a, b at the tail and
    // c at the head the list reads c, a, b, which is the order the removals must give before null
    // reports it empty.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b, &lock), &a);
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c, &lock), &a);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &c);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
}

TEST_F(SpinLockTest, TakingLocksAgainstTheDeclaredOrderIsReported) {
    KSPIN_LOCK serviceWait, outgoing;
    KeInitializeSpinLock(&serviceWait);
    KeInitializeSpinLock(&outgoing);
    // Declares that the first lock is to be taken before the second when both are held.
    hosted::ke::DeclareSpinLockOrder(&serviceWait, &outgoing);
    KIRQL old;
    KeAcquireSpinLock(&serviceWait, &old); // the documented order: no finding
    KeAcquireSpinLockAtDpcLevel(&outgoing);
    KeReleaseSpinLockFromDpcLevel(&outgoing);
    KeReleaseSpinLock(&serviceWait, old);
    // Checked before the wrong order is tried, so the finding expected below can only come from
    // the second half.
    EXPECT_TRUE(hosted::verifier::Violations().empty());

    KeAcquireSpinLock(&outgoing, &old); // the wrong way round
    // The first acquire already raised to DISPATCH_LEVEL, so the nested one uses the AtDpcLevel
    // form. The report names this call because the order is broken here, not at the outer acquire.
    KeAcquireSpinLockAtDpcLevel(&serviceWait);
    KeReleaseSpinLockFromDpcLevel(&serviceWait);
    KeReleaseSpinLock(&outgoing, old);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"KeAcquireSpinLockAtDpcLevel", "against the declared order"}))
        << findings;
}

TEST_F(SpinLockTest, SpinLockHeldAcrossAWaitIsReported) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT event;
    // Starts signaled, so the wait below returns at once. The finding is expected all the same: a
    // wait without a time-out counts as blocking even when it need not sleep.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    KeReleaseSpinLock(&lock, old);
    std::string findings = Finish();
    char address[32];
    // The finding has to name this very lock, so its address is printed with %p for the text
    // search.
    std::snprintf(address, sizeof(address), "%p", static_cast<void*>(&lock));
    EXPECT_TRUE(HasFinding(
        findings, {"KeWaitForSingleObject", "spin lock", address, "held across a blocking wait"}))
        << findings;
}

TEST_F(SpinLockTest, MisuseIsReported) {
    struct Case {
        const char* Name;
        void (*Run)();
        const char* Call;
        const char* Text;
    };
    // Static because the cases are captureless lambdas stored as plain function pointers, which
    // cannot reach a local of the test.
    static KSPIN_LOCK lock;
    const Case cases[] = {
        {"release by a non-owner",
         [] {
             KeInitializeSpinLock(&lock);
             // The helper lowers its IRQL but keeps the lock, and the join makes sure it is taken
             // before the main thread releases it.
             std::thread([] {
                 KIRQL old;
                 KeAcquireSpinLock(&lock, &old);
                 // Handed over on purpose: the main thread releases it.
                 KeLowerIrql(old);
             }).join();
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         },
         "KeReleaseSpinLock", "does not hold it"},
        {"release while free",
         [] {
             // Initialising again makes the lock free whatever the case before did with it, so
             // this release finds no holder at all rather than a different one.
             KeInitializeSpinLock(&lock);
             KeReleaseSpinLockFromDpcLevel(&lock);
         },
         "KeReleaseSpinLockFromDpcLevel", "released while not held"},
        {"blocking wait at DISPATCH_LEVEL",
         [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, TRUE);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
             KeLowerIrql(old);
         },
         "KeWaitForSingleObject", "DISPATCH_LEVEL"},
        {"lowering to a higher IRQL", [] { KeLowerIrql(DISPATCH_LEVEL); }, "KeLowerIrql",
         "to the higher IRQL"},
        {"unbalanced critical region", [] { KeLeaveCriticalRegion(); }, "KeLeaveCriticalRegion",
         "never entered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Empties the list so that a case cannot pass on a finding left by the one before it.
        hosted::verifier::ClearViolations();
        c.Run();
        // Brings the thread back to PASSIVE_LEVEL whatever level the case ended at, so the next
        // one starts from a known state.
        KeLowerIrql(PASSIVE_LEVEL);
        std::string findings;
        for (auto& v : hosted::verifier::Violations()) {
            findings += v.Call + ": " + v.Object + ": " + v.Text + "\n";
        }
        EXPECT_TRUE(HasFinding(findings, {c.Call, c.Text})) << findings;
    }
    hosted::verifier::ClearViolations();
    // The lock handed over in the first case is still marked taken by a
    // thread that has ended; clear it for the next tests.
    KeInitializeSpinLock(&lock);
}

TEST_F(SpinLockTest, WaitWithTimeOutZeroIsAllowedAtDispatch) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // A zero time-out only polls: the unsignaled event gives STATUS_TIMEOUT without sleeping,
    // which is why DISPATCH_LEVEL is acceptable here but not with the null time-out in the misuse
    // table.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeLowerIrql(old);
}

TEST_F(SpinLockTest, FastMutexExcludesAndRaisesToApcLevel) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                ExAcquireFastMutex(&mutex);
                EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
                counter++;
                ExReleaseFastMutex(&mutex);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 4 * 2000);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex));
    // Tried from a second thread, since a try by the holder would test recursion instead of
    // exclusion.
    std::thread([&] { EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex)); }).join();
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SpinLockTest, FastMutexRecursionIsReported) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    // The same thread asks again. The test reaches its release only because the hosted kernel
    // reports the recursion and returns instead of waiting for ever.
    ExAcquireFastMutex(&mutex);
    ExReleaseFastMutex(&mutex);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"ExAcquireFastMutex", "not recursive"})) << findings;
}

} // namespace
