// Reads and writes with real threads (CI runs this suite under
// ThreadSanitizer too): many threads reading and writing one file on a
// memfs volume, each in its own stripe so every result can be checked, and
// an unmount while reads and writes are in flight, which must complete
// every one of them exactly once, and split writes cancelled while the
// service fetches their data. Each test ends with the verifier check.
#include <atomic>
#include <random>
#include <thread>

#include "readwrite_fixture.h"

#include "hosted/random.h"

namespace tarvo_readwrite_test {
namespace {

class ReadWriteConcurrencyTest : public ReadWriteTest {};

TEST_F(ReadWriteConcurrencyTest, ManyThreadsReadAndWriteOneFile) {
    uint64_t Seed = hosted::random::SeedFromEnvironment();
    SCOPED_TRACE("replay with TARVO_SEED=" + std::to_string(Seed));
    MountMemfs(4);
    constexpr int Threads = 8;
    // One handle per thread: a synchronous handle serialises its own calls.
    std::vector<HANDLE> Handles;
    for (int T = 0; T < Threads; ++T) {
        Handles.push_back(OpenReadWrite(u"\\shared.bin"));
    }
    constexpr ULONG Stripe = 40000; // crosses the one-record limit
    std::atomic<int> Failures{0};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T) {
        Workers.emplace_back([&, T] {
            HANDLE H = Handles[T];
            std::mt19937_64 Random(Seed + T);
            for (int Round = 0; Round < 12; ++Round) {
                ULONG Length = 1 + (ULONG)(Random() % Stripe);
                std::vector<UCHAR> Data = Pattern(Length, (unsigned)Random());
                LONGLONG Offset = (LONGLONG)T * Stripe;
                Transfer W = Write(H, Data, Offset);
                std::vector<UCHAR> Back(Length);
                Transfer R = Read(H, Back, Offset);
                if (W.Status != STATUS_SUCCESS || W.Information != Length ||
                    R.Status != STATUS_SUCCESS || R.Information != Length || Back != Data) {
                    Failures++;
                }
            }
        });
    }
    for (auto& W : Workers) {
        W.join();
    }
    EXPECT_EQ(Failures.load(), 0);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(ReadWriteConcurrencyTest, UnmountWithReadsAndWritesInFlight) {
    MountMemfs(4);
    std::vector<HANDLE> Handles;
    for (int T = 0; T < 6; ++T) {
        Handles.push_back(OpenReadWrite(u"\\busy.bin"));
    }
    std::vector<UCHAR> Seed = Pattern(100000);
    ASSERT_EQ(Write(Handles[0], Seed, 0).Status, STATUS_SUCCESS);
    std::atomic<bool> Stop{false};
    std::atomic<int> Unexpected{0};
    std::atomic<int> Transfers{0};
    std::atomic<int> Finished{0};
    std::mutex SeenLock;
    std::vector<NTSTATUS> Seen;
    std::vector<std::thread> Workers;
    for (int T = 0; T < 6; ++T) {
        Workers.emplace_back([&, T] {
            HANDLE H = Handles[T];
            std::vector<UCHAR> Buffer(T % 2 == 0 ? 50000 : 512);
            struct Leaving {
                std::atomic<int>& Count;
                ~Leaving() { Count++; }
            } Leave{Finished};
            while (!Stop.load()) {
                Transfer X = T % 2 == 0 ? Write(H, Buffer, T * 1000) : Read(H, Buffer, T * 10);
                Transfers++;
                if (X.Status == STATUS_SUCCESS) {
                    continue;
                }
                // Once the volume goes, requests fail; none may hang or
                // succeed with garbage.
                if (X.Status != STATUS_NO_SUCH_DEVICE && X.Status != STATUS_CANCELLED &&
                    X.Status != STATUS_INVALID_DEVICE_REQUEST &&
                    X.Status != STATUS_INVALID_PARAMETER && X.Status != STATUS_DEVICE_NOT_READY &&
                    X.Status != STATUS_VOLUME_DISMOUNTED && X.Status != STATUS_FILE_CLOSED) {
                    std::lock_guard Guard(SeenLock);
                    Seen.push_back(X.Status);
                    Unexpected++;
                }
                if (!NT_SUCCESS(X.Status)) {
                    return;
                }
            }
        });
    }
    // Unmount once the workers have done a few transfers (or all stopped),
    // so that requests are in flight when the volume goes.
    while (Transfers.load() < 4 * 6 && Finished.load() < 6) {
        std::this_thread::yield();
    }
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
    Stop = true;
    for (auto& W : Workers) {
        W.join();
    }
    EXPECT_EQ(Unexpected.load(), 0)
        << "first unexpected status 0x" << std::hex << (Seen.empty() ? 0 : Seen[0]);
}

// A write too large for one record cancelled by the application while
// the service's threads fetch its data, round after round (a file of its
// own each, so that a service thread still busy with an earlier round
// cannot blur this one): each write ends once, written whole or cancelled;
// a cancelled one leaves its file empty or (when the service had its data
// already) as the write says, never a part of it; and no stored record
// outlives its write (the verifier's check).
TEST_F(ReadWriteConcurrencyTest, ASplitWriteCancelledWhileItsDataIsFetched) {
    MountMemfs(4);
    constexpr ULONG Size = 2 * 32768 + 500;
    int Cancelled = 0;
    for (int Round = 0; Round < 40; ++Round) {
        SCOPED_TRACE(Round);
        std::string Name = "\\fetched" + std::to_string(Round) + ".bin";
        std::u16string Path(Name.begin(), Name.end());
        HANDLE Async = OpenReadWrite(Path, 0);
        std::vector<UCHAR> Data = Pattern(Size, (unsigned)Round + 2);
        NTSTATUS Status = STATUS_PENDING;
        ULONG_PTR Information = 0;
        {
            hosted::ps::Attach As(App);
            HANDLE Event = nullptr;
            ASSERT_EQ(NtCreateEvent(&Event, 0, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
            IO_STATUS_BLOCK IoStatus{};
            LARGE_INTEGER At{};
            NTSTATUS Returned = NtWriteFile(Async, Event, nullptr, nullptr, &IoStatus, Data.data(),
                                            Size, &At, nullptr);
            IO_STATUS_BLOCK CancelStatus{};
            NtCancelIoFile(Async, &CancelStatus);
            if (Returned == STATUS_PENDING) {
                NtWaitForSingleObject(Event, FALSE, nullptr);
            }
            NtClose(Event);
            Status = __atomic_load_n(&IoStatus.Status, __ATOMIC_ACQUIRE);
            Information = IoStatus.Information;
        }
        std::vector<UCHAR> Stored = Fs.Contents(Path);
        if (Status == STATUS_SUCCESS) {
            EXPECT_EQ(Information, Size);
            EXPECT_TRUE(Stored == Data) << "a write that succeeded is all there";
        } else {
            ASSERT_EQ(Status, STATUS_CANCELLED);
            EXPECT_TRUE(Stored.empty() || Stored == Data) << "nothing or all of it";
            ++Cancelled;
        }
    }
    RecordProperty("cancelled", Cancelled);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_readwrite_test
