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

// The driver's own marks decide: the kernel keeps its deletion and unload
// state in a private part of the device object. The driver marks a device
// before it deletes it and all of its devices when unload begins; none of
// its devices takes part in Plug and Play removal.
BOOLEAN TarvoIsDeviceGone(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == nullptr || DeviceObject->DeviceExtension == nullptr) {
        return TRUE;
    }
    PVOID Extension = DeviceObject->DeviceExtension;
    PTARVO_GLOBAL Global = TarvoGlobalFromBlock(Extension);
    if (PDCB Dcb = TarvoDcbFromBlock(Extension)) {
        if (ReadAcquire(&Dcb->Flags) & (TARVO_DCB_RELEASING | TARVO_DCB_DEVICE_DELETED)) {
            return TRUE;
        }
        Global = Dcb->Global;
    } else if (PVCB Vcb = TarvoVcbFromBlock(Extension)) {
        // Checked first: once the volume device is deleted its DCB may be gone.
        if (ReadAcquire(&Vcb->Flags) & TARVO_VCB_DEVICE_DELETED) {
            return TRUE;
        }
        Global = Vcb->Dcb == nullptr ? nullptr : Vcb->Dcb->Global;
    }
    if (Global != nullptr && (ReadAcquire(&Global->Flags) & TARVO_GLOBAL_UNLOADING)) {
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
