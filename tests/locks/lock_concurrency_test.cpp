// Byte-range locks and flushes with real threads (CI runs this suite under
// ThreadSanitizer too), on a memfs volume whose locks the driver keeps: a
// waiting lock cancelled while an unlock grants it, which ends exactly once
// either way; many threads locking and unlocking overlapping ranges, each
// grant checked against a model of the locks held, then a sequential run in
// which the model predicts every answer; flushes racing writes, which lose
// nothing. Each test ends with the verifier check.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "locks_fixture.h"

#include "hosted/random.h"

namespace tarvo_locks_test {
namespace {

// Races lock, unlock, cancel and flush calls on a memfs volume and checks that the outcome is one
// the rules allow. The cancel test lets an unlock and a cancel compete for one waiting lock. The
// model test mirrors granted locks in a list of Held entries, first from several threads, where
// the list can only show up conflicts, then from one thread, where it predicts each status. The
// flush test compares the file's final bytes with what was written. Shared results are read once
// the threads have been joined.
class LockConcurrencyTest : public LocksTest {};

TEST_F(LockConcurrencyTest, AWaitingLockCancelledWhileItIsGrantedEndsOnceEitherWay) {
    MountMemfs(2);
    HANDLE Holder = OpenReadWrite(u"\\race.bin");
    HANDLE Async = OpenAsync(u"\\race.bin");
    ASSERT_NE(Async, nullptr);
    int Granted = 0, Cancelled = 0;
    // Either side may win a round, so neither outcome is required to occur; the two counts only
    // have to add up to 150.
    for (int Round = 0; Round < 150; ++Round) {
        // This covers bytes 0 to 9 and the waiting lock wants 5 to 14, so they meet at 5 to 9 and
        // the second request has to wait.
        ASSERT_EQ(Lock(Holder, {0, 10}), STATUS_SUCCESS);
        hosted::ps::Attach As(App);
        WaitingLock W;
        StartWaitingLock(Async, {5, 10}, W);
        // Asserted before the thread exists, because leaving the test with an unjoined std::thread
        // would terminate the program.
        ASSERT_EQ(W.Returned, STATUS_PENDING);
        std::atomic<bool> Go{false};
        std::thread Unlocker([&] {
            // Holds the unlock back until the thread is up, so that the unlock and the cancel
            // start close together.
            while (!Go.load()) {
                std::this_thread::yield();
            }
            EXPECT_EQ(Unlock(Holder, {0, 10}), STATUS_SUCCESS);
        });
        Go.store(true);
        IO_STATUS_BLOCK CancelStatus{};
        // The result is not checked: if the unlock got there first, there is nothing left to
        // cancel.
        NtCancelIoFile(Async, &CancelStatus);
        // After the join both the unlock and the cancel have been issued, so the request has a
        // reason to end whichever came first.
        Unlocker.join();
        NTSTATUS Ended = FinishWaitingLock(W);
        // The final status is compared with the real lock state: after success the unlock must
        // work, after a cancel it must find nothing. Either way the range is free for the next
        // round.
        if (Ended == STATUS_SUCCESS) {
            ++Granted;
            EXPECT_EQ(Unlock(Async, {5, 10}), STATUS_SUCCESS) << "a granted lock is held";
        } else {
            ++Cancelled;
            EXPECT_EQ(Ended, STATUS_CANCELLED);
            EXPECT_EQ(Unlock(Async, {5, 10}), STATUS_RANGE_NOT_LOCKED)
                << "a cancelled lock is not held";
        }
    }
    EXPECT_EQ(Granted + Cancelled, 150);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

// The locks the threads hold, as they believe them held: a lock enters
// after its grant and leaves before its unlock, so every entry is held by
// the package too, and two entries may never conflict.
struct Held {
    // Index of both the thread and its handle in Handles.
    int Owner;
    ULONG Key;
    LONGLONG Offset;
    LONGLONG Length;
    bool Exclusive;
};

// Ranges are half-open: {0, 10} and {5, 10} overlap since 0 < 15 and 5 < 10, while {0, 5} and {5,
// 5} only touch. An empty range conflicts with nothing. Owner and key are not looked at, so two
// overlapping locks of one handle conflict as well if either is exclusive.
bool Conflicts(const Held& A, const Held& B) {
    bool Overlap = A.Length != 0 && B.Length != 0 && A.Offset < B.Offset + B.Length &&
                   B.Offset < A.Offset + A.Length;
    return Overlap && (A.Exclusive || B.Exclusive);
}

TEST_F(LockConcurrencyTest, ManyThreadsLockAndUnlockOverlappingRangesAsAModelSays) {
    // The same seed repeats each thread's choices, but not the way the threads interleave.
    uint64_t Seed = hosted::random::SeedFromEnvironment();
    SCOPED_TRACE("replay with TARVO_SEED=" + std::to_string(Seed));
    MountMemfs(2);
    constexpr int Threads = 6;
    constexpr int Operations = 250;
    // Small, so that random ranges often collide. Offsets run from 0 to 63 and lengths from 0 to
    // 16, so a range may reach past the end of the file.
    constexpr LONGLONG Space = 64;
    std::vector<HANDLE> Handles;
    for (int T = 0; T < Threads; ++T) {
        Handles.push_back(OpenReadWrite(u"\\model.bin"));
    }
    // Gives the file its 64 bytes, so that the reads made later start at an offset that holds
    // data.
    ASSERT_EQ(WriteRange(Handles[0], 0, (ULONG)Space), STATUS_SUCCESS);

    std::mutex ModelLock;
    std::vector<Held> Model; // guarded by ModelLock
    std::atomic<int> Failures{0};
    // Draws key 0 or 1, and an exclusive lock two times in three. Zero lengths are included on
    // purpose by the range of the modulus.
    auto RandomLock = [&](std::mt19937_64& Random, int Owner) {
        Held L;
        L.Owner = Owner;
        L.Key = (ULONG)(Random() % 2);
        L.Offset = (LONGLONG)(Random() % Space);
        L.Length = (LONGLONG)(Random() % 17);
        L.Exclusive = Random() % 3 != 0;
        return L;
    };

    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T) {
        Workers.emplace_back([&, T] {
            // Each thread has its own generator, so no state is shared and the sequences differ.
            std::mt19937_64 Random(Seed + T);
            std::vector<Held> Mine;
            for (int Op = 0; Op < Operations; ++Op) {
                // A thread holds at most three locks; at three it has to unlock. With none held
                // and the coin against locking, the operation does nothing.
                if (Mine.size() < 3 && Random() % 2 == 0) {
                    Held L = RandomLock(Random, T);
                    NTSTATUS S = Lock(Handles[T], {L.Offset, L.Length}, L.Exclusive, L.Key);
                    // A refusal is normal here, since another thread may hold the range. Other
                    // failures are counted.
                    if (S == STATUS_LOCK_NOT_GRANTED) {
                        continue;
                    }
                    if (S != STATUS_SUCCESS) {
                        Failures++;
                        continue;
                    }
                    // Held over both the check and the insert, so two threads cannot each miss the
                    // other's conflicting entry.
                    std::lock_guard Guard(ModelLock);
                    for (const Held& Other : Model) {
                        if (Conflicts(L, Other)) {
                            Failures++; // two conflicting locks held at once
                        }
                    }
                    Model.push_back(L);
                    Mine.push_back(L);
                } else if (!Mine.empty()) {
                    size_t Pick = Random() % Mine.size();
                    Held L = Mine[Pick];
                    Mine.erase(Mine.begin() + (ptrdiff_t)Pick);
                    {
                        // The entry has to go before the unlock below. If it stayed, another
                        // thread could be granted the freed range and count a conflict that never
                        // was.
                        std::lock_guard Guard(ModelLock);
                        for (size_t I = 0; I < Model.size(); ++I) {
                            // Exclusive is not compared: entries alike in all else are either both
                            // shared or empty, so it does not matter which one goes.
                            if (Model[I].Owner == T && Model[I].Key == L.Key &&
                                Model[I].Offset == L.Offset && Model[I].Length == L.Length) {
                                Model.erase(Model.begin() + (ptrdiff_t)I);
                                break;
                            }
                        }
                    }
                    // Inside its own exclusive lock a handle always reads
                    // (a read carries key 0, so only a key-0 lock is its own).
                    if (L.Exclusive && L.Key == 0 && L.Length != 0 &&
                        ReadRange(Handles[T], L.Offset, (ULONG)L.Length) != STATUS_SUCCESS) {
                        Failures++;
                    }
                    if (Unlock(Handles[T], {L.Offset, L.Length}, L.Key) != STATUS_SUCCESS) {
                        Failures++;
                    }
                }
            }
            // Releases the locks, up to three, that the thread still holds after its last
            // operation.
            for (const Held& L : Mine) {
                {
                    std::lock_guard Guard(ModelLock);
                    // Removes equal entries all at once, so a duplicate later in Mine finds none.
                    // That is harmless, as the model may list fewer locks than are held, but not
                    // more.
                    std::erase_if(Model, [&](const Held& M) {
                        return M.Owner == T && M.Key == L.Key && M.Offset == L.Offset &&
                               M.Length == L.Length;
                    });
                }
                if (Unlock(Handles[T], {L.Offset, L.Length}, L.Key) != STATUS_SUCCESS) {
                    Failures++;
                }
            }
        });
    }
    // After the joins Model belongs to this thread alone and is used without ModelLock from here
    // on.
    for (auto& W : Workers) {
        W.join();
    }
    EXPECT_EQ(Failures.load(), 0);
    EXPECT_TRUE(Model.empty());
    // Every range began below 64, so a non-empty one left behind would overlap this lock on bytes
    // 0 to 63.
    ASSERT_EQ(Lock(Handles[0], {0, Space}), STATUS_SUCCESS) << "nothing is left held";
    ASSERT_EQ(Unlock(Handles[0], {0, Space}), STATUS_SUCCESS);

    // One thread, several handles: the model now predicts every answer,
    // refusals included.
    std::mt19937_64 Random(Seed);
    for (int Op = 0; Op < 400; ++Op) {
        int Owner = (int)(Random() % Threads);
        if (Random() % 2 == 0) {
            Held L = RandomLock(Random, Owner);
            // With no other thread about, the model knows the answer before the call: granted if
            // nothing conflicts, otherwise refused.
            bool Fits = std::none_of(Model.begin(), Model.end(),
                                     [&](const Held& M) { return Conflicts(L, M); });
            NTSTATUS S = Lock(Handles[Owner], {L.Offset, L.Length}, L.Exclusive, L.Key);
            ASSERT_EQ(S, Fits ? STATUS_SUCCESS : STATUS_LOCK_NOT_GRANTED) << "operation " << Op;
            if (Fits) {
                Model.push_back(L);
            }
        } else {
            Held L = RandomLock(Random, Owner);
            auto Found = std::find_if(Model.begin(), Model.end(), [&](const Held& M) {
                return M.Owner == Owner && M.Key == L.Key && M.Offset == L.Offset &&
                       M.Length == L.Length;
            });
            // A random range seldom matches a held one. When it does not, three times in four a
            // held entry is used instead; otherwise the unlock must fail.
            if (Found == Model.end() && !Model.empty() && Random() % 4 != 0) {
                // Mostly unlock something held, sometimes a range never locked.
                Found = Model.begin() + (ptrdiff_t)(Random() % Model.size());
                // Takes over the entry's owner too, so the unlock goes through the handle that
                // holds the lock and not the one drawn above.
                L = *Found;
            }
            NTSTATUS S = Unlock(Handles[L.Owner], {L.Offset, L.Length}, L.Key);
            ASSERT_EQ(S, Found != Model.end() ? STATUS_SUCCESS : STATUS_RANGE_NOT_LOCKED)
                << "operation " << Op;
            if (Found != Model.end()) {
                Model.erase(Found);
            }
        }
    }
    // Locks still listed in Model are not unlocked first; the unmount has to succeed all the same.
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(LockConcurrencyTest, FlushesRacingWritesLoseNothing) {
    MountMemfs(3);
    HANDLE Writer = OpenReadWrite(u"\\flushed.bin");
    HANDLE Flusher = OpenReadWrite(u"\\flushed.bin");
    constexpr int Chunks = 48;
    constexpr ULONG Chunk = 4096;
    std::atomic<int> Failures{0};
    // Flushes through a second handle to the same file while the test thread writes, so a flush
    // can fall before, between or during writes.
    std::thread Flushing([&] {
        for (int I = 0; I < Chunks; ++I) {
            if (Flush(Flusher) != STATUS_SUCCESS) {
                Failures++;
            }
        }
    });
    std::vector<UCHAR> Expected;
    for (int I = 0; I < Chunks; ++I) {
        std::vector<UCHAR> Data = tarvo_readwrite_test::Pattern(Chunk, (unsigned)I + 1);
        // Chunks lie end to end: the last, number 47, starts at 192512 and brings the file to
        // 196608 bytes.
        Transfer W = Write(Writer, Data, (LONGLONG)I * Chunk);
        if (W.Status != STATUS_SUCCESS || W.Information != Chunk) {
            Failures++;
        }
        Expected.insert(Expected.end(), Data.begin(), Data.end());
    }
    Flushing.join();
    EXPECT_EQ(Failures.load(), 0);
    // Covers the writes made after the last racing flush, so that the volume's own contents can be
    // compared next.
    EXPECT_EQ(Flush(Writer), STATUS_SUCCESS);
    EXPECT_EQ(Fs.Contents(u"\\flushed.bin"), Expected);
    // The racing thread asked for 48 flushes and the test for one more; at least 48 must have
    // reached the file system.
    EXPECT_GE(Fs.Stats().Flushes, (uint64_t)Chunks);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_locks_test
