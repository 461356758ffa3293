// The devices that exist once per driver: the global control device, whose
// extension is the global record and through which the service mounts
// volumes, its link, and the disk and CD-ROM file-system devices registered
// with the I/O manager to receive mount-volume requests. Also the start of
// the deferred device deletion thread, which lives as long as they do.
#include "channel/channel.h"
#include "channel/protocol.h"
#include "core/driver.h"
#include "platform/rtl.h"

namespace {

void InitializePendingQueue(PPENDING_QUEUE Queue) {
    InitializeListHead(&Queue->ListHead);
    KeInitializeEvent(&Queue->NotEmpty, NotificationEvent, FALSE);
    KeInitializeSpinLock(&Queue->Lock);
}

NTSTATUS CreateGlobalDevice(PDRIVER_OBJECT DriverObject, ULONG ExtensionSize, PCWSTR Name,
                            DEVICE_TYPE Type, PDEVICE_OBJECT* Device) {
    UNICODE_STRING DeviceName;
    UNICODE_STRING Sddl;
    RtlInitUnicodeString(&DeviceName, Name);
    RtlInitUnicodeString(&Sddl, TARVO_GLOBAL_DEVICE_SDDL);
    return IoCreateDeviceSecure(DriverObject, ExtensionSize, &DeviceName, Type, 0, FALSE, &Sddl,
                                nullptr, Device);
}

// Deletes a device that carries a reference of this file, then drops the
// reference: the device object (and an extension) stays readable until
// the reference goes.
void DeleteReferencedDevice(PDEVICE_OBJECT Device) {
    IoDeleteDevice(Device);
    ObDereferenceObject(Device);
}

} // namespace

NTSTATUS TarvoCreateGlobalDevices(PDRIVER_OBJECT DriverObject, PTARVO_GLOBAL* Global) {
    PDEVICE_OBJECT GlobalDevice = nullptr;
    PDEVICE_OBJECT DiskFsDevice = nullptr;
    PDEVICE_OBJECT CdFsDevice = nullptr;

    NTSTATUS Status =
        CreateGlobalDevice(DriverObject, sizeof(TARVO_GLOBAL), TARVO_GLOBAL_DEVICE_NAME,
                           FILE_DEVICE_UNKNOWN, &GlobalDevice);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = CreateGlobalDevice(DriverObject, 0, TARVO_DISK_FS_DEVICE_NAME,
                                FILE_DEVICE_DISK_FILE_SYSTEM, &DiskFsDevice);
    if (!NT_SUCCESS(Status)) {
        IoDeleteDevice(GlobalDevice);
        return Status;
    }
    Status = CreateGlobalDevice(DriverObject, 0, TARVO_CDROM_FS_DEVICE_NAME,
                                FILE_DEVICE_CD_ROM_FILE_SYSTEM, &CdFsDevice);
    if (!NT_SUCCESS(Status)) {
        IoDeleteDevice(DiskFsDevice);
        IoDeleteDevice(GlobalDevice);
        return Status;
    }

    // The global record lives in this device's extension: the reference
    // keeps it readable through the teardown after IoDeleteDevice.
    ObReferenceObject(GlobalDevice);
    UNICODE_STRING DeviceName;
    UNICODE_STRING LinkName;
    RtlInitUnicodeString(&DeviceName, TARVO_GLOBAL_DEVICE_NAME);
    RtlInitUnicodeString(&LinkName, TARVO_GLOBAL_SYMBOLIC_LINK_NAME);
    Status = IoCreateSymbolicLink(&LinkName, &DeviceName);
    if (!NT_SUCCESS(Status)) {
        IoDeleteDevice(GlobalDevice);
        IoDeleteDevice(DiskFsDevice);
        IoDeleteDevice(CdFsDevice);
        ObDereferenceObject(GlobalDevice);
        return Status;
    }

    PTARVO_GLOBAL Record = (PTARVO_GLOBAL)GlobalDevice->DeviceExtension;
    Record->DeviceObject = GlobalDevice;
    Record->DiskFsDeviceObject = DiskFsDevice;
    Record->CdFsDeviceObject = CdFsDevice;
    Record->MountCounter = 0;
    Record->Flags = 0;
    Record->InterfaceVersion = TARVO_INTERFACE_VERSION;
    InitializePendingQueue(&Record->GlobalServiceWaitList);
    InitializePendingQueue(&Record->GlobalNoticeList);
    InitializeListHead(&Record->MountEntryList);
    InitializeListHead(&Record->PendingDeleteList);
    ExInitializeResourceLite(&Record->Resource);
    ExInitializeResourceLite(&Record->MountManagerResource);
    ExInitializeResourceLite(&Record->StartResource);
    Record->Identifier.Type = TARVO_TAG_GLOBAL;
    Record->Identifier.Size = sizeof(TARVO_GLOBAL);
    KeInitializeEvent(&Record->DeletionThreadStopEvent, NotificationEvent, FALSE);

    // Without the thread, devices of unmounted volumes are not deleted
    // until unload; the driver works otherwise.
    TarvoStartDeviceDeletionThread(Record);

    PDEVICE_OBJECT FsDevices[] = {DiskFsDevice, CdFsDevice};
    for (PDEVICE_OBJECT Device : FsDevices) {
        Device->Flags |= DO_DIRECT_IO | DO_LOW_PRIORITY_FILESYSTEM;
        Device->Flags &= ~DO_DEVICE_INITIALIZING;
        IoRegisterFileSystem(Device);
        ObReferenceObject(Device);
    }

    *Global = Record;
    return STATUS_SUCCESS;
}

NTSTATUS TarvoStartDeviceDeletionThread(PTARVO_GLOBAL Global) {
    // Unload could not wait for a thread it holds no reference to, and the
    // thread would go on using the record after unload frees it: the start
    // then stops it and waits, and the driver runs without one.
    return TarvoStartSystemThread(TarvoDeviceDeletionThread, Global,
                                  &Global->DeletionThreadStopEvent, &Global->DeviceDeletionThread);
}

void TarvoDeleteGlobalDevices(PTARVO_GLOBAL Global) {
    // From here on every device of the driver counts as gone.
    InterlockedOr(&Global->Flags, TARVO_GLOBAL_UNLOADING);
    KeSetEvent(&Global->DeletionThreadStopEvent, IO_NO_INCREMENT, FALSE);
    if (Global->DeviceDeletionThread != nullptr) {
        KeWaitForSingleObject(Global->DeviceDeletionThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(Global->DeviceDeletionThread);
        Global->DeviceDeletionThread = nullptr;
    }
    // Devices of volumes released shortly before unload would otherwise wait
    // for passes that never come.
    TarvoDeleteAllMarkedDevices(Global);
    // Notices of unmounts the driver started stay queued: no control takes
    // them. They go with the queue.
    TarvoFreeRecordQueue(&Global->GlobalNoticeList);

    UNICODE_STRING LinkName;
    RtlInitUnicodeString(&LinkName, TARVO_GLOBAL_SYMBOLIC_LINK_NAME);
    IoDeleteSymbolicLink(&LinkName);

    PDEVICE_OBJECT GlobalDevice = Global->DeviceObject;
    PDEVICE_OBJECT DiskFsDevice = Global->DiskFsDeviceObject;
    PDEVICE_OBJECT CdFsDevice = Global->CdFsDeviceObject;
    IoUnregisterFileSystem(DiskFsDevice);
    IoUnregisterFileSystem(CdFsDevice);
    DeleteReferencedDevice(DiskFsDevice);
    DeleteReferencedDevice(CdFsDevice);
    IoDeleteDevice(GlobalDevice);

    ExDeleteResourceLite(&Global->Resource);
    ExDeleteResourceLite(&Global->MountManagerResource);
    ExDeleteResourceLite(&Global->StartResource);
    // Last: the record itself goes with this reference.
    ObDereferenceObject(GlobalDevice);
}
