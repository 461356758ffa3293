// The event release, where every unmount ends: IOCTL_EVENT_RELEASE on the
// volume, the same control on the global device naming a mount point, and
// TarvoUnmount's roads. It removes the mount point, marks the volume as
// going away (new requests are refused from then on), cancels every parked
// request and service wait, stops the volume's threads, completes the
// change-notification waiters and hands the devices to deferred deletion.
#include "channel/buffer_access.h"
#include "core/dispatch.h"
#include "core/routes.h"
#include "mount/mount.h"
#include "platform/rtl.h"

namespace {

// Sets a thread's stop event, waits for the thread to end and drops the
// reference kept on its thread object. A thread that stops itself (the
// time-out thread runs unmounts) cannot wait for its own end: it keeps its
// reference, and the deletion of the disk device, whose DCB the thread
// still reads on its way out, stops it again and waits there.
void StopThread(PRKEVENT StopEvent, PETHREAD* Thread) {
    KeSetEvent(StopEvent, IO_NO_INCREMENT, FALSE);
    PETHREAD Target = (PETHREAD)InterlockedExchangePointer((PVOID volatile*)Thread, nullptr);
    if (Target == nullptr) {
        return;
    }
    if (Target == PsGetCurrentThread()) {
        InterlockedExchangePointer((PVOID volatile*)Thread, Target);
        return;
    }
    KeWaitForSingleObject(Target, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(Target);
}

} // namespace

void TarvoStopTimeoutThread(PDCB Dcb) {
    StopThread(&Dcb->TimeoutThreadStopEvent, &Dcb->TimeoutThread);
}

void TarvoStopDeliveryThread(PDCB Dcb) {
    StopThread(&Dcb->ReleaseEvent, &Dcb->DeliveryThread);
}

NTSTATUS TarvoEventRelease(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    TARVO_LOG_CONTEXT Log = TarvoLogContextOf(DeviceObject);
    TarvoLogInfo(&Log, TARVO_WIDE("Entered event release."));
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    if (Vcb == nullptr) {
        return TarvoLogError(&Log, STATUS_INVALID_PARAMETER,
                             TARVO_WIDE("VCB being released has wrong identifier type."));
    }
    PDCB Dcb = Vcb->Dcb;
    if (TarvoIsDeviceGone(Dcb->DeviceObject)) {
        TarvoLogInfo(&Log, TARVO_WIDE("Event release is already running for this device."));
        return STATUS_SUCCESS;
    }
    // Claimed atomically, so that two roads arriving together run one
    // release between them.
    if (TarvoIsVolumeUnusable(Vcb) ||
        (InterlockedOr(&Dcb->Flags, TARVO_DCB_RELEASE_CLAIMED) & TARVO_DCB_RELEASE_CLAIMED)) {
        TarvoLogInfo(&Log, TARVO_WIDE("Event release is already running for this volume."));
        return STATUS_SUCCESS;
    }

    NTSTATUS Status = IoAcquireRemoveLock(&Dcb->RemoveLock, Irp);
    if (!NT_SUCCESS(Status)) {
        TarvoLogError(&Log, Status, TARVO_WIDE("IoAcquireRemoveLock failed in release."));
        return STATUS_DEVICE_REMOVED;
    }

    TarvoDeleteMountPoint(Dcb);
    InterlockedOr(&Vcb->Flags, TARVO_VCB_UNMOUNT_PENDING);
    InterlockedOr(&Dcb->Flags, TARVO_DCB_RELEASING);
    TarvoLogInfo(&Log, TARVO_WIDE("Starting unmount for device %wZ"), Dcb->DiskDeviceName);

    // Records not yet delivered stay queued: nobody will take them now,
    // and the deletion pass frees them with the disk device.
    TarvoCancelQueue(&Dcb->AwaitingReplyList);
    TarvoCancelQueue(&Dcb->ServiceWaitList);
    TarvoCancelQueue(&Dcb->RedispatchList);

    TarvoStopTimeoutThread(Dcb);
    TarvoStopDeliveryThread(Dcb);
    TarvoWaitGarbageCollectorThread(Vcb);
    InterlockedAnd(&Vcb->Flags, ~(LONG)TARVO_VCB_MOUNTED);
    TarvoCleanupAllChangeNotificationWaiters(Vcb);

    // Waits for the disk device controls in flight; later ones fail.
    IoReleaseRemoveLockAndWait(&Dcb->RemoveLock, Irp);
    TarvoDeleteDeviceObject(Dcb);
    TarvoLogInfo(&Log, TARVO_WIDE("Finished event release."));
    return Status;
}

NTSTATUS TarvoGlobalEventRelease(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PTARVO_GLOBAL Global = TarvoGlobalFromDevice(DeviceObject);
    if (Global == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PRELEASE_MOUNT_POINT_REQUEST Request = (PRELEASE_MOUNT_POINT_REQUEST)TarvoGetInputBuffer(Irp);
    ULONG InputLength = TarvoGetInputLength(Irp);
    if (Request == nullptr || InputLength < sizeof(RELEASE_MOUNT_POINT_REQUEST) ||
        (ULONG)Request->Length + 4 > InputLength ||
        (ULONG)Request->MaximumLength + 4 > InputLength ||
        Request->Length > Request->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    MountDescriptor Key;
    RtlZeroMemory(&Key, sizeof(Key));
    TarvoCopyBoundedText(Key.MountPoint, TARVO_DESCRIPTOR_MOUNT_POINT_CHARS,
                         TARVO_DOS_DEVICES_PREFIX);
    if ((Request->Length & ~1u) < 8) {
        WCHAR Letter[2] = {RtlUpcaseUnicodeChar(Request->Buffer[0]), TARVO_WIDE(':')};
        TarvoAppendBoundedText(Key.MountPoint, TARVO_DESCRIPTOR_MOUNT_POINT_CHARS, Letter, 2);
    } else if (Request->Length > TARVO_RELEASE_NAME_MAXIMUM_BYTES) {
        return STATUS_BUFFER_OVERFLOW;
    } else {
        TarvoAppendBoundedText(Key.MountPoint, TARVO_DESCRIPTOR_MOUNT_POINT_CHARS, Request->Buffer,
                               Request->Length / sizeof(WCHAR));
    }

    // The entry may go as soon as the resource is released: its volume
    // device is read, and referenced, under it.
    PDEVICE_OBJECT VolumeDevice = nullptr;
    ExEnterCriticalRegionAndAcquireResourceExclusive(&Global->Resource);
    MountEntry* Entry = TarvoFindMountEntry(Global, &Key, FALSE);
    if (Entry != nullptr) {
        VolumeDevice = Entry->Descriptor.VolumeDeviceObject;
        if (VolumeDevice != nullptr) {
            ObReferenceObject(VolumeDevice);
        }
    }
    ExReleaseResourceAndLeaveCriticalRegion(&Global->Resource);
    if (Entry == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    NTSTATUS Status;
    if (TarvoIsDeviceGone(VolumeDevice)) {
        Status = STATUS_DEVICE_REMOVED;
    } else if (!TarvoIsVolumeStillMounted(VolumeDevice)) {
        Status = STATUS_DEVICE_BUSY;
    } else {
        Status = TarvoEventRelease(VolumeDevice, Irp);
    }
    if (VolumeDevice != nullptr) {
        ObDereferenceObject(VolumeDevice);
    }
    return Status;
}
