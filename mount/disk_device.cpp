// The disk device of a mount: what the mount manager and the I/O manager
// see as the storage volume. The mount request creates it with its DCB,
// its fixed NT name derived from the volume GUID and a global link; the
// mount-volume request later mounts a volume device over it. Also the
// DCB's counted name strings, each a pool record with its own
// NUL-terminated pool text.
#include "core/driver.h"
#include "mount/mount.h"
#include "platform/rtl.h"
#include "platform/se.h"

namespace {

// Longest text a counted string can hold with its terminator.
#define TARVO_COUNTED_TEXT_MAXIMUM_CHARS 32766

// The three name buffers of a creation, zero-filled, 512 bytes each.
struct NameBuffers {
    PWCHAR DiskDeviceName;
    PWCHAR SymbolicLinkName;
    // Empty text when the mount asked for no mount point.
    PWCHAR MountPoint;
};

// Accepts a partly filled set, as a failed AllocateNameBuffers leaves it, and clears each pointer
// so that a second call frees nothing.
void FreeNameBuffers(NameBuffers* Buffers) {
    PWCHAR* Fields[] = {&Buffers->DiskDeviceName, &Buffers->SymbolicLinkName, &Buffers->MountPoint};
    for (PWCHAR* Field : Fields) {
        if (*Field != nullptr) {
            ExFreePoolWithTag(*Field, TARVO_POOL_TAG);
            *Field = nullptr;
        }
    }
}

// Goes on after a failed allocation, so each field ends up either null or a valid buffer. On FALSE
// the caller still has to call FreeNameBuffers for those that succeeded.
BOOLEAN AllocateNameBuffers(NameBuffers* Buffers) {
    PWCHAR* Fields[] = {&Buffers->DiskDeviceName, &Buffers->SymbolicLinkName, &Buffers->MountPoint};
    BOOLEAN All = TRUE;
    for (PWCHAR* Field : Fields) {
        *Field = (PWCHAR)ExAllocatePoolWithTag(
            DriverPoolType, TARVO_NAME_BUFFER_CHARS * sizeof(WCHAR), TARVO_POOL_TAG);
        if (*Field == nullptr) {
            All = FALSE;
        } else {
            RtlZeroMemory(*Field, TARVO_NAME_BUFFER_CHARS * sizeof(WCHAR));
        }
    }
    return All;
}

// Prefix followed by Text, bounded to the name buffer.
void BuildName(PWCHAR Buffer, PCWSTR Prefix, PCWSTR Text) {
    TarvoCopyBoundedText(Buffer, TARVO_NAME_BUFFER_CHARS, Prefix);
    TarvoAppendBoundedText(Buffer, TARVO_NAME_BUFFER_CHARS, Text,
                           TarvoBoundedTextLength(Text, TARVO_NAME_BUFFER_CHARS));
}

// Fills the DCB in the device's extension, which the I/O manager hands over zeroed; the name
// pointers not set here therefore start out null, and TarvoFreeDcbNames relies on that. Once this
// has run, the resource must be deleted before the device is.
void InitializeDcb(PDCB Dcb, PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT DiskDevice, ULONG MountId,
                   PTARVO_GLOBAL Global, ULONG VolumeDeviceType, ULONG DeviceCharacteristics,
                   BOOLEAN LinkInSystemThread, BOOLEAN UseMountManager) {
    Dcb->Identifier.Type = TARVO_TAG_DCB;
    Dcb->Identifier.Size = sizeof(DCB);
    Dcb->Global = Global;
    Dcb->DriverObject = DriverObject;
    Dcb->DeviceObject = DiskDevice;
    Dcb->Vcb = nullptr;
    // The disk device is a disk whatever the mount is; the type asked for is kept apart in
    // VolumeDeviceType.
    Dcb->DeviceType = FILE_DEVICE_DISK;
    Dcb->VolumeDeviceType = VolumeDeviceType;
    Dcb->DeviceCharacteristics = DeviceCharacteristics;
    Dcb->MountId = MountId;
    // A notification event stays set until it is reset, so a thread that starts waiting late still
    // sees it.
    KeInitializeEvent(&Dcb->TimeoutThreadStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Dcb->TimeoutCheckEvent, NotificationEvent, FALSE);
    // The 1 minute and 100 acquisitions are debugging limits that matter only in checked builds.
    IoInitializeRemoveLock(&Dcb->RemoveLock, TARVO_POOL_TAG, 1, 100);
    DiskDevice->Flags |= DO_DIRECT_IO;
    TarvoInitializePendingQueue(&Dcb->AwaitingReplyList);
    TarvoInitializePendingQueue(&Dcb->ServiceWaitList);
    TarvoInitializePendingQueue(&Dcb->OutgoingRecordList);
    TarvoInitializePendingQueue(&Dcb->RedispatchList);
    KeInitializeEvent(&Dcb->ReleaseEvent, NotificationEvent, FALSE);
    ExInitializeResourceLite(&Dcb->Resource);
    Dcb->UseMountManager = UseMountManager;
    Dcb->LinkInSystemThread = LinkInSystemThread;
}

} // namespace

// Buffer must hold TARVO_NAME_BUFFER_CHARS characters. Fewer than 4 characters are taken as a
// drive letter, of which only the first counts: "m", "m:" and "m:\" all give the prefix followed
// by "M:". Longer text, such as "C:\mnt", follows the prefix as it stands.
void TarvoBuildMountPointText(PWCHAR Buffer, PCWSTR Requested) {
    ULONG Chars = TarvoBoundedTextLength(Requested, TARVO_DESCRIPTOR_MOUNT_POINT_CHARS);
    if (Chars == 0) {
        Buffer[0] = 0;
        return;
    }
    if (Chars < 4) {
        WCHAR Letter[3] = {RtlUpcaseUnicodeChar(Requested[0]), TARVO_WIDE(':'), 0};
        BuildName(Buffer, TARVO_DOS_DEVICES_PREFIX, Letter);
    } else {
        BuildName(Buffer, TARVO_DOS_DEVICES_PREFIX, Requested);
    }
}

// Makes two pool blocks, the UNICODE_STRING and its text, which TarvoFreeUnicodeString releases
// together. Text needs no terminator, as Chars alone sets the length. The result is null when the
// text is too long or pool runs out; zero characters give a valid empty string with a buffer of
// its own.
PUNICODE_STRING TarvoAllocateCountedString(PCWSTR Text, ULONG Chars) {
    // At the limit of 32766 characters, Length is 65532 and MaximumLength 65534, which still fit a
    // USHORT. One character more would make MaximumLength 65536, which wraps to 0.
    if (Chars > TARVO_COUNTED_TEXT_MAXIMUM_CHARS) {
        return nullptr;
    }
    PUNICODE_STRING String = (PUNICODE_STRING)ExAllocatePoolWithTag(
        DriverPoolType, sizeof(UNICODE_STRING), TARVO_POOL_TAG);
    if (String == nullptr) {
        return nullptr;
    }
    ULONG Bytes = Chars * sizeof(WCHAR);
    PWCHAR Buffer =
        (PWCHAR)ExAllocatePoolWithTag(DriverPoolType, Bytes + sizeof(WCHAR), TARVO_POOL_TAG);
    if (Buffer == nullptr) {
        // The header block is already allocated and would leak here.
        ExFreePoolWithTag(String, TARVO_POOL_TAG);
        return nullptr;
    }
    if (Bytes != 0) {
        RtlCopyMemory(Buffer, Text, Bytes);
    }
    Buffer[Chars] = 0;
    String->Buffer = Buffer;
    String->Length = (USHORT)Bytes;
    String->MaximumLength = (USHORT)(Bytes + sizeof(WCHAR));
    return String;
}

// Text must be non-null and terminated, unless it is longer than the limit: the scan gives up at
// character 32767, so it never runs on without bound. Null stands for both text that is too long
// and a failed allocation.
PUNICODE_STRING TarvoAllocateUnicodeString(PCWSTR Text) {
    ULONG Chars = 0;
    while (Text[Chars] != 0) {
        if (++Chars > TARVO_COUNTED_TEXT_MAXIMUM_CHARS) {
            return nullptr;
        }
    }
    return TarvoAllocateCountedString(Text, Chars);
}

// Only for strings whose header and text are both separate pool blocks with this driver's tag,
// never for a UNICODE_STRING on the stack or inside another structure. Null is accepted, so partly
// built sets of names can be passed through.
void TarvoFreeUnicodeString(PUNICODE_STRING String) {
    if (String == nullptr) {
        return;
    }
    if (String->Buffer != nullptr) {
        ExFreePoolWithTag(String->Buffer, TARVO_POOL_TAG);
    }
    ExFreePoolWithTag(String, TARVO_POOL_TAG);
}

// The pointer is borrowed: it is good only as long as String keeps its buffer. The text must be
// NUL-terminated, as TarvoAllocateCountedString leaves it.
PCWSTR TarvoStringText(PCUNICODE_STRING String) {
    return String == nullptr || String->Buffer == nullptr ? TARVO_WIDE("") : String->Buffer;
}

// Safe to repeat, because each pointer is cleared once freed; the deletion pass does call it twice
// for one DCB, before the volume device goes and again with the disk device. The symbolic link has
// to be deleted beforehand, since its name is lost here. The device interface names are not
// covered.
void TarvoFreeDcbNames(PDCB Dcb) {
    PUNICODE_STRING* Names[] = {&Dcb->MountPoint,     &Dcb->OldMountPoint, &Dcb->SymbolicLinkName,
                                &Dcb->DiskDeviceName, &Dcb->UNCName,       &Dcb->VolumeMountName};
    for (PUNICODE_STRING* Name : Names) {
        TarvoFreeUnicodeString(*Name);
        *Name = nullptr;
    }
}

// Replaces only the DACL of the device; its owner, which TarvoSameDeviceOwner compares, stays as
// it was.
NTSTATUS TarvoSetVolumeSecurity(PDEVICE_OBJECT DeviceObject,
                                PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length) {
    // The descriptor comes from the service; its offsets are trusted only
    // once they are known to stay inside the bytes it came in.
    if (!RtlValidRelativeSecurityDescriptor(SecurityDescriptor, Length, 0)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    HANDLE Handle;
    // WRITE_DAC is the right that setting a DACL needs. The kernel handle keeps user-mode code of
    // the current process from using it while it is open.
    NTSTATUS Status = ObOpenObjectByPointer(DeviceObject, OBJ_KERNEL_HANDLE, nullptr, WRITE_DAC,
                                            *IoDeviceObjectType, KernelMode, &Handle);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = ZwSetSecurityObject(Handle, DACL_SECURITY_INFORMATION, SecurityDescriptor);
    ZwClose(Handle);
    return Status;
}

// Undoes a successful TarvoCreateDiskDevice at once, without the waiting passes of the deletion
// thread. The link goes first because its name is freed next.
void TarvoDestroyDiskDevice(PDCB Dcb) {
    PDEVICE_OBJECT DiskDevice = Dcb->DeviceObject;
    if (Dcb->SymbolicLinkName != nullptr) {
        IoDeleteSymbolicLink(Dcb->SymbolicLinkName);
    }
    TarvoFreeDcbNames(Dcb);
    // The system keeps initialized resources on a list of its own, so this one must be off it
    // before the memory that holds it is freed.
    ExDeleteResourceLite(&Dcb->Resource);
    IoDeleteDevice(DiskDevice);
    // The creation's extra reference goes last: the DCB lives in the
    // device's extension.
    ObDereferenceObject(DiskDevice);
}

// Creates the device, applies the service's descriptor, fills the DCB, allocates its names and
// publishes the link, in that order. Descriptor is written only on success, and the device then
// carries an extra reference that TarvoDestroyDiskDevice or the deletion pass drops.
NTSTATUS TarvoCreateDiskDevice(PDRIVER_OBJECT DriverObject, ULONG MountId, PCWSTR MountPoint,
                               PCWSTR UNCName, PSECURITY_DESCRIPTOR SecurityDescriptor,
                               ULONG SecurityDescriptorLength, PCWSTR GuidText,
                               PTARVO_GLOBAL Global, ULONG VolumeDeviceType,
                               ULONG DeviceCharacteristics, BOOLEAN LinkInSystemThread,
                               BOOLEAN UseMountManager, MountDescriptor* Descriptor) {
    TARVO_LOG_CONTEXT Log;
    // There is no device yet, so the log context refers to the driver object.
    Log.IoObject = DriverObject;
    Log.MajorFunctionCode = 0;
    TarvoLogInfo(&Log, TARVO_WIDE("Creating disk device; mount point = %s; mount ID = %lu"),
                 MountPoint, MountId);

    NameBuffers Buffers = {};
    if (!AllocateNameBuffers(&Buffers)) {
        FreeNameBuffers(&Buffers);
        return TarvoLogError(&Log, STATUS_INSUFFICIENT_RESOURCES,
                             TARVO_WIDE("Could not allocate buffers while creating disk device."));
    }
    // Both names derive from the GUID alone, so a second device with the same GUID collides with
    // the first and the creation below fails.
    BuildName(Buffers.DiskDeviceName, TARVO_VOLUME_DEVICE_PREFIX, GuidText);
    BuildName(Buffers.SymbolicLinkName, TARVO_VOLUME_LINK_PREFIX, GuidText);

    UNICODE_STRING DiskName;
    UNICODE_STRING Sddl;
    RtlInitUnicodeString(&DiskName, Buffers.DiskDeviceName);
    RtlInitUnicodeString(&Sddl, TARVO_MOUNT_DEVICE_SDDL);
    PDEVICE_OBJECT DiskDevice = nullptr;
    // The DCB is the device extension: it is allocated with the device and shares its lifetime.
    // The SDDL string protects the device from the moment it exists, before any descriptor from
    // the service is applied.
    NTSTATUS Status =
        IoCreateDeviceSecure(DriverObject, sizeof(DCB), &DiskName, FILE_DEVICE_DISK,
                             DeviceCharacteristics, FALSE, &Sddl, nullptr, &DiskDevice);
    if (!NT_SUCCESS(Status)) {
        TarvoLogError(&Log, Status, TARVO_WIDE("IoCreateDeviceSecure(FILE_DEVICE_DISK) failed."));
        FreeNameBuffers(&Buffers);
        return Status;
    }

    // Done before the DCB is set up, so a failure has only the device and the name buffers to
    // undo. Without a descriptor the device keeps the SDDL protection.
    if (SecurityDescriptor != nullptr) {
        Status = TarvoSetVolumeSecurity(DiskDevice, SecurityDescriptor, SecurityDescriptorLength);
        if (!NT_SUCCESS(Status)) {
            TarvoLogError(&Log, Status, TARVO_WIDE("Failed to set volume security descriptor."));
            IoDeleteDevice(DiskDevice);
            FreeNameBuffers(&Buffers);
            return Status;
        }
        TarvoLogInfo(&Log, TARVO_WIDE("Set volume security descriptor successfully."));
    }

    PDCB Dcb = (PDCB)DiskDevice->DeviceExtension;
    InitializeDcb(Dcb, DriverObject, DiskDevice, MountId, Global, VolumeDeviceType,
                  DeviceCharacteristics, LinkInSystemThread, UseMountManager);
    TarvoBuildMountPointText(Buffers.MountPoint, MountPoint);

    // The allocations are checked together below; a failed one leaves a null pointer, which
    // TarvoFreeDcbNames skips.
    Dcb->DiskDeviceName = TarvoAllocateUnicodeString(Buffers.DiskDeviceName);
    Dcb->SymbolicLinkName = TarvoAllocateUnicodeString(Buffers.SymbolicLinkName);
    Dcb->MountPoint = TarvoAllocateUnicodeString(Buffers.MountPoint);
    if (UNCName != nullptr) {
        Dcb->UNCName = TarvoAllocateUnicodeString(UNCName);
    }
    // A null UNCName counts as a failure only if the caller supplied one.
    if (Dcb->DiskDeviceName == nullptr || Dcb->SymbolicLinkName == nullptr ||
        Dcb->MountPoint == nullptr || (UNCName != nullptr && Dcb->UNCName == nullptr)) {
        TarvoFreeDcbNames(Dcb);
        ExDeleteResourceLite(&Dcb->Resource);
        IoDeleteDevice(DiskDevice);
        FreeNameBuffers(&Buffers);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    TarvoLogInfo(
        &Log,
        TARVO_WIDE("disk device name: %wZ; symbolic link name: %wZ; mount point: %wZ; type: %d"),
        Dcb->DiskDeviceName, Dcb->SymbolicLinkName, Dcb->MountPoint, (int)VolumeDeviceType);

    // The last step that can fail; nothing after it needs undoing.
    Status = IoCreateSymbolicLink(Dcb->SymbolicLinkName, Dcb->DiskDeviceName);
    if (!NT_SUCCESS(Status)) {
        ExDeleteResourceLite(&Dcb->Resource);
        IoDeleteDevice(DiskDevice);
        TarvoFreeDcbNames(Dcb);
        FreeNameBuffers(&Buffers);
        return TarvoLogError(&Log, Status, TARVO_WIDE("IoCreateSymbolicLink failed."));
    }
    TarvoLogInfo(&Log, TARVO_WIDE("SymbolicLink: %wZ -> %wZ created"), Dcb->SymbolicLinkName,
                 Dcb->DiskDeviceName);
    // The I/O manager clears this flag only for devices made in DriverEntry, and refuses opens
    // while it is set. It is cleared only now, when the DCB, its names and the link are complete.
    DiskDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    // Kept until the deletion pass deletes the device, so that the DCB stays
    // readable for every path that still holds the device's address.
    ObReferenceObject(DiskDevice);

    // Zeroed first, so that whatever is not set below, such as UNCName for a mount without one,
    // reads as empty.
    RtlZeroMemory(Descriptor, sizeof(MountDescriptor));
    TarvoCopyBoundedText(Descriptor->DeviceName, TARVO_DESCRIPTOR_NAME_CHARS,
                         Buffers.DiskDeviceName);
    // This is the full text built above, prefix included, not the text the caller passed.
    TarvoCopyBoundedText(Descriptor->MountPoint, TARVO_DESCRIPTOR_MOUNT_POINT_CHARS,
                         Buffers.MountPoint);
    if (UNCName != nullptr) {
        TarvoCopyBoundedText(Descriptor->UNCName, TARVO_DESCRIPTOR_NAME_CHARS, UNCName);
    }
    // These pointers take no reference of their own; the one taken above keeps both the device and
    // its DCB in memory.
    Descriptor->Dcb = Dcb;
    Descriptor->DiskDeviceObject = DiskDevice;
    // The volume's type rather than FILE_DEVICE_DISK: TarvoDeleteDeviceObject reads it to decide
    // whether a UNC provider must be deregistered.
    Descriptor->Type = VolumeDeviceType;

    FreeNameBuffers(&Buffers);
    return STATUS_SUCCESS;
}
