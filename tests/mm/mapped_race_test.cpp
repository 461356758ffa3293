// Mapped files under real threads (these run under ThreadSanitizer too): a
// view written by several threads while other threads read the same range
// through a handle (whose reads flush the range first, racing the writers'
// faults with paging writes); a flush that meets a paging write of the same
// page already under way; and many threads touching the same absent pages
// at once, each page read in exactly once.
#include <atomic>
#include <chrono>
#include <thread>

#include "mm_fixture.h"
#include "support/side_thread.h"

namespace {

using tarvo::testing::SideThread;
using MappedRaceTest = MappedTest;

TEST_F(MappedRaceTest, AViewWrittenWhileTheSameRangeIsReadThroughAHandle) {
    constexpr size_t Size = 16 * 4096;
    constexpr int Writers = 4;
    constexpr int Rounds = 200;
    HANDLE file = OpenFile(u"r.bin", std::vector<UCHAR>(Size, 0));
    HANDLE section = SectionOrFail(file, PAGE_READWRITE);
    UCHAR* view = MapOrFail(section, PAGE_READWRITE);
    HANDLE reader = Reopen(u"r.bin", GENERIC_READ | SYNCHRONIZE);
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};

    // Each writer owns a quarter of the file and fills it with its round.
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w) {
        writers.emplace_back([&, w] {
            UCHAR* part = view + w * (Size / Writers);
            for (int round = 1; round <= Rounds; ++round) {
                memset(part, round, Size / Writers);
            }
        });
    }
    // Readers see each byte go only forward, never past the last round.
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            std::vector<UCHAR> seen(Size, 0), now(Size);
            do {
                IO_STATUS_BLOCK iosb{};
                if (Read(reader, now.data(), Size, 0, &iosb) != STATUS_SUCCESS ||
                    iosb.Information != Size) {
                    failures++;
                    return;
                }
                for (size_t i = 0; i < Size; i += 512) {
                    if (now[i] < seen[i] || now[i] > Rounds) {
                        failures++;
                    }
                    seen[i] = now[i];
                }
            } while (writing.load());
        });
    }
    for (std::thread& t : writers) {
        t.join();
    }
    writing.store(false);
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Once the writers are done a read sees all they wrote.
    std::vector<UCHAR> last(Size);
    ASSERT_EQ(Read(reader, last.data(), Size, 0), STATUS_SUCCESS);
    EXPECT_EQ(last, std::vector<UCHAR>(Size, Rounds));
    EXPECT_EQ(Unmap(view), STATUS_SUCCESS);
    EXPECT_EQ(testfs::Contents(u"\\r.bin"), std::vector<UCHAR>(Size, Rounds));
    Close(reader);
    Close(section);
    Close(file);
}

TEST_F(MappedRaceTest, AFlushThatMeetsAPagingWriteOfItsPageWaitsForItAndWritesAgain) {
    HANDLE file = OpenFile(u"g.bin", Pattern(4096));
    HANDLE section = SectionOrFail(file, PAGE_READWRITE);
    UCHAR* view = MapOrFail(section, PAGE_READWRITE);
    view[0] = 1;
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    testfs::TheState().PagingWriteGate = &gate;
    testfs::ClearIos();
    NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
    SideThread flusher([&] { first = Flush(view, 0); });
    ASSERT_STREQ(flusher.WaitBlockedOrDone(), "KeWaitForSingleObject");
    ASSERT_EQ(Paging(IRP_MJ_WRITE).size(), 1u) << "held at the file system with page 0";
    // Written again while its write is under way: it stays dirty.
    view[0] = 2;
    EXPECT_EQ(StateOf(u"g.bin").DirtyPages, 1u);
    // The file system's own flush of the page meets the write under way.
    uint64_t waits = hosted::mm::TransitionWaits();
    PSECTION_OBJECT_POINTERS sections = SectionsOf(u"g.bin");
    SideThread again([&] {
        IO_STATUS_BLOCK iosb{};
        CcFlushCache(sections, nullptr, 0, &iosb);
        second = iosb.Status;
    });
    auto until = std::chrono::steady_clock::now() + tarvo::testing::SideThreadHangGuard;
    while (hosted::mm::TransitionWaits() == waits && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(again.Done()) << "the second flush waits for the first write";
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    flusher.Join();
    again.Join();
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_SUCCESS);
    EXPECT_EQ(Paging(IRP_MJ_WRITE).size(), 2u);
    EXPECT_EQ(testfs::Contents(u"\\g.bin")[0], 2);
    EXPECT_EQ(StateOf(u"g.bin").DirtyPages, 0u);
    testfs::TheState().PagingWriteGate = nullptr;
    Unmap(view);
    Close(section);
    Close(file);
}

TEST_F(MappedRaceTest, ThreadsTouchingTheSameAbsentPagesReadEachOnce) {
    constexpr size_t Size = 64 * 4096;
    std::vector<UCHAR> bytes = Pattern(Size);
    HANDLE file = OpenFile(u"t.bin", bytes);
    HANDLE section = SectionOrFail(file, PAGE_READONLY);
    UCHAR* view = MapOrFail(section, PAGE_READONLY);
    testfs::ClearIos();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Each thread walks the pages from its own start.
            for (size_t n = 0; n < Size / 4096; ++n) {
                size_t page = (n + t * 11) % (Size / 4096);
                size_t at = page * 4096 + (t * 131) % 4096;
                if (view[at] != bytes[at]) {
                    wrong++;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    ULONG total = 0;
    for (const testfs::IoSeen& io : Paging(IRP_MJ_READ)) {
        total += io.Length;
    }
    EXPECT_EQ(total, Size) << "no page was read twice";
    EXPECT_EQ(StateOf(u"t.bin").ResidentPages, Size / 4096);
    Unmap(view);
    Close(section);
    Close(file);
}

} // namespace
