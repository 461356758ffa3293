// Deferred deletion of the devices of unmounted volumes. An unmount cannot
// delete its disk and volume devices at once (opens and requests may still
// reference them), so it queues them on the global record's
// PendingDeleteList; the deletion thread, one per driver, runs a deletion
// pass every 5 seconds until unload sets DeletionThreadStopEvent. A device
// goes on the fourth pass that sees it, at the earliest, and only once
// nothing references it.
#include "core/driver.h"
#include "mount/mount.h"
#include "platform/rtl.h"

// Interval of the deletion passes, in milliseconds.
#define TARVO_DELETION_PERIOD_MS 5000

namespace {

void DisableInterface(PTARVO_LOG_CONTEXT Log, PUNICODE_STRING Name, PCWSTR Message) {
    if (Name->Buffer == nullptr) {
        return;
    }
    TarvoLogInfo(Log, Message, Name);
    IoSetDeviceInterfaceState(Name, FALSE);
    RtlFreeUnicodeString(Name);
    Name->Buffer = nullptr;
    Name->Length = 0;
    Name->MaximumLength = 0;
}

void DeregisterUncProvider(PVOID Context) {
    PDCB Dcb = (PDCB)Context;
    if (Dcb->MupHandle != 0) {
        FsRtlDeregisterUncProvider(Dcb->MupHandle);
        Dcb->MupHandle = 0;
    }
}

// The DCB's link and names, once; the volume device is no longer there to
// be reached through them.
void ReleaseDcbNames(PDCB Dcb) {
    if (Dcb->SymbolicLinkName != nullptr) {
        IoDeleteSymbolicLink(Dcb->SymbolicLinkName);
    }
    TarvoFreeDcbNames(Dcb);
}

void DeleteVolumeDevice(PDEVICE_OBJECT VolumeDevice) {
    PVCB Vcb = TarvoVcbFromDevice(VolumeDevice);
    if (Vcb != nullptr) {
        // Nothing references the volume any more: FCBs left on the garbage
        // list (or by a handle that never closed) go with it.
        TarvoReleaseFcbTable(Vcb);
        if (Vcb->NotifySync != nullptr) {
            FsRtlNotifyUninitializeSync(&Vcb->NotifySync);
        }
        ExDeleteResourceLite(&Vcb->Resource);
        InterlockedOr(&Vcb->Flags, TARVO_VCB_DEVICE_DELETED);
    }
    IoDeleteDevice(VolumeDevice);
    // The mount-volume request's extra reference goes with the device.
    ObDereferenceObject(VolumeDevice);
}

void DeleteDiskDevice(PDEVICE_OBJECT DiskDevice) {
    PDCB Dcb = TarvoDcbFromDevice(DiskDevice);
    if (Dcb != nullptr) {
        // A time-out thread that ran the unmount itself may still be on its
        // way out, reading the DCB: the DCB goes once it has ended.
        TarvoStopTimeoutThread(Dcb);
        ReleaseDcbNames(Dcb);
        // Records queued for a service that stopped waiting: the delivery
        // thread is gone, nobody else frees them.
        TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
        if (Dcb->VolumeLabel != nullptr) {
            ExFreePoolWithTag(Dcb->VolumeLabel, TARVO_POOL_TAG);
            Dcb->VolumeLabel = nullptr;
        }
        ExDeleteResourceLite(&Dcb->Resource);
        InterlockedOr(&Dcb->Flags, TARVO_DCB_DEVICE_DELETED);
    }
    IoDeleteDevice(DiskDevice);
    if (DiskDevice->Vpb != nullptr) {
        DiskDevice->Vpb->DeviceObject = nullptr;
    }
    // The mount request's extra reference goes last: the DCB lives in the
    // device's extension.
    ObDereferenceObject(DiskDevice);
}

} // namespace

void TarvoQueueDeviceDeletion(PTARVO_GLOBAL Global, PDEVICE_OBJECT DiskDeviceObject,
                              PDEVICE_OBJECT VolumeDeviceObject) {
    PTARVO_DELETE_ELEMENT Element = (PTARVO_DELETE_ELEMENT)ExAllocatePoolWithTag(
        DriverPoolType, sizeof(TARVO_DELETE_ELEMENT), TARVO_POOL_TAG);
    if (Element == nullptr) {
        return;
    }
    RtlZeroMemory(Element, sizeof(TARVO_DELETE_ELEMENT));
    Element->DiskDeviceObject = DiskDeviceObject;
    Element->VolumeDeviceObject = VolumeDeviceObject;
    Element->Passes = 0;
    ExEnterCriticalRegionAndAcquireResourceExclusive(&Global->Resource);
    InsertTailList(&Global->PendingDeleteList, &Element->Link);
    ExReleaseResourceAndLeaveCriticalRegion(&Global->Resource);
}

void TarvoDeleteDeviceObject(PDCB Dcb) {
    TARVO_LOG_CONTEXT Log = TarvoDcbLogContext(Dcb);
    if (Dcb->SymbolicLinkName == nullptr) {
        TarvoLogInfo(&Log, TARVO_WIDE("Symbolic name already deleted."));
        return;
    }
    TarvoLogInfo(&Log, TARVO_WIDE("Deleting device object."));

    // Looked up and removed in one hold of the resource, so no other
    // remover can free the entry in between.
    PTARVO_GLOBAL Global = Dcb->Global;
    ExEnterCriticalRegionAndAcquireResourceExclusive(&Global->Resource);
    MountEntry* Entry =
        TarvoFindMountEntryByDeviceName(Global, Dcb->DiskDeviceName, nullptr, FALSE);
    if (Entry != nullptr) {
        if (Entry->Descriptor.Type == FILE_DEVICE_NETWORK_FILE_SYSTEM) {
            TarvoRunInSystemThread(DeregisterUncProvider, Dcb);
        }
        TarvoLogInfo(&Log, TARVO_WIDE("Removing mount entry."));
        TarvoRemoveMountEntry(Global, Entry);
    }
    ExReleaseResourceAndLeaveCriticalRegion(&Global->Resource);

    DisableInterface(&Log, &Dcb->MountedDeviceInterfaceName,
                     TARVO_WIDE("Changing interface state to false for mounted device %wZ"));
    DisableInterface(&Log, &Dcb->DiskDeviceInterfaceName,
                     TARVO_WIDE("Changing interface state to false for disk device %wZ"));

    PDEVICE_OBJECT VolumeDevice = nullptr;
    if (Dcb->Vcb != nullptr) {
        TarvoLogInfo(&Log, TARVO_WIDE("Deleting volume device object."));
        VolumeDevice = Dcb->Vcb->DeviceObject;
    }
    TarvoQueueDeviceDeletion(Global, Dcb->DeviceObject, VolumeDevice);
    TarvoLogInfo(&Log, TARVO_WIDE("Finished deleting device."));
}

void TarvoDeleteMarkedDevices(PTARVO_GLOBAL Global) {
    KeEnterCriticalRegion();
    if (!ExAcquireResourceExclusiveLite(&Global->Resource, FALSE)) {
        KeLeaveCriticalRegion();
        return;
    }
    PLIST_ENTRY Link = Global->PendingDeleteList.Flink;
    while (Link != &Global->PendingDeleteList) {
        PLIST_ENTRY Next = Link->Flink;
        PTARVO_DELETE_ELEMENT Element = CONTAINING_RECORD(Link, TARVO_DELETE_ELEMENT, Link);
        LONG Passes = InterlockedIncrement(&Element->Passes);
        PDEVICE_OBJECT DiskDevice = Element->DiskDeviceObject;
        BOOLEAN DiskIdle = DiskDevice != nullptr && ReadAcquire(&DiskDevice->ReferenceCount) == 0;
        if (Passes > TARVO_DELETION_MINIMUM_PASSES) {
            PDEVICE_OBJECT VolumeDevice = Element->VolumeDeviceObject;
            BOOLEAN VolumeGone = VolumeDevice == nullptr;
            if (!VolumeGone && DiskDevice != nullptr &&
                ReadAcquire(&VolumeDevice->ReferenceCount) == 0 &&
                ReadAcquire(&DiskDevice->ReferenceCount) == 0) {
                ReleaseDcbNames((PDCB)DiskDevice->DeviceExtension);
                DeleteVolumeDevice(VolumeDevice);
                Element->VolumeDeviceObject = nullptr;
                VolumeGone = TRUE;
            }
            if (VolumeGone && DiskIdle) {
                DeleteDiskDevice(DiskDevice);
                Element->DiskDeviceObject = nullptr;
            }
        }
        if (Element->DiskDeviceObject == nullptr && Element->VolumeDeviceObject == nullptr) {
            RemoveEntryList(&Element->Link);
            ExFreePoolWithTag(Element, TARVO_POOL_TAG);
        }
        Link = Next;
    }
    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();
}

void TarvoDeleteAllMarkedDevices(PTARVO_GLOBAL Global) {
    // The waiting passes give late references time to go; at unload nothing
    // can take a new one, so the passes a device still needs run at once.
    // A device that something still references stays, for the verifier to
    // name.
    for (int Pass = 0; Pass <= TARVO_DELETION_MINIMUM_PASSES; ++Pass) {
        TarvoDeleteMarkedDevices(Global);
    }
}

void TarvoDeviceDeletionThread(PVOID Context) {
    PTARVO_GLOBAL Global = (PTARVO_GLOBAL)Context;
    KTIMER Timer;
    KeInitializeTimerEx(&Timer, SynchronizationTimer);
    LARGE_INTEGER DueTime;
    DueTime.QuadPart = 0;
    KeSetTimerEx(&Timer, DueTime, TARVO_DELETION_PERIOD_MS, nullptr);

    // The stop event comes first so that unload wins over a due pass.
    PVOID Objects[2] = {&Global->DeletionThreadStopEvent, &Timer};
    KWAIT_BLOCK WaitBlocks[2];
    for (;;) {
        NTSTATUS Status = KeWaitForMultipleObjects(2, Objects, WaitAny, Executive, KernelMode,
                                                   FALSE, nullptr, WaitBlocks);
        if (Status != STATUS_WAIT_1) {
            break;
        }
        TarvoDeleteMarkedDevices(Global);
    }
    KeCancelTimer(&Timer);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
