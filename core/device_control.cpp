// IRP_MJ_DEVICE_CONTROL: routing by the tag of the device extension (global
// device, disk device, volume device) and by control code, and the one
// control the global device answers itself. Handlers return a status and
// leave Information in the IRP; this routine completes the IRP for them.
#include "channel/buffer_access.h"
#include "channel/protocol.h"
#include "core/dispatch.h"
#include "core/driver.h"
#include "core/routes.h"
#include "platform/mountmgr.h"
#include "platform/rtl.h"

namespace {

// Device types of the controls a caller may send on a handle to the volume
// itself and that the disk device answers for it.
BOOLEAN IsDiskTypeControl(ULONG IoControlCode) {
    switch (DEVICE_TYPE_FROM_CTL_CODE(IoControlCode)) {
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_NETWORK_FILE_SYSTEM:
    case FILE_DEVICE_MASS_STORAGE:
    case MOUNTDEVCONTROLTYPE:
        return TRUE;
    default:
        return FALSE;
    }
}

NTSTATUS TarvoVolumeDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVCB Vcb) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    ULONG IoControlCode = IrpSp->Parameters.DeviceIoControl.IoControlCode;

    switch (IoControlCode) {
    case IOCTL_EVENT_WAIT:
        return TarvoEventWait(DeviceObject, Irp);
    case IOCTL_EVENT_REPLY:
        return TarvoReceiveReplies(DeviceObject, Irp);
    case IOCTL_EVENT_REPLY_DIRECT:
        return TarvoReceiveDirectReplies(DeviceObject, Irp);
    case IOCTL_EVENT_REPLY_WAIT:
        return TarvoReplyAndWait(DeviceObject, Irp);
    case IOCTL_EVENT_RELEASE:
        return TarvoEventRelease(DeviceObject, Irp);
    case IOCTL_FETCH_REQUEST:
        return TarvoFetchFullRecord(DeviceObject, Irp);
    case IOCTL_GET_VOLUME_METRICS:
        return TarvoGetVolumeMetrics(Irp, Vcb);
    default:
        break;
    }

    // Only an open of the volume itself speaks for the disk underneath.
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    if (FileObject == nullptr || FileObject->FsContext != &Vcb->VolumeFileHeader) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsDiskTypeControl(IoControlCode)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return TarvoDiskDeviceControl(Vcb->Dcb->DeviceObject, Irp);
}

} // namespace

NTSTATUS TarvoDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS Status;
    Irp->IoStatus.Information = 0;

    if (DeviceObject->DriverObject == nullptr || DeviceObject->ReferenceCount < 0) {
        Status = STATUS_DEVICE_DOES_NOT_EXIST;
    } else {
        PVOID Block = DeviceObject->DeviceExtension;
        switch (TarvoBlockTag(Block)) {
        case TARVO_TAG_GLOBAL:
            Status = TarvoGlobalDeviceControl(DeviceObject, Irp);
            break;
        case TARVO_TAG_DCB:
            Status = TarvoDiskDeviceControl(DeviceObject, Irp);
            break;
        case TARVO_TAG_VCB:
            Status = TarvoVolumeDeviceControl(DeviceObject, Irp, (PVCB)Block);
            break;
        default:
            Status = STATUS_INVALID_PARAMETER;
            break;
        }
    }

    if (Status != STATUS_PENDING) {
        // A control that finished after its mount started going away must
        // not report success for a device that is leaving.
        if (TarvoIsDeviceGone(DeviceObject)) {
            Status = STATUS_DEVICE_REMOVED;
        }
        TarvoCompleteIrpStatus(Irp, Status);
    }
    return Status;
}

NTSTATUS TarvoGlobalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);

    switch (IrpSp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SET_DEBUG_LEVEL: {
        PVOID Input = TarvoGetInputBuffer(Irp);
        if (Input == nullptr || TarvoGetInputLength(Irp) < sizeof(ULONG)) {
            Irp->IoStatus.Information = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        LONG Level;
        RtlCopyMemory(&Level, Input, sizeof(Level));
        InterlockedExchange(&DebugLevel, Level);
        return STATUS_SUCCESS;
    }
    case IOCTL_EVENT_RELEASE:
        return TarvoGlobalEventRelease(DeviceObject, Irp);
    case IOCTL_EVENT_START:
        return TarvoEventStart(DeviceObject, Irp);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
