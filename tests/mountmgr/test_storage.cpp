// The tests' storage driver: disks that answer the mount manager and a file
// system that mounts them (see test_storage.h).
#include "test_storage.h"

#include <cstring>
#include <memory>

#include "hosted/kernel.h"
#include "platform/mountmgr.h"

namespace mounttest {
namespace {

// Starts at 1 because IoCreateDevice hands out a zeroed extension: a device not yet filled in then
// matches no kind.
enum class Kind { FileSystem = 1, Disk, Volume };

// D is null for the file system device. A volume points to the same Disk as the device it is
// mounted on, so its opens are recorded there.
struct Extension {
    Kind What;
    Disk* D;
};

// Guards the disks' records as well as the list. It is not recursive, so it must not be held while
// calling out to a test's callback.
std::mutex Lock;
PDRIVER_OBJECT TheDriver = nullptr;
PDEVICE_OBJECT FileSystemDevice = nullptr;
std::vector<std::unique_ptr<Disk>> Disks; // guarded by Lock

// Valid only for devices of this driver; others lay out their extension differently.
Extension* ExtensionOf(PDEVICE_OBJECT Device) {
    return static_cast<Extension*>(Device->DeviceExtension);
}

// The status is returned from the argument, since the request may be gone once it is completed.
// Callers must not touch Irp after this.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// A counted answer: Header bytes (the length at LengthOffset) then Data.
NTSTATUS AnswerCounted(PIRP Irp, ULONG OutputLength, const void* HeaderBytes, size_t HeaderSize,
                       const void* Data, USHORT DataLength, USHORT ClaimedLength) {
    // The request is buffered, so the same memory holds the input and takes the answer.
    auto* Out = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    if (OutputLength < HeaderSize) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    std::memset(Out, 0, HeaderSize);
    std::memcpy(Out, HeaderBytes, HeaderSize);
    // The suggested link name has a flag before its length, which puts the length at offset 2; the
    // name and unique ID structures start with it. The header's size is what tells them apart.
    size_t LengthOffset = HeaderSize == sizeof(MOUNTDEV_SUGGESTED_LINK_NAME) ? 2 : 0;
    std::memcpy(Out + LengthOffset, &ClaimedLength, sizeof(USHORT));
    // The data follows the length directly and overwrites the tail of the header, where the
    // structure declares its first element.
    size_t DataOffset = LengthOffset + sizeof(USHORT);
    // A caller with too little room still gets the header with the length in it and can ask again.
    // For \Device\TestDisk1, 34 bytes, a 4-byte buffer overflows but reports 34, and a second try
    // with 2 + 34 = 36 bytes succeeds.
    if (OutputLength < DataOffset + DataLength) {
        return Complete(Irp, STATUS_BUFFER_OVERFLOW, HeaderSize);
    }
    std::memcpy(Out + DataOffset, Data, DataLength);
    return Complete(Irp, STATUS_SUCCESS, DataOffset + DataLength);
}

NTSTATUS DiskControl(Disk* D, PIRP Irp, PIO_STACK_LOCATION Stack) {
    ULONG Code = Stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG InLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG OutLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* Buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    // Takes what an answer needs under the lock, so that the request can be completed without
    // holding it. The records are not copied.
    Disk Copy;
    {
        std::lock_guard<std::mutex> Guard(Lock);
        // Link notices are told to the disk, not asked of it; they go to Reports.
        if (Code != IOCTL_MOUNTDEV_LINK_CREATED && Code != IOCTL_MOUNTDEV_LINK_DELETED) {
            D->Questions.push_back(Code);
        }
        Copy.Name = D->Name;
        Copy.UniqueId = D->UniqueId;
        Copy.Suggested = D->Suggested;
        Copy.UseOnlyIfNoOtherLinks = D->UseOnlyIfNoOtherLinks;
        Copy.LieAboutNameLength = D->LieAboutNameLength;
    }
    switch (Code) {
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME: {
        USHORT Length = (USHORT)(Copy.Name.size() * sizeof(WCHAR));
        UCHAR Header[sizeof(MOUNTDEV_NAME)] = {};
        // A lying disk claims 40 bytes more than it has: a 34-byte name is announced as 74, while
        // the status block counts only the 36 bytes written. With too little room, the false
        // length goes out in the overflow answer below.
        USHORT Claimed = Copy.LieAboutNameLength ? (USHORT)(Length + 40) : Length;
        if (Copy.LieAboutNameLength && OutLength >= 2u + Length) {
            // Fits what it writes but claims more.
            std::memcpy(Buffer, &Claimed, 2);
            std::memcpy(Buffer + 2, Copy.Name.data(), Length);
            return Complete(Irp, STATUS_SUCCESS, 2u + Length);
        }
        return AnswerCounted(Irp, OutLength, Header, sizeof(Header), Copy.Name.data(), Length,
                             Claimed);
    }
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID: {
        UCHAR Header[sizeof(MOUNTDEV_UNIQUE_ID)] = {};
        // The unique ID is counted in bytes, so its size is not multiplied as the names' sizes
        // are.
        return AnswerCounted(Irp, OutLength, Header, sizeof(Header), Copy.UniqueId.data(),
                             (USHORT)Copy.UniqueId.size(), (USHORT)Copy.UniqueId.size());
    }
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME: {
        if (!Copy.Suggested) {
            return Complete(Irp, STATUS_NOT_FOUND);
        }
        UCHAR Header[sizeof(MOUNTDEV_SUGGESTED_LINK_NAME)] = {};
        Header[0] = Copy.UseOnlyIfNoOtherLinks ? 1 : 0;
        USHORT Length = (USHORT)(Copy.Suggested->size() * sizeof(WCHAR));
        return AnswerCounted(Irp, OutLength, Header, sizeof(Header), Copy.Suggested->data(), Length,
                             Length);
    }
    case IOCTL_MOUNTDEV_LINK_CREATED:
    case IOCTL_MOUNTDEV_LINK_DELETED: {
        USHORT Length;
        // The length may be read only once two bytes are known to be there; the second check then
        // makes sure that the name it announces is inside the input.
        if (Buffer == nullptr || InLength < 2) {
            return Complete(Irp, STATUS_INVALID_PARAMETER);
        }
        std::memcpy(&Length, Buffer, 2);
        if (InLength < 2u + Length) {
            return Complete(Irp, STATUS_INVALID_PARAMETER);
        }
        Report R{Code, std::u16string(Length / 2, u'\0')};
        std::memcpy(R.Link.data(), Buffer + 2, Length);
        std::function<void(const Report&)> Callback;
        {
            std::lock_guard<std::mutex> Guard(Lock);
            D->Reports.push_back(R);
            // The callback is copied here and called after the lock is released, so it can ask the
            // driver for its records without deadlock. The report is already listed by then, and
            // the sender's request completes only when the callback has returned.
            Callback = D->OnReport;
        }
        if (Callback) {
            Callback(R);
        }
        return Complete(Irp, STATUS_SUCCESS);
    }
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

Disk* OurDiskBelow(PDEVICE_OBJECT Top) {
    Disk* Found = nullptr;
    PDEVICE_OBJECT Walk = Top;
    // IoGetLowerDeviceObject returns a referenced device. Taking a reference on the top one as
    // well lets each step of the loop drop exactly one.
    ObfReferenceObject(Walk);
    while (Walk != nullptr) {
        // The driver is compared first, because the extension of a foreign device, such as a
        // filter above the disk, must not be read as ours.
        if (Walk->DriverObject == TheDriver && ExtensionOf(Walk)->What == Kind::Disk) {
            Found = ExtensionOf(Walk)->D;
        }
        PDEVICE_OBJECT Lower = IoGetLowerDeviceObject(Walk);
        ObfDereferenceObject(Walk);
        Walk = Lower;
    }
    return Found;
}

NTSTATUS Mount(PIRP Irp, PIO_STACK_LOCATION Stack) {
    Disk* D = OurDiskBelow(Stack->Parameters.MountVolume.DeviceObject);
    // This status tells the I/O manager to offer the disk to the next registered file system.
    if (D == nullptr) {
        return Complete(Irp, STATUS_UNRECOGNIZED_VOLUME);
    }
    PDEVICE_OBJECT Volume = nullptr;
    NTSTATUS Status = IoCreateDevice(TheDriver, sizeof(Extension), nullptr,
                                     FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &Volume);
    if (!NT_SUCCESS(Status)) {
        return Complete(Irp, Status);
    }
    *ExtensionOf(Volume) = Extension{Kind::Volume, D};
    // The I/O manager finds the mounted volume through this field, so the extension has to be
    // filled in before it is set.
    Stack->Parameters.MountVolume.Vpb->DeviceObject = Volume;
    // The I/O manager clears this flag only for devices made in the driver's entry routine. One
    // made later stays closed to opens until the driver clears it.
    Volume->Flags &= ~DO_DEVICE_INITIALIZING;
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    Extension* E = ExtensionOf(DeviceObject);
    UCHAR Major = Stack->MajorFunction;
    switch (E->What) {
    case Kind::FileSystem:
        if (Major == IRP_MJ_FILE_SYSTEM_CONTROL && Stack->MinorFunction == IRP_MN_MOUNT_VOLUME) {
            return Mount(Irp, Stack);
        }
        break;
    case Kind::Disk:
        if (Major == IRP_MJ_DEVICE_CONTROL) {
            return DiskControl(E->D, Irp, Stack);
        }
        break;
    case Kind::Volume:
        if (Major == IRP_MJ_CREATE) {
            PUNICODE_STRING Name = &Stack->FileObject->FileName;
            std::lock_guard<std::mutex> Guard(Lock);
            // The name's length is in bytes and no terminator is promised, so the string is built
            // from a count. The buffer may be null when the device is opened without a name. The
            // lock ends with this block, before the request is completed.
            E->D->Opens.emplace_back(Name->Buffer != nullptr ? Name->Buffer : u"",
                                     Name->Length / sizeof(WCHAR));
        }
        break;
    }
    // Opens, cleanups and closes succeed on the driver's devices of each kind, so tests can get
    // handles to them.
    if (Major == IRP_MJ_CREATE || Major == IRP_MJ_CLEANUP || Major == IRP_MJ_CLOSE) {
        return Complete(Irp, STATUS_SUCCESS);
    }
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

void UnloadRoutine(PDRIVER_OBJECT DriverObject) {
    // Unregistered before the devices go, so that no new mount is sent to a device being deleted.
    IoUnregisterFileSystem(FileSystemDevice);
    while (PDEVICE_OBJECT Device = DriverObject->DeviceObject) {
        IoDeleteDevice(Device);
        // A deleted device normally leaves the list. If it is still at the head, going on would
        // delete it again without end.
        if (DriverObject->DeviceObject == Device) {
            break;
        }
    }
}

NTSTATUS Entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& Routine : DriverObject->MajorFunction) {
        Routine = Dispatch;
    }
    DriverObject->DriverUnload = UnloadRoutine;
    // Set before the file system is registered, because a mount can arrive from then on and
    // OurDiskBelow compares against it.
    TheDriver = DriverObject;
    NTSTATUS Status = IoCreateDevice(DriverObject, sizeof(Extension), nullptr,
                                     FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &FileSystemDevice);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    *ExtensionOf(FileSystemDevice) = Extension{Kind::FileSystem, nullptr};
    // Comes last, when the extension says what the device is; Dispatch chooses by it.
    IoRegisterFileSystem(FileSystemDevice);
    return STATUS_SUCCESS;
}

} // namespace

Driver::Driver() = default;

Driver::~Driver() {
    Unload();
}

NTSTATUS Driver::Load() {
    return hosted::LoadDriver(u"MountTest", Entry, &TheDriver);
}

void Driver::Unload() {
    // The test makes a second call harmless, such as the destructor's after an explicit Unload.
    if (TheDriver != nullptr) {
        hosted::UnloadDriver(TheDriver);
        TheDriver = nullptr;
        FileSystemDevice = nullptr;
    }
    std::lock_guard<std::mutex> Guard(Lock);
    // The disks go after the driver, because the device extensions point to them until the devices
    // are deleted.
    Disks.clear();
}

Disk* Driver::AddDisk(const Disk& Shape) {
    // The list owns the copy through a pointer, so the Disk returned stays where it is when more
    // are added, and lives until Unload.
    auto Made = std::make_unique<Disk>(Shape);
    UNICODE_STRING Name;
    Name.Buffer = Made->Name.data();
    Name.Length = Name.MaximumLength = (USHORT)(Made->Name.size() * sizeof(WCHAR));
    PDEVICE_OBJECT Device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(TheDriver, sizeof(Extension), &Name, FILE_DEVICE_DISK, 0, FALSE,
                                   &Device))) {
        // Happens for instance when the device name is already taken; the copy is freed and
        // nothing is listed.
        return nullptr;
    }
    *ExtensionOf(Device) = Extension{Kind::Disk, Made.get()};
    Device->Flags &= ~DO_DEVICE_INITIALIZING;
    // Filled in before the disk is listed; RemoveDisk relies on it.
    Made->Device = Device;
    std::lock_guard<std::mutex> Guard(Lock);
    Disks.push_back(std::move(Made));
    return Disks.back().get();
}

void Driver::RemoveDisk(Disk* D) {
    // The mounted volume is reachable only through the disk's device, so it is fetched and deleted
    // first. The Disk itself stays in the list, and its records can still be read.
    PDEVICE_OBJECT Volume = D->Device->Vpb != nullptr ? D->Device->Vpb->DeviceObject : nullptr;
    if (Volume != nullptr) {
        IoDeleteDevice(Volume);
    }
    IoDeleteDevice(D->Device);
}

// Returns a copy, as do the two below, so that a test can compare it while requests go on adding
// records.
std::vector<ULONG> Driver::Questions(Disk* D) {
    std::lock_guard<std::mutex> Guard(Lock);
    return D->Questions;
}

std::vector<Report> Driver::Reports(Disk* D) {
    std::lock_guard<std::mutex> Guard(Lock);
    return D->Reports;
}

std::vector<std::u16string> Driver::Opens(Disk* D) {
    std::lock_guard<std::mutex> Guard(Lock);
    return D->Opens;
}

// Empties the three records in one step and leaves the disk's answers and callback as they are.
void Driver::ClearRecords(Disk* D) {
    std::lock_guard<std::mutex> Guard(Lock);
    D->Questions.clear();
    D->Reports.clear();
    D->Opens.clear();
}

} // namespace mounttest
