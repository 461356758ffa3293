// The lock layer on the test clock: stuck and resolved reports with their
// exact texts (event log and debugger), the owner record of recursive
// exclusive holds, the choice between the layer and the plain calls, and
// the cache and memory manager callbacks that take an FCB's locks.
#include <cstdio>
#include <atomic>
#include <functional>
#include <thread>

#include "core/resource_lock.h"
#include "core_fixture.h"
#include "hosted/clock.h"
#include "platform/dbg.h"

namespace tarvo_test {
namespace {

// A system thread running Body; Join waits for its end on the platform.
class SystemThread {
  public:
    // The thread can run before this constructor returns, so Body_, Kernel_ and Done_ must be set
    // before the thread starts, as the member initialisers ensure. Closing the handle leaves the
    // reference in Thread_, which keeps the thread object valid for the wait in Join.
    explicit SystemThread(std::function<void()> Body) : Body_(std::move(Body)) {
        HANDLE Handle = nullptr;
        EXPECT_EQ(
            PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Run, this),
            STATUS_SUCCESS);
        EXPECT_EQ(ObReferenceObjectByHandle(Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                            &Thread_, nullptr),
                  STATUS_SUCCESS);
        ZwClose(Handle);
    }
    // The bodies capture locals of a test by reference, so a test that leaves early through an
    // ASSERT must still wait here before those locals go.
    ~SystemThread() { Join(); }
    void Join() {
        // A null Thread_ marks a finished join, so the destructor after an explicit Join neither
        // waits nor drops the reference a second time.
        if (Thread_ != nullptr) {
            KeWaitForSingleObject(Thread_, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(Thread_);
            Thread_ = nullptr;
        }
    }
    PKTHREAD Thread() const { return Kernel_; }
    bool Done() const { return Done_.load(); }

  private:
    static void Run(PVOID Context) {
        auto* Self = static_cast<SystemThread*>(Context);
        Self->Kernel_ = KeGetCurrentThread();
        Self->Body_();
        // Set before the thread ends, since PsTerminateSystemThread does not return. Done()
        // therefore means that Body is over, not that the thread is gone, and Join is still
        // needed.
        Self->Done_ = true;
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    std::function<void()> Body_;
    PVOID Thread_ = nullptr;
    std::atomic<PKTHREAD> Kernel_{nullptr};
    std::atomic<bool> Done_{false};
};

std::string Hex(const void* P) {
    char Text[32];
    snprintf(Text, sizeof(Text), "%llx", (unsigned long long)(ULONG_PTR)P);
    return Text;
}

std::u16string Wide(const std::string& S) {
    return std::u16string(S.begin(), S.end());
}

// How many of the driver's own threads sleep on the test clock (the
// deletion thread waits on its periodic timer), so that a test can tell
// when its polling thread sleeps too. Counted once they settled, before a
// test starts a thread of its own.
unsigned ParkedDriverThreads = 0;
unsigned ParkedOthers() {
    return ParkedDriverThreads;
}
void SettleDriverThreads() {
    // Waits until a timed waiter exists and then takes the count as the baseline. This must run
    // before the test starts its own thread: a poller counted in the baseline would make
    // AdvanceInSteps wait for one sleeper too many.
    EXPECT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    ParkedDriverThreads = hosted::clock::TimedWaiters();
}

// Lets the clock run in steps, each once the polling thread sleeps.
void AdvanceInSteps(ULONG Steps, ULONG StepMs) {
    for (ULONG i = 0; i < Steps; i++) {
        // One waiter above the baseline means that the poller sleeps. Time moved while it was
        // awake could be missed by its next sleep, and the number of reports would vary. A failed
        // ASSERT leaves just this helper, not the calling test.
        ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(ParkedOthers() + 1));
        hosted::clock::AdvanceMs(StepMs);
    }
}
// After the holder let go, wakes the polling thread until it has the
// lock (it may also have taken it between two polls by itself).
void WakePoller(const SystemThread& Poller) {
    // Call this after the lock was released, because the loop ends only once the poller's whole
    // body has run. A sleeping poller needs the clock to move before it tries again; a running one
    // just needs processor time.
    while (!Poller.Done()) {
        if (hosted::clock::TimedWaiters() > ParkedOthers()) {
            hosted::clock::Advance(100);
        } else {
            std::this_thread::yield();
        }
    }
}

class LockLayerTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        SettleDriverThreads();
        ExInitializeResourceLite(&Resource);
        Log = {Driver, 0};
    }
    void TearDown() override {
        // An ERESOURCE is linked into a system-wide list while it is initialised, so it has to be
        // deleted before the fixture's memory goes away, and by then no thread may hold it.
        ExDeleteResourceLite(&Resource);
        CoreTest::TearDown();
    }

    // Every event-log piece so far, joined: messages longer than 95
    // characters span several entries.
    static std::u16string LogText() {
        std::u16string All;
        for (const auto& E : hosted::eventlog::Entries()) {
            EXPECT_EQ(E.Packet.ErrorCode, TARVO_EVENT_LOG_INFO);
            All += E.Strings.empty() ? u"" : E.Strings[0];
        }
        return All;
    }
    static std::vector<hosted::debugger::Line> LayerLines() {
        std::vector<hosted::debugger::Line> Lines;
        for (const auto& L : hosted::debugger::Output()) {
            if (L.ComponentId == DPFLTR_IHVDRIVER_ID) {
                Lines.push_back(L);
            }
        }
        return Lines;
    }

    ERESOURCE Resource;
    RESOURCE_DEBUG_INFO Debug{};
    TARVO_LOG_CONTEXT Log{};
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"\\dir\\file.txt");
    int Object = 0;
};

TEST_F(LockLayerTest, WaitBehindAnExclusiveOwnerIsReportedEverySecond) {
    TarvoAcquireResource(TRUE, &Resource, &Debug, &Log, "Holder:1", &Name, &Object);
    PKTHREAD Holder = KeGetCurrentThread();

    SystemThread Waiter([&] {
        TarvoAcquireResource(TRUE, &Resource, &Debug, &Log, "Waiter:2", &Name, &Object);
        TarvoReleaseResource(&Resource, &Debug);
    });
    // 3.5 seconds of waiting, then the holder lets go.
    AdvanceInSteps(14, 250);
    TarvoReleaseResource(&Resource, &Debug);
    WakePoller(Waiter);
    Waiter.Join();

    // 14 steps of 250 ms make 3.5 seconds, so reports fall due after 1, 2 and 3 seconds, and the
    // resolved message follows once the waiter has the lock. LogText joins the pieces with nothing
    // between them, so the expected texts run on directly.
    std::string Stuck = "Stuck trying to lock \\dir\\file.txt (" + Hex(&Object) +
                        " with ERESOURCE " + Hex(&Resource) + ") in thread " +
                        Hex(Waiter.Thread()) + " at Waiter:2. Current exclusive owner is thread " +
                        Hex(Holder) + " with outermost lock at Holder:1.";
    std::string Resolved = "Blocking on ERESOURCE " + Hex(&Resource) + " has resolved on thread " +
                           Hex(Waiter.Thread());
    EXPECT_EQ(LogText(), Wide(Stuck + Stuck + Stuck + Resolved));

    auto Lines = LayerLines();
    ASSERT_EQ(Lines.size(), 4u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Lines[i].Level, 2u);
        EXPECT_EQ(Lines[i].Text, Stuck + "\n");
    }
    // The debugger copy of a stuck report ends in a newline, that of the resolved report does not,
    // and the event log holds both without one.
    EXPECT_EQ(Lines[3].Text, Resolved);
    EXPECT_EQ(Debug.ExclusiveCount, 0);
    EXPECT_EQ(Debug.OwnerThread, nullptr);
}

TEST_F(LockLayerTest, WaitBehindSharedHoldersNamesAnUnknownSharedLock) {
    TarvoAcquireResource(FALSE, &Resource, &Debug, &Log, "Reader:7", nullptr, &Object);
    // A shared hold leaves the owner record empty, which is why the waiter below can report no
    // more than an unknown shared lock.
    EXPECT_EQ(Debug.OwnerThread, nullptr);

    SystemThread Waiter([&] {
        TarvoAcquireResource(TRUE, &Resource, &Debug, &Log, "Writer:9", nullptr, &Object);
        TarvoReleaseResource(&Resource, &Debug);
    });
    // 5 steps of 250 ms make 1250 ms and pass the one-second mark once, so a single stuck report
    // is expected before the resolved message.
    AdvanceInSteps(5, 250);
    TarvoReleaseResource(&Resource, &Debug);
    WakePoller(Waiter);
    Waiter.Join();

    std::string Stuck = "Stuck trying to lock <no name> (" + Hex(&Object) + " with ERESOURCE " +
                        Hex(&Resource) + ") in thread " + Hex(Waiter.Thread()) +
                        " at Writer:9. This resource has an unknown shared lock.";
    std::string Resolved = "Blocking on ERESOURCE " + Hex(&Resource) + " has resolved on thread " +
                           Hex(Waiter.Thread());
    EXPECT_EQ(LogText(), Wide(Stuck + Resolved));
    auto Lines = LayerLines();
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_EQ(Lines[0].Text, Stuck + "\n");
}

TEST_F(LockLayerTest, ShortWaitIsNotReported) {
    TarvoAcquireResource(TRUE, &Resource, &Debug, &Log, "Holder:1", &Name, &Object);
    SystemThread Waiter([&] {
        TarvoAcquireResource(FALSE, &Resource, &Debug, &Log, "Reader:3", &Name, &Object);
        TarvoReleaseResource(&Resource, &Debug);
    });
    // 3 steps of 300 ms make 900 ms and stay under a second. With no stuck report there must be no
    // resolved message either.
    AdvanceInSteps(3, 300);
    TarvoReleaseResource(&Resource, &Debug);
    WakePoller(Waiter);
    Waiter.Join();
    EXPECT_TRUE(hosted::eventlog::Entries().empty());
    EXPECT_TRUE(LayerLines().empty());
}

TEST_F(LockLayerTest, RecursiveExclusiveHoldsKeepTheOutermostSite) {
    TarvoAcquireResource(TRUE, &Resource, &Debug, &Log, "Outer:1", &Name, &Object);
    TarvoAcquireResource(TRUE, &Resource, &Debug, &Log, "Inner:2", &Name, &Object);
    // Shared on top of an exclusive hold nests the same way.
    TarvoAcquireResource(FALSE, &Resource, &Debug, &Log, "Shared:3", &Name, &Object);
    EXPECT_TRUE(KeAreApcsDisabled());
    // The count includes the shared acquire made under the exclusive hold. Left out, its release
    // would still lower the count, and the owner would be cleared while the thread held the lock
    // exclusively.
    EXPECT_EQ(Debug.ExclusiveCount, 3);
    EXPECT_STREQ(Debug.OutermostSite, "Outer:1");
    EXPECT_EQ(Debug.OwnerThread, KeGetCurrentThread());

    // Left is the number of holds that remain after a release: 2, 1, then 0. Site and owner must
    // survive until the last one.
    for (LONG Left = 2; Left >= 0; Left--) {
        TarvoReleaseResource(&Resource, &Debug);
        EXPECT_EQ(Debug.ExclusiveCount, Left);
        if (Left > 0) {
            EXPECT_STREQ(Debug.OutermostSite, "Outer:1");
            EXPECT_EQ(Debug.OwnerThread, KeGetCurrentThread());
        }
    }
    EXPECT_EQ(Debug.OutermostSite, nullptr);
    EXPECT_EQ(Debug.OwnerThread, nullptr);
    EXPECT_FALSE(KeAreApcsDisabled());
    EXPECT_FALSE(ExIsResourceAcquiredSharedLite(&Resource));
}

// Captures the stack directly and then through TarvoCaptureCallers from the
// same routine, so that both see the same callers above it.
__attribute__((noinline)) void CaptureBothWays(PVOID Direct[4], ULONG64 Callers[2]) {
    // Skipping 0 frames puts this routine into Direct[0] and its callers into Direct[1] to
    // Direct[3]. Both captures must stay in one routine: made from different helpers, they would
    // not see the same frames.
    RtlCaptureStackBackTrace(0, 4, Direct, nullptr);
    TarvoCaptureCallers(Callers);
    // Keeps the capture from becoming a tail call.
    asm volatile("" ::: "memory");
}

TEST_F(LockLayerTest, CallersArePackedFromTheCallersFrame) {
    PVOID Direct[4] = {};
    ULONG64 Callers[2] = {~0ull, ~0ull};
    CaptureBothWays(Direct, Callers);
    // Keeps the lowest 20 bits of an address; three such fields fill 60 of the 64 bits. Low parts
    // 1, 2 and 3, nearest caller first, pack into 0x10000200003.
    auto Low = [](PVOID Address) { return (ULONG64)(ULONG_PTR)Address & 0xFFFFF; };
    // Word 0 is the return address into the capturing routine, a few bytes
    // after its own direct capture; word 1 packs the three frames above it.
    EXPECT_GT(Callers[0], (ULONG64)(ULONG_PTR)Direct[0]);
    EXPECT_LT(Callers[0] - (ULONG64)(ULONG_PTR)Direct[0], 64u);
    EXPECT_EQ(Callers[1], Low(Direct[1]) << 40 | Low(Direct[2]) << 20 | Low(Direct[3]));
}

// ---------------------------------------------------------------------------
// An FCB and its handle, built by hand, for the choice rule and callbacks.

class FcbLockTest : public CoreTest {
  protected:
    void Build(BOOLEAN LockDebug, const char16_t* FileName = u"\\a.txt") {
        SettleDriverThreads();
        Mount = &MakeMount(0, LockDebug);
        Fcb = std::make_unique<FCB>();
        Fcb->Identifier = {TARVO_TAG_FCB, sizeof(FCB)};
        ExInitializeResourceLite(&MainResource);
        ExInitializeResourceLite(&Fcb->PagingIoResource);
        Fcb->Header.Resource = &MainResource;
        Fcb->Header.PagingIoResource = &Fcb->PagingIoResource;
        Fcb->Vcb = Mount->Vcb;
        RtlInitUnicodeString(&Fcb->FileName, FileName);
        Ccb = std::make_unique<CCB>();
        Ccb->Identifier = {TARVO_TAG_CCB, sizeof(CCB)};
        Ccb->Fcb = Fcb.get();
        // The flush and section callbacks are handed a file object, so these two pointers are
        // their way to the FCB and its locks.
        FileObject.FsContext = &Fcb->Header;
        FileObject.FsContext2 = Ccb.get();
    }
    void TearDown() override {
        if (Fcb) {
            // ExIsResourceAcquiredSharedLite also counts exclusive holds, so this finds a lock of
            // either kind that the test's thread still has. Fcb is null when a test never called
            // Build, and then there is nothing to delete.
            EXPECT_FALSE(ExIsResourceAcquiredSharedLite(&MainResource));
            EXPECT_FALSE(ExIsResourceAcquiredSharedLite(&Fcb->PagingIoResource));
            ExDeleteResourceLite(&MainResource);
            ExDeleteResourceLite(&Fcb->PagingIoResource);
        }
        CoreTest::TearDown();
    }

    TestMount* Mount = nullptr;
    ERESOURCE MainResource;
    std::unique_ptr<FCB> Fcb;
    std::unique_ptr<CCB> Ccb;
    FILE_OBJECT FileObject{};
};

TEST_F(FcbLockTest, PlainCallsLeaveTheDebugRecordAlone) {
    Build(FALSE);
    TarvoAcquireFcbResource(Fcb.get(), TRUE, "Site:1");
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&MainResource));
    EXPECT_TRUE(KeAreApcsDisabled());
    // The lock is held and APCs are off, yet the count stays 0: with lock debugging off the
    // acquire bypasses the record.
    EXPECT_EQ(Fcb->ResourceDebugInfo.ExclusiveCount, 0);
    TarvoReleaseFcbResource(Fcb.get());
    EXPECT_FALSE(KeAreApcsDisabled());

    TarvoAcquireVcbResource(Mount->Vcb, FALSE, "Site:2");
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Mount->Vcb->Resource), 1u);
    TarvoReleaseVcbResource(Mount->Vcb);

    // An FCB not yet tied to a volume takes the plain road too.
    Fcb->Vcb = nullptr;
    TarvoAcquireFcbPagingResource(Fcb.get(), TRUE, "Site:3");
    EXPECT_EQ(Fcb->PagingIoResourceDebugInfo.ExclusiveCount, 0);
    TarvoReleaseFcbPagingResource(Fcb.get());
}

TEST_F(FcbLockTest, LockDebuggingRecordsEachLockOnItsOwnRecord) {
    Build(TRUE);
    TarvoAcquireFcbResource(Fcb.get(), TRUE, "Main:1");
    TarvoAcquireFcbPagingResource(Fcb.get(), TRUE, "Paging:2");
    TarvoAcquireVcbResource(Mount->Vcb, TRUE, "Volume:3");
    EXPECT_STREQ(Fcb->ResourceDebugInfo.OutermostSite, "Main:1");
    EXPECT_STREQ(Fcb->PagingIoResourceDebugInfo.OutermostSite, "Paging:2");
    EXPECT_STREQ(Mount->Vcb->ResourceDebugInfo.OutermostSite, "Volume:3");
    TarvoReleaseVcbResource(Mount->Vcb);
    TarvoReleaseFcbPagingResource(Fcb.get());
    TarvoReleaseFcbResource(Fcb.get());
    EXPECT_EQ(Fcb->ResourceDebugInfo.OwnerThread, nullptr);
    EXPECT_EQ(Mount->Vcb->ResourceDebugInfo.OwnerThread, nullptr);
}

TEST_F(FcbLockTest, StuckReportOfAnFcbWithoutANameSaysNoName) {
    Build(TRUE, u"");
    TarvoAcquireFcbResource(Fcb.get(), TRUE, "Holder:1");
    SystemThread Waiter([&] {
        TarvoAcquireFcbResource(Fcb.get(), TRUE, "Waiter:2");
        TarvoReleaseFcbResource(Fcb.get());
    });
    AdvanceInSteps(5, 250);
    TarvoReleaseFcbResource(Fcb.get());
    WakePoller(Waiter);
    Waiter.Join();

    auto Lines = hosted::debugger::Output();
    ASSERT_FALSE(Lines.empty());
    // Searching with rfind at position 0 tests just the start of the line, so the rest, with its
    // thread addresses, need not be spelled out.
    EXPECT_EQ(Lines[0].Text.rfind("Stuck trying to lock <no name> (" + Hex(Fcb.get()), 0), 0u)
        << Lines[0].Text;
}

TEST_F(FcbLockTest, CcFlushTakesMainThenPagingAndReleasesBoth) {
    Build(TRUE);
    EXPECT_EQ(TarvoAcquireForCcFlush(&FileObject, Mount->VolumeDevice), STATUS_SUCCESS);
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&MainResource));
    // For a shared hold this call returns the thread's number of holds, here 1. It would be
    // non-zero for an exclusive hold too, which the next line rules out.
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Fcb->PagingIoResource), 1u);
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&Fcb->PagingIoResource));
    EXPECT_STREQ(Fcb->ResourceDebugInfo.OutermostSite, "TarvoAcquireForCcFlush:120");
    // The cache manager holds the locks outside any critical region.
    EXPECT_FALSE(KeAreApcsDisabled());
    EXPECT_EQ(TarvoReleaseForCcFlush(&FileObject, Mount->VolumeDevice), STATUS_SUCCESS);
    EXPECT_FALSE(KeAreApcsDisabled());
}

TEST_F(FcbLockTest, CcFlushUnderAReadersHoldStaysShared) {
    Build(FALSE);
    TarvoAcquireFcbResource(Fcb.get(), FALSE, "Reader:1");
    EXPECT_EQ(TarvoAcquireForCcFlush(&FileObject, Mount->VolumeDevice), STATUS_SUCCESS);
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&MainResource));
    // A thread that holds an ERESOURCE shared and then waits for it exclusively waits for itself
    // forever. The callback therefore has to add a second shared hold, which makes the count 2,
    // and its release must give back just that one.
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&MainResource), 2u);
    EXPECT_EQ(TarvoReleaseForCcFlush(&FileObject, Mount->VolumeDevice), STATUS_SUCCESS);
    TarvoReleaseFcbResource(Fcb.get());
}

TEST_F(FcbLockTest, CreateSectionCallbacks) {
    Build(FALSE);
    TarvoAcquireForCreateSection(&FileObject);
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&MainResource));
    EXPECT_FALSE(KeAreApcsDisabled());
    TarvoReleaseForCreateSection(&FileObject);

    struct Case {
        FS_FILTER_SECTION_SYNC_TYPE SyncType;
        ULONG Writers;
        NTSTATUS Expected;
    };
    // For a section being created the writer count picks the status: 0 gives the readers' status,
    // 2 the writers' one. The other sync type ignores the count. In all three rows the main
    // resource must be held on return, although two of the statuses speak of a locked file.
    const Case Cases[] = {
        {SyncTypeCreateSection, 0, STATUS_FILE_LOCKED_WITH_ONLY_READERS},
        {SyncTypeCreateSection, 2, STATUS_FILE_LOCKED_WITH_WRITERS},
        {SyncTypeOther, 2, STATUS_FSFILTER_OP_COMPLETED_SUCCESSFULLY},
    };
    for (const Case& C : Cases) {
        Fcb->ShareAccess.Writers = C.Writers;
        FS_FILTER_CALLBACK_DATA Data{};
        Data.SizeOfFsFilterCallbackData = sizeof(Data);
        Data.FileObject = &FileObject;
        Data.Parameters.AcquireForSectionSynchronization.SyncType = C.SyncType;
        PVOID Completion = nullptr;
        EXPECT_EQ(TarvoFilterCallbackAcquireForCreateSection(&Data, &Completion), C.Expected);
        EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&MainResource));
        // Gives the hold back before the next row; otherwise the recursive holds would pile up and
        // TearDown would find them.
        TarvoReleaseForCreateSection(&FileObject);
    }
}

TEST_F(FcbLockTest, CallbacksIgnoreFileObjectsWithoutAHandleBlock) {
    Build(FALSE);
    FILE_OBJECT Bare{};
    FILE_OBJECT Foreign{};
    // This array was never set up as a CCB, so the callbacks have to recognise that before they
    // follow a pointer from it to an FCB.
    ULONG NotABlock[4] = {0x11111111u, 0, 0, 0};
    Foreign.FsContext2 = NotABlock;
    for (PFILE_OBJECT F : {&Bare, &Foreign}) {
        EXPECT_EQ(TarvoAcquireForCcFlush(F, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(TarvoReleaseForCcFlush(F, nullptr), STATUS_SUCCESS);
        TarvoAcquireForCreateSection(F);
        TarvoReleaseForCreateSection(F);
        FS_FILTER_CALLBACK_DATA Data{};
        Data.FileObject = F;
        Data.Parameters.AcquireForSectionSynchronization.SyncType = SyncTypeCreateSection;
        // Even for a section create the answer is plain success and not one of the reader or
        // writer statuses, as there is no FCB whose writers could be counted. The null completion
        // pointer must be accepted as well.
        EXPECT_EQ(TarvoFilterCallbackAcquireForCreateSection(&Data, nullptr),
                  STATUS_FSFILTER_OP_COMPLETED_SUCCESSFULLY);
        EXPECT_FALSE(ExIsResourceAcquiredSharedLite(&MainResource));
        EXPECT_FALSE(KeAreApcsDisabled());
    }
}

} // namespace
} // namespace tarvo_test
