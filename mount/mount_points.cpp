// Making and removing a mount's mount point, held in the DCB's MountPoint
// as an NT name (\DosDevices\X: or \DosDevices\ and a directory path). With
// the mount manager the driver asks it for the drive letter and tells it
// about directory mount points; without it a drive letter is a plain
// symbolic link to the disk device, made on a short-lived system thread
// unless the mount asked for the caller's context.
#include "mount/mount.h"
#include "core/dispatch.h"
#include "platform/reparse.h"
#include "platform/rtl.h"

namespace {

void CreateMountPointLink(PVOID Context) {
    PDCB Dcb = (PDCB)Context;
    if (TarvoIsVolumeUnusable(Dcb->Vcb)) {
        return;
    }
    PUNICODE_STRING MountPoint = TarvoMountPointOf(Dcb);
    NTSTATUS Status = IoCreateSymbolicLink(MountPoint, Dcb->DiskDeviceName);
    if (NT_SUCCESS(Status)) {
        // Only a link the mount made is the release's to delete.
        Dcb->MountPointAssigned = TRUE;
    } else {
        TARVO_LOG_CONTEXT Log = TarvoDcbLogContext(Dcb);
        TarvoLogError(&Log, Status, TARVO_WIDE("Failed to create mount point link %wZ"),
                      MountPoint);
    }
}

void DeleteMountPointLink(PVOID Context) {
    PDCB Dcb = (PDCB)Context;
    PUNICODE_STRING MountPoint = TarvoMountPointOf(Dcb);
    if (!TarvoIsEmptyString(MountPoint)) {
        IoDeleteSymbolicLink(MountPoint);
        Dcb->MountPointAssigned = FALSE;
    }
}

void RunLinkRoutine(PKSTART_ROUTINE Routine, PDCB Dcb) {
    if (Dcb->LinkInSystemThread) {
        TarvoRunInSystemThread(Routine, Dcb);
    } else {
        Routine(Dcb);
    }
}

} // namespace

BOOLEAN TarvoIsMountPointDriveLetter(PCUNICODE_STRING MountPoint) {
    if (MountPoint == nullptr || MountPoint->Buffer == nullptr) {
        return FALSE;
    }
    static const WCHAR Prefix[] = TARVO_DOS_DEVICES_PREFIX;
    const ULONG PrefixChars = TARVO_DOS_DEVICES_PREFIX_CHARS;
    USHORT Length = MountPoint->Length;
    if (Length != 28 && Length != 30) {
        return FALSE;
    }
    for (ULONG Index = 0; Index < PrefixChars; ++Index) {
        if (MountPoint->Buffer[Index] != Prefix[Index]) {
            return FALSE;
        }
    }
    if (Length == 30 && MountPoint->Buffer[14] != 0) {
        return FALSE;
    }
    return MountPoint->Buffer[13] == TARVO_WIDE(':');
}

void TarvoRunInSystemThread(PKSTART_ROUTINE Routine, PDCB Dcb) {
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE Handle;
    NTSTATUS Status = PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, &Attributes, nullptr,
                                           nullptr, Routine, Dcb);
    if (!NT_SUCCESS(Status)) {
        return;
    }
    PVOID Thread = nullptr;
    Status = ObReferenceObjectByHandle(Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &Thread, nullptr);
    ZwClose(Handle);
    if (NT_SUCCESS(Status)) {
        KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(Thread);
    }
}

void TarvoCreateMountPoint(PDCB Dcb) {
    TARVO_LOG_CONTEXT Log = TarvoDcbLogContext(Dcb);
    PUNICODE_STRING MountPoint = TarvoMountPointOf(Dcb);
    if (TarvoIsEmptyString(MountPoint)) {
        TarvoLogInfo(&Log, TARVO_WIDE("Mount point string is empty."));
        return;
    }
    if (Dcb->UseMountManager) {
        TarvoMountManagerCreatePoint(Dcb->DriverObject, Dcb->DiskDeviceName, MountPoint);
        return;
    }
    TarvoLogInfo(&Log, TARVO_WIDE("Not using Mount Manager."));
    RunLinkRoutine(CreateMountPointLink, Dcb);
}

void TarvoDeleteMountPoint(PDCB Dcb) {
    TARVO_LOG_CONTEXT Log = TarvoDcbLogContext(Dcb);
    if (!Dcb->UseMountManager) {
        // A link that the mount did not make (it asked for none, or the
        // name was another owner's) is left alone.
        if (Dcb->MountPointAssigned && !TarvoIsEmptyString(TarvoMountPointOf(Dcb))) {
            RunLinkRoutine(DeleteMountPointLink, Dcb);
        }
        return;
    }

    // Cleared first: the link deletions the mount manager reports for this
    // volume from now on are the driver's own doing and must not start
    // another release.
    Dcb->UseMountManager = FALSE;
    PUNICODE_STRING MountPoint = TarvoMountPointOf(Dcb);
    BOOLEAN Empty = TarvoIsEmptyString(MountPoint);
    if (!Empty && TarvoIsMountPointDriveLetter(MountPoint)) {
        if (!Dcb->ResolveMountConflicts) {
            TarvoLogInfo(&Log,
                         TARVO_WIDE("Issuing a mount manager do-not-assign delete for device %wZ"),
                         Dcb->DiskDeviceName);
            TarvoMountManagerDeletePoints(MountPoint, Dcb->DiskDeviceName);
        }
    } else if (!Empty && Dcb->VolumeMountName != nullptr) {
        PVOID Data = TarvoBuildDeleteReparseBuffer();
        if (Data != nullptr) {
            SendDirectoryFsctl(Dcb->DeviceObject, MountPoint, FSCTL_DELETE_REPARSE_POINT, Data,
                               TARVO_DELETE_REPARSE_BUFFER_SIZE);
            ExFreePoolWithTag(Data, TARVO_POOL_TAG);
        }
        TarvoNotifyVolumeMountPoint(Dcb, TarvoMountPointDeleted);
    }
    // Every other point the mount manager holds for the volume goes as
    // well: its \??\Volume{...} name (also of a mount without a mount
    // point) and letters it was asked to give beside the mount point.
    TarvoLogInfo(&Log, TARVO_WIDE("Issuing a clean mount manager delete for device %wZ"),
                 Dcb->DiskDeviceName);
    TarvoMountManagerDeletePoints(nullptr, Dcb->DiskDeviceName);
}
