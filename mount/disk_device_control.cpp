// The disk device's answers to device controls: the storage and volume
// stacks and the mount manager ask it for a geometry, a partition, a length,
// media types, a device number and extents, and send the mount manager's
// questions and link reports (mount/mount_manager_queries.cpp). Everything
// is answered from the DCB, never from the service: the geometry and
// partition describe a 1-GiB fixed disk with one partition, the length
// query answers 500 MiB. Also reached from the volume device for
// disk-type controls sent on an open of the volume itself.
#include "channel/buffer_access.h"
#include "core/dispatch.h"
#include "core/routes.h"
#include "mount/mount.h"
#include "platform/disk.h"
#include "platform/mountmgr.h"
#include "platform/rtl.h"

namespace {

// The disk every answer describes.
#define TARVO_DISK_CYLINDERS 32768
// The four numbers multiply to the partition length: 32768 cylinders * 2 tracks * 32 sectors * 512
// bytes = 1,073,741,824 = 0x40000000. Change one and TARVO_PARTITION_LENGTH has to follow, or the
// geometry and the partition answers describe disks of different sizes.
#define TARVO_DISK_TRACKS_PER_CYLINDER 2
#define TARVO_DISK_SECTORS_PER_TRACK 32
#define TARVO_DISK_BYTES_PER_SECTOR 512
#define TARVO_PARTITION_LENGTH 0x40000000ll // 1 GiB
#define TARVO_LENGTH_INFO 0x1F400000ll      // 500 MiB

// Shared by the geometry control and AnswerMediaTypes, so both report the same disk. It sets all
// five fields of DISK_GEOMETRY, and the caller needs no other step to complete the structure.
void FillGeometry(PDISK_GEOMETRY Geometry) {
    Geometry->Cylinders.QuadPart = TARVO_DISK_CYLINDERS;
    Geometry->MediaType = FixedMedia;
    Geometry->TracksPerCylinder = TARVO_DISK_TRACKS_PER_CYLINDER;
    Geometry->SectorsPerTrack = TARVO_DISK_SECTORS_PER_TRACK;
    Geometry->BytesPerSector = TARVO_DISK_BYTES_PER_SECTOR;
}

// Builds the geometry in a temporary pool block with FillGeometry and copies it field by field,
// because the disk part of a media entry has its own layout with two more fields at the end.
NTSTATUS AnswerMediaTypes(PIRP Irp) {
    PGET_MEDIA_TYPES Types =
        (PGET_MEDIA_TYPES)TarvoPrepareOutput(Irp, sizeof(GET_MEDIA_TYPES), FALSE);
    if (Types == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PDISK_GEOMETRY Geometry = (PDISK_GEOMETRY)ExAllocatePoolWithTag(
        DriverPoolType, sizeof(DISK_GEOMETRY), TARVO_POOL_TAG);
    if (Geometry == nullptr) {
        // The output has already been prepared when this allocation fails, so the byte count is
        // cleared to keep the failure from reporting any output.
        Irp->IoStatus.Information = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Geometry, sizeof(DISK_GEOMETRY));
    FillGeometry(Geometry);
    Types->DeviceType = FILE_DEVICE_VIRTUAL_DISK;
    // GET_MEDIA_TYPES is declared with room for one entry, so the size asked for above covers
    // exactly this one. A larger count would need a larger buffer.
    Types->MediaInfoCount = 1;
    auto& Disk = Types->MediaInfo[0].DeviceSpecific.DiskInfo;
    Disk.Cylinders = Geometry->Cylinders;
    Disk.MediaType = (STORAGE_MEDIA_TYPE)Geometry->MediaType; // the storage kinds extend these
    Disk.TracksPerCylinder = Geometry->TracksPerCylinder;
    Disk.SectorsPerTrack = Geometry->SectorsPerTrack;
    Disk.BytesPerSector = Geometry->BytesPerSector;
    Disk.NumberMediaSides = 1;
    Disk.MediaCharacteristics = MEDIA_CURRENTLY_MOUNTED | MEDIA_READ_WRITE;
    ExFreePoolWithTag(Geometry, TARVO_POOL_TAG);
    return STATUS_SUCCESS;
}

// Decides by the query type first and the property second. The adapter property, for example, gets
// STATUS_NOT_IMPLEMENTED under either handled type, while a query type outside the two is refused
// whatever the property.
NTSTATUS AnswerQueryProperty(PIRP Irp) {
    PSTORAGE_PROPERTY_QUERY Query = (PSTORAGE_PROPERTY_QUERY)TarvoGetInputBuffer(Irp);
    ULONG InputLength = TarvoGetInputLength(Irp);
    // PropertyId and QueryType may be read only after this check, which covers both a missing
    // buffer and one shorter than the fixed structure.
    if (Query == nullptr || InputLength < sizeof(STORAGE_PROPERTY_QUERY)) {
        Irp->IoStatus.Information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG PropertyId = Query->PropertyId;
    switch (Query->QueryType) {
    case PropertyExistsQuery:
        if (PropertyId != StorageDeviceUniqueIdProperty) {
            return STATUS_NOT_IMPLEMENTED;
        }
        if (InputLength < 20) {
            Irp->IoStatus.Information = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        return STATUS_SUCCESS;
    case PropertyStandardQuery:
        if (PropertyId == StorageDeviceProperty) {
            if (InputLength < 40) {
                Irp->IoStatus.Information = 0;
                return STATUS_BUFFER_TOO_SMALL;
            }
            return STATUS_SUCCESS;
        }
        if (PropertyId == StorageAdapterProperty) {
            return STATUS_NOT_IMPLEMENTED;
        }
        return STATUS_ACCESS_DENIED;
    default:
        return STATUS_ACCESS_DENIED;
    }
}

// Every answer given under the remove lock.
NTSTATUS AnswerStorageControl(PDCB Dcb, PIRP Irp, ULONG IoControlCode) {
    // Taken from the disk device in the DCB, not from the device the control was sent to, so the
    // answer is the same by either way in. It decides the writable check and the GPT attributes
    // below.
    BOOLEAN ReadOnly = (Dcb->DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) != 0;
    switch (IoControlCode) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        PDISK_GEOMETRY Geometry =
            (PDISK_GEOMETRY)TarvoPrepareOutput(Irp, sizeof(DISK_GEOMETRY), FALSE);
        if (Geometry == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        FillGeometry(Geometry);
        return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
        PPARTITION_INFORMATION Partition =
            (PPARTITION_INFORMATION)TarvoPrepareOutput(Irp, sizeof(PARTITION_INFORMATION), FALSE);
        if (Partition == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // Only the length is written here; the other fields stay as TarvoPrepareOutput handed them
        // over.
        Partition->PartitionLength.QuadPart = TARVO_PARTITION_LENGTH;
        return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        PPARTITION_INFORMATION_EX Partition = (PPARTITION_INFORMATION_EX)TarvoPrepareOutput(
            Irp, sizeof(PARTITION_INFORMATION_EX), FALSE);
        if (Partition == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        Partition->PartitionStyle = PARTITION_STYLE_MBR;
        Partition->PartitionLength.QuadPart = TARVO_PARTITION_LENGTH;
        return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
        PDRIVE_LAYOUT_INFORMATION Layout = (PDRIVE_LAYOUT_INFORMATION)TarvoPrepareOutput(
            Irp, sizeof(DRIVE_LAYOUT_INFORMATION), FALSE);
        if (Layout == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // The count has to agree with the single PartitionEntry that the declared structure holds.
        // The signature is the constant 1 for every mount, so it cannot tell two disks apart.
        Layout->PartitionCount = 1;
        Layout->Signature = 1;
        Layout->PartitionEntry[0].PartitionLength.QuadPart = TARVO_PARTITION_LENGTH;
        return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
        PDRIVE_LAYOUT_INFORMATION_EX Layout = (PDRIVE_LAYOUT_INFORMATION_EX)TarvoPrepareOutput(
            Irp, sizeof(DRIVE_LAYOUT_INFORMATION_EX), FALSE);
        if (Layout == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // The style is given twice, for the layout and for its entry. Each one tells the reader
        // which member of the union beside it is valid, so both must say MBR for the Mbr signature
        // to be read properly.
        Layout->PartitionStyle = PARTITION_STYLE_MBR;
        Layout->PartitionCount = 1;
        Layout->Mbr.Signature = 1;
        Layout->PartitionEntry[0].PartitionStyle = PARTITION_STYLE_MBR;
        Layout->PartitionEntry[0].PartitionLength.QuadPart = TARVO_PARTITION_LENGTH;
        return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        PGET_LENGTH_INFORMATION Length =
            (PGET_LENGTH_INFORMATION)TarvoPrepareOutput(Irp, sizeof(GET_LENGTH_INFORMATION), FALSE);
        if (Length == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        Length->Length.QuadPart = TARVO_LENGTH_INFO;
        return STATUS_SUCCESS;
    }
    case IOCTL_DISK_IS_WRITABLE:
        // The status alone is the answer; no output buffer is needed.
        return ReadOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS;
    case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
        return AnswerMediaTypes(Irp);
    case IOCTL_STORAGE_GET_HOTPLUG_INFO: {
        PSTORAGE_HOTPLUG_INFO Hotplug =
            (PSTORAGE_HOTPLUG_INFO)TarvoPrepareOutput(Irp, sizeof(STORAGE_HOTPLUG_INFO), FALSE);
        if (Hotplug == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        Hotplug->Size = sizeof(STORAGE_HOTPLUG_INFO);
        // These flags are constants and do not depend on the characteristics the mount was given.
        Hotplug->MediaRemovable = TRUE;
        Hotplug->MediaHotplug = TRUE;
        Hotplug->DeviceHotplug = TRUE;
        Hotplug->WriteCacheEnableOverride = FALSE;
        return STATUS_SUCCESS;
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        PSTORAGE_DEVICE_NUMBER Number =
            (PSTORAGE_DEVICE_NUMBER)TarvoPrepareOutput(Irp, sizeof(STORAGE_DEVICE_NUMBER), TRUE);
        if (Number == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // The DCB can be without a VCB, so the pointer is tested before the volume's device type
        // is read; without one the virtual disk type stands in.
        Number->DeviceType =
            Dcb->Vcb != nullptr ? Dcb->Vcb->DeviceObject->DeviceType : FILE_DEVICE_VIRTUAL_DISK;
        Number->DeviceNumber = 0;
        // This is -1 as an unsigned number, the usual value for a device that has no partition
        // number.
        Number->PartitionNumber = 0xFFFFFFFFu;
        return STATUS_SUCCESS;
    }
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return AnswerQueryProperty(Irp);
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        PVOLUME_DISK_EXTENTS Extents =
            (PVOLUME_DISK_EXTENTS)TarvoPrepareOutput(Irp, sizeof(VOLUME_DISK_EXTENTS), FALSE);
        if (Extents == nullptr) {
            // A buffer that cannot be prepared gives STATUS_INVALID_PARAMETER here, unlike the
            // neighbouring cases, which answer STATUS_BUFFER_TOO_SMALL.
            return STATUS_INVALID_PARAMETER;
        }
        Extents->NumberOfDiskExtents = 1;
        return STATUS_SUCCESS;
    }
    case IOCTL_VOLUME_GET_GPT_ATTRIBUTES: {
        PVOLUME_GET_GPT_ATTRIBUTES_INFORMATION Attributes =
            (PVOLUME_GET_GPT_ATTRIBUTES_INFORMATION)TarvoPrepareOutput(
                Irp, sizeof(VOLUME_GET_GPT_ATTRIBUTES_INFORMATION), FALSE);
        if (Attributes == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // A writable device reports no attributes at all.
        Attributes->GptAttributes = ReadOnly ? GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY : 0;
        return STATUS_SUCCESS;
    }
    // Accepted with no work done: going online or offline, for instance, changes no state in the
    // DCB.
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_STORAGE_CHECK_VERIFY2:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_MEDIA_REMOVAL:
    case IOCTL_VOLUME_ONLINE:
    case IOCTL_VOLUME_OFFLINE:
        return STATUS_SUCCESS;
    // Known controls that are not supported get their own status, distinct from the
    // STATUS_INVALID_DEVICE_REQUEST of unknown codes.
    case IOCTL_DISK_VERIFY:
    case IOCTL_DISK_SET_PARTITION_INFO:
    case IOCTL_MOUNTDEV_QUERY_STABLE_GUID:
    case IOCTL_VOLUME_PHYSICAL_TO_LOGICAL:
    case IOCTL_VOLUME_IS_CLUSTERED:
    case IOCTL_VOLUME_READ_PLEX:
    case IOCTL_VOLUME_PREPARE_FOR_CRITICAL_IO:
        return STATUS_NOT_IMPLEMENTED;
    // One answer serves both questions: the device name doubles as the unique ID, and both replies
    // have the same shape, a 16-bit byte length followed by the data.
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
        return TarvoQueryDeviceName(Dcb, Irp);
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME:
        return TarvoQuerySuggestedLinkName(Dcb, Irp);
    case IOCTL_MOUNTDEV_LINK_CREATED:
        return TarvoLinkCreated(Dcb, Irp);
    default:
        // Eject and link-deleted would end up here too, but TarvoDiskDeviceControl takes them out
        // before calling.
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

} // namespace

// Takes the remove lock, turns away devices that are going, then either handles the two controls
// that must run without the lock or passes the rest to AnswerStorageControl. Every path after a
// successful acquire releases the lock exactly once, with the same Irp as its tag.
NTSTATUS TarvoDiskDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDCB Dcb = TarvoDcbFromDevice(DeviceObject);
    if (Dcb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Fails once TarvoEventRelease has begun its final wait on this lock. While the hold lasts,
    // that wait cannot finish, so the DCB is not yet handed to deletion.
    NTSTATUS Status = IoAcquireRemoveLock(&Dcb->RemoveLock, Irp);
    if (!NT_SUCCESS(Status)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Tested with the lock held: a release may mark the device at any moment, but it cannot get
    // past its wait until this hold is dropped.
    if (TarvoIsDeviceGone(DeviceObject) || TarvoIsVolumeUnusable(Dcb->Vcb)) {
        IoReleaseRemoveLock(&Dcb->RemoveLock, Irp);
        return STATUS_NO_SUCH_DEVICE;
    }

    ULONG IoControlCode =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    switch (IoControlCode) {
    case IOCTL_STORAGE_EJECT_MEDIA:
        // The release waits until every holder of the remove lock is gone,
        // this control's own hold included: let go before unmounting.
        IoReleaseRemoveLock(&Dcb->RemoveLock, Irp);
        TarvoUnmount(Dcb);
        // The answer is success however the unmount went.
        return STATUS_SUCCESS;
    case IOCTL_MOUNTDEV_LINK_DELETED:
        // Link-created runs under the lock, but this one lets go first and returns directly, so
        // the common release below is not reached a second time.
        IoReleaseRemoveLock(&Dcb->RemoveLock, Irp);
        return TarvoLinkDeleted(Dcb, Irp);
    default:
        break;
    }
    // The answers read the DCB and its VCB, so the lock is dropped only after the status is in
    // hand.
    Status = AnswerStorageControl(Dcb, Irp, IoControlCode);
    IoReleaseRemoveLock(&Dcb->RemoveLock, Irp);
    return Status;
}
