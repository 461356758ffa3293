// The driver's side of the conversation with the mount manager
// ("\Device\MountPointManager"): the auto-mount state, the volume arrival
// notification, creating and deleting mount points and announcing
// directory mount points. Each request is a buffered device control built
// in a zero-filled pool buffer, sent synchronously and freed; names travel
// without their terminator, found by offset and length.
#include "core/driver.h"
#include "mount/mount.h"
#include "platform/mountmgr.h"
#include "platform/rtl.h"

namespace {

// Size of the answer buffer of a deletion; its contents are not read.
#define TARVO_DELETE_POINTS_OUTPUT_SIZE 1056

// The request builders below depend on the zero fill: header fields they leave unset, such as
// reserved words and absent names, reach the mount manager as 0. Returns NULL when pool is
// exhausted; the caller frees the buffer with TARVO_POOL_TAG.
PUCHAR AllocateZeroed(ULONG Size) {
    PUCHAR Buffer = (PUCHAR)ExAllocatePoolWithTag(DriverPoolType, Size, TARVO_POOL_TAG);
    if (Buffer != nullptr) {
        RtlZeroMemory(Buffer, Size);
    }
    return Buffer;
}

// Length in bytes, not characters. A NULL string or one without a buffer counts as empty, so the
// functions below can size and copy optional names without checks of their own.
USHORT LengthOf(PCUNICODE_STRING String) {
    return String == nullptr || String->Buffer == nullptr ? 0 : String->Length;
}

// Offset is in bytes from the start of the buffer. The length comes from LengthOf, the same source
// the callers size their buffers with, so the copy fits the space reserved for that name; an empty
// name copies nothing.
void CopyName(PUCHAR Buffer, ULONG Offset, PCUNICODE_STRING String) {
    USHORT Length = LengthOf(String);
    if (Length != 0) {
        RtlCopyMemory(Buffer + Offset, String->Buffer, Length);
    }
}

} // namespace

// Must run at PASSIVE_LEVEL, as opening the device and building the request both require it. The
// number of bytes written to Output is not reported back, only the status.
NTSTATUS TarvoSendMountManagerIoctl(ULONG IoControlCode, PVOID Input, ULONG InputLength,
                                    PVOID Output, ULONG OutputLength) {
    UNICODE_STRING Name;
    RtlInitUnicodeString(&Name, MOUNTMGR_DEVICE_NAME);
    PFILE_OBJECT FileObject = nullptr;
    PDEVICE_OBJECT MountManager = nullptr;
    // Success leaves a reference on the file object, not on the device object. That reference
    // keeps MountManager valid, so each later path drops it only when the device is no longer
    // needed.
    NTSTATUS Status =
        IoGetDeviceObjectPointer(&Name, FILE_READ_ATTRIBUTES, &FileObject, &MountManager);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    // The event and the status block live on this stack frame while the request is in flight, so
    // the function must not return before the request has completed.
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK IoStatus;
    IoStatus.Status = STATUS_SUCCESS;
    IoStatus.Information = 0;
    // The I/O manager frees this IRP when it completes, so it is neither freed nor touched after
    // IoCallDriver. FALSE selects an ordinary device control instead of an internal one.
    PIRP Irp = IoBuildDeviceIoControlRequest(IoControlCode, MountManager, Input, InputLength,
                                             Output, OutputLength, FALSE, &Event, &IoStatus);
    if (Irp == nullptr) {
        ObDereferenceObject(FileObject);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Status = IoCallDriver(MountManager, Irp);
    if (Status == STATUS_PENDING) {
        // The wait is not alertable and has no time-out, so it ends only with completion.
        // STATUS_PENDING is not the result; the final status is then in IoStatus. Without pending,
        // the return value of IoCallDriver already is the result.
        KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr);
        Status = IoStatus.Status;
    }
    ObDereferenceObject(FileObject);
    return Status;
}

// *State is written only on success; after a failure it keeps the caller's value.
NTSTATUS TarvoQueryAutoMount(PUCHAR State) {
    MOUNTMGR_QUERY_AUTO_MOUNT Answer;
    RtlZeroMemory(&Answer, sizeof(Answer));
    NTSTATUS Status = TarvoSendMountManagerIoctl(IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT, nullptr, 0,
                                                 &Answer, sizeof(Answer));
    if (NT_SUCCESS(Status)) {
        *State = (UCHAR)Answer.CurrentState;
    }
    return Status;
}

NTSTATUS TarvoSetAutoMount(UCHAR State) {
    MOUNTMGR_SET_AUTO_MOUNT Request;
    // Any nonzero value enables auto-mount, so a state read by TarvoQueryAutoMount can be passed
    // back here to restore it.
    Request.NewState = State != 0 ? Enabled : Disabled;
    return TarvoSendMountManagerIoctl(IOCTL_MOUNTMGR_SET_AUTO_MOUNT, &Request, sizeof(Request),
                                      nullptr, 0);
}

NTSTATUS TarvoSendVolumeArrivalNotification(PCUNICODE_STRING DeviceName) {
    USHORT NameLength = LengthOf(DeviceName);
    // The length word, the name and one zero byte of the zero-filled buffer.
    ULONG Size = (ULONG)NameLength + 3;
    PUCHAR Buffer = AllocateZeroed(Size);
    if (Buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PMOUNTMGR_TARGET_NAME Target = (PMOUNTMGR_TARGET_NAME)Buffer;
    Target->DeviceNameLength = NameLength;
    // The name begins inside the structure, right after the 2-byte length, hence offsetof and not
    // sizeof. A 104-byte name gives a 107-byte buffer: the name fills bytes 2 to 105 and byte 106
    // stays zero.
    CopyName(Buffer, offsetof(MOUNTMGR_TARGET_NAME, DeviceName), DeviceName);
    NTSTATUS Status = TarvoSendMountManagerIoctl(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, Buffer,
                                                 Size, nullptr, 0);
    ExFreePoolWithTag(Buffer, TARVO_POOL_TAG);
    return Status;
}

// DriverObject serves only as the log context.
NTSTATUS TarvoMountManagerCreatePoint(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING DeviceName,
                                      PCUNICODE_STRING MountPoint) {
    TARVO_LOG_CONTEXT Log;
    Log.IoObject = DriverObject;
    Log.MajorFunctionCode = 0;
    TarvoLogInfo(&Log, TARVO_WIDE("Creating mount point: %wZ for device name: %wZ."), MountPoint,
                 DeviceName);

    USHORT DeviceLength = LengthOf(DeviceName);
    USHORT LinkLength = LengthOf(MountPoint);
    // The header is followed by the device name, then the link name. With a 104-byte device name
    // and the 28 bytes of \DosDevices\X:, the 8-byte header gives offsets 8 and 112 and a size of
    // 140.
    ULONG Size = sizeof(MOUNTMGR_CREATE_POINT_INPUT) + DeviceLength + LinkLength;
    PUCHAR Buffer = AllocateZeroed(Size);
    if (Buffer == nullptr) {
        return TarvoLogError(&Log, STATUS_INSUFFICIENT_RESOURCES,
                             TARVO_WIDE("Failed to allocate MOUNTMGR_CREATE_POINT_INPUT."));
    }
    PMOUNTMGR_CREATE_POINT_INPUT Point = (PMOUNTMGR_CREATE_POINT_INPUT)Buffer;
    Point->DeviceNameOffset = sizeof(MOUNTMGR_CREATE_POINT_INPUT);
    Point->DeviceNameLength = DeviceLength;
    Point->SymbolicLinkNameOffset = (USHORT)(sizeof(MOUNTMGR_CREATE_POINT_INPUT) + DeviceLength);
    Point->SymbolicLinkNameLength = LinkLength;
    CopyName(Buffer, Point->DeviceNameOffset, DeviceName);
    CopyName(Buffer, Point->SymbolicLinkNameOffset, MountPoint);

    NTSTATUS Status =
        TarvoSendMountManagerIoctl(IOCTL_MOUNTMGR_CREATE_POINT, Buffer, Size, nullptr, 0);
    if (NT_SUCCESS(Status)) {
        TarvoLogInfo(&Log, TARVO_WIDE("IOCTL_MOUNTMGR_CREATE_POINT succeeded."));
    } else {
        TarvoLogError(&Log, Status, TARVO_WIDE("IOCTL_MOUNTMGR_CREATE_POINT failed."));
    }
    ExFreePoolWithTag(Buffer, TARVO_POOL_TAG);
    return Status;
}

// Either name may be NULL or empty and is then left out of the request, so points can be selected
// by link, by device or by both.
NTSTATUS TarvoMountManagerDeletePoints(PCUNICODE_STRING SymbolicLinkName,
                                       PCUNICODE_STRING DeviceName) {
    USHORT LinkLength = LengthOf(SymbolicLinkName);
    USHORT DeviceLength = LengthOf(DeviceName);
    ULONG Size = sizeof(MOUNTMGR_MOUNT_POINT) + LinkLength + DeviceLength;
    PUCHAR Buffer = AllocateZeroed(Size);
    if (Buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This control returns the points it deleted, so it needs an output buffer even though only
    // the status is used here.
    PUCHAR Answer = AllocateZeroed(TARVO_DELETE_POINTS_OUTPUT_SIZE);
    if (Answer == nullptr) {
        ExFreePoolWithTag(Buffer, TARVO_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Absent names keep offset and length 0; the unique ID is never given.
    PMOUNTMGR_MOUNT_POINT Point = (PMOUNTMGR_MOUNT_POINT)Buffer;
    // Running position of the next name. With a 28-byte link the device name starts at 24 + 28 =
    // 52; without a link it starts at 24, directly after the header.
    ULONG Offset = sizeof(MOUNTMGR_MOUNT_POINT);
    if (LinkLength != 0) {
        Point->SymbolicLinkNameOffset = Offset;
        Point->SymbolicLinkNameLength = LinkLength;
        CopyName(Buffer, Offset, SymbolicLinkName);
        Offset += LinkLength;
    }
    if (DeviceLength != 0) {
        Point->DeviceNameOffset = Offset;
        Point->DeviceNameLength = DeviceLength;
        CopyName(Buffer, Offset, DeviceName);
    }
    NTSTATUS Status = TarvoSendMountManagerIoctl(IOCTL_MOUNTMGR_DELETE_POINTS, Buffer, Size, Answer,
                                                 TARVO_DELETE_POINTS_OUTPUT_SIZE);
    ExFreePoolWithTag(Answer, TARVO_POOL_TAG);
    ExFreePoolWithTag(Buffer, TARVO_POOL_TAG);
    return Status;
}

NTSTATUS TarvoNotifyVolumeMountPoint(PDCB Dcb, TARVO_MOUNT_POINT_CHANGE Change) {
    // Taken once and used for both the length and the copy. Reading the DCB field again could
    // yield a replacement string whose length differs from the one the buffer was sized for.
    PUNICODE_STRING MountPoint = TarvoMountPointOf(Dcb);
    USHORT SourceLength = LengthOf(MountPoint);
    USHORT TargetLength = LengthOf(Dcb->VolumeMountName);
    ULONG Size = sizeof(MOUNTMGR_VOLUME_MOUNT_POINT) + SourceLength + TargetLength;
    PUCHAR Buffer = AllocateZeroed(Size);
    if (Buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PMOUNTMGR_VOLUME_MOUNT_POINT Point = (PMOUNTMGR_VOLUME_MOUNT_POINT)Buffer;
    Point->SourceVolumeNameOffset = sizeof(MOUNTMGR_VOLUME_MOUNT_POINT);
    Point->SourceVolumeNameLength = SourceLength;
    Point->TargetVolumeNameOffset = (USHORT)(sizeof(MOUNTMGR_VOLUME_MOUNT_POINT) + SourceLength);
    Point->TargetVolumeNameLength = TargetLength;
    CopyName(Buffer, Point->SourceVolumeNameOffset, MountPoint);
    CopyName(Buffer, Point->TargetVolumeNameOffset, Dcb->VolumeMountName);
    // Both notifications take the same input, so only the control code differs. Any value other
    // than TarvoMountPointCreated is announced as a deletion.
    ULONG Code = Change == TarvoMountPointCreated ? IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED
                                                  : IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED;
    NTSTATUS Status = TarvoSendMountManagerIoctl(Code, Buffer, Size, nullptr, 0);
    ExFreePoolWithTag(Buffer, TARVO_POOL_TAG);
    return Status;
}
