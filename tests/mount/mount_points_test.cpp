// Mount points by all three mechanisms: plain symbolic links (in a system
// thread or the caller's), the mount manager's drive letters with and
// without conflict resolution (suggested, reassigned, forced, replaced by
// the same owner, auto-assigned for another), directory mount points on C:
// through reparse points that an application's open follows, and the
// records the driver builds for them.
#include "hosted/fault.h"
#include "hosted/security.h"
#include "mount_fixture.h"
#include "platform/mountmgr.h"
#include "platform/reparse.h"
#include "support/side_thread.h"

namespace tarvo_mount_test {
namespace {

class MountPointTest : public MountTest {
  protected:
    // A mount request whose release through TarvoUnmount may run inside it
    // (a replaced drive): the clock moves while it runs.
    StartOutcome StartWithClock(const EVENT_START_REQUEST& Request, PEPROCESS Process = nullptr) {
        StartOutcome Outcome;
        GlobalDevice();
        WithClock([&] {
            Outcome = Start(Request, sizeof(Request), sizeof(EVENT_START_RESULT), Process);
        });
        return Outcome;
    }
    char16_t LetterOf(const StartOutcome& Mount) {
        return hosted::mountmgr::DriveLetterOf(Mount.DiskDeviceName());
    }
    // Another owner's symbolic link holding Link (a drive letter), deleted
    // once the test's mounts are gone.
    void HoldName(const std::u16string& Link, const std::u16string& Target) {
        Held.push_back({Link, Target});
        UNICODE_STRING LinkName = Counted(Held.back().first);
        UNICODE_STRING TargetName = Counted(Held.back().second);
        ASSERT_EQ(IoCreateSymbolicLink(&LinkName, &TargetName), STATUS_SUCCESS);
    }
    void TearDown() override {
        for (auto& [Link, Target] : Held) {
            UNICODE_STRING LinkName = Counted(Link);
            IoDeleteSymbolicLink(&LinkName);
        }
        MountTest::TearDown();
    }
    bool MountManagerKnows(const StartOutcome& Mount) {
        for (auto& Point : hosted::mountmgr::MountPoints()) {
            if (Point.DeviceName == Mount.DiskDeviceName()) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::pair<std::u16string, std::u16string>> Held;
};

constexpr ULONG MountManager = TARVO_EVENT_USE_MOUNT_MANAGER;
constexpr ULONG Resolve = TARVO_EVENT_RESOLVE_MOUNT_CONFLICTS;

struct DriveLetterCase {
    const char* Name;
    std::u16string Text;
    USHORT Length; // bytes; 0 = the text's own
    bool DriveLetter;
};

TEST_F(MountPointTest, DriveLetterTestIsExact) {
    const DriveLetterCase Cases[] = {
        {"drive letter", u"\\DosDevices\\E:", 0, true},
        {"counted NUL", std::u16string(u"\\DosDevices\\E:") + u'\0', 0, true},
        {"trailing backslash", u"\\DosDevices\\E:\\", 0, false},
        {"directory", u"\\DosDevices\\C:\\a", 0, false},
        {"lower-case prefix", u"\\dosdevices\\E:", 0, false},
        {"no colon", u"\\DosDevices\\EE", 0, false},
        {"other prefix", u"\\??\\E:", 0, false},
    };
    for (const DriveLetterCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        UNICODE_STRING String = Counted(Case.Text);
        EXPECT_EQ(TarvoIsMountPointDriveLetter(&String), (BOOLEAN)Case.DriveLetter);
    }
    EXPECT_FALSE(TarvoIsMountPointDriveLetter(nullptr));
}

TEST_F(MountPointTest, ReparseRecordsHaveTheirLayout) {
    // A volume name of 98 bytes.
    std::u16string Volume = u"\\??\\Volume" + TestGuidText + u"v";
    ASSERT_EQ(Volume.size() * sizeof(WCHAR), 98u);
    UNICODE_STRING Name = Counted(Volume);
    ULONG Length = 0;
    PUCHAR Data = (PUCHAR)TarvoBuildMountPointReparseBuffer(&Name, &Length);
    ASSERT_NE(Data, nullptr);
    EXPECT_EQ(Length, 120u);
    auto* Reparse = (PREPARSE_DATA_BUFFER)Data;
    EXPECT_EQ(Reparse->ReparseTag, IO_REPARSE_TAG_MOUNT_POINT);
    EXPECT_EQ(Reparse->ReparseDataLength, 112u);
    EXPECT_EQ(Reparse->MountPointReparseBuffer.SubstituteNameOffset, 0u);
    EXPECT_EQ(Reparse->MountPointReparseBuffer.SubstituteNameLength, 100u);
    EXPECT_EQ(Reparse->MountPointReparseBuffer.PrintNameOffset, 102u);
    EXPECT_EQ(Reparse->MountPointReparseBuffer.PrintNameLength, 0u);
    std::u16string Substitute((const char16_t*)(Data + 16), 50);
    EXPECT_EQ(Substitute, Volume + u"\\");
    EXPECT_EQ(std::vector<UCHAR>(Data + 116, Data + 120), std::vector<UCHAR>(4, 0));
    ExFreePoolWithTag(Data, TARVO_POOL_TAG);

    PUCHAR Delete = (PUCHAR)TarvoBuildDeleteReparseBuffer();
    ASSERT_NE(Delete, nullptr);
    EXPECT_EQ(((PREPARSE_DATA_BUFFER)Delete)->ReparseTag, IO_REPARSE_TAG_MOUNT_POINT);
    EXPECT_EQ(std::vector<UCHAR>(Delete + 4, Delete + TARVO_DELETE_REPARSE_BUFFER_SIZE),
              std::vector<UCHAR>(20, 0));
    ExFreePoolWithTag(Delete, TARVO_POOL_TAG);
}

TEST_F(MountPointTest, PrefixChangeNeedsThePrefix) {
    std::u16string Path = u"\\DosDevices\\C:\\mnt\\a";
    UNICODE_STRING From = Counted(Path);
    PUNICODE_STRING Changed = TarvoChangePrefix(&From, u"\\DosDevices\\", u"\\??\\");
    ASSERT_NE(Changed, nullptr);
    EXPECT_EQ(Text(Changed), u"\\??\\C:\\mnt\\a");
    EXPECT_EQ(Changed->MaximumLength, Changed->Length);
    TarvoFreeUnicodeString(Changed);

    std::u16string Other = u"\\??\\C:\\x";
    UNICODE_STRING Unprefixed = Counted(Other);
    EXPECT_EQ(TarvoChangePrefix(&Unprefixed, u"\\DosDevices\\", u"\\??\\"), nullptr);
    EXPECT_EQ(
        SendDirectoryFsctl(Global->DeviceObject, &Unprefixed, FSCTL_SET_REPARSE_POINT, nullptr, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(u"  Failed to change prefix for \\??\\C:\\x"));
    std::u16string Missing = u"\\DosDevices\\C:\\no\\such";
    UNICODE_STRING Absent = Counted(Missing);
    EXPECT_FALSE(NT_SUCCESS(
        SendDirectoryFsctl(Global->DeviceObject, &Absent, FSCTL_DELETE_REPARSE_POINT, nullptr, 0)));
    EXPECT_TRUE(Logged(u"SendDirectoryFsctl - ZwOpenFile failed to open \\??\\C:\\no\\such"));
}

TEST_F(MountPointTest, PlainLinkIsMadeOnASystemThreadUnlessAskedOtherwise) {
    const std::pair<ULONG, ULONG> Cases[] = {{0, 3}, {TARVO_EVENT_LINK_IN_CALLER_CONTEXT, 2}};
    for (auto [Flags, Threads] : Cases) {
        SCOPED_TRACE(Flags);
        hosted::fault::Reset();
        StartOutcome Mount = Start(MakeRequest(u"L", Flags));
        ASSERT_TRUE(Mount.Mounted());
        // The delivery and time-out threads, and the link's own.
        EXPECT_EQ(hosted::fault::Calls("PsCreateSystemThread"), Threads);
        EXPECT_EQ(LinkTarget(u"\\??\\L:"), Mount.DiskDeviceName());
        EXPECT_TRUE(Logged(u"Not using Mount Manager."));
        EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
        EXPECT_FALSE(NameExists(u"\\??\\L:"));
        // The link goes from a thread of its own too.
        EXPECT_EQ(hosted::fault::Calls("PsCreateSystemThread"), Threads == 3 ? 4u : 2u);
        RunDeletionPasses();
    }
}

TEST_F(MountPointTest, LinkThreadThatCannotStartMakesNoLink) {
    hosted::fault::FailNth("PsCreateSystemThread", 3, STATUS_INSUFFICIENT_RESOURCES);
    StartOutcome Mount = Start(MakeRequest(u"L"));
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_FALSE(NameExists(u"\\??\\L:"));
    EXPECT_EQ(Mount.Result.ResultFlags, (ULONG)TARVO_RESULT_MOUNT_POINT_MISSING);
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
}

TEST_F(MountPointTest, PlainLinkIsRemovedOnlyWhenTheMountMadeIt) {
    // Another owner's link already holds the letter: a mount that asks for
    // the link cannot make it and says so; one with conflict resolution
    // (no mount manager) never makes one. Either way its release must leave
    // the other owner's link alone.
    struct Case {
        const char* Name;
        ULONG Flags;
        ULONG ResultFlags;
    };
    const Case Cases[] = {
        {"link asked for", 0, TARVO_RESULT_MOUNT_POINT_MISSING},
        {"link asked for, caller's context", TARVO_EVENT_LINK_IN_CALLER_CONTEXT,
         TARVO_RESULT_MOUNT_POINT_MISSING},
        {"no link with conflict resolution", Resolve, 0},
    };
    std::u16string Link = u"\\??\\N:", Target = u"\\Device\\SomeoneElse";
    HoldName(Link, Target);
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        StartOutcome Mount = Start(MakeRequest(u"N", C.Flags));
        ASSERT_TRUE(Mount.Mounted());
        EXPECT_EQ(Mount.Result.ResultFlags, C.ResultFlags);
        EXPECT_EQ(LinkTarget(Link), Target);
        EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
        EXPECT_EQ(LinkTarget(Link), Target);
        RunDeletionPasses();
    }
}

TEST_F(MountPointTest, WithoutTheMountManagerDirectoriesAndResolvedLettersGetNoPoint) {
    for (auto [MountPoint, Flags] : {std::pair<const char16_t*, ULONG>{u"C:\\mnt\\p", 0},
                                     std::pair<const char16_t*, ULONG>{u"N", Resolve}}) {
        EVENT_START_REQUEST Request = MakeRequest(MountPoint, Flags);
        StartOutcome Mount = Start(Request);
        ASSERT_TRUE(Mount.Mounted());
        EXPECT_EQ(Mount.Result.ResultFlags &
                      (TARVO_RESULT_MOUNT_POINT_FORCED | TARVO_RESULT_MOUNT_POINT_MISSING),
                  0u);
        // Never written: the request's bytes at its offset stay.
        WCHAR RequestChar;
        std::memcpy(&RequestChar,
                    (PUCHAR)&Request + offsetof(EVENT_START_RESULT, ActualDriveLetter),
                    sizeof(RequestChar));
        EXPECT_EQ(Mount.Result.ActualDriveLetter, RequestChar);
        EXPECT_FALSE(NameExists(u"\\??\\N:"));
        EXPECT_FALSE(MountManagerKnows(Mount));
        EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    }
}

TEST_F(MountPointTest, MountManagerGivesTheRequestedLetter) {
    StartOutcome Mount = Start(MakeRequest(u"E", MountManager));
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_EQ(LetterOf(Mount), u'E');
    PDCB Dcb = DcbOf(Mount);
    EXPECT_TRUE(Dcb->MountPointAssigned);
    EXPECT_EQ(Text(Dcb->VolumeMountName), hosted::mountmgr::VolumeNameOf(Mount.DiskDeviceName()));
    EXPECT_TRUE(Logged(u"IOCTL_MOUNTMGR_CREATE_POINT succeeded."));
    EXPECT_EQ(Mount.Result.ResultFlags, 0u);

    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    EXPECT_TRUE(Logged(u"Issuing a mount manager do-not-assign delete for device"));
    EXPECT_EQ(LetterOf(Mount), 0);
    EXPECT_FALSE(NameExists(u"\\??\\E:"));
    RunDeletionPasses();
    EXPECT_FALSE(MountManagerKnows(Mount));
}

TEST_F(MountPointTest, ResolvedLetterComesFromTheSuggestion) {
    StartOutcome Mount = Start(MakeRequest(u"F", MountManager | Resolve));
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_EQ(LetterOf(Mount), u'F');
    EXPECT_EQ(Mount.Result.ResultFlags, 0u);
    EXPECT_EQ(Mount.Result.ActualDriveLetter, u'F');
    EXPECT_TRUE(Logged(u"Returning actual mount point F"));
    EXPECT_FALSE(Logged(u"IOCTL_MOUNTMGR_CREATE_POINT succeeded."));
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    EXPECT_TRUE(Logged(u"Issuing a clean mount manager delete for device"));
    RunDeletionPasses();
    EXPECT_FALSE(MountManagerKnows(Mount));
}

TEST_F(MountPointTest, LetterHeldElsewhereMovesTheMountPoint) {
    // C: is the system volume's: the mount manager gives another letter and
    // reports it, which becomes the mount point of the DCB and its entry.
    StartOutcome Mount = Start(MakeRequest(u"C", MountManager | Resolve));
    ASSERT_TRUE(Mount.Mounted());
    char16_t Letter = LetterOf(Mount);
    ASSERT_NE(Letter, 0);
    EXPECT_NE(Letter, u'C');
    EXPECT_EQ(Mount.Result.ActualDriveLetter, Letter);
    std::u16string Moved = std::u16string(u"\\DosDevices\\") + Letter + u":";
    EXPECT_EQ(Text(DcbOf(Mount)->MountPoint), Moved);
    MountDescriptor Key{};
    TarvoCopyBoundedText(Key.MountPoint, TARVO_DESCRIPTOR_MOUNT_POINT_CHARS, Moved.c_str());
    EXPECT_NE(TarvoFindMountEntry(Global, &Key, TRUE), nullptr);
    EXPECT_EQ(LinkTarget(u"\\??\\C:"), hosted::sysvol::DiskDeviceName);
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    RunDeletionPasses();
    EXPECT_FALSE(MountManagerKnows(Mount));
}

TEST_F(MountPointTest, ForcedAutoAssignmentAsksForNoLetter) {
    StartOutcome Mount =
        Start(MakeRequest(u"G", MountManager | Resolve | TARVO_EVENT_FORCE_AUTO_ASSIGN));
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_TRUE(Mount.Result.ResultFlags & TARVO_RESULT_AUTO_ASSIGN_FORCED);
    EXPECT_TRUE(Logged(u"Forcing auto-assignment because the drive letter is in use by another "
                       u"driver."));
    EXPECT_TRUE(Logged(u"Not suggesting a link name because auto-assignment was requested."));
    EXPECT_TRUE(DcbOf(Mount)->ForceDriveLetterAutoAssignment);
    EXPECT_EQ(Mount.Result.ActualDriveLetter, LetterOf(Mount));
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);

    hosted::ps::Attach As(Service);
    ASSERT_TRUE(hosted::sysvol::CreateDirectory(u"\\mnt\\g") == STATUS_SUCCESS);
    StartOutcome Directory =
        Start(MakeRequest(u"C:\\mnt\\g", MountManager | Resolve | TARVO_EVENT_FORCE_AUTO_ASSIGN));
    ASSERT_TRUE(Directory.Mounted());
    EXPECT_EQ(Directory.Result.ResultFlags & TARVO_RESULT_AUTO_ASSIGN_FORCED, 0u);
    EXPECT_FALSE(DcbOf(Directory)->ForceDriveLetterAutoAssignment);
    EXPECT_EQ(ReleaseVolume(Directory), STATUS_SUCCESS);
    RunDeletionPasses();
}

TEST_F(MountPointTest, MissingLetterIsForced) {
    // No suggestion and no automatic letters: the mount manager gives the
    // volume no letter by itself.
    ASSERT_EQ(TarvoSetAutoMount(0), STATUS_SUCCESS);
    StartOutcome Mount =
        Start(MakeRequest(u"H", MountManager | Resolve | TARVO_EVENT_FORCE_AUTO_ASSIGN));
    ASSERT_TRUE(Mount.Mounted());
    ASSERT_EQ(TarvoSetAutoMount(1), STATUS_SUCCESS);
    EXPECT_EQ(Mount.Result.ResultFlags,
              (ULONG)(TARVO_RESULT_MOUNT_POINT_FORCED | TARVO_RESULT_AUTO_ASSIGN_FORCED));
    EXPECT_TRUE(Logged(u"Warning: mount point creation is being forced."));
    EXPECT_EQ(Mount.Result.ResultFlags & TARVO_RESULT_MOUNT_POINT_MISSING, 0u);
    EXPECT_EQ(LetterOf(Mount), u'H');
    EXPECT_EQ(Mount.Result.ActualDriveLetter, u'H');
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    RunDeletionPasses();
}

TEST_F(MountPointTest, LetterThatCannotBeMadeIsReportedMissing) {
    ASSERT_EQ(TarvoSetAutoMount(0), STATUS_SUCCESS);
    // Another object holds the letter's name: the mount manager cannot make it.
    HoldName(u"\\??\\J:", u"\\Device\\Nowhere");
    StartOutcome Mount = Start(MakeRequest(u"J", MountManager | Resolve));
    ASSERT_EQ(TarvoSetAutoMount(1), STATUS_SUCCESS);
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_TRUE(Mount.Result.ResultFlags & TARVO_RESULT_MOUNT_POINT_FORCED);
    EXPECT_TRUE(Mount.Result.ResultFlags & TARVO_RESULT_MOUNT_POINT_MISSING);
    EXPECT_TRUE(Logged(u"Mount point was still not assigned after forcing."));
    EXPECT_TRUE(Logged(u"IOCTL_MOUNTMGR_CREATE_POINT failed."));
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    RunDeletionPasses();
}

TEST_F(MountPointTest, SameOwnerReplacesTheDrive) {
    StartOutcome Old = Start(MakeRequest(u"K", MountManager | Resolve));
    ASSERT_TRUE(Old.Mounted());
    StartOutcome New = StartWithClock(MakeRequest(u"K", MountManager | Resolve));
    ASSERT_TRUE(New.Mounted());
    EXPECT_EQ(New.Result.ResultFlags, (ULONG)TARVO_RESULT_REPLACED_DRIVE);
    EXPECT_TRUE(Logged(u"Unmounting the existing drive."));
    EXPECT_TRUE(Logged(u"The existing mount entry is now gone."));
    EXPECT_EQ(MountEntries(), 1u);
    EXPECT_EQ(LetterOf(New), u'K');
    EXPECT_EQ(LetterOf(Old), 0);
    EXPECT_EQ(New.Result.ActualDriveLetter, u'K');
    EXPECT_EQ(ReleaseVolume(New), STATUS_SUCCESS);
    RunDeletionPasses();
}

TEST_F(MountPointTest, SameOwnerReplacementRacingTheFirstMountsVolume) {
    // A second instance of the same service mounts K: with conflict
    // resolution while the first one's volume is still being mounted. The
    // two must end with exactly one volume (the second's, at K:) and
    // nothing deleted twice.
    PEPROCESS Twin = NewProcess("service, second instance");
    hosted::se::SetProcessToken(Twin, hosted::se::ProcessToken(Service));
    StartOutcome First, Second;
    std::unique_ptr<tarvo::testing::SideThread> Other;
    hosted::fault::OnCall("FsRtlNotifyInitializeSync", 1, [&] {
        Other = std::make_unique<tarvo::testing::SideThread>([&] {
            Second = Start(MakeRequest(u"K", MountManager | Resolve), sizeof(EVENT_START_REQUEST),
                           sizeof(EVENT_START_RESULT), Twin);
        });
        Other->WaitBlockedOrDone();
    });
    GlobalDevice();
    WithClock([&] {
        First = Start(MakeRequest(u"K", MountManager | Resolve));
        if (Other != nullptr) {
            Other->Join();
        }
    });
    ASSERT_NE(Other, nullptr);
    EXPECT_TRUE(First.Mounted());
    ASSERT_TRUE(Second.Mounted());
    EXPECT_EQ(Second.Result.ResultFlags, (ULONG)TARVO_RESULT_REPLACED_DRIVE);
    EXPECT_EQ(MountEntries(), 1u);
    EXPECT_EQ(LetterOf(Second), u'K');
    EXPECT_EQ(LetterOf(First), 0);
    EXPECT_EQ(ReleaseVolume(Second), STATUS_SUCCESS);
    RunDeletionPasses();
}

TEST_F(MountPointTest, AnotherOwnerKeepsTheDriveAndTheNewMountIsAutoAssigned) {
    StartOutcome Old = Start(MakeRequest(u"K", MountManager | Resolve));
    ASSERT_TRUE(Old.Mounted());
    PEPROCESS Other = NewProcess("other user");
    StartOutcome New = StartWithClock(MakeRequest(u"K", MountManager | Resolve), Other);
    ASSERT_TRUE(New.Mounted());
    EXPECT_EQ(New.Result.ResultFlags,
              (ULONG)(TARVO_RESULT_KEPT_OTHER_DRIVE | TARVO_RESULT_AUTO_ASSIGN_FORCED));
    EXPECT_TRUE(Logged(u"Retrieved device owners and they do not match."));
    EXPECT_TRUE(Logged(u"Not replacing existing drive with different owner."));
    EXPECT_EQ(MountEntries(), 2u);
    EXPECT_EQ(LetterOf(Old), u'K');
    EXPECT_NE(LetterOf(New), u'K');
    EXPECT_EQ(New.Result.ActualDriveLetter, LetterOf(New));
    EXPECT_EQ(ReleaseVolume(New), STATUS_SUCCESS);
    EXPECT_EQ(ReleaseVolume(Old), STATUS_SUCCESS);
    RunDeletionPasses();
}

TEST_F(MountPointTest, DirectoryMountPointOnTheSystemVolumeIsFollowedByOpens) {
    ASSERT_EQ(hosted::sysvol::CreateDirectory(u"\\mnt\\x"), STATUS_SUCCESS);
    ASSERT_TRUE(hosted::mountmgr::AutoMount());
    StartOutcome Mount = Start(MakeRequest(u"C:\\mnt\\x", MountManager));
    ASSERT_TRUE(Mount.Mounted());
    PDCB Dcb = DcbOf(Mount);
    EXPECT_EQ(Text(Dcb->MountPoint), u"\\DosDevices\\C:\\mnt\\x");
    std::u16string VolumeName = Text(Dcb->VolumeMountName);
    ASSERT_FALSE(VolumeName.empty());
    // Automatic letters were switched off around the arrival and back on.
    EXPECT_TRUE(hosted::mountmgr::AutoMount());
    EXPECT_EQ(hosted::mountmgr::DriveLetterOf(Mount.DiskDeviceName()), 0);
    auto Reparse = hosted::sysvol::ReparseData(u"\\mnt\\x");
    ASSERT_TRUE(Reparse.has_value());
    EXPECT_EQ(std::u16string((const char16_t*)(Reparse->data() + 16), VolumeName.size() + 1),
              VolumeName + u"\\");
    auto Directories = hosted::mountmgr::DirectoryMountPoints();
    ASSERT_EQ(Directories.size(), 1u);
    EXPECT_EQ(Directories[0].Directory, u"\\DosDevices\\C:\\mnt\\x");
    EXPECT_EQ(Directories[0].TargetVolume, VolumeName);

    // An application's open of the directory lands on the volume.
    PEPROCESS Application = NewProcess("application");
    {
        hosted::ps::Attach As(Application);
        HANDLE Handle = nullptr;
        ASSERT_EQ(Open(u"\\??\\C:\\mnt\\x", &Handle, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
        PFILE_OBJECT File = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(Handle, 0, *IoFileObjectType, KernelMode, (PVOID*)&File,
                                            nullptr),
                  STATUS_SUCCESS);
        ASSERT_NE(File->Vpb, nullptr);
        EXPECT_EQ(File->Vpb->DeviceObject, Dcb->Vcb->DeviceObject);
        ObDereferenceObject(File);
        Close(Handle);
    }
    EXPECT_TRUE(Logged(u"Handle created before IOCTL_EVENT_WAIT for file \\"));

    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    EXPECT_FALSE(hosted::sysvol::ReparseData(u"\\mnt\\x").has_value());
    EXPECT_TRUE(hosted::mountmgr::DirectoryMountPoints().empty());
    RunDeletionPasses();
    EXPECT_FALSE(MountManagerKnows(Mount));
}

TEST_F(MountPointTest, DisabledAutoMountStaysUntouchedByADirectoryMount) {
    ASSERT_EQ(hosted::sysvol::CreateDirectory(u"\\mnt\\y"), STATUS_SUCCESS);
    ASSERT_EQ(TarvoSetAutoMount(0), STATUS_SUCCESS);
    StartOutcome Mount = Start(MakeRequest(u"C:\\mnt\\y", MountManager));
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_FALSE(hosted::mountmgr::AutoMount());
    EXPECT_TRUE(hosted::sysvol::ReparseData(u"\\mnt\\y").has_value());
    ASSERT_EQ(TarvoSetAutoMount(1), STATUS_SUCCESS);
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    RunDeletionPasses();
}

TEST_F(MountPointTest, DirectoryThatDoesNotExistLeavesTheMountWithoutPoint) {
    StartOutcome Mount = Start(MakeRequest(u"C:\\absent", MountManager));
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_TRUE(Logged(u"Failed to set reparse point on MountPoint \\DosDevices\\C:\\absent"));
    EXPECT_TRUE(hosted::mountmgr::DirectoryMountPoints().empty());
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    RunDeletionPasses();
}

TEST_F(MountPointTest, LettersGivenBesideTheMountPointAreRemovedWithIt) {
    // Someone has the mount manager give the mounted volume another drive
    // letter. The mount point stays what it was (a directory, or the letter
    // the mount already holds), and the release removes every point of the
    // volume: the directory's reparse point and record, both letters, the
    // volume's own name.
    ASSERT_EQ(hosted::sysvol::CreateDirectory(u"\\mnt\\q"), STATUS_SUCCESS);
    struct Case {
        const char* Name;
        const char16_t* MountPoint;
        ULONG Flags;
        std::u16string Stays;
    };
    const Case Cases[] = {
        {"directory", u"C:\\mnt\\q", MountManager, u"\\DosDevices\\C:\\mnt\\q"},
        {"drive letter", u"E", MountManager, u"\\DosDevices\\E:"},
        {"drive letter, conflict resolution", u"E", MountManager | Resolve, u"\\DosDevices\\E:"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        StartOutcome Mount = Start(MakeRequest(C.MountPoint, C.Flags));
        ASSERT_TRUE(Mount.Mounted());
        PDCB Dcb = DcbOf(Mount);
        std::u16string DiskName = Mount.DiskDeviceName();
        std::u16string Extra = u"\\DosDevices\\Q:";
        UNICODE_STRING Device = Counted(DiskName), Letter = Counted(Extra);
        ASSERT_EQ(TarvoMountManagerCreatePoint(Driver, &Device, &Letter), STATUS_SUCCESS);
        EXPECT_EQ(LinkTarget(u"\\??\\Q:"), DiskName);
        EXPECT_EQ(Text(Dcb->MountPoint), C.Stays);
        MountDescriptor Key{};
        TarvoCopyBoundedText(Key.MountPoint, TARVO_DESCRIPTOR_MOUNT_POINT_CHARS, C.Stays.c_str());
        EXPECT_NE(TarvoFindMountEntry(Global, &Key, TRUE), nullptr);

        EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
        EXPECT_FALSE(MountManagerKnows(Mount));
        EXPECT_FALSE(NameExists(u"\\??\\Q:"));
        EXPECT_FALSE(NameExists(u"\\??\\E:"));
        EXPECT_FALSE(hosted::sysvol::ReparseData(u"\\mnt\\q").has_value());
        EXPECT_TRUE(hosted::mountmgr::DirectoryMountPoints().empty());
        RunDeletionPasses();
    }
}

TEST_F(MountPointTest, LinkReportDuringTheReleaseLeavesTheMountPointItReadsWhole) {
    // A mount at J: that has not got its letter (another object holds the
    // name, and automatic letters are off). Its release reads the mount
    // point to ask the mount manager to delete it; right then another
    // program has the mount manager give the volume Q:, whose report
    // replaces the mount point. The release must still send a whole name.
    ASSERT_EQ(TarvoSetAutoMount(0), STATUS_SUCCESS);
    HoldName(u"\\??\\J:", u"\\Device\\Nowhere");
    StartOutcome Mount = Start(MakeRequest(u"J", MountManager));
    ASSERT_EQ(TarvoSetAutoMount(1), STATUS_SUCCESS);
    ASSERT_TRUE(Mount.Mounted());
    PDCB Dcb = DcbOf(Mount);
    ASSERT_FALSE(Dcb->MountPointAssigned);

    std::u16string DiskName = Mount.DiskDeviceName();
    std::u16string Extra = u"\\DosDevices\\Q:";
    UNICODE_STRING Device = Counted(DiskName), Letter = Counted(Extra);
    // The first pool allocation after the release announced its deletion is
    // the request it builds from the mount point it has read. The release
    // runs on this thread; only its allocations count, since the volume's
    // system threads allocate meanwhile and one of theirs would run the
    // report too late (after the release took the volume's points away) or
    // let the release's own allocation pass while it re-armed.
    std::function<void()> WhenDeleting = [&] {
        if (!Logged(u"Issuing a mount manager do-not-assign delete")) {
            hosted::fault::OnCallOnThisThread("ExAllocatePoolWithTag", 1, WhenDeleting);
            return;
        }
        EXPECT_EQ(TarvoMountManagerCreatePoint(Driver, &Device, &Letter), STATUS_SUCCESS);
    };
    hosted::fault::OnCallOnThisThread("ExAllocatePoolWithTag", 1, WhenDeleting);
    std::u16string Sent;
    hosted::mountmgr::WatchNextControl(IOCTL_MOUNTMGR_DELETE_POINTS, [&](const auto& Input) {
        MOUNTMGR_MOUNT_POINT Point;
        ASSERT_GE(Input.size(), sizeof(Point));
        std::memcpy(&Point, Input.data(), sizeof(Point));
        ASSERT_LE(Point.SymbolicLinkNameOffset + Point.SymbolicLinkNameLength, Input.size());
        Sent.assign((const char16_t*)(Input.data() + Point.SymbolicLinkNameOffset),
                    Point.SymbolicLinkNameLength / sizeof(char16_t));
    });
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    hosted::fault::Reset();
    EXPECT_TRUE(Sent == u"\\DosDevices\\J:" || Sent == Extra);
    EXPECT_EQ(Text(Dcb->MountPoint), Extra);
    EXPECT_FALSE(NameExists(u"\\??\\Q:"));
    EXPECT_EQ(LinkTarget(u"\\??\\J:"), u"\\Device\\Nowhere");
    EXPECT_FALSE(MountManagerKnows(Mount));
    RunDeletionPasses();
}

TEST_F(MountPointTest, MountManagerMountWithoutMountPointLeavesNoLinkBehind) {
    // The mount manager still gives the volume its \\??\\Volume{...} name;
    // the release must take it away like any other point of the volume.
    StartOutcome Mount = Start(MakeRequest(u"", MountManager));
    ASSERT_TRUE(Mount.Mounted());
    std::u16string VolumeName = hosted::mountmgr::VolumeNameOf(Mount.DiskDeviceName());
    ASSERT_FALSE(VolumeName.empty());
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    EXPECT_FALSE(MountManagerKnows(Mount));
    EXPECT_FALSE(NameExists(VolumeName));
    RunDeletionPasses();
}

TEST_F(MountPointTest, MountManagerDeletingTheDriveLinkUnmounts) {
    StartOutcome Mount = Start(MakeRequest(u"M", MountManager));
    ASSERT_TRUE(Mount.Mounted());
    ASSERT_EQ(LetterOf(Mount), u'M');
    // Another program asks the mount manager to delete the drive's letter.
    std::u16string LinkText = u"\\DosDevices\\M:";
    UNICODE_STRING Link = Counted(LinkText);
    EXPECT_EQ(TarvoMountManagerDeletePoints(&Link, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(Logged(u"Link deleted: \\DosDevices\\M:"));
    EXPECT_TRUE(Logged(u"Finished event release."));
    EXPECT_EQ(MountEntries(), 0u);
    EXPECT_TRUE(DcbOf(Mount)->Flags & TARVO_DCB_RELEASING);
    RunDeletionPasses();
    EXPECT_FALSE(MountManagerKnows(Mount));
}

TEST_F(MountPointTest, DeletionOfAnotherLetterIsIgnored) {
    StartOutcome Mount = Start(MakeRequest(u"M", MountManager));
    ASSERT_TRUE(Mount.Mounted());
    PDCB Dcb = DcbOf(Mount);
    std::u16string Other = u"\\DosDevices\\F:";
    std::vector<UCHAR> Record(2 + Other.size() * 2);
    USHORT Length = (USHORT)(Other.size() * 2);
    std::memcpy(Record.data(), &Length, 2);
    std::memcpy(Record.data() + 2, Other.data(), Length);
    EXPECT_EQ(
        SendControl(Dcb->DeviceObject, IOCTL_MOUNTDEV_LINK_DELETED, Record, (ULONG)Record.size(), 0)
            .Status,
        STATUS_SUCCESS);
    EXPECT_TRUE(Logged(u"Ignoring deletion because device has different mount point: "
                       u"\\DosDevices\\M:"));
    EXPECT_EQ(MountEntries(), 1u);
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    RunDeletionPasses();
}

} // namespace
} // namespace tarvo_mount_test
