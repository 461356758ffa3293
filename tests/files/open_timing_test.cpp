// Opens over time on a real mount: before the service's first wait, when
// the service never answers (time-out, with and without the keepalive
// armed), when the caller cancels (and the service's answer comes after),
// when the volume goes away with opens in flight or handles still open, and
// on a volume whose FCBs are kept by the garbage collector (revival, the
// cache purged at cleanup, garbage left at unmount).
#include "files_mount_fixture.h"
#include "hosted/sections.h"
#include "platform/cc.h"

namespace tarvo_files_test {
namespace {

class OpenTimingTest : public FilesMountTest {};

struct EarlyCase {
    const char* What;
    std::u16string Path;
    NTSTATUS Status;
    const char16_t* Log; // nullptr: no log line
};

TEST_F(OpenTimingTest, BeforeTheServiceWaitsTheDriverAnswersAlone) {
    tarvo_mount_test::StartOutcome Mount = Start(MakeRequest(u"N"));
    ASSERT_TRUE(Mount.Mounted());
    const EarlyCase Cases[] = {
        {"the root", u"\\", STATUS_SUCCESS, u"Handle created before IOCTL_EVENT_WAIT for file \\"},
        {"system volume information", u"\\System Volume Information\\x", STATUS_NO_SUCH_FILE,
         nullptr},
        {"snapvol", u"\\SNAPVOL.CFG", STATUS_NO_SUCH_FILE,
         u"Failing open request for snapvol.cfg before IOCTL_EVENT_WAIT"},
        {"a file", u"\\a.txt", STATUS_SUCCESS,
         u"Handle created before IOCTL_EVENT_WAIT for file \\a.txt"},
    };
    for (const EarlyCase& C : Cases) {
        SCOPED_TRACE(C.What);
        hosted::eventlog::Clear();
        hosted::ps::Attach As(App);
        HANDLE Handle = nullptr;
        NTSTATUS Status = Open(u"\\??\\N:" + C.Path, &Handle, FILE_GENERIC_READ);
        EXPECT_EQ(Status, C.Status);
        if (C.Log != nullptr) {
            EXPECT_TRUE(Logged(C.Log));
        } else {
            EXPECT_FALSE(Logged(u"before IOCTL_EVENT_WAIT"));
        }
        if (NT_SUCCESS(Status)) {
            // Nothing attached: the handle is the volume's own.
            PVOID Object = nullptr;
            ASSERT_EQ(ObReferenceObjectByHandle(Handle, 0, nullptr, KernelMode, &Object, nullptr),
                      STATUS_SUCCESS);
            EXPECT_EQ(((PFILE_OBJECT)Object)->FsContext2, nullptr);
            ObDereferenceObject(Object);
            EXPECT_EQ(Close(Handle), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
}

TEST_F(OpenTimingTest, OpenBeforeWaitQueuesTheOpenForTheFirstWait) {
    tarvo_mount_test::StartOutcome Mount = Start(MakeRequest(u"N", TARVO_EVENT_OPEN_BEFORE_WAIT));
    ASSERT_TRUE(Mount.Mounted());
    PDCB Queued = DcbOf(Mount);
    // The root still takes the early road.
    {
        hosted::ps::Attach As(App);
        HANDLE Root = nullptr;
        EXPECT_EQ(Open(u"\\??\\N:\\", &Root, FILE_GENERIC_READ), STATUS_SUCCESS);
        EXPECT_EQ(Close(Root), STATUS_SUCCESS);
    }
    EXPECT_TRUE(Logged(u"Handle created before IOCTL_EVENT_WAIT for file \\"));
    NTSTATUS OpenStatus = STATUS_UNSUCCESSFUL;
    HANDLE File = nullptr;
    std::thread Opener([&] {
        hosted::ps::Attach As(App);
        OpenStatus = Open(u"\\??\\N:\\a.txt", &File, FILE_GENERIC_READ);
    });
    ASSERT_TRUE(WaitFor([&] {
        return Logged(u"Dispatching open request before IOCTL_EVENT_WAIT for "
                      u"file \\a.txt");
    }));
    // The service's first wait takes it; its answer opens the file.
    HANDLE VolumeHandle = nullptr;
    ASSERT_EQ(OpenVolume(Mount, &VolumeHandle), STATUS_SUCCESS);
    std::vector<UCHAR> Buffer(4096);
    ULONG_PTR Got = 0;
    {
        hosted::ps::Attach As(Service);
        ASSERT_EQ(Control(VolumeHandle, IOCTL_EVENT_WAIT, Buffer, 0, (ULONG)Buffer.size(), &Got),
                  STATUS_SUCCESS);
    }
    ReceivedOpen Request = DecodeOpen(Buffer);
    EXPECT_EQ(Request.Name, u"\\a.txt");
    EVENT_INFORMATION Reply{};
    Reply.SerialNumber = Request.Header.SerialNumber;
    Reply.Status = STATUS_SUCCESS;
    Reply.Result = TarvoCreateReplyResult(0, FILE_OPENED);
    std::vector<UCHAR> ReplyBuffer(sizeof(Reply));
    std::memcpy(ReplyBuffer.data(), &Reply, sizeof(Reply));
    {
        hosted::ps::Attach As(Service);
        EXPECT_EQ(Control(VolumeHandle, IOCTL_EVENT_REPLY, ReplyBuffer, sizeof(Reply), 0),
                  STATUS_SUCCESS);
    }
    Opener.join();
    EXPECT_EQ(OpenStatus, STATUS_SUCCESS);
    EXPECT_NE(Queued, nullptr);
    // Released with the handle still open: its cleanup and close are the
    // driver's alone.
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    hosted::ps::Attach As(App);
    EXPECT_EQ(Close(File), STATUS_SUCCESS);
}

class NeverAnsweredTest : public FilesMountTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NeverAnsweredTest, AnOpenTheServiceNeverAnswersTimesOut) {
    bool Armed = GetParam();
    MountScripted({}, 0, Armed);
    Scripted.Answer(IRP_MJ_CREATE, ScriptedAnswer::Silence());
    AppOpen Open;
    std::atomic<bool> Finished{false};
    std::thread Opener([&] {
        Open = OpenFile(u"\\never");
        Finished = true;
    });
    ASSERT_TRUE(WaitForReceived(IRP_MJ_CREATE, 1));
    EXPECT_TRUE(AdvanceUntil([&] { return Finished.load(); }));
    Opener.join();
    EXPECT_EQ(Open.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(FcbCount(), 0u);
    // A time-out before the keepalive is armed means a stuck service.
    EXPECT_EQ(Logged(u"Unmounting due to operation timeout before keepalive handle was activated."),
              !Armed);
    if (Armed) {
        EXPECT_TRUE(Scripted.Served().Serving());
        EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
    } else {
        // The unmount gives the service its notice on the clock first.
        EXPECT_TRUE(
            AdvanceUntil([&] { return !Scripted.Served().Serving() && MountEntries() == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Keepalive, NeverAnsweredTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Armed" : "NotArmed"; });

TEST_F(OpenTimingTest, ACancelledOpenFailsAtOnceAndItsLateAnswerFindsNothing) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer().After(500));
    NTSTATUS Returned = 0;
    KernelFile& File = KernelOpen(u"\\cancelled", FILE_OPEN, &Returned);
    EXPECT_EQ(Returned, STATUS_PENDING);
    ASSERT_TRUE(WaitForReceived(IRP_MJ_CREATE, 1));
    EXPECT_TRUE(IoCancelIrp(File.Irp));
    ASSERT_TRUE(File.WaitDone());
    EXPECT_EQ(File.Final(), STATUS_CANCELLED);
    EXPECT_EQ(File.FileObject.FsContext2, nullptr);
    EXPECT_EQ(FcbCount(), 0u);
    ASSERT_TRUE(
        AdvanceUntil([] { return Logged(u"Warning: no matching IRPs found for reply."); }, 100));
    EXPECT_TRUE(Scripted.Served().Serving());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(OpenTimingTest, OpensInFlightAtUnmountAreCancelled) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, ScriptedAnswer::Silence());
    std::vector<AppOpen> Opens(3);
    std::vector<std::thread> Openers;
    for (size_t I = 0; I < Opens.size(); ++I) {
        Openers.emplace_back(
            [&, I] { Opens[I] = OpenFile(u"\\inflight" + std::u16string(1, u'0' + I)); });
    }
    ASSERT_TRUE(WaitForReceived(IRP_MJ_CREATE, Opens.size()));
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
    for (auto& Opener : Openers) {
        Opener.join();
    }
    for (const AppOpen& Open : Opens) {
        EXPECT_EQ(Open.Status, STATUS_CANCELLED);
    }
    EXPECT_EQ(FcbCount(), 0u);
}

TEST_F(OpenTimingTest, HandlesLeftOpenAtUnmountAreFreedByTheDriverAlone) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_OPENED, 0, 7));
    AppOpen Kept = OpenFile(u"\\kept");
    ASSERT_EQ(Kept.Status, STATUS_SUCCESS);
    // A second application ends with its handle open: the process's end
    // closes it, and the service is told as for any close.
    PEPROCESS Other = NewProcess("ending");
    AppOpen Ending = OpenAs(Other, u"\\ending");
    ASSERT_EQ(Ending.Status, STATUS_SUCCESS);
    {
        std::lock_guard Guard(HandlesLock);
        AppHandles.erase(std::remove(AppHandles.begin(), AppHandles.end(), Ending.Handle),
                         AppHandles.end());
    }
    hosted::ps::TerminateProcess(Other);
    ASSERT_TRUE(WaitForReceived(IRP_MJ_CLOSE, 1));
    EXPECT_EQ(ReceivedOf(IRP_MJ_CLEANUP).size(), 1u);

    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
    size_t Heard = Scripted.ReceivedCount();
    EXPECT_EQ(CloseFile(Kept.Handle), STATUS_SUCCESS);
    EXPECT_EQ(Scripted.ReceivedCount(), Heard) << "a volume going away tells the service nothing";
    EXPECT_EQ(FcbCount(), 0u);
}

TEST_F(OpenTimingTest, TheCollectorKeepsAClosedFileForTheNextOpen) {
    MountScripted({}, 1000);
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer());
    // The collector's timer starts expired, so its first run deletes what
    // it marks at once; one file through it uses that up. The clock stands
    // from then on, so the next run keeps what it marks.
    AppOpen Expiry = OpenFile(u"\\expiry");
    ASSERT_EQ(Expiry.Status, STATUS_SUCCESS);
    EXPECT_EQ(CloseFile(Expiry.Handle), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return FcbCount() == 0; }));
    AppOpen First = OpenFile(u"\\kept");
    ASSERT_EQ(First.Status, STATUS_SUCCESS);
    PFCB Fcb = FcbOf(First.Handle);
    // The file is cached through the handle, as a read would make it.
    PFILE_OBJECT FileObject = FileObjectOf(First.Handle);
    CC_FILE_SIZES Sizes{};
    Sizes.FileSize.QuadPart = 4096;
    Sizes.AllocationSize.QuadPart = 4096;
    CACHE_MANAGER_CALLBACKS Callbacks{};
    Callbacks.AcquireForLazyWrite = [](PVOID, BOOLEAN) -> BOOLEAN { return TRUE; };
    Callbacks.ReleaseFromLazyWrite = [](PVOID) {};
    Callbacks.AcquireForReadAhead = [](PVOID, BOOLEAN) -> BOOLEAN { return TRUE; };
    Callbacks.ReleaseFromReadAhead = [](PVOID) {};
    CcInitializeCacheMap(FileObject, &Sizes, FALSE, &Callbacks, Fcb);
    EXPECT_TRUE(hosted::mm::Describe(&Fcb->SectionObjectPointers).SharedCacheMap);
    EXPECT_EQ(CloseFile(First.Handle), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForReceived(IRP_MJ_CLOSE, 2));
    // The cleanup emptied the cache; the FCB waits on the garbage list.
    hosted::mm::FileState State = hosted::mm::Describe(&Fcb->SectionObjectPointers);
    EXPECT_FALSE(State.SharedCacheMap);
    EXPECT_EQ(State.PrivateCacheMaps, 0u);
    EXPECT_EQ(FcbCount(), 1u);

    AppOpen Again = OpenFile(u"\\KEPT");
    ASSERT_EQ(Again.Status, STATUS_SUCCESS);
    EXPECT_EQ(FcbOf(Again.Handle), Fcb);
    EXPECT_EQ(tarvo_mount_test::Text(&Fcb->FileName), u"\\KEPT");
    EXPECT_EQ(ReceivedOpens().back().Name, u"\\KEPT");
    EXPECT_EQ(CloseFile(Again.Handle), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForReceived(IRP_MJ_CLOSE, 3));
    // Unmounted with the FCB still on the garbage list: the teardown of the
    // volume releases it (the verifier says so at the end).
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_files_test
