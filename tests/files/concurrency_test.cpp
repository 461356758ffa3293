// Files and handles under real threads (CI runs these under
// ThreadSanitizer too): many applications opening, closing and opening
// again one name (never more than one FCB for it), an open racing the
// close of the last handle of its file, relative opens racing the close of
// the handle they are relative to, opens cancelled while the service
// answers them, the collector aging FCBs while opens revive them, and an
// unmount with opens in flight. Randomised rounds take one seed, printed on
// failure and replayed with TARVO_SEED.
#include <barrier>

#include "files_mount_fixture.h"

namespace tarvo_files_test {
namespace {

class ConcurrencyTest : public FilesMountTest, public ::testing::WithParamInterface<bool> {
  protected:
    // With a collector (the parameter) FCBs wait on the garbage list and
    // are revived; without one they go with their last handle.
    void MountForRaces() {
        MountScripted({}, GetParam() ? 500 : 0, true, 3);
        Scripted.Answer(IRP_MJ_CREATE, OpenAnswer());
    }
};

TEST_P(ConcurrencyTest, OneFcbPerNameWhateverTheApplicationsDo) {
    MountForRaces();
    const std::u16string Name = u"\\same";
    const std::u16string Upper = u"\\SAME";
    constexpr int Threads = 6;
    constexpr int Rounds = 60;
    std::atomic<int> Wrong{0};
    std::vector<std::thread> Apps;
    for (int T = 0; T < Threads; ++T) {
        Apps.emplace_back([&, T] {
            PEPROCESS Process = T % 2 ? App : Service;
            for (int R = 0; R < Rounds; ++R) {
                // Every spelling names the one file.
                AppOpen Open = OpenAs(Process, R % 2 ? u"\\SAME" : Name);
                if (Open.Status != STATUS_SUCCESS) {
                    Wrong++;
                    continue;
                }
                if (FcbCount(&Name) + FcbCount(&Upper) != 1) {
                    Wrong++;
                }
                CloseAs(Process, Open.Handle);
            }
        });
    }
    for (auto& Thread : Apps) {
        Thread.join();
    }
    EXPECT_EQ(Wrong.load(), 0);
    if (!GetParam()) {
        ASSERT_TRUE(WaitFor([&] { return FcbCount() == 0; }));
    }
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_P(ConcurrencyTest, AnOpenRacesTheCloseOfTheLastHandle) {
    MountForRaces();
    const std::u16string Name = u"\\raced";
    std::barrier Start(2);
    for (int Round = 0; Round < 100; ++Round) {
        AppOpen First = OpenFile(Name);
        ASSERT_EQ(First.Status, STATUS_SUCCESS);
        AppOpen Second;
        std::thread Closer([&] {
            Start.arrive_and_wait();
            CloseFile(First.Handle);
        });
        std::thread Opener([&] {
            Start.arrive_and_wait();
            Second = OpenFile(Name);
        });
        Closer.join();
        Opener.join();
        ASSERT_EQ(Second.Status, STATUS_SUCCESS) << "round " << Round;
        EXPECT_EQ(FcbCount(&Name), 1u);
        EXPECT_EQ(ReadAcquire(&FcbOf(Second.Handle)->ReferenceCount), 1);
        CloseFile(Second.Handle);
    }
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_P(ConcurrencyTest, RelativeOpensAgainstAHandleBeingClosed) {
    MountForRaces();
    std::barrier Start(2);
    for (int Round = 0; Round < 60; ++Round) {
        AppOpen Dir = OpenFile(u"\\reldir");
        ASSERT_EQ(Dir.Status, STATUS_SUCCESS);
        AppOpen Child;
        std::thread Opener([&] {
            OpenArgs Relative;
            Relative.Root = Dir.Handle;
            Start.arrive_and_wait();
            Child = OpenFile(u"child", Relative);
        });
        std::thread Closer([&] {
            Start.arrive_and_wait();
            CloseFile(Dir.Handle);
        });
        Opener.join();
        Closer.join();
        // Either the related handle was still there (the open names the
        // child below it) or it was gone already.
        if (Child.Status == STATUS_SUCCESS) {
            EXPECT_EQ(tarvo_mount_test::Text(&FcbOf(Child.Handle)->FileName), u"\\reldir\\child");
            CloseFile(Child.Handle);
        } else {
            EXPECT_EQ(Child.Status, STATUS_INVALID_HANDLE) << "round " << Round;
        }
    }
    ASSERT_TRUE(WaitFor([&] { return FcbCount(nullptr, true) == 0; }));
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_P(ConcurrencyTest, AnOpenCancelledWhileTheServiceAnswersIt) {
    MountForRaces();
    unsigned Seed = TestSeed();
    SCOPED_TRACE("TARVO_SEED=" + std::to_string(Seed));
    std::mt19937 Random(Seed);
    int Succeeded = 0, Cancelled = 0;
    for (int Round = 0; Round < 150; ++Round) {
        NTSTATUS Returned = 0;
        KernelFile& File =
            KernelOpen(u"\\cancel" + std::u16string(1, u'a' + Round % 3), FILE_OPEN, &Returned);
        ASSERT_EQ(Returned, STATUS_PENDING);
        // The answer is on its way or already there.
        for (unsigned Spin = Random() % 2000; Spin > 0; --Spin) {
            std::this_thread::yield();
        }
        IoCancelIrp(File.Irp);
        ASSERT_TRUE(File.WaitDone()) << "round " << Round;
        NTSTATUS Status = File.Final();
        if (Status == STATUS_SUCCESS) {
            ++Succeeded;
            EXPECT_NE(File.FileObject.FsContext2, nullptr);
            KernelCloseFile(File);
        } else {
            ++Cancelled;
            EXPECT_EQ(Status, STATUS_CANCELLED) << "round " << Round;
            EXPECT_EQ(File.FileObject.FsContext2, nullptr);
        }
    }
    RecordProperty("succeeded", Succeeded);
    RecordProperty("cancelled", Cancelled);
    ASSERT_TRUE(WaitFor([&] { return GetParam() || FcbCount() == 0; }));
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_P(ConcurrencyTest, TheCollectorAgesWhileOpensReviveItsFcbs) {
    if (!GetParam()) {
        GTEST_SKIP() << "needs a collector";
    }
    // The test clock runs fast here: requests must not time out meanwhile.
    MountTimeoutMs = 300000;
    MountForRaces();
    unsigned Seed = TestSeed();
    SCOPED_TRACE("TARVO_SEED=" + std::to_string(Seed));
    std::atomic<bool> Stop{false};
    std::atomic<int> Wrong{0};
    std::vector<std::thread> Apps;
    for (int T = 0; T < 4; ++T) {
        Apps.emplace_back([&, T] {
            std::mt19937 Random(Seed + T);
            for (int R = 0; R < 80; ++R) {
                std::u16string Name = u"\\aged" + std::u16string(1, u'0' + Random() % 4);
                AppOpen Open = OpenAs(T % 2 ? App : Service, Name);
                if (Open.Status != STATUS_SUCCESS) {
                    Wrong++;
                    continue;
                }
                CloseAs(T % 2 ? App : Service, Open.Handle);
            }
        });
    }
    std::thread Clock([&] {
        while (!Stop) {
            hosted::clock::AdvanceMs(100);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto& Thread : Apps) {
        Thread.join();
    }
    Stop = true;
    Clock.join();
    EXPECT_EQ(Wrong.load(), 0);
    TarvoAcquireVcbResource(Vcb, FALSE, "test");
    ULONGLONG Passes = Vcb->GarbagePassesMetric;
    ULONGLONG Reused = Vcb->FcbsReusedMetric;
    TarvoReleaseVcbResource(Vcb);
    EXPECT_GT(Passes, 0u);
    RecordProperty("reused", (int)Reused);
    EXPECT_LE(FcbCount(), 4u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_P(ConcurrencyTest, UnmountWithOpensInFlight) {
    MountForRaces();
    std::atomic<bool> Unmounted{false};
    std::atomic<int> Opened{0};
    std::vector<std::thread> Apps;
    for (int T = 0; T < 4; ++T) {
        Apps.emplace_back([&, T] {
            PEPROCESS Process = T % 2 ? App : Service;
            std::vector<HANDLE> Kept;
            for (int R = 0; R < 200 && !(Unmounted && R > 20); ++R) {
                AppOpen Open = OpenAs(Process, u"\\flight" + std::u16string(1, u'0' + R % 5));
                if (Open.Status == STATUS_SUCCESS) {
                    Opened++;
                    // Some handles stay open across the unmount.
                    if (R % 3 == 0) {
                        Kept.push_back(Open.Handle);
                    } else {
                        CloseAs(Process, Open.Handle);
                    }
                }
            }
            for (HANDLE Handle : Kept) {
                CloseAs(Process, Handle);
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return Opened.load() >= 10; }));
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
    Unmounted = true;
    for (auto& Thread : Apps) {
        Thread.join();
    }
    EXPECT_EQ(FcbCount(nullptr, true), 0u) << "every handle is closed: nothing references an FCB";
}

INSTANTIATE_TEST_SUITE_P(Collector, ConcurrencyTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "With" : "Without"; });

} // namespace
} // namespace tarvo_files_test
