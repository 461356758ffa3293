// Mounts made by the service library, with its worker threads waiting on
// the volume: a drive letter with and without the mount manager, conflict
// resolution (replacement by the same owner, auto-assignment for another,
// a forced letter), and a directory mount point on C: that an
// application's open follows. Each ends with the library's unmount, the
// deletion passes and the verifier.
#include "hosted/mountmgr.h"
#include "mount_fixture.h"
#include "service/service.h"
#include "support/scripted_service.h"

namespace tarvo_mount_test {
namespace {

using tarvo::service::MountedVolume;
using tarvo::service::MountOptions;
using tarvo::service::Outcome;
using tarvo::service::ServiceSettings;
using tarvo::testing::ScriptedService;

class LibraryMountTest : public MountTest {
  protected:
    void TearDown() override {
        // An armed keepalive's close unmounts a volume still mounted and
        // waits on the clock for the notice.
        for (auto& Entry : Services) {
            WithClock([&] {
                hosted::ps::Attach As(Entry.second);
                Entry.first->Stop();
            });
        }
        Services.clear();
        MountTest::TearDown();
    }

    static MountOptions Options(const std::u16string& MountPoint,
                                std::vector<std::string> Flags = {}) {
        MountOptions O;
        O.MountPoint = MountPoint;
        O.Flags = std::move(Flags);
        O.Threads = 2;
        O.BaseGuid = TestBaseGuid;
        return O;
    }

    // Mounts through the library for Process (the service's by default),
    // moving the clock while the mount runs: a replaced drive's unmount
    // waits on it for its notice.
    ScriptedService* MountService(const MountOptions& O, PEPROCESS Process = nullptr,
                                  MountedVolume* Volume = nullptr) {
        PEPROCESS As = Process != nullptr ? Process : Service;
        auto Scripted = std::make_unique<ScriptedService>();
        Outcome<MountedVolume> Got = tarvo::service::Failure{STATUS_UNSUCCESSFUL, "not run"};
        WithClock([&] {
            hosted::ps::Attach Attached(As);
            ServiceSettings Settings;
            Settings.Process = As;
            Got = Scripted->Mount(O, std::move(Settings));
        });
        EXPECT_TRUE(Got) << (Got ? "" : Got.Error().Message);
        if (!Got) {
            return nullptr;
        }
        if (Volume != nullptr) {
            *Volume = Got.Value();
        }
        Services.emplace_back(std::move(Scripted), As);
        return Services.back().first.get();
    }

    NTSTATUS UnmountService(ScriptedService* Scripted) {
        for (auto& [Owned, Process] : Services) {
            if (Owned.get() == Scripted) {
                hosted::ps::Attach As(Process);
                return Scripted->Unmount();
            }
        }
        return STATUS_NOT_FOUND;
    }

    static char16_t LetterOf(const MountedVolume& Volume) {
        return hosted::mountmgr::DriveLetterOf(u"\\Device" + Volume.DeviceName);
    }

    void ExpectNothingLeft() {
        RunDeletionPasses();
        EXPECT_EQ(MountEntries(), 0u);
        for (auto& Entry : hosted::ob::ListNames()) {
            EXPECT_EQ(Entry.Name.rfind(u"\\Device\\Volume", 0), std::u16string::npos)
                << std::string(Entry.Name.begin(), Entry.Name.end());
        }
        EXPECT_TRUE(hosted::mountmgr::MountPoints().empty());
    }

    std::vector<std::pair<std::unique_ptr<ScriptedService>, PEPROCESS>> Services;
};

TEST_F(LibraryMountTest, DriveLetterWithAndWithoutTheMountManager) {
    for (bool UseMountManager : {false, true}) {
        SCOPED_TRACE(UseMountManager);
        MountedVolume Volume;
        std::vector<std::string> Flags;
        if (UseMountManager) {
            Flags.push_back("use-mount-manager");
        }
        ScriptedService* Scripted = MountService(Options(u"M", Flags), nullptr, &Volume);
        ASSERT_NE(Scripted, nullptr);
        EXPECT_TRUE(Scripted->Served().Serving());
        EXPECT_EQ(LinkTarget(u"\\??\\M:"), u"\\Device" + Volume.DeviceName);
        EXPECT_EQ(LetterOf(Volume) == u'M', UseMountManager);
        EXPECT_EQ(UnmountService(Scripted), STATUS_SUCCESS);
        EXPECT_FALSE(NameExists(u"\\??\\M:"));
        ExpectNothingLeft();
    }
}

TEST_F(LibraryMountTest, SameOwnerReplacesTheDriveAndItsServiceEnds) {
    std::vector<std::string> Flags = {"use-mount-manager", "resolve-mount-conflicts"};
    MountedVolume Old, New;
    ScriptedService* First = MountService(Options(u"R", Flags), nullptr, &Old);
    ASSERT_NE(First, nullptr);
    ScriptedService* Second = MountService(Options(u"R", Flags), nullptr, &New);
    ASSERT_NE(Second, nullptr);
    EXPECT_EQ(New.ResultFlags, (ULONG)TARVO_RESULT_REPLACED_DRIVE);
    EXPECT_EQ(New.ActualDriveLetter, std::optional<char16_t>(u'R'));
    EXPECT_EQ(LetterOf(New), u'R');
    // The replaced volume's waits were cancelled: its workers ended.
    First->Served().WaitUntilVolumeGone();
    EXPECT_FALSE(First->Served().Serving());
    EXPECT_EQ(MountEntries(), 1u);
    // Its devices go once the stopped service has closed its handles.
    RunDeletionPasses();
    EXPECT_TRUE(NameExists(u"\\Device" + Old.DeviceName));
    {
        hosted::ps::Attach As(Service);
        First->Stop();
    }
    EXPECT_EQ(UnmountService(Second), STATUS_SUCCESS);
    ExpectNothingLeft();
}

TEST_F(LibraryMountTest, AnotherOwnerGetsAnotherLetter) {
    std::vector<std::string> Flags = {"use-mount-manager", "resolve-mount-conflicts"};
    MountedVolume Mine, Theirs;
    ScriptedService* First = MountService(Options(u"R", Flags), nullptr, &Mine);
    ASSERT_NE(First, nullptr);
    PEPROCESS Other = NewProcess("another user's service");
    ScriptedService* Second = MountService(Options(u"R", Flags), Other, &Theirs);
    ASSERT_NE(Second, nullptr);
    EXPECT_EQ(Theirs.ResultFlags,
              (ULONG)(TARVO_RESULT_KEPT_OTHER_DRIVE | TARVO_RESULT_AUTO_ASSIGN_FORCED));
    ASSERT_TRUE(Theirs.ActualDriveLetter.has_value());
    EXPECT_NE(*Theirs.ActualDriveLetter, u'R');
    EXPECT_EQ(LetterOf(Theirs), *Theirs.ActualDriveLetter);
    EXPECT_EQ(LetterOf(Mine), u'R');
    EXPECT_TRUE(First->Served().Serving());
    EXPECT_EQ(UnmountService(Second), STATUS_SUCCESS);
    EXPECT_EQ(UnmountService(First), STATUS_SUCCESS);
    ExpectNothingLeft();
}

TEST_F(LibraryMountTest, ForcedLetterIsReportedBack) {
    ASSERT_EQ(TarvoSetAutoMount(0), STATUS_SUCCESS);
    MountedVolume Volume;
    ScriptedService* Scripted = MountService(
        Options(u"F", {"use-mount-manager", "resolve-mount-conflicts", "force-auto-assign"}),
        nullptr, &Volume);
    ASSERT_EQ(TarvoSetAutoMount(1), STATUS_SUCCESS);
    ASSERT_NE(Scripted, nullptr);
    EXPECT_TRUE(Volume.ResultFlags & TARVO_RESULT_MOUNT_POINT_FORCED);
    EXPECT_EQ(Volume.ActualDriveLetter, std::optional<char16_t>(u'F'));
    EXPECT_EQ(LetterOf(Volume), u'F');
    EXPECT_EQ(UnmountService(Scripted), STATUS_SUCCESS);
    ExpectNothingLeft();
}

TEST_F(LibraryMountTest, DirectoryMountPointOnCIsFollowedByAnApplicationsOpen) {
    ASSERT_EQ(hosted::sysvol::CreateDirectory(u"\\srv\\vol"), STATUS_SUCCESS);
    MountedVolume Volume;
    ScriptedService* Scripted =
        MountService(Options(u"C:\\srv\\vol", {"use-mount-manager"}), nullptr, &Volume);
    ASSERT_NE(Scripted, nullptr);
    ASSERT_TRUE(hosted::sysvol::ReparseData(u"\\srv\\vol").has_value());
    StartOutcome Mount;
    std::copy(Volume.DeviceName.begin(), Volume.DeviceName.end(), Mount.Result.DeviceName);
    PVCB Vcb = DcbOf(Mount)->Vcb;
    ASSERT_TRUE(AdvanceUntil(
        [&] { return ReadAcquire8((volatile CHAR*)&Vcb->HasEventWait) != FALSE; }, 0, 100000));
    ASSERT_EQ(hosted::sysvol::CreateDirectory(u"\\srv\\plain"), STATUS_SUCCESS);
    PEPROCESS Application = NewProcess("application");
    {
        hosted::ps::Attach As(Application);
        HANDLE Handle = nullptr;
        // A directory of C: without a mount point opens on C:.
        ASSERT_EQ(Open(u"\\??\\C:\\srv\\plain", &Handle, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
        Close(Handle);
        // The mount point leads the open into the volume, whose open road
        // (the file's control block and the request to the service) is not
        // built yet: the volume, not C:, refuses it.
        EXPECT_EQ(Open(u"\\??\\C:\\srv\\vol", &Handle, FILE_READ_ATTRIBUTES),
                  STATUS_INVALID_DEVICE_REQUEST);
    }
    EXPECT_EQ(UnmountService(Scripted), STATUS_SUCCESS);
    EXPECT_FALSE(hosted::sysvol::ReparseData(u"\\srv\\vol").has_value());
    EXPECT_TRUE(hosted::mountmgr::DirectoryMountPoints().empty());
    ExpectNothingLeft();
}

} // namespace
} // namespace tarvo_mount_test
