// The mount-volume request: IRP_MN_MOUNT_VOLUME that the I/O manager sends
// to the disk file-system device after the mount request's IoVerifyVolume.
// Only disk devices carrying one of this driver's DCBs are mounted (also
// below a filter device); every other volume is refused. Mounting creates
// the volume device and its VCB, fills the VPB, records the volume device
// in the mount entry, starts the time-out thread (and the FCB garbage
// collector when the mount asks for one), announces the volume to the
// mount manager and makes the drive-letter mount point.
#include "core/dispatch.h"
#include "core/driver.h"
#include "mount/mount.h"
#include "platform/guard.h"
#include "platform/rtl.h"

volatile LONG VolumeMountedOnce = 0;

namespace {

// Suffix of the volume device's name on a network mount: the disk device
// already holds the mount's name, and a name is held by one object only.
#define TARVO_NETWORK_VOLUME_SUFFIX TARVO_WIDE("Fs")

void RegisterUncProvider(PVOID Context) {
    PDCB Dcb = (PDCB)Context;
    if (TarvoIsEmptyString(Dcb->UNCName)) {
        return;
    }
    if (!NT_SUCCESS(FsRtlRegisterUncProvider(&Dcb->MupHandle, Dcb->DiskDeviceName, FALSE))) {
        Dcb->MupHandle = 0;
    }
}

NTSTATUS CreateVolumeDevice(PDCB Dcb, PDEVICE_OBJECT* VolumeDevice) {
    if (Dcb->VolumeDeviceType != FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        return IoCreateDevice(Dcb->DriverObject, sizeof(VCB), nullptr, Dcb->VolumeDeviceType,
                              Dcb->DeviceCharacteristics, FALSE, VolumeDevice);
    }
    ULONG Chars = Dcb->DiskDeviceName->Length / sizeof(WCHAR);
    static const WCHAR Suffix[] = TARVO_NETWORK_VOLUME_SUFFIX;
    const ULONG SuffixChars = sizeof(Suffix) / sizeof(WCHAR) - 1;
    PUNICODE_STRING Name = TarvoAllocateCountedString(Dcb->DiskDeviceName->Buffer, Chars);
    if (Name == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUNICODE_STRING Full = TarvoAllocateCountedString(Name->Buffer, Chars + SuffixChars);
    if (Full == nullptr) {
        TarvoFreeUnicodeString(Name);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(Full->Buffer + Chars, Suffix, SuffixChars * sizeof(WCHAR));
    TarvoFreeUnicodeString(Name);
    UNICODE_STRING Sddl;
    RtlInitUnicodeString(&Sddl, TARVO_MOUNT_DEVICE_SDDL);
    NTSTATUS Status =
        IoCreateDeviceSecure(Dcb->DriverObject, sizeof(VCB), Full, Dcb->VolumeDeviceType,
                             Dcb->DeviceCharacteristics, FALSE, &Sddl, nullptr, VolumeDevice);
    TarvoFreeUnicodeString(Full);
    return Status;
}

// Undoes a volume device whose mount cannot finish (never published to the
// DCB or the mount entry); the caller fails the request so the VPB stays
// unmounted.
void DestroyVolumeDevice(PVCB Vcb, PVPB Vpb, BOOLEAN Referenced) {
    PDEVICE_OBJECT VolumeDevice = Vcb->DeviceObject;
    if (Vpb != nullptr && Vpb->DeviceObject == VolumeDevice) {
        Vpb->DeviceObject = nullptr;
    }
    if (Vcb->NotifySync != nullptr) {
        FsRtlNotifyUninitializeSync(&Vcb->NotifySync);
    }
    ExDeleteResourceLite(&Vcb->Resource);
    InterlockedOr(&Vcb->Flags, TARVO_VCB_DEVICE_DELETED);
    IoDeleteDevice(VolumeDevice);
    if (Referenced) {
        ObDereferenceObject(VolumeDevice);
    }
}

// The DCB behind the target of a mount: its own extension or, when a
// filter sits above it, the first DCB down the device stack.
PDCB FindTargetDcb(PDEVICE_OBJECT Target, PTARVO_LOG_CONTEXT Log) {
    BOOLEAN Verbose = ReadAcquire(&VolumeMountedOnce) == 0;
    if (TarvoIsValidDcb(Target->DeviceExtension, Log, Verbose)) {
        return (PDCB)Target->DeviceExtension;
    }
    PDEVICE_OBJECT Current = Target;
    PDEVICE_OBJECT PreviousLower = nullptr;
    for (;;) {
        PDEVICE_OBJECT Lower = IoGetLowerDeviceObject(Current);
        if (PreviousLower != nullptr) {
            ObDereferenceObject(PreviousLower);
        }
        if (Lower == nullptr) {
            if (Verbose) {
                TarvoLogInfo(
                    Log,
                    TARVO_WIDE(
                        "Not mounting because there is no matching DCB. This is expected, if a "
                        "non-Quillon device is being mounted. If this prevents Quillon startup, it "
                        "may mean the Quillon device has its identity obscured by a filter "
                        "driver."));
            }
            return nullptr;
        }
        if (Verbose) {
            TarvoLogInfo(
                Log,
                TARVO_WIDE("Processing the lower level DeviceObject, in case this is a Quillon "
                           "device wrapped by a filter."));
        }
        if (TarvoIsValidDcb(Lower->DeviceExtension, Log, Verbose)) {
            // The disk device keeps its own reference for the DCB's life.
            PDCB Dcb = (PDCB)Lower->DeviceExtension;
            ObDereferenceObject(Lower);
            return Dcb;
        }
        PreviousLower = Lower;
        Current = Lower;
    }
}

// The mount manager's part of the mount: the arrival notification and, for
// a drive letter, the letter; a directory mount point keeps automatic drive
// letters off while the volume arrives.
void AnnounceVolume(PTARVO_LOG_CONTEXT Log, PDCB Dcb, BOOLEAN DriveLetter) {
    PTARVO_GLOBAL Global = Dcb->Global;
    UCHAR SavedState = 1;
    if (!DriveLetter) {
        ExEnterCriticalRegionAndAcquireResourceExclusive(&Global->MountManagerResource);
        UCHAR State = 0;
        if (NT_SUCCESS(TarvoQueryAutoMount(&State))) {
            SavedState = State;
        }
        if (SavedState != 0) {
            TarvoSetAutoMount(0);
        }
    }
    NTSTATUS Status = TarvoSendVolumeArrivalNotification(Dcb->DiskDeviceName);
    if (!NT_SUCCESS(Status)) {
        TarvoLogError(Log, Status, TARVO_WIDE("TarvoSendVolumeArrivalNotification failed."));
    }
    if (DriveLetter) {
        if (!Dcb->ResolveMountConflicts) {
            TarvoCreateMountPoint(Dcb);
        }
    } else {
        if (SavedState != 0) {
            TarvoSetAutoMount(1);
        }
        ExReleaseResourceAndLeaveCriticalRegion(&Global->MountManagerResource);
    }
}

} // namespace

BOOLEAN TarvoIsValidDcb(PVOID DeviceExtension, PTARVO_LOG_CONTEXT LogContext, BOOLEAN Log) {
    if (DeviceExtension == nullptr) {
        if (Log) {
            TarvoLogInfo(LogContext, TARVO_WIDE("There is no DCB."));
        }
        return FALSE;
    }
    ULONG Tag = TarvoBlockTag(DeviceExtension);
    if (Tag != TARVO_TAG_DCB) {
        if (Log) {
            TarvoLogInfo(LogContext, TARVO_WIDE("The DCB type is actually %x; expected %x."), Tag,
                         TARVO_TAG_DCB);
        }
        return FALSE;
    }
    return TRUE;
}

void TarvoInitVpb(PVPB Vpb, PDEVICE_OBJECT VolumeDeviceObject) {
    if (Vpb == nullptr) {
        return;
    }
    static const WCHAR Label[] = TARVO_VOLUME_LABEL;
    const ULONG LabelChars = sizeof(Label) / sizeof(WCHAR) - 1;
    const ULONG Room = MAXIMUM_VOLUME_LABEL_LENGTH / sizeof(WCHAR);
    Vpb->DeviceObject = VolumeDeviceObject;
    Vpb->VolumeLabelLength = (USHORT)(LabelChars * sizeof(WCHAR));
    RtlCopyMemory(Vpb->VolumeLabel, Label, (LabelChars < Room ? LabelChars : Room) * sizeof(WCHAR));
    Vpb->SerialNumber = TARVO_VOLUME_SERIAL_NUMBER;
}

NTSTATUS TarvoMountVolume(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    TARVO_LOG_CONTEXT Log;
    Log.IoObject = DeviceObject->DriverObject;
    Log.MajorFunctionCode = IRP_MJ_FILE_SYSTEM_CONTROL;
    TarvoLogInfo(&Log, TARVO_WIDE("Mounting disk device."));

    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT Target = IrpSp->Parameters.MountVolume.DeviceObject;
    PVPB Vpb = IrpSp->Parameters.MountVolume.Vpb;
    PDCB Dcb = Target == nullptr ? nullptr : FindTargetDcb(Target, &Log);
    if (Dcb == nullptr) {
        return STATUS_UNRECOGNIZED_VOLUME;
    }
    if (Dcb->Global == nullptr ||
        !RtlEqualMemory(&Dcb->Global->InterfaceVersion, &TARVO_INTERFACE_VERSION, sizeof(GUID))) {
        return TarvoLogError(&Log, STATUS_UNRECOGNIZED_VOLUME,
                             TARVO_WIDE("The driver version of the disk does not match."));
    }
    if (TarvoIsDeviceGone(Dcb->DeviceObject)) {
        return TarvoLogError(&Log, STATUS_DEVICE_REMOVED,
                             TARVO_WIDE("This is a remount try of the device."));
    }
    TarvoLogInfo(&Log, TARVO_WIDE("Mounting volume using MountPoint %wZ device %wZ"),
                 TarvoMountPointOf(Dcb), Dcb->DiskDeviceName);

    PDEVICE_OBJECT VolumeDevice = nullptr;
    NTSTATUS Status = CreateVolumeDevice(Dcb, &VolumeDevice);
    if (!NT_SUCCESS(Status)) {
        return TarvoLogError(&Log, Status, TARVO_WIDE("IoCreateDevice failed."));
    }

    PVCB Vcb = (PVCB)VolumeDevice->DeviceExtension;
    Vcb->Identifier.Type = TARVO_TAG_VCB;
    Vcb->Identifier.Size = sizeof(VCB);
    Vcb->FcbAddressMask = ~0ull;
    Vcb->DeviceObject = VolumeDevice;
    Vcb->Dcb = Dcb;
    Vcb->LogContext.IoObject = DeviceObject->DriverObject;
    Vcb->LogContext.MajorFunctionCode = 0;
    ExInitializeResourceLite(&Vcb->Resource);
    InitializeListHead(&Vcb->FcbTable);
    InitializeListHead(&Vcb->DirNotifyList);
    FsRtlSetupAdvancedHeader(&Vcb->VolumeFileHeader, &Vcb->HeaderMutex);
    ExInitializeFastMutex(&Vcb->HeaderMutex);
    Vcb->VolumeFileHeader.PushLock = 0;
    Vcb->VolumeFileHeader.FileContextSupportPointer = nullptr;

    // The notification package raises when it has no memory; the mount
    // then fails whole instead of leaving a volume without its lists.
    Status = STATUS_SUCCESS;
    SEH_TRY {
        FsRtlNotifyInitializeSync(&Vcb->NotifySync);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        Status = GetExceptionCode();
    }
    SEH_END;
    if (!NT_SUCCESS(Status)) {
        Vcb->NotifySync = nullptr;
        DestroyVolumeDevice(Vcb, Vpb, FALSE);
        return Status;
    }

    Vcb->FcbGarbageCollectorThread = nullptr;
    if (Dcb->FcbGarbageCollectionIntervalMs != 0) {
        InitializeListHead(&Vcb->FcbGarbageList);
        KeInitializeEvent(&Vcb->FcbGarbageListNotEmpty, SynchronizationEvent, FALSE);
        KeInitializeEvent(&Vcb->FcbGarbageCollectorStopEvent, NotificationEvent, FALSE);
    }

    TarvoInitVpb(Vpb, VolumeDevice);
    InterlockedOr((volatile LONG*)&VolumeDevice->Flags, DO_DIRECT_IO);
    InterlockedAnd((volatile LONG*)&VolumeDevice->Flags, ~(LONG)DO_DEVICE_INITIALIZING);
    InterlockedOr(&Vcb->Flags, TARVO_VCB_MOUNTED);
    // Kept until the deletion pass deletes the device.
    ObReferenceObject(VolumeDevice);

    PTARVO_GLOBAL Global = Dcb->Global;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Dcb->Resource, TRUE);
    ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);
    MountEntry* Entry =
        TarvoFindMountEntryByDeviceName(Global, Dcb->DiskDeviceName, Dcb->UNCName, FALSE);
    if (Entry != nullptr) {
        // The roads out of a mount reach its volume through the DCB or the
        // entry, so it becomes visible to them here, in both at once: a
        // release before this point finds no volume, and one after it finds
        // the volume the mount then completes.
        Entry->Descriptor.VolumeDeviceObject = VolumeDevice;
        InterlockedExchangePointer((PVOID volatile*)&Dcb->Vcb, Vcb);
    }
    ExReleaseResourceLite(&Global->Resource);
    ExReleaseResourceLite(&Dcb->Resource);
    KeLeaveCriticalRegion();
    if (Entry == nullptr) {
        // The mount is already being taken apart; no release can have seen
        // this volume, which must not stay behind.
        DestroyVolumeDevice(Vcb, Vpb, TRUE);
        return TarvoLogError(&Log, STATUS_DEVICE_REMOVED, TARVO_WIDE("MountEntry not found."));
    }

    // The collector starts once the mount is sure to go on: a failed mount
    // has no thread to stop.
    if (Dcb->FcbGarbageCollectionIntervalMs != 0) {
        TarvoStartFcbGarbageCollector(Vcb);
    }

    // A time-out thread that cannot start leaves requests without a
    // deadline; the mount goes on.
    TarvoStartTimeoutThread(Dcb);

    // A release that began meanwhile may have stopped the volume's threads
    // before they were there: stop them here. Whichever of the two takes a
    // thread's pointer waits for it; the flag is read after the pointers
    // were stored, the release sets it before it takes them.
    if (InterlockedOr(&Vcb->Flags, 0) & TARVO_VCB_UNMOUNT_PENDING) {
        TarvoStopTimeoutThread(Dcb);
        TarvoWaitGarbageCollectorThread(Vcb);
    }

    BOOLEAN DriveLetter = TarvoIsMountPointDriveLetter(TarvoMountPointOf(Dcb));
    if (Dcb->UseMountManager) {
        AnnounceVolume(&Log, Dcb, DriveLetter);
    } else if (DriveLetter && !Dcb->ResolveMountConflicts) {
        TarvoCreateMountPoint(Dcb);
    }
    if (Dcb->VolumeDeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        TarvoRunInSystemThread(RegisterUncProvider, Dcb);
    }

    InterlockedOr(&VolumeMountedOnce, 1);
    TarvoLogInfo(&Log, TARVO_WIDE("Mounting successfully done."));
    return STATUS_SUCCESS;
}
