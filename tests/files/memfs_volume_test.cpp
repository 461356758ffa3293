// Files and handles end to end: an application's opens on M: reach memfs
// through the driver and the service library and come back as handles.
// Files and directories are created, opened again by name (in another
// letter case, and relative to an open directory) and closed, with memfs
// seeing one open, one cleanup and one close per handle; memfs's refusals
// reach the application as they stand; a delete-on-close handle takes its
// file with it at cleanup; many threads opening and closing the same names
// keep one FCB per name and leave no context behind. Every test ends with
// the verifier's check.
#include <thread>

#include "files_mount_fixture.h"
#include "service/file_system.h"
#include "recording/recorded_memfs.h"

namespace tarvo_files_test {
namespace {

using tarvo::recording::Event;
using MemFs = tarvo::recording::RecordedMemFs;

class MemfsVolumeTest : public FilesMountTest {
  protected:
    void SetUp() override {
        FilesMountTest::SetUp();
        Fs.KeepJournal(64);
        MountOptions O;
        O.MountPoint = u"M";
        O.Threads = 2;
        O.TimeoutMs = MountTimeoutMs;
        O.BaseGuid = tarvo_mount_test::TestBaseGuid;
        hosted::ps::Attach As(Service);
        ServiceSettings Settings;
        Settings.Process = Service;
        // The tests count the volume's FCBs: the library's keepalive file
        // would be one more.
        Settings.Keepalive = false;
        auto Got = tarvo::service::Service::Mount(O, Handler, std::move(Settings));
        ASSERT_TRUE(Got) << Got.Error().Message;
        Served = std::move(*Got);
        ASSERT_NO_FATAL_FAILURE(FindVolume(*Served));
        ASSERT_TRUE(Served->WaitUntilWaiting());
    }
    void TearDown() override {
        CloseAll();
        if (Served != nullptr) {
            hosted::ps::Attach As(Service);
            EXPECT_EQ(Served->Unmount(), STATUS_SUCCESS);
            Served.reset();
        }
        FilesMountTest::TearDown();
    }

    void CloseAll() {
        std::vector<HANDLE> Left;
        {
            std::lock_guard Guard(HandlesLock);
            Left = AppHandles;
        }
        for (HANDLE Handle : Left) {
            EXPECT_EQ(CloseFile(Handle), STATUS_SUCCESS);
        }
    }

    // The close of a handle reaches memfs after NtClose returns (the
    // driver does not wait for the service's answer to a close).
    bool ClosesReach(uint64_t Closes) {
        return WaitFor([&] { return Fs.Stats().Closes >= Closes; });
    }

    MemFs Fs;
    tarvo::service::FileSystemHandler Handler{Fs.Table()};
    std::unique_ptr<tarvo::service::Service> Served;
};

constexpr ULONG Sync = FILE_SYNCHRONOUS_IO_NONALERT;

TEST_F(MemfsVolumeTest, CreatedFilesOpenAgainByNameAndRelatively) {
    OpenArgs MakeDir{FILE_CREATE, Sync | FILE_DIRECTORY_FILE};
    AppOpen Dir = OpenFile(u"\\Docs", MakeDir);
    ASSERT_EQ(Dir.Status, STATUS_SUCCESS);
    EXPECT_EQ(Dir.Information, (ULONG_PTR)FILE_CREATED);
    OpenArgs MakeFile{FILE_CREATE, Sync | FILE_NON_DIRECTORY_FILE,
                      FILE_GENERIC_READ | FILE_GENERIC_WRITE};
    AppOpen File = OpenFile(u"\\Docs\\Note.txt", MakeFile);
    ASSERT_EQ(File.Status, STATUS_SUCCESS);
    EXPECT_EQ(File.Information, (ULONG_PTR)FILE_CREATED);
    ASSERT_NE(Fs.Find(u"\\Docs\\Note.txt"), nullptr);
    EXPECT_TRUE(Fs.Find(u"\\Docs")->Directory);
    // The directory's FCB carries what memfs answered.
    EXPECT_NE(ReadAcquire(&FcbOf(Dir.Handle)->Flags) & TARVO_FLAG_DIRECTORY, 0);
    EXPECT_EQ(ReadAcquire(&FcbOf(File.Handle)->Flags) & TARVO_FLAG_DIRECTORY, 0);
    EXPECT_EQ(CloseFile(File.Handle), STATUS_SUCCESS);

    // Again by name, in another case: the same file, opened.
    AppOpen Again = OpenFile(u"\\DOCS\\note.TXT");
    ASSERT_EQ(Again.Status, STATUS_SUCCESS);
    EXPECT_EQ(Again.Information, (ULONG_PTR)FILE_OPENED);
    // Relative to the open directory.
    OpenArgs Relative;
    Relative.Root = Dir.Handle;
    AppOpen Near = OpenFile(u"Note.txt", Relative);
    ASSERT_EQ(Near.Status, STATUS_SUCCESS);
    EXPECT_EQ(Near.Information, (ULONG_PTR)FILE_OPENED);
    EXPECT_EQ(FcbOf(Near.Handle), FcbOf(Again.Handle)) << "one FCB per path";
    EXPECT_EQ(tarvo_mount_test::Text(&FcbOf(Near.Handle)->FileName), u"\\DOCS\\note.TXT");

    CloseAll();
    ASSERT_TRUE(ClosesReach(4));
    tarvo::recording::Counters Seen = Fs.Stats();
    EXPECT_EQ(Seen.Opens, 4u);
    EXPECT_EQ(Seen.Created, 2u);
    EXPECT_EQ(Seen.Cleanups, 4u);
    EXPECT_EQ(Seen.Closes, 4u);
    EXPECT_EQ(Seen.OpenContexts, 0u);
    EXPECT_EQ(Seen.UnknownHandles, 0u);
    // memfs was asked for the full path of the relative open.
    std::vector<std::u16string> Opened;
    for (const Event& E : Fs.Journal()) {
        if (E.What == Event::Kind::Open) {
            Opened.push_back(E.Path);
        }
    }
    EXPECT_EQ(Opened, (std::vector<std::u16string>{u"\\Docs", u"\\Docs\\Note.txt",
                                                   u"\\DOCS\\note.TXT", u"\\DOCS\\note.TXT"}));
}

TEST_F(MemfsVolumeTest, TheFileSystemsRefusalsReachTheApplication) {
    ASSERT_TRUE(Fs.Add(u"\\dir", true));
    ASSERT_TRUE(Fs.Add(u"\\dir\\file", false));
    struct Case {
        const char16_t* Path;
        ULONG Disposition;
        ULONG Options;
        NTSTATUS Status;
    } Cases[] = {
        {u"\\missing", FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\missing\\x", FILE_OPEN_IF, 0, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\dir\\file", FILE_CREATE, 0, STATUS_OBJECT_NAME_COLLISION},
        {u"\\dir", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
        {u"\\dir\\file", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
        {u"\\dir\\file\\below", FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::string(C.Path, C.Path + std::char_traits<char16_t>::length(C.Path)));
        AppOpen Open = OpenFile(C.Path, OpenArgs{C.Disposition, Sync | C.Options});
        EXPECT_EQ(Open.Status, C.Status);
    }
    // A refused open leaves no handle behind, in memfs or in the driver.
    EXPECT_EQ(Fs.Stats().OpenContexts, 0u);
    EXPECT_EQ(Fs.Stats().Cleanups, 0u);
    EXPECT_EQ(FcbCount(), 0u);
}

TEST_F(MemfsVolumeTest, ADeleteOnCloseHandleTakesItsFileAtCleanup) {
    OpenArgs Doomed{FILE_CREATE, Sync | FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE,
                    FILE_GENERIC_READ | DELETE};
    AppOpen Open = OpenFile(u"\\scratch", Doomed);
    ASSERT_EQ(Open.Status, STATUS_SUCCESS);
    ASSERT_NE(Fs.Find(u"\\scratch"), nullptr);
    EXPECT_EQ(CloseFile(Open.Handle), STATUS_SUCCESS);
    EXPECT_EQ(Fs.Find(u"\\scratch"), nullptr);
    EXPECT_EQ(OpenFile(u"\\scratch").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_TRUE(ClosesReach(1));
    EXPECT_EQ(Fs.Stats().OpenContexts, 0u);
}

TEST_F(MemfsVolumeTest, ThreadsOpeningAndClosingTheSameNames) {
    // Several applications create, open and close a handful of names at
    // once: each name keeps one FCB while it is open, memfs creates each
    // name once, and every context it handed out is closed in the end.
    const std::u16string Names[] = {u"\\a", u"\\b", u"\\c"};
    constexpr int Threads = 4;
    constexpr int Rounds = 40;
    unsigned Seed = TestSeed();
    std::vector<PEPROCESS> Apps;
    for (int T = 0; T < Threads; ++T) {
        Apps.push_back(NewProcess("app"));
    }
    std::atomic<int> Failures{0};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T) {
        Workers.emplace_back([&, T] {
            std::mt19937 Random(Seed + T);
            for (int R = 0; R < Rounds; ++R) {
                const std::u16string& Name = Names[Random() % 3];
                OpenArgs Args{FILE_OPEN_IF, Sync | FILE_NON_DIRECTORY_FILE};
                AppOpen Open = OpenAs(Apps[T], Name, Args);
                if (Open.Status != STATUS_SUCCESS) {
                    Failures++;
                    continue;
                }
                PFCB Fcb = nullptr;
                {
                    hosted::ps::Attach As(Apps[T]);
                    PVOID Object = nullptr;
                    if (NT_SUCCESS(ObReferenceObjectByHandle(Open.Handle, 0, nullptr, KernelMode,
                                                             &Object, nullptr))) {
                        Fcb = TarvoFcbFromFsContext(((PFILE_OBJECT)Object)->FsContext);
                        ObDereferenceObject(Object);
                    }
                }
                if (Fcb == nullptr || tarvo_mount_test::Text(&Fcb->FileName) != Name) {
                    Failures++;
                }
                if (CloseAs(Apps[T], Open.Handle) != STATUS_SUCCESS) {
                    Failures++;
                }
            }
        });
    }
    for (auto& W : Workers) {
        W.join();
    }
    SCOPED_TRACE("replay with TARVO_SEED=" + std::to_string(Seed));
    EXPECT_EQ(Failures.load(), 0);
    ASSERT_TRUE(ClosesReach((uint64_t)Threads * Rounds));
    tarvo::recording::Counters Seen = Fs.Stats();
    EXPECT_LE(Seen.Created, 3u);
    EXPECT_EQ(Seen.Opens, (uint64_t)Threads * Rounds);
    EXPECT_EQ(Seen.OpenContexts, 0u);
    EXPECT_EQ(Seen.UnknownHandles, 0u);
    EXPECT_EQ(FcbCount(), 0u) << "an FCB outlived its last handle";
}

} // namespace
} // namespace tarvo_files_test
