// Registered file systems, mounting and device security. A small file
// system registers its control device; mounting a disk device's VPB offers
// it the volume, and opens of the disk then go to the volume device it made
// with the rest of the name, unless they only reach the device itself.
// Devices made with a security string admit the opens the string allows.
#include <cstring>

#include "hosted/fault.h"
#include "io_fixture.h"
#include "platform/se.h"

namespace {

// The test file system: one control device, one volume at most.
struct FileSystem {
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Control = nullptr;
    PDEVICE_OBJECT Volume = nullptr;
    // When false, FsControl turns every mount request away as not its volume.
    bool Accept = true;
    int MountRequests = 0;
    std::u16string LastFileName;
    // The VPB carried by the file object of the last create, which shows through which disk the
    // open came.
    PVPB LastVpb = nullptr;
    PDEVICE_OBJECT MountTarget = nullptr; // the device the mount request named
};

// The dispatch routines get no context of their own, so they share this one. It must be reset
// before the driver is loaded, since FsEntry fills in Driver and Control.
FileSystem Fs;

// Returns its own Status argument rather than reading it back from the IRP, which may be freed
// once IoCompleteRequest has been called.
NTSTATUS FsComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS FsControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    // Mount requests are sent to the registered control device; a request to the volume, or one
    // with another minor code, is refused.
    if (DeviceObject != Fs.Control || Stack->MinorFunction != IRP_MN_MOUNT_VOLUME) {
        return FsComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // Counted before Accept is looked at, so a refused mount shows in the count too.
    Fs.MountRequests++;
    Fs.MountTarget = Stack->Parameters.MountVolume.DeviceObject;
    // This status says that the volume belongs to no format known here, which lets the I/O manager
    // go on to the next registered file system.
    if (!Fs.Accept) {
        return FsComplete(Irp, STATUS_UNRECOGNIZED_VOLUME, 0);
    }
    // The volume device has no name, because opens reach it through the disk's VPB.
    NTSTATUS Status =
        IoCreateDevice(Fs.Driver, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &Fs.Volume);
    if (NT_SUCCESS(Status)) {
        // This is how a file system hands its volume back. It does not set VPB_MOUNTED itself; the
        // I/O manager does that when the request succeeds.
        Stack->Parameters.MountVolume.Vpb->DeviceObject = Fs.Volume;
        // The device is made outside DriverEntry, so nobody else clears the flag.
        Fs.Volume->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return FsComplete(Irp, Status, 0);
}

NTSTATUS FsCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFILE_OBJECT File = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    // An empty name may come with a null Buffer, which is replaced by an empty string. Length is
    // in bytes: "\dir\file" has 18, which gives 9 characters.
    Fs.LastFileName.assign(File->FileName.Buffer != nullptr ? File->FileName.Buffer : u"",
                           File->FileName.Length / sizeof(WCHAR));
    Fs.LastVpb = File->Vpb;
    return FsComplete(Irp, STATUS_SUCCESS, FILE_OPENED);
}

NTSTATUS FsSucceed(PDEVICE_OBJECT, PIRP Irp) {
    return FsComplete(Irp, STATUS_SUCCESS, 0);
}

void FsUnload(PDRIVER_OBJECT) {
    // Unregistering comes first, so that no mount request can be sent to a control device already
    // deleted.
    IoUnregisterFileSystem(Fs.Control);
    IoDeleteDevice(Fs.Control);
    // Null when no mount was accepted during the test.
    if (Fs.Volume != nullptr) {
        IoDeleteDevice(Fs.Volume);
    }
}

NTSTATUS FsEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    Fs.Driver = DriverObject;
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"\\Device\\TestFs");
    NTSTATUS Status =
        IoCreateDevice(DriverObject, 0, &Name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &Fs.Control);
    // Nothing has been registered yet, so there is nothing to undo here.
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    DriverObject->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = FsControl;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = FsCreate;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = FsSucceed;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = FsSucceed;
    DriverObject->DriverUnload = FsUnload;
    // Registered last, when the dispatch table is ready for a mount request. The call returns
    // nothing, so a failed registration goes unseen and the entry still succeeds.
    IoRegisterFileSystem(Fs.Control);
    return STATUS_SUCCESS;
}

class MountTest : public IoTest {
  protected:
    void SetUp() override {
        IoTest::SetUp();
        // Drops what the previous test left, such as pointers to devices already deleted.
        Fs = FileSystem{};
        ASSERT_EQ(hosted::LoadDriver(u"TestFs", FsEntry, &FsDriver), STATUS_SUCCESS);
        UNICODE_STRING Name = RTL_CONSTANT_STRING(u"\\Device\\TestDisk");
        // The disk belongs to the fixture's driver, not to the file system. An open that reaches
        // the disk itself therefore shows in TheState().Creates, and one that goes to the volume
        // shows in Fs.
        ASSERT_EQ(IoCreateDevice(Driver, 0, &Name, FILE_DEVICE_DISK, 0, FALSE, &Disk),
                  STATUS_SUCCESS);
        Disk->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    // Both pointers are checked because an assertion in SetUp can stop it halfway, and one test
    // unloads the file system and clears FsDriver.
    void TearDown() override {
        if (Disk != nullptr) {
            IoDeleteDevice(Disk);
        }
        if (FsDriver != nullptr) {
            hosted::UnloadDriver(FsDriver);
        }
        // A planned failure that was never met must not reach the next test.
        hosted::fault::Reset();
        IoTest::TearDown();
    }

    PDRIVER_OBJECT FsDriver = nullptr;
    PDEVICE_OBJECT Disk = nullptr;
};

TEST_F(MountTest, DiskDevicesGetAVpbAndOtherDevicesNone) {
    // The device type decides: IoCreateDevice gives a VPB to the FILE_DEVICE_DISK device but none
    // to the fixture's own device.
    ASSERT_NE(Disk->Vpb, nullptr);
    EXPECT_EQ(Disk->Vpb->RealDevice, Disk);
    EXPECT_FALSE(Disk->Vpb->Flags & VPB_MOUNTED);
    EXPECT_EQ(iotest::TheState().Device->Vpb, nullptr);
    EXPECT_EQ(Disk->SectorSize, 512);
}

TEST_F(MountTest, VerifiedVolumeTakesTheOpensOfItsDisk) {
    ASSERT_EQ(IoVerifyVolume(Disk, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Fs.MountRequests, 1);
    EXPECT_TRUE(Disk->Vpb->Flags & VPB_MOUNTED);
    EXPECT_EQ(Disk->Vpb->DeviceObject, Fs.Volume);

    HANDLE Handle = nullptr;
    ASSERT_EQ(Open(&Handle, u"\\Device\\TestDisk\\dir\\file"), STATUS_SUCCESS);
    EXPECT_EQ(Fs.LastFileName, u"\\dir\\file");
    EXPECT_EQ(Fs.LastVpb, Disk->Vpb);
    // One open through the volume counts on both the disk and its VPB, and the close takes both
    // back to 0.
    EXPECT_EQ(Disk->ReferenceCount, 1);
    EXPECT_EQ(Disk->Vpb->ReferenceCount, 1u);
    EXPECT_EQ(iotest::TheState().Creates, 0); // the disk's own driver saw nothing
    Close(Handle);
    EXPECT_EQ(Disk->ReferenceCount, 0);
    EXPECT_EQ(Disk->Vpb->ReferenceCount, 0u);
    // A mounted volume is not mounted again.
    ASSERT_EQ(Open(&Handle, u"\\Device\\TestDisk\\x"), STATUS_SUCCESS);
    EXPECT_EQ(Fs.MountRequests, 1);
    Close(Handle);
}

TEST_F(MountTest, MountRequestNamesTheTopOfTheDisksStack) {
    PDEVICE_OBJECT Filter = nullptr;
    ASSERT_EQ(IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &Filter),
              STATUS_SUCCESS);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(Filter, Disk), Disk);
    ASSERT_EQ(IoVerifyVolume(Disk, FALSE), STATUS_SUCCESS);
    // The verify named the disk, but the request carries the top of its stack, so that the file
    // system's later requests pass through the filter. The VPB stays with the disk.
    EXPECT_EQ(Fs.MountTarget, Filter);
    EXPECT_EQ(Disk->Vpb->RealDevice, Disk);
    // FsControl leaves the stack size alone, so the I/O manager must raise it from the mount
    // target: the disk has 1, the filter 2, and the volume needs at least 3 for its IRPs to go all
    // the way down.
    EXPECT_GE(Fs.Volume->StackSize, Filter->StackSize + 1);
    IoDetachDevice(Disk);
    IoDeleteDevice(Filter);
}

TEST_F(MountTest, FirstDataOpenMountsAndAttributeOpenReachesTheDiskItself) {
    HANDLE Handle = nullptr;
    // An open of the bare device name that asks only for attributes is for the device itself, so
    // it mounts nothing and goes to the disk's driver.
    ASSERT_EQ(Open(&Handle, u"\\Device\\TestDisk", FILE_READ_ATTRIBUTES | SYNCHRONIZE),
              STATUS_SUCCESS);
    EXPECT_EQ(Fs.MountRequests, 0);
    EXPECT_EQ(iotest::TheState().Creates, 1);
    Close(Handle);
    // The same name with the helper's default access does mount, and the file system gets the open
    // with an empty name.
    ASSERT_EQ(Open(&Handle, u"\\Device\\TestDisk"), STATUS_SUCCESS);
    EXPECT_EQ(Fs.MountRequests, 1);
    EXPECT_EQ(Fs.LastFileName, u"");
    Close(Handle);
}

TEST_F(MountTest, UnrecognisedVolumeStaysUnmounted) {
    Fs.Accept = false;
    EXPECT_EQ(IoVerifyVolume(Disk, FALSE), STATUS_UNRECOGNIZED_VOLUME);
    EXPECT_FALSE(Disk->Vpb->Flags & VPB_MOUNTED);
    HANDLE Handle = nullptr;
    // The failed verify is not remembered as final: the open tries to mount by itself and gets the
    // same refusal, leaving no count on the disk.
    EXPECT_EQ(Open(&Handle, u"\\Device\\TestDisk\\file"), STATUS_UNRECOGNIZED_VOLUME);
    EXPECT_EQ(Disk->ReferenceCount, 0);
}

TEST_F(MountTest, FileSystemWhoseRegistrationFailedIsNeverAsked) {
    // The copy loaded by SetUp registered properly and would answer the mount, so it has to go
    // first.
    hosted::UnloadDriver(FsDriver);
    FsDriver = nullptr;
    // Set before the load, because FsEntry registers while it is being loaded.
    hosted::fault::FailNth("IoRegisterFileSystem", 1, STATUS_INSUFFICIENT_RESOURCES);
    Fs = FileSystem{};
    ASSERT_EQ(hosted::LoadDriver(u"TestFs", FsEntry, &FsDriver), STATUS_SUCCESS);
    // With no file system left to ask, the answer is the same as if each had refused.
    EXPECT_EQ(IoVerifyVolume(Disk, FALSE), STATUS_UNRECOGNIZED_VOLUME);
    EXPECT_EQ(Fs.MountRequests, 0);
}

class SecureDeviceTest : public IoTest {
  protected:
    // Leaves Guarded null on failure, which is what TearDown relies on to know whether there is a
    // device to delete.
    NTSTATUS MakeDevice(const char16_t* Sddl, ULONG Characteristics = 0) {
        UNICODE_STRING Name = RTL_CONSTANT_STRING(u"\\Device\\Guarded");
        UNICODE_STRING Text;
        Text.Buffer = const_cast<PWSTR>(Sddl);
        // Lengths are in bytes without the terminator: the 15 characters of "D:P(A;;GA;;;SY)" give
        // 30.
        Text.Length = Text.MaximumLength =
            (USHORT)(std::char_traits<char16_t>::length(Sddl) * sizeof(WCHAR));
        NTSTATUS Status = IoCreateDeviceSecure(Driver, 0, &Name, FILE_DEVICE_UNKNOWN,
                                               Characteristics, FALSE, &Text, nullptr, &Guarded);
        if (NT_SUCCESS(Status)) {
            Guarded->Flags &= ~DO_DEVICE_INITIALIZING;
        }
        return Status;
    }

    void TearDown() override {
        if (Guarded != nullptr) {
            IoDeleteDevice(Guarded);
        }
        IoTest::TearDown();
    }

    PDEVICE_OBJECT Guarded = nullptr;
};

TEST_F(SecureDeviceTest, OpensAreCheckedAgainstTheDescriptorString) {
    // The string grants everything to the system and generic read to everyone, so App may read but
    // not write.
    ASSERT_EQ(MakeDevice(u"D:P(A;;GA;;;SY)(A;;GR;;;WD)"), STATUS_SUCCESS);
    struct Case {
        const char* Name;
        const char16_t* Path;
        ACCESS_MASK Access;
        NTSTATUS Expected;
    } Cases[] = {
        {"read by everyone", u"\\Device\\Guarded", GENERIC_READ, STATUS_SUCCESS},
        {"write only for the system", u"\\Device\\Guarded", GENERIC_WRITE, STATUS_ACCESS_DENIED},
        {"a name below is the driver's to judge", u"\\Device\\Guarded\\x", GENERIC_WRITE,
         STATUS_SUCCESS},
    };
    for (const Case& C : Cases) {
        HANDLE Handle = nullptr;
        // The last row succeeds although it asks to write: without FILE_DEVICE_SECURE_OPEN the
        // device's descriptor is not applied to names below the device.
        EXPECT_EQ(Open(&Handle, C.Path, C.Access), C.Expected) << C.Name;
        if (NT_SUCCESS(C.Expected)) {
            Close(Handle);
        }
    }
}

TEST_F(SecureDeviceTest, SecureOpenChecksNamesBelowTheDeviceToo) {
    // Only the system is granted access, and the flag extends the check to names below the device,
    // so even a read by App fails there.
    ASSERT_EQ(MakeDevice(u"D:P(A;;GA;;;SY)", FILE_DEVICE_SECURE_OPEN), STATUS_SUCCESS);
    HANDLE Handle = nullptr;
    EXPECT_EQ(Open(&Handle, u"\\Device\\Guarded\\x", GENERIC_READ), STATUS_ACCESS_DENIED);
    // The kernel's own opens are not checked.
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"\\Device\\Guarded\\x");
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK Iosb;
    ASSERT_EQ(ZwOpenFile(&Handle, GENERIC_READ, &Attributes, &Iosb, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(Handle), STATUS_SUCCESS);
}

TEST_F(SecureDeviceTest, MalformedDescriptorStringIsRefused) {
    // The string breaks off inside its first entry. It is refused as a whole, and no device is
    // made.
    EXPECT_EQ(MakeDevice(u"D:P(A;;GA;;;"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Guarded, nullptr);
}

TEST_F(SecureDeviceTest, OwnerOfTheDeviceIsQueriedTwoStep) {
    ASSERT_EQ(MakeDevice(u"D:P(A;;GA;;;SY)"), STATUS_SUCCESS);
    HANDLE Handle = nullptr;
    // READ_CONTROL is the right that querying the owner needs.
    ASSERT_EQ(ObOpenObjectByPointer(Guarded, OBJ_KERNEL_HANDLE, nullptr, READ_CONTROL, nullptr,
                                    KernelMode, &Handle),
              STATUS_SUCCESS);
    ULONG Needed = 0;
    // The first call has no buffer and only learns the size; the second fills a buffer of exactly
    // that size.
    EXPECT_EQ(ZwQuerySecurityObject(Handle, OWNER_SECURITY_INFORMATION, nullptr, 0, &Needed),
              STATUS_BUFFER_TOO_SMALL);
    // The owner's SID follows the header, so the size must be larger than the header alone.
    ASSERT_GT(Needed, sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    std::vector<UCHAR> Buffer(Needed);
    ASSERT_EQ(
        ZwQuerySecurityObject(Handle, OWNER_SECURITY_INFORMATION, Buffer.data(), Needed, &Needed),
        STATUS_SUCCESS);
    auto* Header = reinterpret_cast<PISECURITY_DESCRIPTOR_RELATIVE>(Buffer.data());
    // In a self-relative descriptor these are offsets, and 0 means absent. Only the owner was
    // asked for, so the DACL must be missing.
    EXPECT_NE(Header->Owner, 0u);
    EXPECT_EQ(Header->Dacl, 0u);
    EXPECT_TRUE(
        RtlValidRelativeSecurityDescriptor(Buffer.data(), Needed, OWNER_SECURITY_INFORMATION));
    EXPECT_EQ(ZwClose(Handle), STATUS_SUCCESS);
}

} // namespace
