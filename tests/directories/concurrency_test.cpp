// Listings and watches with real threads (CI runs this suite under
// ThreadSanitizer too): many watchers of one directory while files are
// created and deleted through the volume, a watch cancelled while a change
// is reported, a handle cleaned up while its watch completes, a directory
// listed while it changes, and two first queries of one asynchronous handle
// racing to fix its pattern. Loops are bounded by counts, nothing sleeps;
// each test ends with the verifier check.
#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>

#include "directories/directories_fixture.h"

namespace tarvo_directories_test {
namespace {

using tarvo::testing::ScriptedAnswer;

// Adds a mount that already holds the directory to watch, and a wait that reads only the watch's
// status block, for tests that close the handle before the completion is known.
class DirectoriesConcurrencyTest : public DirectoriesTest {
  protected:
    // An ASSERT here returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    void MountWithDirectory() {
        ASSERT_TRUE(Fs.Add(u"\\d", true));
        ASSERT_NO_FATAL_FAILURE(MountMemfs(4));
    }
    // Polls a watch whose handle may be gone (the caller closed it): its
    // status once written, after a bounded number of looks.
    NTSTATUS PollWatch(Watch& W) {
        hosted::ps::Attach As(App);
        for (int Look = 0; Look < 10000000; ++Look) {
            // StartWatch stores STATUS_PENDING before issuing the call, so any other value means
            // the request has ended. Finish cannot be used here because it waits on the directory
            // handle.
            NTSTATUS Status = __atomic_load_n(&W.IoStatus.Status, __ATOMIC_ACQUIRE);
            if (Status != STATUS_PENDING) {
                return Status;
            }
            NtYieldExecution();
        }
        // Running out of looks gives STATUS_PENDING, which the caller's check does not accept, so
        // a lost completion fails the test instead of hanging it.
        return STATUS_PENDING;
    }
};

TEST_F(DirectoriesConcurrencyTest, ManyWatchersWhileFilesAreCreatedAndDeleted) {
    ASSERT_NO_FATAL_FAILURE(MountWithDirectory());
    constexpr int Watchers = 6;
    constexpr int Files = 30;
    std::vector<HANDLE> Handles;
    for (int I = 0; I < Watchers; ++I) {
        // Options of 0 leave out synchronous I/O, so StartWatch returns STATUS_PENDING at once and
        // the cancelling thread can use the same handle.
        Handles.push_back(OpenDirectory(u"\\d", FILE_OPEN, 0));
    }
    std::atomic<int> Armed{0};
    std::atomic<bool> Done{false};
    std::atomic<int> Unexpected{0};
    // Each thread writes only its own element and the totals are read after the joins, so plain
    // ints are enough.
    std::vector<int> Seen(Watchers, 0);
    std::vector<std::thread> Threads;
    for (int I = 0; I < Watchers; ++I) {
        Threads.emplace_back([&, I] {
            bool First = true;
            while (!Done.load()) {
                // Each turn has its own status block and buffer, which stay alive until Finish has
                // seen the request end.
                auto W = StartWatch(Handles[I], FILE_NOTIFY_CHANGE_FILE_NAME, false, 512);
                // Counted before Started is checked, so a watch that fails to start cannot leave
                // the main thread waiting for Armed forever.
                if (First) {
                    Armed++; // from now on the watch keeps what it hears
                    First = false;
                }
                if (W->Started != STATUS_PENDING) {
                    Unexpected++;
                    return;
                }
                NTSTATUS Status = Finish(*W);
                // STATUS_NOTIFY_ENUM_DIR means the changes did not fit the buffer; the watcher was
                // still told of a change, so it counts as heard.
                if (Status == STATUS_SUCCESS || Status == STATUS_NOTIFY_ENUM_DIR) {
                    Seen[I]++;
                } else if (Status != STATUS_CANCELLED) {
                    Unexpected++;
                }
            }
        });
    }
    // No file is created until every watcher has armed once; otherwise a slow one could start
    // after the last change and end with Seen at 0.
    while (Armed.load() < Watchers) {
        hosted::ps::Attach As(App);
        NtYieldExecution();
    }
    std::thread Changer([&] {
        for (int F = 0; F < Files; ++F) {
            // Gives each file its own name: F = 0 is fa0, 25 is fz0, 26 is fa1 and 29 is fd1.
            std::u16string Name = u"\\d\\f" + std::u16string(1, (char16_t)(u'a' + F % 26)) +
                                  std::u16string(1, (char16_t)(u'0' + F / 26));
            if (CreateThroughVolume(Name) != STATUS_SUCCESS ||
                DeleteThroughVolume(Name) != STATUS_SUCCESS) {
                Unexpected++;
            }
        }
    });
    Changer.join();
    Done = true;
    // A watcher parked again after the last change is cancelled out, as
    // often as it takes for every one to notice Done.
    std::atomic<bool> Joined{false};
    // One pass is not enough: a watcher may read Done as false, miss the cancel, and only then
    // park. Cancelling therefore goes on until all watchers have been joined.
    std::thread Canceller([&] {
        hosted::ps::Attach As(App);
        while (!Joined.load()) {
            for (HANDLE H : Handles) {
                IO_STATUS_BLOCK Cancel{};
                // The null status block selects all requests on the handle, whichever thread
                // issued them; NtCancelIoFile would reach only those of the calling thread.
                NtCancelIoFileEx(H, nullptr, &Cancel);
            }
            NtYieldExecution();
        }
    });
    for (auto& T : Threads) {
        T.join();
    }
    Joined = true;
    Canceller.join();
    EXPECT_EQ(Unexpected.load(), 0);
    for (int I = 0; I < Watchers; ++I) {
        EXPECT_GE(Seen[I], 1) << "watcher " << I << " heard nothing";
    }
}

TEST_F(DirectoriesConcurrencyTest, AWatchCancelledWhileAChangeIsReported) {
    ASSERT_NO_FATAL_FAILURE(MountWithDirectory());
    int Reported = 0, Cancelled = 0;
    for (int Round = 0; Round < 20; ++Round) {
        HANDLE Dir = OpenDirectory(u"\\d", FILE_OPEN, 0);
        auto W = StartWatch(Dir, FILE_NOTIFY_CHANGE_FILE_NAME);
        ASSERT_EQ(W->Started, STATUS_PENDING);
        // The files are never deleted and FILE_CREATE fails on an existing name, so each round
        // needs a new one: ra in round 0, rt in round 19.
        std::u16string Name = u"\\d\\r" + std::u16string(1, (char16_t)(u'a' + Round));
        std::thread Changer([&] { EXPECT_EQ(CreateThroughVolume(Name), STATUS_SUCCESS); });
        {
            hosted::ps::Attach As(App);
            IO_STATUS_BLOCK Cancel{};
            // This cancels only the calling thread's requests, which works because this same
            // thread started the watch.
            NtCancelIoFile(Dir, &Cancel);
        }
        NTSTATUS Status = Finish(*W);
        Changer.join();
        if (Status == STATUS_SUCCESS) {
            Reported++;
        } else {
            EXPECT_EQ(Status, STATUS_CANCELLED);
            Cancelled++;
        }
        CloseFile(Dir);
    }
    // Either side may win any round, so no split between the two outcomes is required.
    EXPECT_EQ(Reported + Cancelled, 20);
}

TEST_F(DirectoriesConcurrencyTest, AHandleCleanedUpWhileItsWatchCompletes) {
    ASSERT_NO_FATAL_FAILURE(MountWithDirectory());
    for (int Round = 0; Round < 20; ++Round) {
        HANDLE Dir = OpenDirectory(u"\\d", FILE_OPEN, 0);
        auto W = StartWatch(Dir, FILE_NOTIFY_CHANGE_FILE_NAME);
        ASSERT_EQ(W->Started, STATUS_PENDING);
        std::u16string Name = u"\\d\\c" + std::u16string(1, (char16_t)(u'a' + Round));
        std::thread Changer([&] { EXPECT_EQ(CreateThroughVolume(Name), STATUS_SUCCESS); });
        // Races the cleanup against the completion. W must outlive both, since the completion
        // writes into its status block and buffer.
        CloseFile(Dir);
        NTSTATUS Status = PollWatch(*W);
        Changer.join();
        EXPECT_TRUE(Status == STATUS_SUCCESS || Status == STATUS_NOTIFY_CLEANUP)
            << "round " << Round << ": " << std::hex << Status;
    }
}

TEST_F(DirectoriesConcurrencyTest, ListingADirectoryWhileItChanges) {
    ASSERT_NO_FATAL_FAILURE(MountWithDirectory());
    constexpr int Stable = 20;
    for (int F = 0; F < Stable; ++F) {
        // Added straight to memfs before any listing starts, as sa to st; the leading s tells them
        // from the changer's t names.
        ASSERT_TRUE(Fs.Add(u"\\d\\s" + std::u16string(1, (char16_t)(u'a' + F)), false));
    }
    std::atomic<bool> Done{false};
    std::atomic<int> Unexpected{0};
    std::thread Changer([&] {
        for (int F = 0; F < 40; ++F) {
            // Names repeat from F = 26, which is ta again; that works because each file is deleted
            // before the next is created.
            std::u16string Name = u"\\d\\t" + std::u16string(1, (char16_t)(u'a' + F % 26));
            if (CreateThroughVolume(Name) != STATUS_SUCCESS ||
                DeleteThroughVolume(Name) != STATUS_SUCCESS) {
                Unexpected++;
            }
        }
        Done = true;
    });
    int Listings = 0;
    // The second condition forces one full listing even if the changer finishes first.
    while (!Done.load() || Listings == 0) {
        HANDLE Dir = OpenDirectory(u"\\d");
        ListArgs Small;
        // A two-letter name takes 64 + 4 = 68 bytes, padded to 72 before the next entry, so two
        // fit (140) and a third would need 212. A listing thus spans many queries, with room for
        // changes between them.
        Small.BufferLength = 200; // a few entries per query
        std::vector<std::u16string> Names = ListAll(Dir, Small);
        CloseFile(Dir);
        std::set<std::u16string> Distinct(Names.begin(), Names.end());
        EXPECT_EQ(Distinct.size(), Names.size()) << "an entry came twice";
        int StableSeen = 0;
        for (const auto& N : Names) {
            StableSeen += N[0] == u's';
        }
        EXPECT_EQ(StableSeen, Stable) << "an entry that stayed was missed";
        ++Listings;
    }
    Changer.join();
    EXPECT_EQ(Unexpected.load(), 0);
}

TEST_F(DirectoriesConcurrencyTest, TwoFirstQueriesOfOneHandleFixOnePattern) {
    Scripted.Answer(IRP_MJ_CREATE, tarvo_files_test::OpenAnswer(STATUS_SUCCESS, FILE_OPENED,
                                                                TARVO_FLAG_DIRECTORY, 0x10));
    // Both queries can end without entries, as the test looks only at the patterns in the records
    // the service received.
    ScriptedAnswer Empty = ScriptedAnswer::WithStatus(STATUS_NO_MORE_FILES);
    Scripted.Answer(IRP_MJ_DIRECTORY_CONTROL, Empty);
    ASSERT_NO_FATAL_FAILURE(MountScripted());
    for (int Round = 0; Round < 10; ++Round) {
        // Without synchronous I/O the two queries are not made to take turns on the file object,
        // so they can really race.
        HANDLE Dir = OpenDirectory(u"\\d", FILE_OPEN, 0);
        // Records pile up over the rounds, so this round's pair sits at Before and Before + 1.
        size_t Before = ListingRecords().size();
        auto Query = [&](const char16_t* Text) {
            hosted::ps::Attach As(App);
            // Each query waits on its own event, because the shared directory handle could be
            // signalled by the other query's completion.
            HANDLE Event = nullptr;
            EXPECT_EQ(NtCreateEvent(&Event, 0, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
            std::vector<UCHAR> Buffer(512);
            IO_STATUS_BLOCK IoStatus{};
            std::u16string Copy = Text;
            UNICODE_STRING Pattern = tarvo_mount_test::Counted(Copy);
            NTSTATUS Status =
                NtQueryDirectoryFileEx(Dir, Event, nullptr, nullptr, &IoStatus, Buffer.data(),
                                       (ULONG)Buffer.size(), FileDirectoryInformation, 0, &Pattern);
            if (Status == STATUS_PENDING) {
                NtWaitForSingleObject(Event, FALSE, nullptr);
                Status = IoStatus.Status;
            }
            EXPECT_EQ(Status, STATUS_NO_MORE_FILES);
            NtClose(Event);
        };
        std::thread Other([&] { Query(u"a*"); });
        Query(u"b*");
        Other.join();
        auto Records = ListingRecords();
        ASSERT_EQ(Records.size(), Before + 2);
        // Either a* or b* may win, so the two records are compared with each other and not with a
        // fixed pattern.
        EXPECT_EQ(PatternOf(Records[Before]), PatternOf(Records[Before + 1]))
            << "both queries send the one pattern the handle keeps";
        CloseFile(Dir);
    }
}

} // namespace
} // namespace tarvo_directories_test
