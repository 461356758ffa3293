// The mount manager's interface: the controls a file system sends to
// "\Device\MountPointManager" to announce a volume, make and remove its
// mount points and switch automatic drive letters, and the controls the
// mount manager sends back to a storage device to learn its names and to
// report the links it made for it. Every record is a wire format (names are
// UTF-16 without a terminator, found by offset and byte length from the
// start of the record), so each has static_asserts on its size and offsets.
#pragma once

#include "platform/io.h"

// The mount manager's own device.
#define MOUNTMGR_DEVICE_NAME u"\\Device\\MountPointManager"

// ---------------------------------------------------------------------------
// Controls sent to the mount manager (device type 0x6D, METHOD_BUFFERED).

#define MOUNTMGRCONTROLTYPE 0x0000006Du

#define IOCTL_MOUNTMGR_CREATE_POINT                                                                \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 0, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_DELETE_POINTS                                                               \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 1, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_QUERY_POINTS                                                                \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED                                                  \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 6, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED                                                  \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 7, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION                                                 \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 11, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT                                                            \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 15, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTMGR_SET_AUTO_MOUNT                                                              \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 16, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

static_assert(IOCTL_MOUNTMGR_CREATE_POINT == 0x6DC000u);
static_assert(IOCTL_MOUNTMGR_DELETE_POINTS == 0x6DC004u);
static_assert(IOCTL_MOUNTMGR_QUERY_POINTS == 0x6D0008u);
static_assert(IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED == 0x6DC018u);
static_assert(IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED == 0x6DC01Cu);
static_assert(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION == 0x6D402Cu);
static_assert(IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT == 0x6D003Cu);
static_assert(IOCTL_MOUNTMGR_SET_AUTO_MOUNT == 0x6DC040u);

// IOCTL_MOUNTMGR_CREATE_POINT input: make SymbolicLinkName (\DosDevices\X:
// or \??\Volume{...}) a mount point of the device DeviceName.
typedef struct _MOUNTMGR_CREATE_POINT_INPUT {
    USHORT SymbolicLinkNameOffset;
    USHORT SymbolicLinkNameLength;
    USHORT DeviceNameOffset;
    USHORT DeviceNameLength;
} MOUNTMGR_CREATE_POINT_INPUT, *PMOUNTMGR_CREATE_POINT_INPUT;
static_assert(sizeof(MOUNTMGR_CREATE_POINT_INPUT) == 8, "MOUNTMGR_CREATE_POINT_INPUT is 8 bytes");
static_assert(offsetof(MOUNTMGR_CREATE_POINT_INPUT, DeviceNameOffset) == 4, "DeviceNameOffset");

// One mount point, as a query criterion (IOCTL_MOUNTMGR_QUERY_POINTS and
// IOCTL_MOUNTMGR_DELETE_POINTS input: every name given must match, absent
// names have offset and length 0) and as an answer element.
typedef struct _MOUNTMGR_MOUNT_POINT {
    ULONG SymbolicLinkNameOffset;
    USHORT SymbolicLinkNameLength;
    USHORT Reserved1;
    ULONG UniqueIdOffset;
    USHORT UniqueIdLength;
    USHORT Reserved2;
    ULONG DeviceNameOffset;
    USHORT DeviceNameLength;
    USHORT Reserved3;
} MOUNTMGR_MOUNT_POINT, *PMOUNTMGR_MOUNT_POINT;
static_assert(sizeof(MOUNTMGR_MOUNT_POINT) == 24, "MOUNTMGR_MOUNT_POINT is 24 bytes");
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, SymbolicLinkNameLength) == 4,
              "SymbolicLinkNameLength");
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, UniqueIdOffset) == 8, "UniqueIdOffset");
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, UniqueIdLength) == 12, "UniqueIdLength");
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, DeviceNameOffset) == 16, "DeviceNameOffset");
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, DeviceNameLength) == 20, "DeviceNameLength");

// Answer of IOCTL_MOUNTMGR_QUERY_POINTS and IOCTL_MOUNTMGR_DELETE_POINTS:
// the points found (deleted), their names after the array. Size is the byte
// count the whole answer needs; when the output is shorter only Size is
// written and the answer is STATUS_BUFFER_OVERFLOW.
typedef struct _MOUNTMGR_MOUNT_POINTS {
    ULONG Size;
    ULONG NumberOfMountPoints;
    MOUNTMGR_MOUNT_POINT MountPoints[1];
} MOUNTMGR_MOUNT_POINTS, *PMOUNTMGR_MOUNT_POINTS;
static_assert(sizeof(MOUNTMGR_MOUNT_POINTS) == 32, "MOUNTMGR_MOUNT_POINTS is 32 bytes");
static_assert(offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) == 8, "MountPoints");

// IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION input: the device name of a
// volume the mount manager should take in now.
typedef struct _MOUNTMGR_TARGET_NAME {
    USHORT DeviceNameLength;
    WCHAR DeviceName[1];
} MOUNTMGR_TARGET_NAME, *PMOUNTMGR_TARGET_NAME;
static_assert(sizeof(MOUNTMGR_TARGET_NAME) == 4, "MOUNTMGR_TARGET_NAME is 4 bytes");
static_assert(offsetof(MOUNTMGR_TARGET_NAME, DeviceName) == 2, "DeviceName");

// IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED and _DELETED input: a directory
// (SourceVolumeName, a path such as \DosDevices\C:\mnt\x) now holds, or no
// longer holds, a mount point of the volume TargetVolumeName.
typedef struct _MOUNTMGR_VOLUME_MOUNT_POINT {
    USHORT SourceVolumeNameOffset;
    USHORT SourceVolumeNameLength;
    USHORT TargetVolumeNameOffset;
    USHORT TargetVolumeNameLength;
} MOUNTMGR_VOLUME_MOUNT_POINT, *PMOUNTMGR_VOLUME_MOUNT_POINT;
static_assert(sizeof(MOUNTMGR_VOLUME_MOUNT_POINT) == 8, "MOUNTMGR_VOLUME_MOUNT_POINT is 8 bytes");
static_assert(offsetof(MOUNTMGR_VOLUME_MOUNT_POINT, TargetVolumeNameOffset) == 4,
              "TargetVolumeNameOffset");

// Whether volumes that arrive get a drive letter on their own.
typedef enum _MOUNTMGR_AUTO_MOUNT_STATE { Disabled = 0, Enabled = 1 } MOUNTMGR_AUTO_MOUNT_STATE;
static_assert(sizeof(MOUNTMGR_AUTO_MOUNT_STATE) == 4, "MOUNTMGR_AUTO_MOUNT_STATE is 4 bytes");

// IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT output.
typedef struct _MOUNTMGR_QUERY_AUTO_MOUNT {
    MOUNTMGR_AUTO_MOUNT_STATE CurrentState;
} MOUNTMGR_QUERY_AUTO_MOUNT, *PMOUNTMGR_QUERY_AUTO_MOUNT;
static_assert(sizeof(MOUNTMGR_QUERY_AUTO_MOUNT) == 4, "MOUNTMGR_QUERY_AUTO_MOUNT is 4 bytes");

// IOCTL_MOUNTMGR_SET_AUTO_MOUNT input.
typedef struct _MOUNTMGR_SET_AUTO_MOUNT {
    MOUNTMGR_AUTO_MOUNT_STATE NewState;
} MOUNTMGR_SET_AUTO_MOUNT, *PMOUNTMGR_SET_AUTO_MOUNT;
static_assert(sizeof(MOUNTMGR_SET_AUTO_MOUNT) == 4, "MOUNTMGR_SET_AUTO_MOUNT is 4 bytes");

// ---------------------------------------------------------------------------
// Controls the mount manager sends to a storage device (device type 0x4D,
// METHOD_BUFFERED): three questions after a volume arrival, and the reports
// of the links it created and deleted for the device.

#define MOUNTDEVCONTROLTYPE 0x0000004Du

#define IOCTL_MOUNTDEV_QUERY_UNIQUE_ID                                                             \
    CTL_CODE(MOUNTDEVCONTROLTYPE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTDEV_QUERY_DEVICE_NAME                                                           \
    CTL_CODE(MOUNTDEVCONTROLTYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME                                                   \
    CTL_CODE(MOUNTDEVCONTROLTYPE, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTDEV_LINK_CREATED                                                                \
    CTL_CODE(MOUNTDEVCONTROLTYPE, 4, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTDEV_LINK_DELETED                                                                \
    CTL_CODE(MOUNTDEVCONTROLTYPE, 5, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTDEV_QUERY_STABLE_GUID                                                           \
    CTL_CODE(MOUNTDEVCONTROLTYPE, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID == 0x4D0000u);
static_assert(IOCTL_MOUNTDEV_QUERY_DEVICE_NAME == 0x4D0008u);
static_assert(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME == 0x4D000Cu);
static_assert(IOCTL_MOUNTDEV_LINK_CREATED == 0x4DC010u);
static_assert(IOCTL_MOUNTDEV_LINK_DELETED == 0x4DC014u);
static_assert(IOCTL_MOUNTDEV_QUERY_STABLE_GUID == 0x4D0018u);

// IOCTL_MOUNTDEV_QUERY_DEVICE_NAME output, and the input of both link
// reports: a counted name. A device whose output is too short for the name
// writes NameLength alone and answers STATUS_BUFFER_OVERFLOW.
typedef struct _MOUNTDEV_NAME {
    USHORT NameLength; // bytes of Name
    WCHAR Name[1];
} MOUNTDEV_NAME, *PMOUNTDEV_NAME;
static_assert(sizeof(MOUNTDEV_NAME) == 4, "MOUNTDEV_NAME is 4 bytes");
static_assert(offsetof(MOUNTDEV_NAME, Name) == 2, "MOUNTDEV_NAME.Name");

// IOCTL_MOUNTDEV_QUERY_UNIQUE_ID output: bytes that identify the volume
// across arrivals (the mount manager remembers drive letters by them).
typedef struct _MOUNTDEV_UNIQUE_ID {
    USHORT UniqueIdLength;
    UCHAR UniqueId[1];
} MOUNTDEV_UNIQUE_ID, *PMOUNTDEV_UNIQUE_ID;
static_assert(sizeof(MOUNTDEV_UNIQUE_ID) == 4, "MOUNTDEV_UNIQUE_ID is 4 bytes");
static_assert(offsetof(MOUNTDEV_UNIQUE_ID, UniqueId) == 2, "MOUNTDEV_UNIQUE_ID.UniqueId");

// IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME output: the link the device asks
// for (\DosDevices\X:). With UseOnlyIfThereAreNoOtherLinks the mount manager
// takes it only when it remembers no drive letter of its own for the volume.
typedef struct _MOUNTDEV_SUGGESTED_LINK_NAME {
    BOOLEAN UseOnlyIfThereAreNoOtherLinks;
    USHORT NameLength;
    WCHAR Name[1];
} MOUNTDEV_SUGGESTED_LINK_NAME, *PMOUNTDEV_SUGGESTED_LINK_NAME;
static_assert(sizeof(MOUNTDEV_SUGGESTED_LINK_NAME) == 6, "MOUNTDEV_SUGGESTED_LINK_NAME is 6 bytes");
static_assert(offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, NameLength) == 2, "NameLength");
static_assert(offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, Name) == 4, "Name");

// Device interface class of mounted volumes: {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}.
inline constexpr GUID MOUNTDEV_MOUNTED_DEVICE_GUID = {
    0x53F5630Du, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
