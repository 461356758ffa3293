// The mount-volume request: foreign volumes are refused (with messages
// only before the first mount), a disk device below a filter is found, the
// volume device, VCB and VPB as mounted, network mounts with their UNC
// provider, a remount after the release, and every failure step.
#include "mount_fixture.h"
#include "platform/disk.h"

namespace tarvo_mount_test {
namespace {

// Another driver whose devices are not this driver's disks.
void ForeignUnload(PDRIVER_OBJECT) {}
// A driver with no behaviour of its own: it registers an unload routine and nothing else. The
// devices made in its name come from ForeignDevice.
NTSTATUS ForeignEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    DriverObject->DriverUnload = ForeignUnload;
    return STATUS_SUCCESS;
}

class MountVolumeTest : public MountTest {
  protected:
    // The base fixture comes first; TearDown undoes the steps in reverse, so the foreign driver is
    // gone before the base fixture is taken down.
    void SetUp() override {
        MountTest::SetUp();
        ASSERT_EQ(hosted::LoadDriver(u"Foreign", ForeignEntry, &Foreign), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Devices go before their driver is unloaded, since each one still points to its driver
        // object.
        for (PDEVICE_OBJECT Device : ForeignDevices) {
            IoDeleteDevice(Device);
        }
        ForeignDevices.clear();
        hosted::UnloadDriver(Foreign);
        MountTest::TearDown();
    }

    // A device of another driver; its extension starts with Tag when it has one.
    PDEVICE_OBJECT ForeignDevice(DEVICE_TYPE Type, ULONG ExtensionSize, ULONG Tag = 0) {
        // Returns a device owned by Foreign, or nullptr after a recorded test failure. Tag is
        // written only when the extension can hold its four bytes, so a size of 0 gives a device
        // without any extension data to look at.
        PDEVICE_OBJECT Device = nullptr;
        EXPECT_EQ(IoCreateDevice(Foreign, ExtensionSize, nullptr, Type, 0, FALSE, &Device),
                  STATUS_SUCCESS);
        if (Device != nullptr) {
            if (ExtensionSize >= sizeof(ULONG)) {
                std::memcpy(Device->DeviceExtension, &Tag, sizeof(Tag));
            }
            // The I/O manager clears this flag by itself only for devices created in a driver's
            // entry routine. This one is created later, so the flag must be cleared here.
            Device->Flags &= ~DO_DEVICE_INITIALIZING;
            ForeignDevices.push_back(Device);
        }
        return Device;
    }

    PDRIVER_OBJECT Foreign = nullptr;
    std::vector<PDEVICE_OBJECT> ForeignDevices;
};

TEST_F(MountVolumeTest, ForeignVolumesAreRefusedAndNamedOnlyBeforeTheFirstMount) {
    // Start from "nothing mounted yet" whatever ran earlier in the process; the refusal messages
    // checked below depend on this value.
    InterlockedExchange(&VolumeMountedOnce, 0);
    PDEVICE_OBJECT Tagged = ForeignDevice(FILE_DEVICE_DISK, 16, 0x11111111);
    PDEVICE_OBJECT Bare = ForeignDevice(FILE_DEVICE_DISK, 0);
    EXPECT_EQ(IoVerifyVolume(Tagged, FALSE), STATUS_UNRECOGNIZED_VOLUME);
    // The first four bytes of Tagged's extension, 0x11111111, are read as the type and printed in
    // hexadecimal. Bare has no extension, so it takes the "no DCB" path instead.
    EXPECT_TRUE(Logged(u"The DCB type is actually 11111111; expected 3a474342."));
    EXPECT_TRUE(Logged(u"Not mounting because there is no matching DCB."));
    EXPECT_EQ(IoVerifyVolume(Bare, FALSE), STATUS_UNRECOGNIZED_VOLUME);
    EXPECT_TRUE(Logged(u"There is no DCB."));

    StartOutcome Mount = Start(MakeRequest(u"V"));
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_EQ(VolumeMountedOnce, 1);
    // Without this, the messages logged by the first two verifications would still be found and
    // the two EXPECT_FALSE checks would fail.
    hosted::eventlog::Clear();
    EXPECT_EQ(IoVerifyVolume(Tagged, FALSE), STATUS_UNRECOGNIZED_VOLUME);
    // Shows that the request did reach the mount code, so the absence of the two messages below
    // means they were held back.
    EXPECT_TRUE(Logged(u"Mounting disk device."));
    EXPECT_FALSE(Logged(u"The DCB type is actually"));
    EXPECT_FALSE(Logged(u"Not mounting because"));
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
}

TEST_F(MountVolumeTest, DiskBelowAFilterIsMounted) {
    // The first mount fails, leaving a disk device without a volume; a
    // filter then sits on it and the next verification mounts through it.
    hosted::fault::FailNth("IoCreateDevice", 1, STATUS_INSUFFICIENT_RESOURCES);
    // Mounted() holds although the volume device could not be created: it speaks for the start
    // request, while a null Dcb->Vcb tells that there is no volume.
    StartOutcome Mount = Start(MakeRequest(u"V"));
    // The fault must be disarmed before ForeignDevice, which calls IoCreateDevice too.
    hosted::fault::Reset();
    ASSERT_TRUE(Mount.Mounted());
    PDCB Dcb = DcbOf(Mount);
    ASSERT_EQ(Dcb->Vcb, nullptr);
    // The filter's extension begins with the tag of a VCB but is only 16 bytes long, so code that
    // went by the tag alone would read a structure that is not there.
    PDEVICE_OBJECT Filter = ForeignDevice(FILE_DEVICE_DISK, 16, TARVO_TAG_VCB);
    // The call returns the device that was on top before, so equality means the filter sits
    // directly on the disk.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(Filter, Dcb->DeviceObject), Dcb->DeviceObject);
    InterlockedExchange(&VolumeMountedOnce, 0);
    EXPECT_EQ(IoVerifyVolume(Dcb->DeviceObject, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(Logged(u"Processing the lower level DeviceObject, in case this is a Quillon"));
    ASSERT_NE(Dcb->Vcb, nullptr);
    EXPECT_EQ(Dcb->DeviceObject->Vpb->DeviceObject, Dcb->Vcb->DeviceObject);
    // The filter's own extension is not taken for the VCB it looks like.
    EXPECT_NE((PVOID)Dcb->Vcb, Filter->DeviceExtension);
    // IoDetachDevice takes the lower device, not the filter. The filter must be off the stack
    // before the disk is released and before TearDown deletes the filter.
    IoDetachDevice(Dcb->DeviceObject);
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
}

TEST_F(MountVolumeTest, VolumeDeviceVcbAndVpbAsMounted) {
    StartOutcome Mount = Start(MakeRequest(u"V", TARVO_EVENT_REMOVABLE_VOLUME));
    ASSERT_TRUE(Mount.Mounted());
    PDCB Dcb = DcbOf(Mount);
    PVCB Vcb = Dcb->Vcb;
    ASSERT_NE(Vcb, nullptr);
    PDEVICE_OBJECT Volume = Vcb->DeviceObject;
    PVPB Vpb = Dcb->DeviceObject->Vpb;
    ASSERT_NE(Vpb, nullptr);
    EXPECT_TRUE(Vpb->Flags & VPB_MOUNTED);
    EXPECT_EQ(Vpb->DeviceObject, Volume);
    EXPECT_EQ(Vpb->SerialNumber, 0x19831116u);
    // The length is in bytes: 13 characters of 2 bytes make 26. The next check passes the count 13
    // itself and so needs no terminator.
    EXPECT_EQ(Vpb->VolumeLabelLength, 26u);
    EXPECT_EQ(std::u16string(Vpb->VolumeLabel, 13), u"VANTORQUILLON");

    EXPECT_EQ(Volume->DeviceType, (ULONG)FILE_DEVICE_DISK_FILE_SYSTEM);
    EXPECT_EQ(Volume->Characteristics & FILE_REMOVABLE_MEDIA, (ULONG)FILE_REMOVABLE_MEDIA);
    EXPECT_TRUE(Volume->Flags & DO_DIRECT_IO);
    EXPECT_FALSE(Volume->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(Vcb->Identifier.Type, TARVO_TAG_VCB);
    EXPECT_EQ(Vcb->Dcb, Dcb);
    EXPECT_EQ(Vcb->FcbAddressMask, ~0ull);
    EXPECT_TRUE(Vcb->Flags & TARVO_VCB_MOUNTED);
    EXPECT_NE(Vcb->NotifySync, nullptr);
    EXPECT_TRUE(Vcb->VolumeFileHeader.Flags & FSRTL_FLAG_ADVANCED_HEADER);
    EXPECT_EQ(Vcb->VolumeFileHeader.Version, FSRTL_FCB_HEADER_V1);
    // The header points at a mutex inside the same VCB, so the two share one lifetime.
    EXPECT_EQ(Vcb->VolumeFileHeader.FastMutex, &Vcb->HeaderMutex);
    EXPECT_EQ(Vcb->LogContext.IoObject, Driver);
    EXPECT_EQ(Vcb->FcbGarbageCollectorThread, nullptr);
    EXPECT_NE(Dcb->TimeoutThread, nullptr);
    EXPECT_NE(Dcb->DeliveryThread, nullptr);

    MountDescriptor Key{};
    // Only the device name is filled in and the rest of the key stays zero; that is enough to find
    // the entry.
    TarvoCopyBoundedText(Key.DeviceName, TARVO_DESCRIPTOR_NAME_CHARS,
                         Mount.DiskDeviceName().c_str());
    MountEntry* Entry = TarvoFindMountEntry(Global, &Key, TRUE);
    ASSERT_NE(Entry, nullptr);
    EXPECT_EQ(Entry->Descriptor.VolumeDeviceObject, Volume);
    EXPECT_TRUE(Logged(u"Mounting successfully done."));
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
}

TEST_F(MountVolumeTest, RemountAfterTheReleaseIsRefused) {
    StartOutcome Mount = Start(MakeRequest(u"V"));
    ASSERT_TRUE(Mount.Mounted());
    PDCB Dcb = DcbOf(Mount);
    // No deletion pass runs between the release and the verification, because the disk device and
    // its DCB must still exist to refuse the remount.
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    EXPECT_EQ(IoVerifyVolume(Dcb->DeviceObject, FALSE), STATUS_DEVICE_REMOVED);
    EXPECT_TRUE(Logged(u"This is a remount try of the device."));
}

TEST_F(MountVolumeTest, NetworkMountNamesItsVolumeAndRegistersItsUncName) {
    EVENT_START_REQUEST Request = MakeRequest(u"W");
    Request.DeviceType = TARVO_DEVICE_TYPE_NETWORK;
    // The name has a single leading backslash. The copy writes its 12 characters and no
    // terminator, so the end of the name relies on what MakeRequest left behind them.
    std::u16string Unc = u"\\tarvo\\share";
    std::copy(Unc.begin(), Unc.end(), Request.UNCName);
    StartOutcome Mount = Start(Request);
    ASSERT_TRUE(Mount.Mounted());
    PDCB Dcb = DcbOf(Mount);
    ASSERT_NE(Dcb->Vcb, nullptr);
    // The disk device stays an ordinary disk even for a network mount; its characteristics carry
    // the remote flag, and the volume device has the network type.
    EXPECT_EQ(Dcb->DeviceObject->DeviceType, (ULONG)FILE_DEVICE_DISK);
    EXPECT_EQ(Dcb->DeviceCharacteristics, (ULONG)FILE_REMOTE_DEVICE);
    PDEVICE_OBJECT Volume = Dcb->Vcb->DeviceObject;
    EXPECT_EQ(Volume->DeviceType, (ULONG)FILE_DEVICE_NETWORK_FILE_SYSTEM);
    EXPECT_TRUE(NameExists(Mount.DiskDeviceName() + u"Fs"));
    EXPECT_EQ(Text(Dcb->UNCName), Unc);
    auto Providers = hosted::mountmgr::UncProviders();
    // The provider is registered under the disk device's name, not under the UNC name.
    EXPECT_NE(std::find(Providers.begin(), Providers.end(), Mount.DiskDeviceName()),
              Providers.end());
    EXPECT_NE(Dcb->MupHandle, nullptr);
    // The provider goes with the release itself, while the absence of the volume's "Fs" name is
    // checked only after the deletion passes.
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    EXPECT_TRUE(hosted::mountmgr::UncProviders().empty());
    RunDeletionPasses();
    EXPECT_FALSE(NameExists(Mount.DiskDeviceName() + u"Fs"));
}

TEST_F(MountVolumeTest, NetworkMountWithoutUncNameOrRegistrationKeepsGoing) {
    EVENT_START_REQUEST Request = MakeRequest(u"W");
    Request.DeviceType = TARVO_DEVICE_TYPE_NETWORK;
    StartOutcome Plain = Start(Request);
    ASSERT_TRUE(Plain.Mounted());
    EXPECT_EQ(DcbOf(Plain)->MupHandle, nullptr);
    EXPECT_TRUE(hosted::mountmgr::UncProviders().empty());
    EXPECT_EQ(ReleaseVolume(Plain), STATUS_SUCCESS);

    std::u16string Unc = u"\\tarvo\\share";
    std::copy(Unc.begin(), Unc.end(), Request.UNCName);
    // The same request now has a UNC name, so registration is attempted. Its failure must cost the
    // mount only its MupHandle.
    hosted::fault::FailNth("FsRtlRegisterUncProvider", 1, STATUS_INSUFFICIENT_RESOURCES);
    StartOutcome Refused = Start(Request);
    hosted::fault::Reset();
    ASSERT_TRUE(Refused.Mounted());
    EXPECT_NE(DcbOf(Refused)->Vcb, nullptr);
    EXPECT_EQ(DcbOf(Refused)->MupHandle, nullptr);
    EXPECT_EQ(ReleaseVolume(Refused), STATUS_SUCCESS);
}

// One fault per row: the Nth call of Site fails, and Mounts selects which end state and which
// clean-up the loop expects.
struct MountFaultCase {
    const char* Name;
    const char* Site;
    ULONG Nth;
    const char16_t* Message; // nullptr: no message of its own
    bool Mounts;             // the volume still mounts
};

TEST_F(MountVolumeTest, EveryFailureStepLeavesAWholeMountOrNone) {
    InterlockedExchange(&VolumeMountedOnce, 1);
    const MountFaultCase Cases[] = {
        {"volume device", "IoCreateDevice", 1, u"IoCreateDevice failed.", false},
        {"notification lists", "FsRtlNotifyInitializeSync", 1, nullptr, false},
        {"delivery thread", "PsCreateSystemThread", 1, nullptr, true},
        {"time-out thread", "PsCreateSystemThread", 2, nullptr, true},
    };
    for (const MountFaultCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        hosted::eventlog::Clear();
        hosted::fault::FailNth(Case.Site, Case.Nth, STATUS_INSUFFICIENT_RESOURCES);
        // Making the link in the caller's context saves its thread, which leaves two
        // PsCreateSystemThread calls: the first for delivery, the second for time-outs, as the
        // table counts them.
        StartOutcome Mount = Start(MakeRequest(u"V", TARVO_EVENT_LINK_IN_CALLER_CONTEXT));
        hosted::fault::Reset();
        ASSERT_TRUE(Mount.Mounted());
        if (Case.Message != nullptr) {
            EXPECT_TRUE(Logged(Case.Message));
        }
        PDCB Dcb = DcbOf(Mount);
        if (Case.Mounts) {
            ASSERT_NE(Dcb->Vcb, nullptr);
            EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
            RunDeletionPasses();
        } else {
            EXPECT_EQ(Dcb->Vcb, nullptr);
            EXPECT_FALSE(Dcb->DeviceObject->Vpb->Flags & VPB_MOUNTED);
            // Without a VCB there is no mounted volume to release, so the disk is taken down by
            // this helper in place of ReleaseVolume and the deletion passes.
            TakeDownUnmounted(Dcb);
        }
        EXPECT_FALSE(NameExists(Mount.DiskDeviceName()));
    }
}

TEST_F(MountVolumeTest, EjectWhileTheVolumeIsBeingMountedLeavesOneWholeVolume) {
    // The disk is ejected while its volume device exists but the mount is
    // not finished. The volume is not yet the mount's to release then: the
    // mount goes on whole, and only one road ever deletes its devices.
    IrpOutcome Ejected;
    // This call comes after the volume device is created and before the mount completes, so the
    // hook sends the eject from within the mount request.
    hosted::fault::OnCall("FsRtlNotifyInitializeSync", 1, [&] {
        ASSERT_EQ(MountEntries(), 1u);
        // Start has not returned yet, so DcbOf has no outcome to work from. The DCB is taken from
        // the list's first entry, which is the right one because the count was just checked to be
        // 1.
        PDCB Dcb =
            CONTAINING_RECORD(Global->MountEntryList.Flink, MountEntry, Link)->Descriptor.Dcb;
        std::vector<UCHAR> None;
        Ejected = SendControl(Dcb->DeviceObject, IOCTL_STORAGE_EJECT_MEDIA, None, 0, 0);
    });
    StartOutcome Mount;
    GlobalDevice();
    WithClock([&] { Mount = Start(MakeRequest(u"V")); });
    EXPECT_EQ(Ejected.Status, STATUS_SUCCESS);
    ASSERT_TRUE(Mount.Mounted());
    PDCB Dcb = DcbOf(Mount);
    ASSERT_NE(Dcb->Vcb, nullptr);
    // The eject reported success, yet the entry is still listed and the explicit release below
    // still has a volume to release.
    EXPECT_EQ(MountEntries(), 1u);
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    RunDeletionPasses();
    EXPECT_FALSE(NameExists(Mount.DiskDeviceName()));
}

TEST_F(MountVolumeTest, DiskOfAnotherInterfaceVersionIsRefused) {
    GUID Saved = Global->InterfaceVersion;
    // Flipping the lowest bit gives a different GUID whatever the value was. It is restored before
    // the first ASSERT, which could leave the test early and keep the altered version in the
    // global state.
    Global->InterfaceVersion.Data1 ^= 1;
    StartOutcome Mount = Start(MakeRequest(u"V"));
    Global->InterfaceVersion = Saved;
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_TRUE(Logged(u"The driver version of the disk does not match."));
    // The start request succeeds but the refused disk has no volume, so it needs the clean-up for
    // unmounted disks.
    TakeDownUnmounted(DcbOf(Mount));
}

} // namespace
} // namespace tarvo_mount_test
