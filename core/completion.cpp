// Completion of IRPs and the tests that decide whether a device or volume
// can still take requests. Every subsystem finishes its IRPs here; the
// tests read only flags that change atomically, so they take no lock.
#include "core/dispatch.h"

void TarvoCompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    if (Irp == nullptr || Status == STATUS_PENDING) {
        return;
    }
    Irp->IoStatus.Information = Information;
    TarvoCompleteIrpStatus(Irp, Status);
}

void TarvoCompleteIrpStatus(PIRP Irp, NTSTATUS Status) {
    if (Irp == nullptr || Status == STATUS_PENDING) {
        return;
    }
    // -1 is no status anyone means to report.
    if (Status == (NTSTATUS)0xFFFFFFFFu) {
        Status = STATUS_INVALID_PARAMETER;
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

BOOLEAN TarvoIsDeviceGone(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == nullptr || DeviceObject->DeviceExtension == nullptr) {
        return TRUE;
    }
    PDCB Dcb = TarvoDcbFromBlock(DeviceObject->DeviceExtension);
    if (Dcb != nullptr && (ReadAcquire(&Dcb->Flags) & TARVO_DCB_RELEASING)) {
        return TRUE;
    }
    PDEVOBJ_EXTENSION Extension = DeviceObject->DeviceObjectExtension;
    if (Extension != nullptr &&
        (Extension->ExtensionFlags &
         (DOE_UNLOAD_PENDING | DOE_DELETE_PENDING | DOE_REMOVE_PENDING | DOE_REMOVE_PROCESSED))) {
        return TRUE;
    }
    return FALSE;
}

BOOLEAN TarvoIsVolumeUnusable(PVCB Vcb) {
    Vcb = TarvoVcbFromBlock(Vcb);
    if (Vcb == nullptr) {
        return FALSE;
    }
    if (ReadAcquire(&Vcb->Flags) & TARVO_VCB_UNMOUNT_PENDING) {
        return TRUE;
    }
    return TarvoIsDeviceGone(Vcb->Dcb == nullptr ? nullptr : Vcb->Dcb->DeviceObject);
}

BOOLEAN TarvoIsDeviceUnusable(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == nullptr || DeviceObject->DeviceExtension == nullptr) {
        return FALSE;
    }
    PVOID Block = DeviceObject->DeviceExtension;
    PDCB Dcb = TarvoDcbFromBlock(Block);
    if (Dcb != nullptr) {
        Block = Dcb->Vcb;
    }
    return TarvoIsDeviceGone(DeviceObject) || TarvoIsVolumeUnusable((PVCB)Block);
}

BOOLEAN TarvoIsVolumeStillMounted(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == nullptr) {
        return FALSE;
    }
    PVOID Block = DeviceObject->DeviceExtension;
    PDCB Dcb = TarvoDcbFromBlock(Block);
    if (Dcb != nullptr) {
        Block = Dcb->Vcb;
    }
    PVCB Vcb = TarvoVcbFromBlock(Block);
    if (Vcb == nullptr || !(ReadAcquire(&Vcb->Flags) & TARVO_VCB_MOUNTED)) {
        return FALSE;
    }
    PDEVICE_OBJECT DiskDevice = Vcb->Dcb->DeviceObject;
    if (DiskDevice->Vpb == nullptr) {
        return TRUE;
    }
    return (DiskDevice->Vpb->Flags & VPB_MOUNTED) != 0;
}
