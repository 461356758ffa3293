// Every road out of a mount: the release on the volume and by mount point
// on the global device with its input rules, the driver's own unmounts
// (a time-out before the keepalive is armed, a misused reply protocol,
// ejection, replacement and the mount manager's deletion are in their own
// suites), a second release, what the release cancels, and deferred
// deletion that waits for every reference and runs on the deletion
// thread's clock.
#include "mount_fixture.h"
#include "support/side_thread.h"
#include "support/status_block.h"

namespace tarvo_mount_test {
namespace {

class ReleaseTest : public MountTest {
  protected:
    StartOutcome MountAt(const std::u16string& MountPoint, ULONG Flags = 0) {
        StartOutcome Mount = Start(MakeRequest(MountPoint, Flags));
        EXPECT_TRUE(Mount.Mounted());
        return Mount;
    }
    // Nothing of the mount is left in the namespace or the mount list.
    void ExpectGone(const StartOutcome& Mount) {
        EXPECT_EQ(MountEntries(), 0u);
        EXPECT_FALSE(NameExists(Mount.DiskDeviceName()));
        EXPECT_FALSE(NameExists(u"\\??" + Mount.DeviceName()));
    }
};

struct GlobalInputCase {
    const char* Name;
    std::u16string Text;
    std::optional<USHORT> Length;
    std::optional<USHORT> MaximumLength;
    std::optional<ULONG> InputLength;
    NTSTATUS Status;
};

TEST_F(ReleaseTest, ReleaseByMountPointChecksItsInput) {
    StartOutcome Mount = MountAt(u"X");
    StartOutcome Directory = MountAt(u"C:\\MNT");
    const std::u16string Long(248, u'a'); // 496 bytes
    const GlobalInputCase Cases[] = {
        {"input too short", u"X", {}, {}, 5, STATUS_BUFFER_TOO_SMALL},
        {"length beyond input", u"X", 8, 2, {}, STATUS_BUFFER_TOO_SMALL},
        {"area beyond input", u"X", 2, 8, {}, STATUS_BUFFER_TOO_SMALL},
        // Without the check the first two bytes would name the mount X.
        {"length above area", u"X:", 4, 2, {}, STATUS_BUFFER_TOO_SMALL},
        {"name of 498 bytes", Long + u"b", {}, {}, {}, STATUS_BUFFER_OVERFLOW},
        {"name of 496 bytes, no such mount", Long, {}, {}, {}, STATUS_BUFFER_TOO_SMALL},
        {"no such mount", u"Y", {}, {}, {}, STATUS_BUFFER_TOO_SMALL},
        {"case counts beyond the letter", u"c:\\MNT", {}, {}, {}, STATUS_BUFFER_TOO_SMALL},
    };
    for (const GlobalInputCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(ReleaseByName(Case.Text, Case.Length, Case.MaximumLength, Case.InputLength),
                  Case.Status);
        EXPECT_EQ(MountEntries(), 2u);
    }
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    EXPECT_EQ(ReleaseVolume(Directory), STATUS_SUCCESS);
}

TEST_F(ReleaseTest, ReleaseByMountPointFindsLettersAndPaths) {
    const std::pair<const char16_t*, const char16_t*> Cases[] = {
        {u"X", u"x"},       // one character: upper-cased letter and colon
        {u"X", u"X:"},      // fewer than four characters: the same
        {u"X:\\", u"x:\\"}, // stored as \DosDevices\X:, looked up so
        {u"C:\\mnt\\a", u"C:\\mnt\\a"},
    };
    for (auto [MountPoint, Name] : Cases) {
        SCOPED_TRACE(std::string(Name, Name + std::char_traits<char16_t>::length(Name)));
        StartOutcome Mount = MountAt(MountPoint);
        EXPECT_EQ(ReleaseByName(Name), STATUS_SUCCESS);
        RunDeletionPasses();
        ExpectGone(Mount);
    }
}

TEST_F(ReleaseTest, ReleaseByMountPointOfAnUnmountedVolumeIsBusy) {
    StartOutcome Mount = MountAt(u"X");
    PVCB Vcb = DcbOf(Mount)->Vcb;
    InterlockedAnd(&Vcb->Flags, ~(LONG)TARVO_VCB_MOUNTED);
    EXPECT_EQ(ReleaseByName(u"X"), STATUS_DEVICE_BUSY);
    InterlockedOr(&Vcb->Flags, TARVO_VCB_MOUNTED);
    EXPECT_EQ(ReleaseByName(u"X"), STATUS_SUCCESS);
}

TEST_F(ReleaseTest, VolumeThatNeverMountedCannotBeReleasedByMountPoint) {
    hosted::fault::FailNth("IoCreateDevice", 1, STATUS_INSUFFICIENT_RESOURCES);
    StartOutcome Mount = MountAt(u"X");
    hosted::fault::Reset();
    EXPECT_TRUE(Logged(u"IoCreateDevice failed."));
    PDCB Dcb = DcbOf(Mount);
    ASSERT_NE(Dcb, nullptr);
    EXPECT_EQ(Dcb->Vcb, nullptr);
    EXPECT_EQ(ReleaseByName(u"X"), STATUS_DEVICE_REMOVED);
    // Nothing can release such a mount; take it down by hand.
    TarvoStopDeliveryThread(Dcb);
    TarvoDeleteDeviceObject(Dcb);
    RunDeletionPasses();
    ExpectGone(Mount);
}

TEST_F(ReleaseTest, SecondReleaseFindsTheFirst) {
    StartOutcome Mount = MountAt(u"X");
    PDEVICE_OBJECT Volume = DcbOf(Mount)->Vcb->DeviceObject;
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    EXPECT_EQ(TarvoEventRelease(Volume, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(Logged(u"Event release is already running for this device."));
    EXPECT_EQ(CountLogged(u"Starting unmount for device"), 1u);
    // The device name is gone with the first release's deletion.
    RunDeletionPasses();
    ExpectGone(Mount);
}

TEST_F(ReleaseTest, TwoReleasesAtOnceRunOneRelease) {
    StartOutcome Mount = MountAt(u"X");
    PDEVICE_OBJECT Volume = DcbOf(Mount)->Vcb->DeviceObject;
    // The second release arrives while the first, past its own checks, is
    // about to remove the mount point (from a thread of its own): it must
    // see the first and leave at once, not run a release of its own.
    NTSTATUS Second = STATUS_PENDING;
    std::unique_ptr<tarvo::testing::SideThread> Other;
    const char* HeldIn = nullptr;
    hosted::fault::OnCall("PsCreateSystemThread", 1, [&] {
        Other = std::make_unique<tarvo::testing::SideThread>(
            [&] { Second = TarvoEventRelease(Volume, nullptr); });
        HeldIn = Other->WaitBlockedOrDone();
    });
    EXPECT_EQ(TarvoEventRelease(Volume, nullptr), STATUS_SUCCESS);
    ASSERT_NE(Other, nullptr);
    Other->Join();
    EXPECT_EQ(HeldIn, nullptr) << "the second release waited in " << HeldIn;
    EXPECT_EQ(Second, STATUS_SUCCESS);
    EXPECT_EQ(CountLogged(u"Starting unmount for device"), 1u);
    EXPECT_TRUE(Logged(u"Event release is already running for this volume."));
    RunDeletionPasses();
    ExpectGone(Mount);
}

TEST_F(ReleaseTest, ReleaseRefusesWhatIsNotAVolume) {
    EXPECT_EQ(TarvoEventRelease(nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TarvoEventRelease(Global->DeviceObject, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(u"VCB being released has wrong identifier type."));
    PIRP Irp = IoAllocateIrp(1, FALSE);
    StartOutcome Mount = MountAt(u"X");
    EXPECT_EQ(TarvoGlobalEventRelease(DcbOf(Mount)->DeviceObject, Irp), STATUS_INVALID_PARAMETER);
    IoFreeIrp(Irp);
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
}

TEST_F(ReleaseTest, ReleaseCancelsParkedRequestsAndWaits) {
    StartOutcome Mount = MountAt(u"X");
    PDCB Dcb = DcbOf(Mount);
    ParkedRequest Request;
    Park(Dcb, IRP_MJ_FLUSH_BUFFERS, &Request);
    ASSERT_EQ(Request.Queued, STATUS_PENDING);

    // A service wait, parked asynchronously on the volume.
    HANDLE Volume = nullptr;
    {
        hosted::ps::Attach As(Service);
        std::u16string Path = Mount.DiskDeviceName();
        UNICODE_STRING Name = Counted(Path);
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK Opened{};
        ASSERT_EQ(NtCreateFile(&Volume, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &Attributes,
                               &Opened, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                               0, nullptr, 0),
                  STATUS_SUCCESS);
        Handles.push_back(Volume);
    }
    std::vector<UCHAR> WaitBuffer(4096);
    IO_STATUS_BLOCK WaitStatus{};
    WaitStatus.Status = STATUS_PENDING;
    {
        hosted::ps::Attach As(Service);
        EXPECT_EQ(NtDeviceIoControlFile(Volume, nullptr, nullptr, nullptr, &WaitStatus,
                                        IOCTL_EVENT_WAIT, nullptr, 0, WaitBuffer.data(),
                                        (ULONG)WaitBuffer.size()),
                  STATUS_PENDING);
    }
    // The record waits for delivery; the wait takes it.
    ASSERT_TRUE(AdvanceUntil(
        [&] { return tarvo::testing::PolledStatus(WaitStatus) == STATUS_SUCCESS; }, 0, 1000));
    EXPECT_EQ(WaitStatus.Information, TARVO_REQUEST_FIXED_SIZE);
    WaitStatus.Status = STATUS_PENDING;
    {
        hosted::ps::Attach As(Service);
        EXPECT_EQ(NtDeviceIoControlFile(Volume, nullptr, nullptr, nullptr, &WaitStatus,
                                        IOCTL_EVENT_WAIT, nullptr, 0, WaitBuffer.data(),
                                        (ULONG)WaitBuffer.size()),
                  STATUS_PENDING);
    }

    EXPECT_EQ(ReleaseByName(u"X"), STATUS_SUCCESS);
    EXPECT_TRUE(Request.Completed);
    EXPECT_EQ(Request.Status, STATUS_CANCELLED);
    ASSERT_TRUE(AdvanceUntil(
        [&] { return tarvo::testing::PolledStatus(WaitStatus) == STATUS_CANCELLED; }, 0, 1000));
    EXPECT_TRUE(Dcb->Vcb->Flags & TARVO_VCB_UNMOUNT_PENDING);
    EXPECT_FALSE(Dcb->Vcb->Flags & TARVO_VCB_MOUNTED);
    EXPECT_EQ(Dcb->TimeoutThread, nullptr);
    EXPECT_EQ(Dcb->DeliveryThread, nullptr);
    // New requests meet a volume that is going away; closes still pass.
    ParkedRequest Late;
    Park(Dcb, IRP_MJ_FLUSH_BUFFERS, &Late);
    EXPECT_EQ(Late.Queued, STATUS_NO_SUCH_DEVICE);
    Late.Completed = true;
}

TEST_F(ReleaseTest, DeletionWaitsForTheLastReference) {
    StartOutcome Mount = MountAt(u"X");
    HANDLE Volume = nullptr;
    ASSERT_EQ(OpenVolume(Mount, &Volume), STATUS_SUCCESS);
    EXPECT_EQ(ReleaseByName(u"X"), STATUS_SUCCESS);
    EXPECT_EQ(MountEntries(), 0u);
    RunDeletionPasses(10);
    // Held by the open handle: pass after pass, nothing goes.
    EXPECT_TRUE(NameExists(Mount.DiskDeviceName()));
    {
        hosted::ps::Attach As(Service);
        Close(Volume);
    }
    RunDeletionPasses(1);
    ExpectGone(Mount);
}

// Each device's own open count holds the pair back: a volume device opened
// by its own name (a network volume has one), and the disk device of a
// mount whose volume never came, opened directly.
TEST_F(ReleaseTest, EitherDeviceHeldOpenKeepsTheDeletionWaiting) {
    struct HeldCase {
        const char* Name;
        bool Network;    // the volume device is named and opened by name
        bool FailVolume; // the volume is never mounted; the disk is opened
    };
    const HeldCase Cases[] = {
        {"network volume device opened by its name", true, false},
        {"disk device of a volume that never mounted", false, true},
    };
    for (const HeldCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EVENT_START_REQUEST Request = MakeRequest(u"X");
        if (Case.Network) {
            Request.DeviceType = TARVO_DEVICE_TYPE_NETWORK;
        }
        if (Case.FailVolume) {
            hosted::fault::FailNth("IoCreateDevice", 1, STATUS_INSUFFICIENT_RESOURCES);
        }
        StartOutcome Mount = Start(Request);
        hosted::fault::Reset();
        ASSERT_TRUE(Mount.Mounted());
        PDCB Dcb = DcbOf(Mount);
        PDEVICE_OBJECT Held = Case.Network ? Dcb->Vcb->DeviceObject : Dcb->DeviceObject;
        std::u16string Path = Mount.DiskDeviceName() + (Case.Network ? u"Fs" : u"");
        HANDLE Handle = nullptr;
        {
            hosted::ps::Attach As(Service);
            ASSERT_EQ(Open(Path, &Handle, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
        }
        ASSERT_GT(ReadAcquire(&Held->ReferenceCount), 0);
        if (Case.FailVolume) {
            // Nothing can release such a mount; take it down by hand.
            TarvoStopDeliveryThread(Dcb);
            TarvoDeleteDeviceObject(Dcb);
        } else {
            EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
        }
        RunDeletionPasses(10);
        EXPECT_TRUE(NameExists(Mount.DiskDeviceName()));
        EXPECT_FALSE(IsListEmpty(&Global->PendingDeleteList));
        {
            hosted::ps::Attach As(Service);
            Close(Handle);
        }
        RunDeletionPasses(1);
        ExpectGone(Mount);
        EXPECT_TRUE(IsListEmpty(&Global->PendingDeleteList));
    }
}

TEST_F(ReleaseTest, DevicesGoOnTheFourthPassAtTheEarliest) {
    StartOutcome Mount = MountAt(u"X");
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    RunDeletionPasses(3);
    EXPECT_TRUE(NameExists(Mount.DiskDeviceName()));
    RunDeletionPasses(1);
    ExpectGone(Mount);
}

TEST_F(ReleaseTest, UnloadRightAfterAReleaseDeletesTheDevices) {
    StartOutcome Mount = MountAt(u"X");
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    EXPECT_TRUE(NameExists(Mount.DiskDeviceName()));
    // No pass has run; unload must not leave the devices behind (TearDown's
    // verifier check would name them).
    {
        hosted::ps::Attach As(Service);
        for (HANDLE Handle : Handles) {
            NtClose(Handle);
        }
    }
    Handles.clear();
    hosted::UnloadDriver(Driver);
    Driver = nullptr;
    EXPECT_FALSE(NameExists(Mount.DiskDeviceName()));
}

TEST_F(ReleaseTest, DeletionThreadRunsItsPassesOnTheClock) {
    StartOutcome Mount = MountAt(u"X");
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    // Every 5 seconds of the clock the thread runs one pass.
    EXPECT_TRUE(AdvanceUntil([&] { return !NameExists(Mount.DiskDeviceName()); }, 5000, 50));
    EXPECT_GE(hosted::clock::InterruptTime(), 15ull * 10000000);
    ExpectGone(Mount);
}

TEST_F(ReleaseTest, TimeOutBeforeTheKeepaliveUnmounts) {
    StartOutcome Mount = MountAt(u"X");
    PDCB Dcb = DcbOf(Mount);
    ParkedRequest Request;
    Park(Dcb, IRP_MJ_FLUSH_BUFFERS, &Request);
    ASSERT_EQ(Request.Queued, STATUS_PENDING);
    // The time-out thread runs the release: the mount entry goes first and
    // the parked request is failed after it, so the test waits for the end.
    ASSERT_TRUE(
        AdvanceUntil([&] { return MountEntries() == 0 && Logged(u"Finished event release."); }));
    EXPECT_TRUE(Request.Completed);
    EXPECT_EQ(Request.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged(u"Unmounting due to operation timeout before keepalive handle was "
                       u"activated."));
    EXPECT_TRUE(Logged(u"Finished event release."));
    RunDeletionPasses();
    ExpectGone(Mount);
}

TEST_F(ReleaseTest, TimeOutAfterTheKeepaliveFailsTheRequestOnly) {
    StartOutcome Mount = MountAt(u"X");
    PDCB Dcb = DcbOf(Mount);
    Dcb->Vcb->IsKeepaliveActive = TRUE;
    ParkedRequest Request;
    Park(Dcb, IRP_MJ_FLUSH_BUFFERS, &Request);
    ASSERT_TRUE(AdvanceUntil([&] { return Request.Completed.load(); }));
    EXPECT_EQ(Request.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(MountEntries(), 1u);
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
}

TEST_F(ReleaseTest, MisusedReplyProtocolUnmounts) {
    StartOutcome Mount = MountAt(u"X");
    PDCB Dcb = DcbOf(Mount);
    ParkedRequest Request;
    Park(Dcb, IRP_MJ_FLUSH_BUFFERS, &Request);
    ASSERT_EQ(Request.Queued, STATUS_PENDING);
    // Two replies in one buffer on a mount without batching.
    std::vector<UCHAR> Replies(2 * sizeof(EVENT_INFORMATION), 0);
    EVENT_INFORMATION Reply{};
    Reply.SerialNumber = Request.SerialNumber;
    std::memcpy(Replies.data(), &Reply, sizeof(Reply));
    Reply.SerialNumber = Request.SerialNumber + 1;
    std::memcpy(Replies.data() + sizeof(Reply), &Reply, sizeof(Reply));
    IrpOutcome Sent;
    WithClock([&] {
        Sent = SendControl(Dcb->Vcb->DeviceObject, IOCTL_EVENT_REPLY, Replies,
                           (ULONG)Replies.size(), 0);
    });
    EXPECT_TRUE(Logged(u"Unmounting to avoid hanging requests due to incorrect usage."));
    EXPECT_EQ(MountEntries(), 0u);
    EXPECT_TRUE(Request.Completed);
    RunDeletionPasses();
    ExpectGone(Mount);
}

TEST_F(ReleaseTest, UnmountNoticeNamesTheVolumeAndTheReleaseGoesOnWithoutATaker) {
    StartOutcome Mount = MountAt(u"X");
    PDCB Dcb = DcbOf(Mount);
    WithClock([&] { TarvoUnmount(Dcb); });
    EXPECT_EQ(MountEntries(), 0u);
    // The notice stays queued for a service that asks for global notices.
    KIRQL Irql;
    KeAcquireSpinLock(&Global->GlobalNoticeList.Lock, &Irql);
    ASSERT_FALSE(IsListEmpty(&Global->GlobalNoticeList.ListHead));
    PEVENT_REQUEST Notice = TarvoRecordOfLink(Global->GlobalNoticeList.ListHead.Flink);
    UNMOUNT_NOTICE Copy;
    std::memcpy(&Copy, Notice, sizeof(Copy));
    KeReleaseSpinLock(&Global->GlobalNoticeList.Lock, Irql);
    EXPECT_EQ(Copy.Length, TARVO_REQUEST_FIXED_SIZE);
    EXPECT_EQ(std::u16string(Copy.DeviceName), Mount.DeviceName());
    EXPECT_EQ(std::vector<UCHAR>(Copy.ZeroHeader, Copy.ZeroHeader + sizeof(Copy.ZeroHeader)),
              std::vector<UCHAR>(sizeof(Copy.ZeroHeader), 0));
    RunDeletionPasses();
}

TEST_F(ReleaseTest, UnmountWithoutRoomForTheNoticeStillReleases) {
    const size_t WithEvent =
        sizeof(EVENT_REQUEST_WRAPPER) + TARVO_REQUEST_FIXED_SIZE + sizeof(KEVENT);
    const size_t Alone = sizeof(EVENT_REQUEST_WRAPPER) + TARVO_REQUEST_FIXED_SIZE;
    // No room for the event: the notice goes alone and nobody waits for it.
    // No room at all: the release runs without telling the service.
    const std::pair<const char*, std::vector<size_t>> Cases[] = {
        {"no event", {WithEvent}},
        {"no notice", {WithEvent, Alone}},
    };
    for (const auto& [Name, Sizes] : Cases) {
        SCOPED_TRACE(Name);
        StartOutcome Mount = MountAt(u"X");
        PDCB Dcb = DcbOf(Mount);
        for (size_t Size : Sizes) {
            hosted::fault::FailAllocationsOfSize(Size);
        }
        TarvoUnmount(Dcb);
        hosted::fault::Reset();
        EXPECT_EQ(MountEntries(), 0u);
        RunDeletionPasses();
        ExpectGone(Mount);
    }
}

} // namespace
} // namespace tarvo_mount_test
