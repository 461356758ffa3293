// The change-notification package: watches parked and completed by
// matching reports (the directory, the tree, the filter, names relative to
// the watch), changes kept between requests and lost when they do not fit,
// cleanup of one handle's watch and of a volume's, cancellation, a
// directory being deleted, and the misuse the verifier reports.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsrtl_fixture.h"

namespace {

// What a notify request's completion saw.
struct NotifyDone {
    // Set last by RecordNotify and read first by the tests. Status and Information are plain
    // fields, so they may be read from another thread only after load() has returned true.
    std::atomic<bool> Done{false};
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
    // The acquire pairs with the release store in RecordNotify, so a true result also makes Status
    // and Information visible. Calls written r->Done.load() in the tests come here, not straight
    // to the atomic.
    bool load() const { return Done.load(std::memory_order_acquire); }
};

// Copies the result out of the IRP before raising the flag. STATUS_MORE_PROCESSING_REQUIRED stops
// the I/O manager from finishing the IRP, so it stays allocated until TearDown and a test can
// still pass it to IoCancelIrp after it has completed.
NTSTATUS RecordNotify(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* d = static_cast<NotifyDone*>(Context);
    d->Status = Irp->IoStatus.Status;
    d->Information = Irp->IoStatus.Information;
    d->Done.store(true, std::memory_order_release);
    return STATUS_MORE_PROCESSING_REQUIRED; // the fixture frees it
}

// One handle's notify request: its IRP, its buffer, its completion. The
// fixture keeps it until the end of the test, so that a request completed
// late (by the cleanup at teardown) still has its record.
struct Request {
    // Its data pointer goes into the IRP as UserBuffer, so it must not be resized once Watch has
    // handed the request over.
    std::vector<UCHAR> Buffer;
    NotifyDone Done;
    PIRP Irp = nullptr;
};

// A decoded FILE_NOTIFY_INFORMATION entry.
struct Entry {
    ULONG Action;
    std::u16string Name;
    bool operator==(const Entry&) const = default;
};

// Follows the NextEntryOffset chain from the start of the buffer. With names b and ccc the first
// entry takes 12 + 2 = 14 bytes, padded to 16, so the second begins at 16 and ends at 16 + 12 + 6
// = 34, which is the Information of that request.
std::vector<Entry> Decode(const Request& R) {
    std::vector<Entry> out;
    size_t at = 0;
    // The 12 bytes are the three ULONGs ahead of FileName. A request completed with Information 0
    // fails this test at once and decodes to an empty list.
    while (at + 12 <= R.Done.Information) {
        FILE_NOTIFY_INFORMATION header;
        // Only the fixed part is copied. The structure's own size also covers the first character
        // of FileName and padding, which could reach past the end of a short last entry.
        memcpy(&header, R.Buffer.data() + at, 12);
        // FileNameLength counts bytes and the name has no terminator, so the string is sized in
        // characters first and then filled.
        std::u16string name(header.FileNameLength / 2, u'\0');
        memcpy(name.data(), R.Buffer.data() + at + 12, header.FileNameLength);
        out.push_back({header.Action, name});
        if (header.NextEntryOffset == 0) {
            break;
        }
        EXPECT_EQ(header.NextEntryOffset % 4, 0u);
        at += header.NextEntryOffset;
    }
    return out;
}

// The package takes names as STRING, whose Buffer is a PCHAR, though the characters here are 16
// bits wide. The text is not copied, so it must outlive the result; the callers pass literals.
STRING Counted(const char16_t* Text) {
    STRING s;
    s.Buffer = reinterpret_cast<PCHAR>(const_cast<char16_t*>(Text));
    // Lengths are in bytes and leave out the terminator: \dir is 4 characters, so 8 bytes.
    s.Length = s.MaximumLength =
        static_cast<USHORT>(std::char_traits<char16_t>::length(Text) * sizeof(WCHAR));
    return s;
}

// The byte offset of a name's last component (after its last backslash).
USHORT LastComponent(const char16_t* Text) {
    // For \dir\file the last backslash is at index 4, giving (4 + 1) * 2 = 10 bytes. For \file the
    // answer is 2, and for a name with no backslash it is 0.
    std::u16string s(Text);
    size_t slash = s.rfind(u'\\');
    return slash == std::u16string::npos ? 0 : static_cast<USHORT>((slash + 1) * sizeof(WCHAR));
}

// Holds one notify sync and one watch list, as a volume would, plus each request made by Watch. A
// watch is identified by the Context pointer, so tests use the address of a local int as the
// handle's identity.
class NotifyTest : public PackageTest {
  public:
    void SetUp() override {
        PackageTest::SetUp();
        FsRtlNotifyInitializeSync(&Sync);
        InitializeListHead(&List);
    }
    void TearDown() override {
        // The order matters. Completing what is still parked empties the list, which the sync must
        // see before it is torn down, and only then can the IRPs be freed.
        FsRtlNotifyCleanupAll(Sync, &List);
        FsRtlNotifyUninitializeSync(&Sync);
        for (auto& r : Requests) {
            EXPECT_TRUE(r->Done.load()) << "a request was left parked";
            // An IRP that never completed may still be queued in the package, so it is reported
            // and left alone instead of being freed under it.
            if (r->Done.load()) {
                IoFreeIrp(r->Irp);
            }
        }
        Requests.clear();
        // Comes last, so the IRPs are already freed when the base fixture makes its closing check.
        PackageTest::TearDown();
    }

    // A notify request of a handle whose context is Context, with a buffer
    // of Length bytes, handed to the package with the watch's parameters.
    Request* Watch(PVOID Context, PSTRING Directory, ULONG Filter, bool Tree, ULONG Length = 512,
                   bool IgnoreBuffer = false, PFILE_OBJECT File = nullptr,
                   PCHECK_FOR_TRAVERSE_ACCESS Traverse = nullptr) {
        Request* r;
        {
            // Guards only the growth of the vector, since the race test calls Watch from several
            // threads. The pointer stays good after the lock is dropped because each Request is a
            // separate allocation that does not move when the vector does.
            std::lock_guard guard(RequestsLock);
            Requests.push_back(std::make_unique<Request>());
            r = Requests.back().get();
        }
        // The fill pattern lets a test prove that the package wrote nothing into the buffer.
        r->Buffer.assign(Length, 0xCC);
        PIRP irp = IoAllocateIrp(1, FALSE);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
        stack->MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
        stack->FileObject = File;
        stack->Parameters.NotifyDirectory.Length = Length;
        stack->Parameters.NotifyDirectory.CompletionFilter = Filter;
        irp->UserBuffer = r->Buffer.data();
        // This writes to the next stack location, the same one that was just filled in. It has to
        // come before IoSetNextIrpStackLocation makes that location current, because the IRP has
        // only one.
        IoSetCompletionRoutine(irp, RecordNotify, &r->Done, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        r->Irp = irp;
        // The request may complete inside this call, for example when the watch has kept changes,
        // so the IRP and its record are fully set up beforehand. Callers look at Done afterwards
        // to tell which happened.
        FsRtlNotifyFullChangeDirectory(Sync, &List, Context, Directory, Tree, IgnoreBuffer, Filter,
                                       irp, Traverse, nullptr);
        return r;
    }

    // Name is the full path from the volume's root; the offset of its last component tells the
    // package where the parent directory ends.
    void Report(const char16_t* Name, ULONG Filter, ULONG Action, PSTRING Stream = nullptr) {
        STRING name = Counted(Name);
        FsRtlNotifyFullReportChange(Sync, &List, &name, LastComponent(Name), Stream, nullptr,
                                    Filter, Action, nullptr);
    }

    PNOTIFY_SYNC Sync = nullptr;
    LIST_ENTRY List;
    // Covers the Requests vector alone; the package does its own locking through Sync.
    std::mutex RequestsLock;
    std::vector<std::unique_ptr<Request>> Requests; // under RequestsLock
};

// Each row parks one request, reports one change and checks whether it was heard and under what
// relative name. The \dirt row shows that a shared prefix is not enough: the match has to end at a
// component boundary.
TEST_F(NotifyTest, AReportReachesTheWatchesWhoseDirectoryHoldsIt) {
    struct Case {
        const char16_t* Directory;
        bool Tree;
        const char16_t* Changed;
        const char16_t* Expect; // nullptr: the watch hears nothing
    } cases[] = {
        {u"\\dir", false, u"\\dir\\file", u"file"},
        {u"\\DIR", false, u"\\dir\\file", u"file"}, // names compare without case
        {u"\\dir", false, u"\\dir\\sub\\file", nullptr},
        {u"\\dir", true, u"\\dir\\sub\\file", u"sub\\file"},
        {u"\\dir", true, u"\\dirt\\file", nullptr},
        {u"\\dir", true, u"\\dir", nullptr}, // the directory itself is its parent's news
        {u"\\", false, u"\\file", u"file"},
        {u"\\", false, u"\\dir\\file", nullptr},
        {u"\\", true, u"\\dir\\sub\\file", u"dir\\sub\\file"},
        {u"\\dir\\", false, u"\\dir\\file", u"file"},
        {u"\\a\\b", true, u"\\a\\file", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Directory,
                                 c.Directory + std::char_traits<char16_t>::length(c.Directory)));
        STRING directory = Counted(c.Directory);
        int context = 0;
        auto r = Watch(&context, &directory, FILE_NOTIFY_CHANGE_FILE_NAME, c.Tree);
        EXPECT_FALSE(r->Done.load());
        // A parked IRP must be marked pending. The mark sits in the stack location's Control until
        // completion carries it over to PendingReturned, so either place counts.
        EXPECT_TRUE(r->Irp->PendingReturned ||
                    (IoGetCurrentIrpStackLocation(r->Irp)->Control & SL_PENDING_RETURNED));
        Report(c.Changed, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
        if (c.Expect == nullptr) {
            EXPECT_FALSE(r->Done.load());
        } else {
            ASSERT_TRUE(r->Done.load());
            EXPECT_EQ(r->Done.Status, STATUS_SUCCESS);
            EXPECT_EQ(Decode(*r), (std::vector<Entry>{{FILE_ACTION_ADDED, c.Expect}}));
            // A lone entry is not padded: for file the count is 12 + 2 * 4 = 20 bytes.
            EXPECT_EQ(r->Done.Information, 12 + 2 * std::char_traits<char16_t>::length(c.Expect));
        }
        // The watch outlives the request that created it. Without this cleanup the next row, whose
        // context may have the same address, would join the old watch and its old directory.
        FsRtlNotifyCleanup(Sync, &List, &context);
        ASSERT_TRUE(r->Done.load());
        if (c.Expect == nullptr) {
            EXPECT_EQ(r->Done.Status, STATUS_NOTIFY_CLEANUP);
        }
        EXPECT_TRUE(IsListEmpty(&List));
    }
}

// The first report shares no bit with the watch's filter and leaves the request parked; the second
// shares one of its two bits, which is enough.
TEST_F(NotifyTest, OnlyAFilterSharingABitCompletesTheWatch) {
    STRING directory = Counted(u"\\dir");
    int context = 0;
    auto r =
        Watch(&context, &directory, FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE, false);
    Report(u"\\dir\\file", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    EXPECT_FALSE(r->Done.load());
    Report(u"\\dir\\file", FILE_NOTIFY_CHANGE_LAST_WRITE, FILE_ACTION_MODIFIED);
    ASSERT_TRUE(r->Done.load());
    EXPECT_EQ(Decode(*r), (std::vector<Entry>{{FILE_ACTION_MODIFIED, u"file"}}));
}

TEST_F(NotifyTest, AStreamNameFollowsTheFileName) {
    STRING directory = Counted(u"\\dir");
    STRING stream = Counted(u"data");
    int context = 0;
    auto r = Watch(&context, &directory, FILE_NOTIFY_CHANGE_STREAM_WRITE, false);
    Report(u"\\dir\\file", FILE_NOTIFY_CHANGE_STREAM_WRITE, FILE_ACTION_MODIFIED_STREAM, &stream);
    ASSERT_TRUE(r->Done.load());
    // The package joins the two names with a colon, and the stream name is passed in without one.
    EXPECT_EQ(Decode(*r), (std::vector<Entry>{{FILE_ACTION_MODIFIED_STREAM, u"file:data"}}));
}

// The first request creates the watch and is used up by the first report. The two later reports
// find nothing parked, so they are kept and delivered together, in the order they were made.
TEST_F(NotifyTest, ChangesBetweenRequestsWaitForTheNextOne) {
    STRING directory = Counted(u"\\dir");
    int context = 0;
    auto first = Watch(&context, &directory, FILE_NOTIFY_CHANGE_FILE_NAME, false, 128);
    Report(u"\\dir\\a", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    ASSERT_TRUE(first->Done.load());
    // No request parked: the watch keeps these two.
    Report(u"\\dir\\b", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_RENAMED_OLD_NAME);
    Report(u"\\dir\\ccc", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_RENAMED_NEW_NAME);
    // The next request takes them at once (its filter and directory are
    // the watch's, whatever it passes).
    auto second = Watch(&context, &directory, FILE_NOTIFY_CHANGE_SIZE, true, 128);
    ASSERT_TRUE(second->Done.load());
    EXPECT_EQ(second->Done.Status, STATUS_SUCCESS);
    EXPECT_EQ(Decode(*second), (std::vector<Entry>{{FILE_ACTION_RENAMED_OLD_NAME, u"b"},
                                                   {FILE_ACTION_RENAMED_NEW_NAME, u"ccc"}}));
    EXPECT_EQ(second->Done.Information, 16u + 12 + 6); // first entry padded to 4 bytes
    // Nothing left: the third request waits.
    auto third = Watch(&context, &directory, FILE_NOTIFY_CHANGE_FILE_NAME, false, 128);
    EXPECT_FALSE(third->Done.load());
}

// Each row completes a first request, reports changes while nothing is parked, then expects the
// next request to learn only that something was lost. One some-longer-name entry needs 12 + 2 * 16
// = 44 bytes: too many for the 40 of the first row, while the two in the second row fit in 512 but
// not in the 20 offered later.
TEST_F(NotifyTest, ChangesThatDoNotFitAreLostAndTheRequestSaysSo) {
    STRING directory = Counted(u"\\dir");
    struct Case {
        const char* Why;
        ULONG FirstLength; // buffer size the watch keeps changes for
        ULONG NextLength;
        bool IgnoreBuffer;
        int Changes;
    } cases[] = {
        {"more than the kept buffer holds", 40, 512, false, 3},
        {"more than the next request holds", 512, 20, false, 2},
        {"a request with no buffer", 0, 0, false, 1},
        {"a watch that keeps nothing", 512, 512, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Why);
        int context = 0;
        auto first = Watch(&context, &directory, FILE_NOTIFY_CHANGE_FILE_NAME, false, c.FirstLength,
                           c.IgnoreBuffer);
        Report(u"\\dir\\x", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
        ASSERT_TRUE(first->Done.load());
        // With no buffer, or with IgnoreBuffer set, even the first change cannot be described, so
        // this request already ends with STATUS_NOTIFY_ENUM_DIR. Otherwise x takes 14 bytes and
        // fits.
        EXPECT_EQ(first->Done.Status,
                  c.FirstLength == 0 || c.IgnoreBuffer ? STATUS_NOTIFY_ENUM_DIR : STATUS_SUCCESS);
        for (int i = 0; i < c.Changes; ++i) {
            Report(u"\\dir\\some-longer-name", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
        }
        // IgnoreBuffer is left false here even in the last row; the watch still goes by what its
        // first request asked for.
        auto next = Watch(&context, &directory, FILE_NOTIFY_CHANGE_FILE_NAME, false, c.NextLength);
        ASSERT_TRUE(next->Done.load());
        EXPECT_EQ(next->Done.Status, STATUS_NOTIFY_ENUM_DIR);
        EXPECT_EQ(next->Done.Information, 0u);
        EXPECT_EQ(next->Buffer, std::vector<UCHAR>(c.NextLength, 0xCC)); // nothing written
        // Ends the watch so that the next row creates a new one with its own FirstLength.
        FsRtlNotifyCleanup(Sync, &List, &context);
    }
}

TEST_F(NotifyTest, AChangeLargerThanTheParkedBufferIsEnumDir) {
    STRING directory = Counted(u"\\dir");
    int context = 0;
    // 16 bytes leave room for the header and two characters, one fewer than the name has.
    auto r = Watch(&context, &directory, FILE_NOTIFY_CHANGE_FILE_NAME, false, 16);
    Report(u"\\dir\\abc", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED); // 12 + 6 bytes
    ASSERT_TRUE(r->Done.load());
    EXPECT_EQ(r->Done.Status, STATUS_NOTIFY_ENUM_DIR);
    EXPECT_EQ(r->Buffer, std::vector<UCHAR>(16, 0xCC));
}

// a1 and a2 share a context, so they queue on one watch and a single change completes only one of
// them. The watch of b hears the same change relative to the root, while c watches the root
// without its tree and hears nothing.
TEST_F(NotifyTest, ReportsGoToEveryMatchingWatchOneRequestEach) {
    STRING dir = Counted(u"\\dir");
    STRING root = Counted(u"\\");
    int a = 0, b = 0, c = 0;
    auto a1 = Watch(&a, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    auto a2 = Watch(&a, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    auto b1 = Watch(&b, &root, FILE_NOTIFY_CHANGE_FILE_NAME, true);
    auto c1 = Watch(&c, &root, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    Report(u"\\dir\\f", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED);
    EXPECT_TRUE(a1->Done.load());
    EXPECT_FALSE(a2->Done.load()); // the oldest request of a watch takes the change
    ASSERT_TRUE(b1->Done.load());
    EXPECT_EQ(Decode(*b1), (std::vector<Entry>{{FILE_ACTION_REMOVED, u"dir\\f"}}));
    EXPECT_FALSE(c1->Done.load());
    FsRtlNotifyCleanupAll(Sync, &List);
    EXPECT_EQ(a2->Done.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_EQ(c1->Done.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_TRUE(IsListEmpty(&List));
}

// Both watches are on the same directory, so only the context tells them apart.
TEST_F(NotifyTest, CleanupEndsOnlyThatHandlesWatch) {
    STRING dir = Counted(u"\\dir");
    int a = 0, b = 0;
    auto ra = Watch(&a, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    auto rb = Watch(&b, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    FsRtlNotifyCleanup(Sync, &List, &a);
    ASSERT_TRUE(ra->Done.load());
    EXPECT_EQ(ra->Done.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_FALSE(rb->Done.load());
    Report(u"\\dir\\f", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    EXPECT_TRUE(rb->Done.load());
}

TEST_F(NotifyTest, ARequestOfACleanedUpFileIsAnsweredAtOnce) {
    STRING dir = Counted(u"\\dir");
    FILE_OBJECT file{};
    // Marks the handle as already cleaned up. No later cleanup would come to end a watch made for
    // it, so the request is answered and the list stays empty.
    file.Flags = FO_CLEANUP_COMPLETE;
    int context = 0;
    auto r = Watch(&context, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, false, 64, false, &file);
    ASSERT_TRUE(r->Done.load());
    EXPECT_EQ(r->Done.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_TRUE(IsListEmpty(&List));
}

TEST_F(NotifyTest, ACancelledRequestLeavesTheWatchBuffering) {
    STRING dir = Counted(u"\\dir");
    int context = 0;
    auto r = Watch(&context, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    // TRUE means a cancel routine was there to be called, which is so only while the request is
    // parked. It has completed by the time the call returns.
    EXPECT_TRUE(IoCancelIrp(r->Irp));
    ASSERT_TRUE(r->Done.load());
    EXPECT_EQ(r->Done.Status, STATUS_CANCELLED);
    // Cancelling removed the request but not its watch, so this change is kept and the next
    // request gets it at once.
    Report(u"\\dir\\f", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    auto next = Watch(&context, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    ASSERT_TRUE(next->Done.load());
    EXPECT_EQ(Decode(*next), (std::vector<Entry>{{FILE_ACTION_ADDED, u"f"}}));
}

TEST_F(NotifyTest, ADirectoryBeingDeletedEndsItsRequests) {
    STRING dir = Counted(u"\\dir");
    int context = 0;
    auto r = Watch(&context, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    // A call without an IRP parks nothing; it tells the package that the directory behind this
    // context is going away. The watch remembers it, which is why a later request also ends with
    // STATUS_DELETE_PENDING.
    FsRtlNotifyFullChangeDirectory(Sync, &List, &context, nullptr, FALSE, FALSE, 0, nullptr,
                                   nullptr, nullptr);
    ASSERT_TRUE(r->Done.load());
    EXPECT_EQ(r->Done.Status, STATUS_DELETE_PENDING);
    auto later = Watch(&context, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    ASSERT_TRUE(later->Done.load());
    EXPECT_EQ(later->Done.Status, STATUS_DELETE_PENDING);
}

BOOLEAN RefuseTraverse(PVOID, PVOID, struct _SECURITY_SUBJECT_CONTEXT*) {
    return FALSE;
}

// The refused change lies in a subdirectory and leaves the request parked. The second lies
// directly in the watched directory, so it completes the same request although the callback would
// still refuse.
TEST_F(NotifyTest, TheTraverseCheckGuardsOnlyChangesBelowSubdirectories) {
    STRING dir = Counted(u"\\dir");
    int context = 0;
    auto r = Watch(&context, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, true, 512, false, nullptr,
                   RefuseTraverse);
    Report(u"\\dir\\sub\\f", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    EXPECT_FALSE(r->Done.load());
    Report(u"\\dir\\f", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    EXPECT_TRUE(r->Done.load());
}

TEST_F(NotifyTest, MisuseIsReported) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\a");
    struct Case {
        const char* Expect;
        // A plain function pointer, so the lambdas capture nothing and reach the sync and the list
        // through the fixture passed to them.
        void (*Call)(NotifyTest*, PUNICODE_STRING);
    } cases[] = {
        {"offset",
         [](NotifyTest* t, PUNICODE_STRING n) {
             // The name \a is 4 bytes long, so an offset of 6 lies past its end.
             FsRtlNotifyFullReportChange(t->Sync, &t->List, reinterpret_cast<PSTRING>(n), 6,
                                         nullptr, nullptr, FILE_NOTIFY_CHANGE_FILE_NAME,
                                         FILE_ACTION_ADDED, nullptr);
         }},
        {"unknown filter",
         [](NotifyTest* t, PUNICODE_STRING n) {
             // The offset 2 is right for \a, which leaves the filter as the only bad argument.
             FsRtlNotifyFullReportChange(t->Sync, &t->List, reinterpret_cast<PSTRING>(n), 2,
                                         nullptr, nullptr, 0x1000, FILE_ACTION_ADDED, nullptr);
         }},
        {"not a sync",
         [](NotifyTest* t, PUNICODE_STRING) {
             int fake[8] = {};
             FsRtlNotifyCleanupAll(reinterpret_cast<PNOTIFY_SYNC>(fake), &t->List);
         }},
        {"did not put there",
         [](NotifyTest* t, PUNICODE_STRING) {
             LIST_ENTRY foreign;
             InsertTailList(&t->List, &foreign);
             FsRtlNotifyCleanup(t->Sync, &t->List, nullptr);
             // The entry lives on this function's stack, so it must be off the list before the
             // lambda returns, or TearDown would walk into dead memory.
             RemoveEntryList(&foreign);
         }},
        {"watches are still on its list",
         [](NotifyTest* t, PUNICODE_STRING) {
             STRING dir = Counted(u"\\dir");
             int context = 0;
             t->Watch(&context, &dir, FILE_NOTIFY_CHANGE_FILE_NAME, false);
             FsRtlNotifyUninitializeSync(&t->Sync);
             EXPECT_NE(t->Sync, nullptr); // kept
             // The sync was kept, so the watch can still be ended through it. That completes the
             // parked request and leaves the list empty for the next row.
             FsRtlNotifyCleanup(t->Sync, &t->List, &context);
         }},
        {"filter with no or unknown bits",
         [](NotifyTest* t, PUNICODE_STRING) {
             STRING dir = Counted(u"\\dir");
             int context = 0;
             // The request is refused but still completed, so its record is filled in and TearDown
             // can free its IRP.
             auto r = t->Watch(&context, &dir, 0, false);
             EXPECT_EQ(r->Done.Status, STATUS_INVALID_PARAMETER);
         }},
    };
    for (const Case& c : cases) {
        c.Call(this, &name);
        EXPECT_NE(FindingsAbout(c.Expect), "") << c.Expect;
        // Cleared after each row so that every row has to raise its own finding.
        hosted::verifier::ClearViolations();
    }
}

// Races of the package: watchers parking and cancelling requests while
// changes are reported and handles are cleaned up. Every request completes
// exactly once (the verifier's check at the end), whichever side wins.
TEST_F(NotifyTest, WatchesCancelsCleanupsAndReportsRaceSafely) {
    constexpr int Watchers = 4;
    constexpr int Rounds = 200;
    STRING dir = Counted(u"\\dir");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> completions{0};
    // One context per watcher, so a cleanup by one thread ends that thread's watch and no other.
    int contexts[Watchers] = {};
    for (int w = 0; w < Watchers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < Rounds; ++i) {
                auto r = Watch(&contexts[w], &dir, FILE_NOTIFY_CHANGE_FILE_NAME, w % 2 == 0, 64);
                // The rounds take turns: cancel at once, cancel against cleanup, and cancel
                // repeatedly in the wait loop. The result of IoCancelIrp is ignored because a
                // report may have completed the request first.
                if (i % 3 == 0) {
                    IoCancelIrp(r->Irp);
                } else if (i % 3 == 1) {
                    // A cancel racing the cleanup of the watch it is in.
                    std::thread canceller([r] { IoCancelIrp(r->Irp); });
                    FsRtlNotifyCleanup(Sync, &List, &contexts[w]);
                    canceller.join();
                }
                // Each thread waits for its request before making another, so a watcher has at
                // most one parked. A request that never completes would hang the test here.
                while (!r->Done.load()) {
                    if (i % 3 == 2) {
                        IoCancelIrp(r->Irp);
                    }
                    std::this_thread::yield();
                }
                completions.fetch_add(1);
            }
        });
    }
    std::thread reporter([&] {
        while (!stop.load()) {
            Report(u"\\dir\\f", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
            // Lies in a subdirectory, so only the watchers with an even number, which watch the
            // tree, can hear it.
            Report(u"\\dir\\sub\\g", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED);
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    // The reporter is stopped only after the watchers have finished, so that reports keep coming
    // for as long as requests are being made.
    stop.store(true);
    reporter.join();
    // 4 watchers with 200 rounds each make 800.
    EXPECT_EQ(completions.load(), Watchers * Rounds);
}

} // namespace
