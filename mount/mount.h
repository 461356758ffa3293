// The mount subsystem's shared records and routines: the mount list and its
// descriptors, the disk device and its names, mount points (through the
// mount manager, symbolic links or directory reparse points), the answers
// of the disk device, the mount-volume request, and unmount with deferred
// device deletion. A mount starts at TarvoEventStart (global device),
// becomes a volume in TarvoMountVolume (sent by the I/O manager from
// IoVerifyVolume), and ends in TarvoEventRelease, which hands both devices
// to the deletion thread.
//
// Locks used here, in the order of core/control_blocks.h: the DCB Resource
// (mount-volume lookup), then the global Resource (mount list and
// pending-delete list; taken recursively), then the global
// MountManagerResource (auto-mount sequence). The DCB's RemoveLock guards
// the disk device: every disk device control and the release hold it.
#pragma once

#include "channel/channel.h"
#include "channel/protocol.h"
#include "core/control_blocks.h"
#include "core/driver.h"
#include "core/log.h"
#include "files/files.h"
#include "platform/rtl.h"

// ---------------------------------------------------------------------------
// Names and constants of a mount.

#define TARVO_DOS_DEVICES_PREFIX TARVO_WIDE("\\DosDevices\\")
#define TARVO_DOS_DEVICES_PREFIX_CHARS 12
#define TARVO_OBJECT_MANAGER_PREFIX TARVO_WIDE("\\??\\")
#define TARVO_VOLUME_DEVICE_PREFIX TARVO_WIDE("\\Device\\Volume")
#define TARVO_VOLUME_LINK_PREFIX TARVO_WIDE("\\DosDevices\\Global\\Volume")
#define TARVO_VOLUME_MOUNT_NAME_PREFIX TARVO_WIDE("\\??\\Volume{")

// Bound of the name buffers of the disk device creation: 512 bytes, 256
// characters with the terminator.
#define TARVO_NAME_BUFFER_CHARS 256

// The volume's label and serial number in its VPB.
#define TARVO_VOLUME_LABEL TARVO_WIDE("VANTORQUILLON")
#define TARVO_VOLUME_SERIAL_NUMBER 0x19831116u

// Request time-out bounds (milliseconds) and the shortest useful interval
// of the FCB garbage collector.
#define TARVO_IRP_TIMEOUT_MINIMUM_MS 15000u
#define TARVO_IRP_TIMEOUT_MAXIMUM_MS 300000u
#define TARVO_FCB_GC_MINIMUM_INTERVAL_MS 500u

// Characters of the mount descriptor's text fields.
#define TARVO_DESCRIPTOR_MOUNT_POINT_CHARS 260
#define TARVO_DESCRIPTOR_NAME_CHARS 64

// ---------------------------------------------------------------------------
// Mount list (mount/mount_list.cpp). Guarded by the global Resource.

// One mount; zero-filled with MountPoint or DeviceName set, also the key of
// a lookup.
typedef struct _MountDescriptor {
    ULONG Type; // volume device type: disk or network file system
    WCHAR MountPoint[TARVO_DESCRIPTOR_MOUNT_POINT_CHARS]; // DCB mount point text, NUL-terminated
    WCHAR UNCName[TARVO_DESCRIPTOR_NAME_CHARS];           // carried, never compared
    WCHAR DeviceName[TARVO_DESCRIPTOR_NAME_CHARS];        // \Device\Volume{GUID}
    PDCB Dcb;                                             // the mount's DCB
    PDEVICE_OBJECT DiskDeviceObject;                      // the disk device
    PDEVICE_OBJECT VolumeDeviceObject; // written by the mount-volume request; NULL before
} MountDescriptor;

// An element of the global MountEntryList.
typedef struct _MountEntry {
    LIST_ENTRY Link;            // global Resource
    MountDescriptor Descriptor; // global Resource
} MountEntry;

// The first entry matching Key: by MountPoint when the key's is not empty,
// else by DeviceName, exactly. LockGlobal: take the global Resource here;
// otherwise the caller holds it.
MountEntry* TarvoFindMountEntry(PTARVO_GLOBAL Global, const MountDescriptor* Key,
                                BOOLEAN LockGlobal);
// The entry of a disk device name (UNCName carried in the key); NULL when
// the key cannot be allocated or there is no name.
MountEntry* TarvoFindMountEntryByDeviceName(PTARVO_GLOBAL Global, PCUNICODE_STRING DeviceName,
                                            PCUNICODE_STRING UNCName, BOOLEAN LockGlobal);
// Appends a copy of Descriptor; NULL when pool is exhausted.
MountEntry* TarvoInsertMountEntry(PTARVO_GLOBAL Global, const MountDescriptor* Descriptor,
                                  BOOLEAN LockGlobal);
// Unlinks and frees Entry; takes the global Resource (recursively when the
// caller holds it).
void TarvoRemoveMountEntry(PTARVO_GLOBAL Global, MountEntry* Entry);

// Copies a NUL-terminated text into a fixed field of Chars characters,
// cutting it and always terminating.
void TarvoCopyBoundedText(PWCHAR Destination, ULONG Chars, PCWSTR Source);
// Appends a counted text to a NUL-terminated one inside a field of Chars
// characters, cutting it and always terminating.
void TarvoAppendBoundedText(PWCHAR Destination, ULONG Chars, PCWSTR Source, ULONG SourceChars);
// Length in characters of a NUL-terminated text within Chars, or Chars
// when there is no NUL.
ULONG TarvoBoundedTextLength(PCWSTR Text, ULONG Chars);

// ---------------------------------------------------------------------------
// Disk device (mount/disk_device.cpp).

// SecurityDescriptorLength bounds the descriptor (see TarvoSetVolumeSecurity).
NTSTATUS TarvoCreateDiskDevice(PDRIVER_OBJECT DriverObject, ULONG MountId, PCWSTR MountPoint,
                               PCWSTR UNCName, PSECURITY_DESCRIPTOR SecurityDescriptor,
                               ULONG SecurityDescriptorLength, PCWSTR GuidText,
                               PTARVO_GLOBAL Global, ULONG VolumeDeviceType,
                               ULONG DeviceCharacteristics, BOOLEAN LinkInSystemThread,
                               BOOLEAN UseMountManager, MountDescriptor* Descriptor);
// Applies the DACL of a self-relative descriptor of at most Length bytes
// to a device; STATUS_INVALID_SECURITY_DESCR when the descriptor does not
// hold together inside those bytes.
NTSTATUS TarvoSetVolumeSecurity(PDEVICE_OBJECT DeviceObject,
                                PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length);
// Undoes a successful TarvoCreateDiskDevice whose mount went no further:
// the link, the names, the resource and the device.
void TarvoDestroyDiskDevice(PDCB Dcb);
// The NT name a requested mount point (NUL-terminated, at most 260
// characters) stands for, into a buffer of TARVO_NAME_BUFFER_CHARS: empty
// for an empty request; for fewer than four characters a drive letter (X,
// x:, X:\ all give \DosDevices\X:); otherwise \DosDevices\ and the whole
// text. The DCB's mount point and the mount request's conflict check both
// use it, so that one mount point has one spelling.
void TarvoBuildMountPointText(PWCHAR Buffer, PCWSTR Requested);
// A new counted copy of a NUL-terminated text (record and text in two pool
// blocks); NULL when pool is exhausted or the text is over 32766 characters.
PUNICODE_STRING TarvoAllocateUnicodeString(PCWSTR Text);
// The same for a counted text.
PUNICODE_STRING TarvoAllocateCountedString(PCWSTR Text, ULONG Chars);
// Frees a string of TarvoAllocateUnicodeString (NULL is allowed).
void TarvoFreeUnicodeString(PUNICODE_STRING String);
// Frees MountPoint (and the one it replaced), SymbolicLinkName,
// DiskDeviceName, UNCName and VolumeMountName and clears each.
void TarvoFreeDcbNames(PDCB Dcb);
// The text of a counted string that TarvoAllocateUnicodeString made (its
// buffer is NUL-terminated); "" for NULL.
PCWSTR TarvoStringText(PCUNICODE_STRING String);
// The DCB's mount point. A link report may replace it once (the letter
// the mount manager chose instead), while a release or another report reads
// it: the pointer is swapped atomically and the string it replaced stays
// valid until the DCB's names are freed, so a reader takes it once with
// this and uses that copy of the pointer throughout.
inline PUNICODE_STRING TarvoMountPointOf(PDCB Dcb) {
    return (PUNICODE_STRING)ReadPointerAcquire((PVOID volatile*)&Dcb->MountPoint);
}
// TRUE when the string is NULL or has no characters.
inline BOOLEAN TarvoIsEmptyString(PCUNICODE_STRING String) {
    return String == nullptr || String->Length == 0 || String->Buffer == nullptr;
}

// Default security of disk devices and of the volume devices of network
// mounts.
#define TARVO_MOUNT_DEVICE_SDDL                                                                    \
    TARVO_WIDE("D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGX;;;RC)")

// ---------------------------------------------------------------------------
// Mount request (mount/event_start.cpp, device_owner.cpp).

// TRUE when both devices' owners could be read and are equal.
BOOLEAN TarvoSameDeviceOwner(PTARVO_LOG_CONTEXT Log, PDEVICE_OBJECT NewDevice,
                             PDEVICE_OBJECT OldDevice);
// Called with the global Resource held. Unmounts Existing when its owner is
// the new mount's; TRUE when its entry is gone afterwards.
BOOLEAN TarvoReplaceDriveIfSameOwner(PTARVO_GLOBAL Global, MountEntry* Existing,
                                     const MountDescriptor* New);

// ---------------------------------------------------------------------------
// Mount points (mount/mount_points.cpp, mount_manager_client.cpp,
// reparse_points.cpp).

typedef enum _TARVO_MOUNT_POINT_CHANGE {
    TarvoMountPointCreated,
    TarvoMountPointDeleted,
} TARVO_MOUNT_POINT_CHANGE;

// TRUE for exactly "\DosDevices\X:" (28 bytes, or 30 with a counted NUL).
BOOLEAN TarvoIsMountPointDriveLetter(PCUNICODE_STRING MountPoint);
void TarvoCreateMountPoint(PDCB Dcb);
void TarvoDeleteMountPoint(PDCB Dcb);
// Runs Routine(Dcb) on a new system thread and returns once it ended;
// nothing runs when the thread cannot be created.
void TarvoRunInSystemThread(PKSTART_ROUTINE Routine, PDCB Dcb);

NTSTATUS TarvoSendMountManagerIoctl(ULONG IoControlCode, PVOID Input, ULONG InputLength,
                                    PVOID Output, ULONG OutputLength);
NTSTATUS TarvoQueryAutoMount(PUCHAR State);
NTSTATUS TarvoSetAutoMount(UCHAR State);
NTSTATUS TarvoSendVolumeArrivalNotification(PCUNICODE_STRING DeviceName);
NTSTATUS TarvoMountManagerCreatePoint(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING DeviceName,
                                      PCUNICODE_STRING MountPoint);
NTSTATUS TarvoMountManagerDeletePoints(PCUNICODE_STRING SymbolicLinkName,
                                       PCUNICODE_STRING DeviceName);
NTSTATUS TarvoNotifyVolumeMountPoint(PDCB Dcb, TARVO_MOUNT_POINT_CHANGE Change);

// Mount-point reparse data for a volume name (\??\Volume{...}); *Length
// gets its size. NULL when pool is exhausted. Freed with ExFreePoolWithTag.
PVOID TarvoBuildMountPointReparseBuffer(PCUNICODE_STRING VolumeName, PULONG Length);
// The 24 bytes that delete a mount-point reparse point.
#define TARVO_DELETE_REPARSE_BUFFER_SIZE 24
PVOID TarvoBuildDeleteReparseBuffer();
// Sends a file-system control to the directory named by MountPoint (an NT
// name under \DosDevices\); DeviceObject only gives the log context.
NTSTATUS SendDirectoryFsctl(PDEVICE_OBJECT DeviceObject, PCUNICODE_STRING MountPoint,
                            ULONG FsControlCode, PVOID Input, ULONG InputLength);
// A new counted string with OldPrefix replaced by NewPrefix (not
// NUL-terminated); NULL when String does not start with OldPrefix or pool
// is exhausted. Freed with TarvoFreeUnicodeString.
PUNICODE_STRING TarvoChangePrefix(PCUNICODE_STRING String, PCWSTR OldPrefix, PCWSTR NewPrefix);

// ---------------------------------------------------------------------------
// The mount manager's questions and link reports to the disk device
// (mount/mount_manager_queries.cpp). Each returns the answer's status and
// leaves Information in the IRP. All but TarvoLinkDeleted run under the
// DCB's remove lock; TarvoLinkDeleted may release the volume and so runs
// without it.

NTSTATUS TarvoQueryDeviceName(PDCB Dcb, PIRP Irp);
NTSTATUS TarvoQuerySuggestedLinkName(PDCB Dcb, PIRP Irp);
NTSTATUS TarvoLinkCreated(PDCB Dcb, PIRP Irp);
NTSTATUS TarvoLinkDeleted(PDCB Dcb, PIRP Irp);

// ---------------------------------------------------------------------------
// Mount-volume request (mount/mount_volume.cpp).

// IRP_MN_MOUNT_VOLUME sent to the disk file-system device; the caller
// completes the IRP with the returned status.
NTSTATUS TarvoMountVolume(PDEVICE_OBJECT DeviceObject, PIRP Irp);
BOOLEAN TarvoIsValidDcb(PVOID DeviceExtension, PTARVO_LOG_CONTEXT LogContext, BOOLEAN Log);
void TarvoInitVpb(PVPB Vpb, PDEVICE_OBJECT VolumeDeviceObject);
// Set after the first successful mount; interlocked only.
extern volatile LONG VolumeMountedOnce;

// Completes every parked change notification of the volume.
void TarvoCleanupAllChangeNotificationWaiters(PVCB Vcb);

// ---------------------------------------------------------------------------
// Unmount and deletion (mount/unmount.cpp, event_release.cpp,
// device_deletion.cpp).

// RELEASE_MOUNT_POINT_REQUEST, the input of IOCTL_EVENT_RELEASE on the
// global device, is a wire record: channel/protocol.h.
// Longest name a release by mount point accepts, in bytes.
#define TARVO_RELEASE_NAME_MAXIMUM_BYTES 496

// An element of the global PendingDeleteList (global Resource).
typedef struct _TARVO_DELETE_ELEMENT {
    LIST_ENTRY Link;                   // global Resource
    PDEVICE_OBJECT DiskDeviceObject;   // NULL once deleted
    PDEVICE_OBJECT VolumeDeviceObject; // NULL when never mounted or deleted
    volatile LONG Passes;              // interlocked only; deletion passes that saw it
} TARVO_DELETE_ELEMENT, *PTARVO_DELETE_ELEMENT;

// DCB Flags bit of this subsystem: an event release has claimed the mount
// (set atomically before the release takes the remove lock), so that two
// roads arriving together run one release between them.
#define TARVO_DCB_RELEASE_CLAIMED 0x2
static_assert((TARVO_DCB_RELEASE_CLAIMED & (TARVO_DCB_RELEASING | TARVO_DCB_DEVICE_DELETED)) == 0,
              "DCB flag bits overlap");

// Passes an element must have seen before its devices may go.
#define TARVO_DELETION_MINIMUM_PASSES 3

void TarvoDeleteDeviceObject(PDCB Dcb);
void TarvoQueueDeviceDeletion(PTARVO_GLOBAL Global, PDEVICE_OBJECT DiskDeviceObject,
                              PDEVICE_OBJECT VolumeDeviceObject);
void TarvoStopTimeoutThread(PDCB Dcb);
void TarvoStopDeliveryThread(PDCB Dcb);

// The log context of the DCB's disk device (its driver object).
inline TARVO_LOG_CONTEXT TarvoDcbLogContext(PDCB Dcb) {
    TARVO_LOG_CONTEXT Context;
    Context.IoObject = Dcb->DriverObject;
    Context.MajorFunctionCode = 0;
    return Context;
}
