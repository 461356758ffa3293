// Routines the dispatch routes to that are not built yet. Each refuses with
// STATUS_INVALID_DEVICE_REQUEST the way its caller expects: major-function
// routines complete their IRP, device-control handlers leave the completion
// to TarvoDispatchDeviceControl. A subsystem that builds one of them deletes
// its entry here in the same change.
//
// Opens, cleanups and closes already give the answers that need no FCB, so
// that a service can open the global device and its volume: everything an
// open would hand to the service is refused until the open road exists.
#include "core/dispatch.h"
#include "core/routes.h"
#include "mount/mount.h"
#include "channel/channel.h"

namespace {

NTSTATUS RefuseMajor(PIRP Irp) {
    TarvoCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

// The open answers that need no FCB: opens of the global and disk devices,
// opens that come before the service waits, and opens of the volume itself.
NTSTATUS TarvoDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    if (FileObject == nullptr) {
        TarvoCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    if (Vcb == nullptr) {
        TarvoCompleteIrp(Irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    if (TarvoIsVolumeUnusable(Vcb)) {
        TarvoCompleteIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
        return STATUS_NO_SUCH_DEVICE;
    }
    PDCB Dcb = Vcb->Dcb;
    if (Dcb->VolumeDeviceType != FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        FileObject->Vpb = FileObject->RelatedFileObject != nullptr
                              ? FileObject->RelatedFileObject->Vpb
                              : Dcb->DeviceObject->Vpb;
    }
    TARVO_LOG_CONTEXT Log = TarvoLogContextOf(DeviceObject);
    PUNICODE_STRING Name = &FileObject->FileName;
    // Set by the first service wait on another thread, with an interlocked
    // exchange.
    if (!ReadAcquire8((volatile CHAR*)&Vcb->HasEventWait) &&
        !(Name->Length > 2 && Dcb->OpenBeforeWait)) {
        UNICODE_STRING SystemVolumeInformation;
        UNICODE_STRING Snapvol;
        RtlInitUnicodeString(&SystemVolumeInformation, TARVO_WIDE("\\System Volume Information"));
        RtlInitUnicodeString(&Snapvol, TARVO_WIDE("\\snapvol.cfg"));
        NTSTATUS Status = STATUS_SUCCESS;
        if (Name->Length != 0 && RtlPrefixUnicodeString(&SystemVolumeInformation, Name, FALSE)) {
            Status = STATUS_NO_SUCH_FILE;
        } else if (Name->Length != 0 && RtlEqualUnicodeString(&Snapvol, Name, TRUE)) {
            TarvoLogInfo(
                &Log, TARVO_WIDE("Failing open request for snapvol.cfg before IOCTL_EVENT_WAIT"));
            Status = STATUS_NO_SUCH_FILE;
        } else {
            // An open of the volume itself comes with no name buffer at all,
            // which %wZ would print as "(null)": log it as the empty name.
            UNICODE_STRING NoName;
            RtlInitUnicodeString(&NoName, TARVO_WIDE(""));
            TarvoLogInfo(&Log, TARVO_WIDE("Handle created before IOCTL_EVENT_WAIT for file %wZ"),
                         Name->Buffer != nullptr ? Name : &NoName);
        }
        TarvoCompleteIrp(Irp, Status, 0);
        return Status;
    }
    if (FileObject->RelatedFileObject == nullptr && Name->Length == 0) {
        if (IrpSp->Parameters.Create.Options & FILE_DIRECTORY_FILE) {
            TarvoCompleteIrp(Irp, STATUS_NOT_A_DIRECTORY, 0);
            return STATUS_NOT_A_DIRECTORY;
        }
        FileObject->FsContext = &Vcb->VolumeFileHeader;
        TarvoCompleteIrp(Irp, STATUS_SUCCESS, FILE_OPENED);
        return STATUS_SUCCESS;
    }
    return RefuseMajor(Irp);
}

// Until the open road exists no handle carries a CCB: every cleanup and
// close has nothing to release.
NTSTATUS TarvoDispatchClose(PDEVICE_OBJECT, PIRP Irp) {
    PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (FileObject != nullptr && FileObject->FsContext2 != nullptr) {
        return RefuseMajor(Irp);
    }
    TarvoCompleteIrp(Irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}
NTSTATUS TarvoDispatchRead(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}
NTSTATUS TarvoDispatchWrite(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}
NTSTATUS TarvoDispatchQueryInformation(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}
NTSTATUS TarvoDispatchSetInformation(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}
NTSTATUS TarvoDispatchFlush(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}
NTSTATUS TarvoDispatchQueryVolumeInformation(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}
NTSTATUS TarvoDispatchSetVolumeInformation(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}
NTSTATUS TarvoDispatchDirectoryControl(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}
// Only the mount-volume request is built; the caller of TarvoMountVolume
// completes the IRP with its status.
NTSTATUS TarvoDispatchFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_MOUNT_VOLUME) {
        NTSTATUS Status = TarvoMountVolume(DeviceObject, Irp);
        TarvoCompleteIrp(Irp, Status, 0);
        return Status;
    }
    return RefuseMajor(Irp);
}
NTSTATUS TarvoDispatchLock(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}
NTSTATUS TarvoDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return TarvoDispatchClose(DeviceObject, Irp);
}
NTSTATUS TarvoDispatchQuerySecurity(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}
NTSTATUS TarvoDispatchSetSecurity(PDEVICE_OBJECT, PIRP Irp) {
    return RefuseMajor(Irp);
}

// Completions of the operations that reach the service (the reply
// dispatcher calls them): each completes the IRP it is handed.
void TarvoCompleteCreate(PPENDING_ENTRY Entry, PEVENT_INFORMATION) {
    TarvoCompleteIrp(Entry->Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
void TarvoCompleteRead(PPENDING_ENTRY Entry, PEVENT_INFORMATION) {
    TarvoCompleteIrp(Entry->Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
void TarvoCompleteWrite(PPENDING_ENTRY Entry, PEVENT_INFORMATION) {
    TarvoCompleteIrp(Entry->Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
void TarvoCompleteQueryInformation(PPENDING_ENTRY Entry, PEVENT_INFORMATION) {
    TarvoCompleteIrp(Entry->Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
void TarvoCompleteSetInformation(PPENDING_ENTRY Entry, PEVENT_INFORMATION) {
    TarvoCompleteIrp(Entry->Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
void TarvoCompleteQueryVolumeInformation(PPENDING_ENTRY Entry, PEVENT_INFORMATION, PDEVICE_OBJECT) {
    TarvoCompleteIrp(Entry->Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
void TarvoCompleteDirectoryControl(PPENDING_ENTRY Entry, PEVENT_INFORMATION) {
    TarvoCompleteIrp(Entry->Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
void TarvoCompleteCleanup(PPENDING_ENTRY Entry, PEVENT_INFORMATION) {
    TarvoCompleteIrp(Entry->Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
void TarvoCompleteQuerySecurity(PPENDING_ENTRY Entry, PEVENT_INFORMATION) {
    TarvoCompleteIrp(Entry->Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
void TarvoCompleteSetSecurity(PPENDING_ENTRY Entry, PEVENT_INFORMATION) {
    TarvoCompleteIrp(Entry->Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Change notification is not built, so no waiter can be parked on a
// volume: there is nothing to complete.
void TarvoCleanupAllChangeNotificationWaiters(PVCB) {}
