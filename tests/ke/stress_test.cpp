// A randomised race of the wait machinery: producers release units of
// several semaphores while consumers take them with wait-any over random
// subsets, polls and polled wait-alls. Whatever the interleaving, every unit
// released is taken exactly once. The run's seed is printed on failure and
// TARVO_SEED=<seed> replays it.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "hosted/random.h"
#include "kernel_fixture.h"
#include "platform/ex.h"

namespace {

// Races producers against consumers over shared semaphores, then balances the books: units taken
// plus units still in the semaphores must equal units released. Each thread draws its choices from
// a generator of its own. Producers are joined first, and only then is the stop event set, which
// consumers notice when a wait-any returns index 0. The totals are compared after every thread has
// ended.
class StressTest : public KernelTest {};

TEST_F(StressTest, EveryReleasedUnitIsTakenExactlyOnce) {
    uint64_t seed = hosted::random::SeedFromEnvironment();
    SCOPED_TRACE("TARVO_SEED=" + std::to_string(seed));
    constexpr int Semaphores = 4;
    constexpr int Producers = 3;
    constexpr int Consumers = 4;
    constexpr int ReleasesPerProducer = 3000;

    KSEMAPHORE sems[Semaphores];
    for (auto& s : sems) {
        KeInitializeSemaphore(&s, 0, MAXLONG);
    }
    // A notification event stays signaled, so one set lets all the consumers out.
    KEVENT stop;
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    std::atomic<long> released{0}, taken{0};
    std::vector<uint64_t> seeds;
    for (int i = 0; i < Producers + Consumers; i++) {
        // Drawn before any thread starts, so scheduling cannot change which seed a thread gets:
        // producers use 0 to 2, consumers 3 to 6.
        seeds.push_back(hosted::random::Next());
    }

    std::vector<std::thread> threads;
    for (int p = 0; p < Producers; p++) {
        threads.emplace_back([&, p] {
            std::mt19937_64 rng(seeds[p]);
            for (int i = 0; i < ReleasesPerProducer; i++) {
                LONG n = LONG(rng() % 3) + 1;
                KeReleaseSemaphore(&sems[rng() % Semaphores], IO_NO_INCREMENT, n, FALSE);
                // Added after the release, so taken may briefly run ahead of released; only the
                // final totals are comparable.
                released += n;
            }
        });
    }
    for (int c = 0; c < Consumers; c++) {
        threads.emplace_back([&, c] {
            std::mt19937_64 rng(seeds[Producers + c]);
            // Up to five objects are waited on at once, more than the thread's built-in wait
            // blocks cover, so the caller must supply them.
            KWAIT_BLOCK blocks[Semaphores + 1];
            LARGE_INTEGER zero;
            zero.QuadPart = 0;
            for (;;) {
                PVOID objects[Semaphores + 1] = {&stop};
                ULONG count = 1 + ULONG(rng() % Semaphores);
                for (ULONG i = 1; i <= count; i++) {
                    // The same semaphore may be drawn twice; a wait-any still takes just one unit.
                    objects[i] = &sems[rng() % Semaphores];
                }
                switch (rng() % 4) {
                case 0: { // poll a pair for both at once
                    // The second index is 1 to 3, so the pair never names sems[0] twice. Wait-all
                    // takes a unit from both or from neither, hence the count of 2.
                    PVOID pair[2] = {&sems[0], &sems[1 + rng() % (Semaphores - 1)]};
                    if (KeWaitForMultipleObjects(2, pair, WaitAll, Executive, KernelMode, FALSE,
                                                 &zero, nullptr) == STATUS_WAIT_0) {
                        taken += 2;
                    }
                    break;
                }
                case 1: { // poll one
                    // Slot 0 is the stop event and count is at least 1, so slot 1 holds a
                    // semaphore.
                    if (KeWaitForSingleObject(objects[1], Executive, KernelMode, FALSE, &zero) ==
                        STATUS_WAIT_0) {
                        taken++;
                    }
                    break;
                }
                default: { // block on several, or on the stop event
                    NTSTATUS s = KeWaitForMultipleObjects(count + 1, objects, WaitAny, Executive,
                                                          KernelMode, FALSE, nullptr, blocks);
                    if (s == STATUS_WAIT_0) {
                        return;
                    }
                    // The status gives the index of the object that ended the wait: with count 2,
                    // only 1 and 2 are semaphores.
                    ASSERT_GE(s, STATUS_WAIT_0 + 1);
                    ASSERT_LE(s, NTSTATUS(STATUS_WAIT_0 + count));
                    taken++;
                }
                }
            }
        });
    }
    for (int p = 0; p < Producers; p++) {
        threads[p].join();
    }
    KeSetEvent(&stop, IO_NO_INCREMENT, FALSE);
    for (size_t i = Producers; i < threads.size(); i++) {
        threads[i].join();
    }
    long left = 0;
    for (auto& s : sems) {
        // SignalState is the number of units nobody took. Reading it directly relies on all
        // threads having been joined.
        left += s.Header.SignalState;
        EXPECT_TRUE(IsListEmpty(&s.Header.WaitListHead));
    }
    EXPECT_EQ(taken.load() + left, released.load());
}

} // namespace
