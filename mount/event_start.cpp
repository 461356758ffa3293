// The mount request, IOCTL_EVENT_START on the global device: one request
// makes one mount. It checks the request, settles a conflict with an
// existing mount at the same mount point, creates the disk device and its
// DCB, records the mount in the mount list, starts the DCB's delivery
// thread and has the I/O manager mount the volume (IoVerifyVolume leads to
// TarvoMountVolume), then completes the mount point where asked and answers
// with the identity of the new volume. Request and result share one
// buffered I/O buffer, so the request is copied before anything is
// written, and every result byte not written keeps the request's byte.
#include "channel/buffer_access.h"
#include "core/driver.h"
#include "core/routes.h"
#include "mount/mount.h"
#include "platform/reparse.h"
#include "platform/rtl.h"

namespace {

// Size of the GUID text buffer: 64 characters.
#define TARVO_GUID_TEXT_BYTES 128

// What a request that produces a result answers: the result's size with
// success; the dispatcher completes the IRP.
NTSTATUS AnswerWithResult(PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = sizeof(EVENT_START_RESULT);
    return STATUS_SUCCESS;
}

void WriteFailedResult(PEVENT_START_RESULT Result) {
    Result->InterfaceVersion = TARVO_INTERFACE_VERSION;
    Result->Status = TARVO_START_FAILED;
    Result->ResultFlags = 0;
}

// The lookup key of the requested mount point: the mount point the new
// mount would store, so that every spelling of a taken letter (x, X:, x:\)
// finds the mount that holds it.
void BuildLookupKey(MountDescriptor* Key, PCWSTR MountPoint) {
    RtlZeroMemory(Key, sizeof(MountDescriptor));
    TarvoBuildMountPointText(Key->MountPoint, MountPoint);
}

// The volume GUID: the base GUID with Data2 and Data3 mixed with the mount
// counter before this mount, so the first mount uses the base unchanged.
GUID DeriveVolumeGuid(const GUID& Base, ULONG Counter) {
    GUID Volume = Base;
    Volume.Data2 = (USHORT)(Volume.Data2 ^ (USHORT)(Counter & 0xFFFF));
    Volume.Data3 = (USHORT)(Volume.Data3 ^ (USHORT)(Counter >> 16));
    return Volume;
}

// The tail of the link name from its last backslash, searched from the
// second-to-last character, at most 63 characters and a NUL.
void CopyDeviceName(PWCHAR Destination, PCUNICODE_STRING Link) {
    RtlZeroMemory(Destination, TARVO_DEVICE_NAME_CHARS * sizeof(WCHAR));
    if (TarvoIsEmptyString(Link)) {
        return;
    }
    LONG Chars = Link->Length / sizeof(WCHAR);
    LONG Start = 0;
    for (LONG Index = Chars - 2; Index >= 0; --Index) {
        if (Link->Buffer[Index] == TARVO_WIDE('\\')) {
            Start = Index;
            break;
        }
    }
    TarvoAppendBoundedText(Destination, TARVO_DEVICE_NAME_CHARS, Link->Buffer + Start,
                           (ULONG)(Chars - Start));
}

BOOLEAN HasTerminator(PCWSTR Text, ULONG Chars) {
    return TarvoBoundedTextLength(Text, Chars) < Chars;
}

// The drive-letter follow-up of a mount through the mount manager with
// conflict resolution: force the letter when the mount manager did not
// report it, then tell the service which letter it really got.
void CompleteDriveLetter(PTARVO_LOG_CONTEXT Log, PTARVO_GLOBAL Global, PDCB Dcb,
                         PEVENT_START_RESULT Result) {
    if (!Dcb->MountPointAssigned) {
        TarvoLogError(Log, STATUS_SUCCESS,
                      TARVO_WIDE("Warning: mount point creation is being forced."));
        Result->ResultFlags |= TARVO_RESULT_MOUNT_POINT_FORCED;
        TarvoCreateMountPoint(Dcb);
        if (!Dcb->MountPointAssigned) {
            Result->ResultFlags |= TARVO_RESULT_MOUNT_POINT_MISSING;
            TarvoLogError(Log, STATUS_SUCCESS,
                          TARVO_WIDE("Mount point was still not assigned after forcing."));
        }
    }

    // The mount manager's link reports may have rewritten the entry's mount
    // point; read it under the resource, since the entry may go with an
    // unmount at any time.
    WCHAR Actual[TARVO_DESCRIPTOR_MOUNT_POINT_CHARS];
    Actual[0] = 0;
    BOOLEAN Found = FALSE;
    ExEnterCriticalRegionAndAcquireResourceExclusive(&Global->Resource);
    MountEntry* Entry =
        TarvoFindMountEntryByDeviceName(Global, Dcb->DiskDeviceName, Dcb->UNCName, FALSE);
    if (Entry != nullptr) {
        RtlCopyMemory(Actual, Entry->Descriptor.MountPoint, sizeof(Actual));
        Found = TRUE;
    }
    ExReleaseResourceAndLeaveCriticalRegion(&Global->Resource);
    if (!Found) {
        return;
    }

    static const WCHAR Prefix[] = TARVO_DOS_DEVICES_PREFIX;
    BOOLEAN Prefixed = TRUE;
    for (ULONG Index = 0; Index < TARVO_DOS_DEVICES_PREFIX_CHARS; ++Index) {
        if (Actual[Index] != Prefix[Index]) {
            Prefixed = FALSE;
            break;
        }
    }
    if (Prefixed) {
        Result->ActualDriveLetter = Actual[TARVO_DOS_DEVICES_PREFIX_CHARS];
        TarvoLogInfo(Log, TARVO_WIDE("Returning actual mount point %c"), Result->ActualDriveLetter);
    } else {
        TarvoLogInfo(Log,
                     TARVO_WIDE("Warning: actual mount point %s does not have expected prefix."),
                     Actual);
    }
}

// The directory follow-up: the reparse point on the directory, once the
// mount manager has told the volume's own name during the mount.
void CompleteDirectoryMountPoint(PTARVO_LOG_CONTEXT Log, PTARVO_GLOBAL Global, PDCB Dcb) {
    if (Dcb->VolumeMountName == nullptr) {
        return;
    }
    ULONG Length = 0;
    PVOID Data = TarvoBuildMountPointReparseBuffer(Dcb->VolumeMountName, &Length);
    if (Data == nullptr) {
        return;
    }
    PUNICODE_STRING MountPoint = TarvoMountPointOf(Dcb);
    NTSTATUS Status =
        SendDirectoryFsctl(Global->DeviceObject, MountPoint, FSCTL_SET_REPARSE_POINT, Data, Length);
    ExFreePoolWithTag(Data, TARVO_POOL_TAG);
    if (NT_SUCCESS(Status)) {
        TarvoNotifyVolumeMountPoint(Dcb, TarvoMountPointCreated);
    } else {
        TarvoLogError(Log, Status, TARVO_WIDE("Failed to set reparse point on MountPoint %wZ"),
                      MountPoint);
    }
}

// The way out of every failure once the global resource is held: release
// it, leave the critical region, free the request's copy and the GUID text.
void LeaveAndFree(PTARVO_GLOBAL Global, PEVENT_START_REQUEST Request, PWCHAR GuidText) {
    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();
    ExFreePoolWithTag(GuidText, TARVO_POOL_TAG);
    ExFreePoolWithTag(Request, TARVO_POOL_TAG);
}

} // namespace

BOOLEAN TarvoReplaceDriveIfSameOwner(PTARVO_GLOBAL Global, MountEntry* Existing,
                                     const MountDescriptor* New) {
    TARVO_LOG_CONTEXT Log = TarvoLogContextOf(Global->DeviceObject);
    TarvoLogInfo(
        &Log,
        TARVO_WIDE("Mount point exists and TARVO_EVENT_REPLACE_TARVO_DRIVE_IF_EXISTS is set: %s"),
        New->MountPoint);
    if (!TarvoSameDeviceOwner(&Log, New->DiskDeviceObject, Existing->Descriptor.DiskDeviceObject)) {
        TarvoLogInfo(&Log, TARVO_WIDE("Not replacing existing drive with different owner."));
        return FALSE;
    }
    TarvoLogInfo(&Log, TARVO_WIDE("Unmounting the existing drive."));
    // The release removes the entry and frees it; only the key below is
    // used afterwards.
    TarvoUnmount(Existing->Descriptor.Dcb);
    if (TarvoFindMountEntry(Global, New, FALSE) != nullptr) {
        TarvoLogInfo(&Log,
                     TARVO_WIDE("Warning: old mount entry was not removed by unmount attempt."));
        return FALSE;
    }
    TarvoLogInfo(&Log, TARVO_WIDE("The existing mount entry is now gone."));
    return TRUE;
}

namespace {

// The mount request proper; the caller holds the global start resource.
NTSTATUS StartMount(PDEVICE_OBJECT DeviceObject, PIRP Irp, PTARVO_GLOBAL Global) {
    TARVO_LOG_CONTEXT Log = TarvoLogContextOf(DeviceObject);
    PVOID Buffer = TarvoGetInputBuffer(Irp);
    if (TarvoGetOutputLength(Irp) != sizeof(EVENT_START_RESULT) || Buffer == nullptr ||
        TarvoGetInputLength(Irp) < sizeof(EVENT_START_REQUEST)) {
        return TarvoLogError(&Log, STATUS_INSUFFICIENT_RESOURCES,
                             TARVO_WIDE("Buffer IN/OUT received do not match the expected size."));
    }
    PEVENT_START_RESULT Result = (PEVENT_START_RESULT)Buffer;

    PEVENT_START_REQUEST Request = (PEVENT_START_REQUEST)ExAllocatePoolWithTag(
        DriverPoolType, sizeof(EVENT_START_REQUEST), TARVO_POOL_TAG);
    PWCHAR GuidText =
        (PWCHAR)ExAllocatePoolWithTag(DriverPoolType, TARVO_GUID_TEXT_BYTES, TARVO_POOL_TAG);
    if (Request == nullptr || GuidText == nullptr) {
        if (Request != nullptr) {
            ExFreePoolWithTag(Request, TARVO_POOL_TAG);
        }
        if (GuidText != nullptr) {
            ExFreePoolWithTag(GuidText, TARVO_POOL_TAG);
        }
        return TarvoLogError(&Log, STATUS_INSUFFICIENT_RESOURCES,
                             TARVO_WIDE("Failed to allocate buffers in event start."));
    }
    RtlZeroMemory(GuidText, TARVO_GUID_TEXT_BYTES);
    RtlCopyMemory(Request, Buffer, sizeof(EVENT_START_REQUEST));

    BOOLEAN Valid = TRUE;
    if (!RtlEqualMemory(&Request->InterfaceVersion, &TARVO_INTERFACE_VERSION, sizeof(GUID))) {
        TarvoLogInfo(&Log, TARVO_WIDE("Driver version check in event start failed."));
        Valid = FALSE;
    }
    if (!HasTerminator(Request->MountPoint, TARVO_MOUNT_POINT_CHARS) ||
        !HasTerminator(Request->UNCName, TARVO_UNC_NAME_CHARS)) {
        TarvoLogInfo(
            &Log,
            TARVO_WIDE("MountPoint / UNCName provided are not null terminated in event start."));
        Valid = FALSE;
    }
    Result->ResultFlags = 0;
    if (!Valid) {
        WriteFailedResult(Result);
        ExFreePoolWithTag(GuidText, TARVO_POOL_TAG);
        ExFreePoolWithTag(Request, TARVO_POOL_TAG);
        return AnswerWithResult(Irp);
    }

    ULONG Flags = Request->Flags;
    ULONG VolumeDeviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
    ULONG Characteristics = 0;
    if (Request->DeviceType == TARVO_DEVICE_TYPE_NETWORK) {
        VolumeDeviceType = FILE_DEVICE_NETWORK_FILE_SYSTEM;
        Characteristics = FILE_REMOTE_DEVICE;
    }
    if (Flags & TARVO_EVENT_REMOVABLE_VOLUME) {
        Characteristics |= FILE_REMOVABLE_MEDIA;
    }
    if (Flags & TARVO_EVENT_READ_ONLY_VOLUME) {
        Characteristics |= FILE_READ_ONLY_DEVICE;
    }
    if (Flags & TARVO_EVENT_LOCK_DEBUGGING) {
        TarvoLogInfo(&Log,
                     TARVO_WIDE("Enabling lock debugging. This should be disabled in normal use."));
    }

    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);

    MountDescriptor Key;
    BuildLookupKey(&Key, Request->MountPoint);
    MountEntry* Existing = TarvoFindMountEntry(Global, &Key, FALSE);
    if (Existing != nullptr && !(Flags & TARVO_EVENT_RESOLVE_MOUNT_CONFLICTS)) {
        TarvoLogInfo(
            &Log, TARVO_WIDE("Mount point exists; TARVO_EVENT_RESOLVE_MOUNT_CONFLICTS not set: %s"),
            Key.MountPoint);
        WriteFailedResult(Result);
        LeaveAndFree(Global, Request, GuidText);
        return AnswerWithResult(Irp);
    }

    UNICODE_STRING GuidString;
    GUID VolumeGuid =
        DeriveVolumeGuid(Request->BaseGuid, ReadAcquire((volatile LONG*)&Global->MountCounter));
    NTSTATUS Status = RtlStringFromGUID(VolumeGuid, &GuidString);
    if (!NT_SUCCESS(Status)) {
        LeaveAndFree(Global, Request, GuidText);
        return TarvoLogError(&Log, Status, TARVO_WIDE("Failed to convert GUID to string."));
    }
    TarvoAppendBoundedText(GuidText, TARVO_GUID_TEXT_BYTES / sizeof(WCHAR), GuidString.Buffer,
                           GuidString.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&GuidString);

    ULONG MountId = (ULONG)InterlockedIncrement((volatile LONG*)&Global->MountCounter);

    PSECURITY_DESCRIPTOR SecurityDescriptor = nullptr;
    if (Request->VolumeSecurityDescriptorLength != 0) {
        SecurityDescriptor = Request->VolumeSecurityDescriptor;
        Characteristics |= FILE_DEVICE_SECURE_OPEN;
    }
    MountDescriptor New;
    Status = TarvoCreateDiskDevice(
        DeviceObject->DriverObject, MountId, Request->MountPoint, Request->UNCName,
        SecurityDescriptor, TARVO_SECURITY_DESCRIPTOR_BYTES, GuidText, Global, VolumeDeviceType,
        Characteristics, (Flags & TARVO_EVENT_LINK_IN_CALLER_CONTEXT) == 0,
        (Flags & TARVO_EVENT_USE_MOUNT_MANAGER) != 0, &New);
    if (!NT_SUCCESS(Status)) {
        LeaveAndFree(Global, Request, GuidText);
        return TarvoLogError(&Log, Status, TARVO_WIDE("Disk device creation failed."));
    }

    PDCB Dcb = New.Dcb;
    Dcb->OplocksEnabled = (Flags & TARVO_EVENT_OPLOCKS) != 0;
    Dcb->LogOplocks = (Flags & TARVO_EVENT_LOG_OPLOCKS) != 0;
    Dcb->BatchingEnabled = (Flags & TARVO_EVENT_BATCHING) != 0;
    Dcb->PagingSetInfoUnlocked = (Flags & TARVO_EVENT_PAGING_SET_INFO_UNLOCKED) != 0;
    Dcb->OpenBeforeWait = (Flags & TARVO_EVENT_OPEN_BEFORE_WAIT) != 0;
    Dcb->ResolveMountConflicts = (Flags & TARVO_EVENT_RESOLVE_MOUNT_CONFLICTS) != 0;
    BOOLEAN DriveLetter = TarvoIsMountPointDriveLetter(TarvoMountPointOf(Dcb));

    if (Flags & TARVO_EVENT_RESOLVE_MOUNT_CONFLICTS) {
        if (Existing != nullptr) {
            if (TarvoReplaceDriveIfSameOwner(Global, Existing, &New)) {
                Result->ResultFlags |= TARVO_RESULT_REPLACED_DRIVE;
            } else {
                Result->ResultFlags |= TARVO_RESULT_KEPT_OTHER_DRIVE;
                Dcb->ForceDriveLetterAutoAssignment = TRUE;
            }
        } else if (Flags & TARVO_EVENT_FORCE_AUTO_ASSIGN) {
            TarvoLogInfo(&Log, TARVO_WIDE("Forcing auto-assignment because the drive letter is in "
                                          "use by another driver."));
            Dcb->ForceDriveLetterAutoAssignment = TRUE;
        }
        if (!DriveLetter) {
            Dcb->ForceDriveLetterAutoAssignment = FALSE;
        }
        if (Dcb->ForceDriveLetterAutoAssignment) {
            Result->ResultFlags |= TARVO_RESULT_AUTO_ASSIGN_FORCED;
        }
    }

    if (TarvoInsertMountEntry(Global, &New, FALSE) == nullptr) {
        // Nothing else knows the new disk device yet: without an entry no
        // road could ever release it, so it goes with this failure.
        TarvoDestroyDiskDevice(Dcb);
        LeaveAndFree(Global, Request, GuidText);
        return TarvoLogError(&Log, STATUS_INSUFFICIENT_RESOURCES,
                             TARVO_WIDE("Failed to allocate new mount entry."));
    }
    TarvoLogInfo(&Log, TARVO_WIDE("Inserted new mount entry."));

    Dcb->LockDebugEnabled = (Flags & TARVO_EVENT_LOCK_DEBUGGING) != 0;
    Dcb->LocksInService = (Flags & TARVO_EVENT_LOCKS_IN_SERVICE) != 0;
    ULONG Counter = ReadAcquire((volatile LONG*)&Global->MountCounter);
    Result->DeviceNumber = Counter;
    Result->MountId = Counter;
    Result->Status = TARVO_START_MOUNTED;
    Result->InterfaceVersion = TARVO_INTERFACE_VERSION;
    CopyDeviceName(Result->DeviceName, Dcb->SymbolicLinkName);

    ULONG Timeout = TARVO_IRP_TIMEOUT_MINIMUM_MS;
    if (Request->IrpTimeout != 0) {
        Timeout = Request->IrpTimeout;
        if (Timeout < TARVO_IRP_TIMEOUT_MINIMUM_MS) {
            Timeout = TARVO_IRP_TIMEOUT_MINIMUM_MS;
        }
        if (Timeout > TARVO_IRP_TIMEOUT_MAXIMUM_MS) {
            Timeout = TARVO_IRP_TIMEOUT_MAXIMUM_MS;
        }
    }
    Dcb->IrpTimeout = Timeout;

    ULONG Interval = Request->FcbGarbageCollectionIntervalMs;
    if (Interval != 0 && Interval < TARVO_FCB_GC_MINIMUM_INTERVAL_MS) {
        TarvoLogInfo(
            &Log,
            TARVO_WIDE("Not using FCB garbage collection because the specified interval of %lu is "
                       "too low to be useful."),
            (unsigned long)Interval);
        Interval = 0;
    }
    Dcb->FcbGarbageCollectionIntervalMs = Interval;

    TarvoLogInfo(&Log, TARVO_WIDE("Event start using mount ID: %d; device name: %s."), (int)MountId,
                 Result->DeviceName);
    Dcb->StreamNamesEnabled = (Flags & TARVO_EVENT_STREAM_NAMES) != 0;

    // A delivery thread that cannot start leaves the mount without one; the
    // service's waits then time out like any unanswered request.
    TarvoStartDeliveryThread(Dcb);

    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();

    PDEVICE_OBJECT DiskDevice = New.DiskDeviceObject;
    IoVerifyVolume(DiskDevice, FALSE);

    if (Flags & TARVO_EVENT_USE_MOUNT_MANAGER) {
        if (DriveLetter) {
            if (Dcb->ResolveMountConflicts) {
                CompleteDriveLetter(&Log, Global, Dcb, Result);
            }
        } else {
            CompleteDirectoryMountPoint(&Log, Global, Dcb);
        }
    } else if (DriveLetter && !Dcb->ResolveMountConflicts && !Dcb->MountPointAssigned) {
        // The mount-volume request was to make the drive letter's link and
        // did not (the name is another owner's, or the link failed).
        Result->ResultFlags |= TARVO_RESULT_MOUNT_POINT_MISSING;
    }

    ULONG ResultFlags = Result->ResultFlags;
    ExFreePoolWithTag(GuidText, TARVO_POOL_TAG);
    ExFreePoolWithTag(Request, TARVO_POOL_TAG);
    TarvoLogInfo(&Log, TARVO_WIDE("Finished event start successfully with flags: %I32x"),
                 ResultFlags);
    return AnswerWithResult(Irp);
}

} // namespace

NTSTATUS TarvoEventStart(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    TARVO_LOG_CONTEXT Log = TarvoLogContextOf(DeviceObject);
    TarvoLogInfo(&Log, TARVO_WIDE("Entered event start."));

    PTARVO_GLOBAL Global = TarvoGlobalFromDevice(DeviceObject);
    if (Global == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // One mount request at a time, through to its answer. The global
    // resource alone is let go before the volume is mounted (the mount
    // manager's reports take it), and a second request could then replace
    // a mount whose volume is still being mounted: released under the
    // mount-volume request, its volume device went twice and its service
    // was told it had mounted. Waiting here, the second request finds the
    // first mount whole and replaces it the ordinary way.
    ExEnterCriticalRegionAndAcquireResourceExclusive(&Global->StartResource);
    NTSTATUS Status = StartMount(DeviceObject, Irp, Global);
    ExReleaseResourceAndLeaveCriticalRegion(&Global->StartResource);
    return Status;
}
