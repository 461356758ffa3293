// Registered file systems and volume mounting. IoRegisterFileSystem keeps a
// file system's control device in the list of its type; mounting a storage
// device's VPB offers it, by IRP_MN_MOUNT_VOLUME, to each file system of the
// matching type in turn (newest first, low-priority ones last) until one
// accepts, which marks the VPB mounted. IoVerifyVolume and the first open of
// an unmounted storage device mount this way.
#include <algorithm>
#include <mutex>
#include <vector>

#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

std::mutex FileSystemsLock;
// Serialises mounts. Recursive: a file system's mount may open files on
// another volume, which may have to be mounted first.
std::recursive_mutex MountLock;
std::vector<PDEVICE_OBJECT> FileSystems; // in the order they are offered a volume

DEVICE_TYPE FileSystemTypeFor(DEVICE_TYPE StorageType) {
    switch (StorageType) {
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_VIRTUAL_DISK:
        return FILE_DEVICE_DISK_FILE_SYSTEM;
    case FILE_DEVICE_CD_ROM:
        return FILE_DEVICE_CD_ROM_FILE_SYSTEM;
    default:
        return 0;
    }
}

NTSTATUS SendMount(PDEVICE_OBJECT FileSystem, PDEVICE_OBJECT Storage, UCHAR Minor) {
    PDEVICE_OBJECT Target = AttachedTop(FileSystem);
    InternalCall Call;
    PIRP Irp = NewInternalIrp(Target, Call, true);
    if (Irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Irp->Flags = IRP_MOUNT_COMPLETION | IRP_SYNCHRONOUS_PAGING_IO;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    Stack->MinorFunction = Minor;
    Stack->Flags = SL_ALLOW_RAW_MOUNT;
    Stack->Parameters.MountVolume.Vpb = Storage->Vpb;
    Stack->Parameters.MountVolume.DeviceObject = AttachedTop(Storage);
    return CallAndWait(Target, Irp, Call);
}

} // namespace

NTSTATUS MountVolume(PDEVICE_OBJECT Device) {
    PVPB Vpb = Device->Vpb;
    if (Vpb == nullptr) {
        return STATUS_UNRECOGNIZED_VOLUME;
    }
    DEVICE_TYPE Wanted = FileSystemTypeFor(Device->DeviceType);
    std::vector<PDEVICE_OBJECT> Candidates;
    std::lock_guard<std::recursive_mutex> Mounting(MountLock);
    if (Vpb->Flags & VPB_MOUNTED) {
        if (Vpb->DeviceObject != nullptr) {
            return STATUS_SUCCESS;
        }
        // The file system let its volume device go without unmounting.
        Vpb->Flags &= ~VPB_MOUNTED;
    }
    {
        std::lock_guard<std::mutex> Guard(FileSystemsLock);
        for (PDEVICE_OBJECT FileSystem : FileSystems) {
            if (FileSystem->DeviceType == Wanted) {
                ObfReferenceObject(FileSystem);
                Candidates.push_back(FileSystem);
            }
        }
    }
    NTSTATUS Status = STATUS_UNRECOGNIZED_VOLUME;
    size_t Next = 0;
    for (; Next < Candidates.size(); ++Next) {
        Status = SendMount(Candidates[Next], Device, IRP_MN_MOUNT_VOLUME);
        if (NT_SUCCESS(Status)) {
            break;
        }
        // Only "not mine" passes the volume on to the next file system.
        if (Status != STATUS_UNRECOGNIZED_VOLUME && Status != STATUS_FS_DRIVER_REQUIRED) {
            break;
        }
    }
    for (PDEVICE_OBJECT FileSystem : Candidates) {
        ObfDereferenceObject(FileSystem);
    }
    if (NT_SUCCESS(Status)) {
        if (Vpb->DeviceObject == nullptr) {
            verifier::Report("IoVerifyVolume", Device, "device",
                             "the file system accepted the mount but set no volume device");
            return STATUS_UNRECOGNIZED_VOLUME;
        }
        Vpb->Flags |= VPB_MOUNTED;
        Vpb->RealDevice = Device;
        // Requests for the volume pass through the file system and then the
        // storage stack below it.
        CCHAR Needed = (CCHAR)(AttachedTop(Device)->StackSize + 1);
        if (Vpb->DeviceObject->StackSize < Needed) {
            Vpb->DeviceObject->StackSize = Needed;
        }
    }
    return Status;
}

void ResetFileSystems() {
    std::lock_guard<std::mutex> Guard(FileSystemsLock);
    FileSystems.clear();
}

} // namespace hosted::io::internal

using namespace hosted::io::internal;

void IoRegisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    NTSTATUS Ignored;
    if (hosted::fault::ShouldFail("IoRegisterFileSystem", &Ignored)) {
        return;
    }
    std::lock_guard<std::mutex> Guard(FileSystemsLock);
    if (std::find(FileSystems.begin(), FileSystems.end(), DeviceObject) != FileSystems.end()) {
        hosted::verifier::Report("IoRegisterFileSystem", DeviceObject, "device",
                                 "registered twice");
        return;
    }
    if (DeviceObject->Flags & DO_LOW_PRIORITY_FILESYSTEM) {
        FileSystems.push_back(DeviceObject);
    } else {
        FileSystems.insert(FileSystems.begin(), DeviceObject);
    }
    IncrementDeviceReference(DeviceObject);
}

void IoUnregisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    {
        std::lock_guard<std::mutex> Guard(FileSystemsLock);
        auto It = std::find(FileSystems.begin(), FileSystems.end(), DeviceObject);
        if (It == FileSystems.end()) {
            return;
        }
        FileSystems.erase(It);
    }
    DecrementDeviceReference(DeviceObject);
}

NTSTATUS IoVerifyVolume(PDEVICE_OBJECT DeviceObject, BOOLEAN AllowRawMount) {
    if (DeviceObject == nullptr || DeviceObject->Vpb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVPB Vpb = DeviceObject->Vpb;
    std::lock_guard<std::recursive_mutex> Mounting(MountLock);
    if ((Vpb->Flags & VPB_MOUNTED) && Vpb->DeviceObject != nullptr) {
        // A mounted volume is asked to verify itself; when it no longer
        // recognises the media it is mounted afresh.
        PDEVICE_OBJECT Volume = Vpb->DeviceObject;
        NTSTATUS Status = SendMount(Volume, DeviceObject, IRP_MN_VERIFY_VOLUME);
        if (NT_SUCCESS(Status)) {
            return Status;
        }
        Vpb->Flags &= ~VPB_MOUNTED;
    }
    return MountVolume(DeviceObject);
}
