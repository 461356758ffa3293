// The mount manager's questions to a new disk device and its reports of the
// links it made or removed for it. The answers tell it the device's name
// and the drive letter the mount wants; the reports feed back into the
// mount: the volume's \??\Volume{...} name, the drive letter really
// assigned (rewriting the DCB's mount point and the mount entry), and the
// unmount when the drive's own link goes.
#include "channel/buffer_access.h"
#include "core/dispatch.h"
#include "core/routes.h"
#include "mount/mount.h"
#include "platform/mountmgr.h"
#include "platform/rtl.h"

namespace {

BOOLEAN HasPrefix(PCUNICODE_STRING Name, PCWSTR Prefix) {
    UNICODE_STRING PrefixString;
    RtlInitUnicodeString(&PrefixString, Prefix);
    return RtlPrefixUnicodeString(&PrefixString, Name, FALSE);
}

// The name of a link report: a MOUNTDEV_NAME that must hold its whole
// name. FALSE (with Information 0) for a short or missing input.
BOOLEAN ReadReportedName(PIRP Irp, PUNICODE_STRING Name) {
    PMOUNTDEV_NAME Input = (PMOUNTDEV_NAME)TarvoGetInputBuffer(Irp);
    ULONG Length = TarvoGetInputLength(Irp);
    if (Input == nullptr || Length < sizeof(MOUNTDEV_NAME) ||
        Length < (ULONG)Input->NameLength + sizeof(USHORT)) {
        Irp->IoStatus.Information = 0;
        return FALSE;
    }
    Name->Buffer = Input->Name;
    Name->Length = Input->NameLength;
    Name->MaximumLength = Input->NameLength;
    return TRUE;
}

// The mount manager put the volume under another drive letter: that letter
// becomes the mount point of the DCB and of its mount entry. Done once: the
// replaced string is kept for readers that still hold it (a release, another
// report), and a second report that comes too late changes nothing.
NTSTATUS AdoptMountPoint(PTARVO_LOG_CONTEXT Log, PDCB Dcb, PUNICODE_STRING Old,
                         PCUNICODE_STRING Name) {
    PUNICODE_STRING Copy = TarvoAllocateCountedString(Name->Buffer, Name->Length / sizeof(WCHAR));
    if (Copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (InterlockedCompareExchangePointer((PVOID volatile*)&Dcb->OldMountPoint, Old, nullptr) !=
        nullptr) {
        TarvoFreeUnicodeString(Copy);
        return STATUS_SUCCESS;
    }
    InterlockedExchangePointer((PVOID volatile*)&Dcb->MountPoint, Copy);
    Dcb->MountPointAssigned = TRUE;

    PTARVO_GLOBAL Global = Dcb->Global;
    ExEnterCriticalRegionAndAcquireResourceExclusive(&Global->Resource);
    MountEntry* Entry =
        TarvoFindMountEntryByDeviceName(Global, Dcb->DiskDeviceName, Dcb->UNCName, FALSE);
    if (Entry != nullptr) {
        RtlZeroMemory(Entry->Descriptor.MountPoint, sizeof(Entry->Descriptor.MountPoint));
        TarvoAppendBoundedText(Entry->Descriptor.MountPoint, TARVO_NAME_BUFFER_CHARS, Copy->Buffer,
                               Copy->Length / sizeof(WCHAR));
    } else {
        TarvoLogInfo(Log, TARVO_WIDE("Cannot find associated MountEntry to update."));
    }
    ExReleaseResourceAndLeaveCriticalRegion(&Global->Resource);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS TarvoQueryDeviceName(PDCB Dcb, PIRP Irp) {
    // The unique ID and the device name are both the disk device's name.
    PMOUNTDEV_NAME Output = (PMOUNTDEV_NAME)TarvoPrepareOutput(Irp, sizeof(MOUNTDEV_NAME), TRUE);
    if (Output == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    Output->NameLength = Dcb->DiskDeviceName->Length;
    if (!TarvoAppendString(Irp, Output->Name, Dcb->DiskDeviceName, FALSE, FALSE)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TarvoQuerySuggestedLinkName(PDCB Dcb, PIRP Irp) {
    TARVO_LOG_CONTEXT Log = TarvoDcbLogContext(Dcb);
    TarvoLogInfo(
        &Log,
        TARVO_WIDE(
            "Mount manager is querying for desired drive letter. ResolveMountConflicts = %d; "
            "ForceDriveLetterAutoAssignment = %d"),
        (int)Dcb->ResolveMountConflicts, (int)Dcb->ForceDriveLetterAutoAssignment);
    PMOUNTDEV_SUGGESTED_LINK_NAME Output = (PMOUNTDEV_SUGGESTED_LINK_NAME)TarvoPrepareOutput(
        Irp, sizeof(MOUNTDEV_SUGGESTED_LINK_NAME), TRUE);
    if (Output == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Dcb->ForceDriveLetterAutoAssignment) {
        TarvoLogInfo(
            &Log, TARVO_WIDE("Not suggesting a link name because auto-assignment was requested."));
        return STATUS_NOT_FOUND;
    }
    PUNICODE_STRING MountPoint = TarvoMountPointOf(Dcb);
    if (TarvoIsEmptyString(MountPoint)) {
        TarvoLogInfo(&Log,
                     TARVO_WIDE("Not suggesting link name because DCB has no mount point set."));
        return STATUS_NOT_FOUND;
    }
    if (!TarvoIsMountPointDriveLetter(MountPoint)) {
        TarvoLogInfo(
            &Log, TARVO_WIDE("Not suggesting link name due to non-drive-letter mount point: %wZ"),
            MountPoint);
        return STATUS_NOT_FOUND;
    }
    Output->UseOnlyIfThereAreNoOtherLinks = Dcb->ResolveMountConflicts;
    Output->NameLength = MountPoint->Length;
    if (!TarvoAppendString(Irp, Output->Name, MountPoint, FALSE, FALSE)) {
        TarvoLogInfo(&Log, TARVO_WIDE("Could not fit the suggested name in the output buffer."));
        return STATUS_BUFFER_OVERFLOW;
    }
    TarvoLogInfo(&Log, TARVO_WIDE("Returning suggested name: %wZ"), MountPoint);
    return STATUS_SUCCESS;
}

NTSTATUS TarvoLinkCreated(PDCB Dcb, PIRP Irp) {
    TARVO_LOG_CONTEXT Log = TarvoDcbLogContext(Dcb);
    UNICODE_STRING Name;
    if (!ReadReportedName(Irp, &Name)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    TarvoLogInfo(&Log, TARVO_WIDE("Link created: %wZ"), &Name);
    if (Name.Length == 0) {
        TarvoLogInfo(&Log, TARVO_WIDE("Link created with empty name; ignoring."));
        return STATUS_SUCCESS;
    }
    if (TarvoIsDeviceUnusable(Dcb->DeviceObject)) {
        TarvoLogInfo(&Log, TARVO_WIDE("Link created when unmount is pending; ignoring."));
        return STATUS_SUCCESS;
    }
    if (Dcb->VolumeMountName == nullptr && HasPrefix(&Name, TARVO_VOLUME_MOUNT_NAME_PREFIX)) {
        PUNICODE_STRING Copy = TarvoAllocateCountedString(Name.Buffer, Name.Length / sizeof(WCHAR));
        if (Copy == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Dcb->VolumeMountName = Copy;
        return STATUS_SUCCESS;
    }
    if (!HasPrefix(&Name, TARVO_DOS_DEVICES_PREFIX)) {
        TarvoLogInfo(&Log, TARVO_WIDE("Link name is not under DosDevices; ignoring."));
        return STATUS_SUCCESS;
    }
    PUNICODE_STRING MountPoint = TarvoMountPointOf(Dcb);
    if (MountPoint != nullptr && RtlEqualUnicodeString(&Name, MountPoint, FALSE)) {
        Dcb->MountPointAssigned = TRUE;
        TarvoLogInfo(&Log, TARVO_WIDE("Link name matches the current one."));
        return STATUS_SUCCESS;
    }
    // Only a drive letter the mount asked for and has not got yet gives
    // way to the letter the mount manager chose instead. Any other link is
    // one more point of the volume (a letter beside a directory mount
    // point, a second letter): the mount point stays, and the release
    // removes that link with the volume's other points.
    if (Dcb->MountPointAssigned || !TarvoIsMountPointDriveLetter(MountPoint) ||
        !TarvoIsMountPointDriveLetter(&Name)) {
        TarvoLogInfo(&Log,
                     TARVO_WIDE("Link %wZ is a further point of the volume; the mount point "
                                "stays %wZ."),
                     &Name, MountPoint);
        return STATUS_SUCCESS;
    }
    return AdoptMountPoint(&Log, Dcb, MountPoint, &Name);
}

NTSTATUS TarvoLinkDeleted(PDCB Dcb, PIRP Irp) {
    TARVO_LOG_CONTEXT Log = TarvoDcbLogContext(Dcb);
    UNICODE_STRING Name;
    if (!ReadReportedName(Irp, &Name)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    TarvoLogInfo(&Log, TARVO_WIDE("Link deleted: %wZ"), &Name);
    if (!Dcb->UseMountManager) {
        TarvoLogInfo(&Log, TARVO_WIDE("Mount manager is disabled for this device or tarvo "
                                      "initiated deletion; ignoring."));
        return STATUS_SUCCESS;
    }
    PUNICODE_STRING MountPoint = TarvoMountPointOf(Dcb);
    if (!TarvoIsEmptyString(MountPoint)) {
        if (!RtlEqualUnicodeString(&Name, MountPoint, FALSE)) {
            TarvoLogInfo(
                &Log, TARVO_WIDE("Ignoring deletion because device has different mount point: %wZ"),
                MountPoint);
            return STATUS_SUCCESS;
        }
    } else {
        TarvoLogInfo(
            &Log, TARVO_WIDE("Deleting the device even though it never had the mount point set."));
    }
    // A volume that was never mounted has nothing to release; its link is
    // gone and that is all there is to do.
    PVCB Vcb = Dcb->Vcb;
    if (Vcb == nullptr) {
        return STATUS_SUCCESS;
    }
    return TarvoEventRelease(Vcb->DeviceObject, Irp);
}
