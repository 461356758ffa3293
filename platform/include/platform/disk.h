// Disk, storage and volume device controls and the records they answer
// with: what the volume and storage stacks and the mount manager ask a
// storage device (its geometry, partition, length, media types, device
// number, extents), and the controls that need no data. Every record is a
// wire format with static_asserts on its size and offsets.
#pragma once

#include "platform/io.h"

// ---------------------------------------------------------------------------
// Control codes (device types 7 disk, 0x2D mass storage, 0x56 volume).

#define IOCTL_DISK_GET_DRIVE_GEOMETRY 0x00070000u
#define IOCTL_DISK_GET_PARTITION_INFO 0x00074004u
// A code packs device type << 16, access << 14, function << 2 and method. Here that is 0x70000 +
// 0xC000 (read and write access) + 8 (function 2) + 0 (buffered) = 0x7C008.
#define IOCTL_DISK_SET_PARTITION_INFO 0x0007C008u
#define IOCTL_DISK_GET_DRIVE_LAYOUT 0x0007400Cu
#define IOCTL_DISK_VERIFY 0x00070014u
#define IOCTL_DISK_IS_WRITABLE 0x00070024u
// Carries no access bits, while IOCTL_DISK_GET_PARTITION_INFO requires read access (0x4000), so
// this one can be sent on a handle opened without it.
#define IOCTL_DISK_GET_PARTITION_INFO_EX 0x00070048u
#define IOCTL_DISK_GET_DRIVE_LAYOUT_EX 0x00070050u
#define IOCTL_DISK_GET_LENGTH_INFO 0x0007405Cu
#define IOCTL_DISK_CHECK_VERIFY 0x00074800u
#define IOCTL_DISK_MEDIA_REMOVAL 0x00074804u

// The same function, 0x200, as IOCTL_STORAGE_CHECK_VERIFY; only the read access bit 0x4000
// differs, so a switch must list both codes.
#define IOCTL_STORAGE_CHECK_VERIFY2 0x002D0800u
#define IOCTL_STORAGE_GET_MEDIA_TYPES_EX 0x002D0C04u
#define IOCTL_STORAGE_GET_HOTPLUG_INFO 0x002D0C14u
#define IOCTL_STORAGE_GET_DEVICE_NUMBER 0x002D1080u
#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400u
#define IOCTL_STORAGE_CHECK_VERIFY 0x002D4800u
#define IOCTL_STORAGE_MEDIA_REMOVAL 0x002D4804u
#define IOCTL_STORAGE_EJECT_MEDIA 0x002D4808u

#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS 0x00560000u
#define IOCTL_VOLUME_PHYSICAL_TO_LOGICAL 0x00560024u
#define IOCTL_VOLUME_IS_CLUSTERED 0x00560030u
#define IOCTL_VOLUME_GET_GPT_ATTRIBUTES 0x00560038u
// The one code here that is not METHOD_BUFFERED. Its low two bits are 2 (METHOD_OUT_DIRECT), so
// the output buffer is described by an MDL and the system buffer holds only the input.
#define IOCTL_VOLUME_READ_PLEX 0x0056402Eu
#define IOCTL_VOLUME_ONLINE 0x0056C008u
#define IOCTL_VOLUME_OFFLINE 0x0056C00Cu
#define IOCTL_VOLUME_PREPARE_FOR_CRITICAL_IO 0x0056C04Cu

// Each literal is rebuilt from its device type, function, method and access, so a mistyped digit
// stops the build instead of producing a request that no handler recognises.
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY == CTL_CODE(7, 0x00, METHOD_BUFFERED, 0));
static_assert(IOCTL_DISK_GET_PARTITION_INFO == CTL_CODE(7, 0x01, METHOD_BUFFERED, 1));
static_assert(IOCTL_DISK_SET_PARTITION_INFO == CTL_CODE(7, 0x02, METHOD_BUFFERED, 3));
static_assert(IOCTL_DISK_GET_DRIVE_LAYOUT == CTL_CODE(7, 0x03, METHOD_BUFFERED, 1));
static_assert(IOCTL_DISK_VERIFY == CTL_CODE(7, 0x05, METHOD_BUFFERED, 0));
static_assert(IOCTL_DISK_IS_WRITABLE == CTL_CODE(7, 0x09, METHOD_BUFFERED, 0));
static_assert(IOCTL_DISK_GET_PARTITION_INFO_EX == CTL_CODE(7, 0x12, METHOD_BUFFERED, 0));
static_assert(IOCTL_DISK_GET_DRIVE_LAYOUT_EX == CTL_CODE(7, 0x14, METHOD_BUFFERED, 0));
static_assert(IOCTL_DISK_GET_LENGTH_INFO == CTL_CODE(7, 0x17, METHOD_BUFFERED, 1));
static_assert(IOCTL_DISK_CHECK_VERIFY == CTL_CODE(7, 0x200, METHOD_BUFFERED, 1));
static_assert(IOCTL_DISK_MEDIA_REMOVAL == CTL_CODE(7, 0x201, METHOD_BUFFERED, 1));
static_assert(IOCTL_STORAGE_CHECK_VERIFY2 == CTL_CODE(0x2D, 0x200, METHOD_BUFFERED, 0));
static_assert(IOCTL_STORAGE_GET_MEDIA_TYPES_EX == CTL_CODE(0x2D, 0x301, METHOD_BUFFERED, 0));
static_assert(IOCTL_STORAGE_GET_HOTPLUG_INFO == CTL_CODE(0x2D, 0x305, METHOD_BUFFERED, 0));
static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == CTL_CODE(0x2D, 0x420, METHOD_BUFFERED, 0));
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == CTL_CODE(0x2D, 0x500, METHOD_BUFFERED, 0));
static_assert(IOCTL_STORAGE_CHECK_VERIFY == CTL_CODE(0x2D, 0x200, METHOD_BUFFERED, 1));
static_assert(IOCTL_STORAGE_MEDIA_REMOVAL == CTL_CODE(0x2D, 0x201, METHOD_BUFFERED, 1));
static_assert(IOCTL_STORAGE_EJECT_MEDIA == CTL_CODE(0x2D, 0x202, METHOD_BUFFERED, 1));
static_assert(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS == CTL_CODE(0x56, 0, METHOD_BUFFERED, 0));
static_assert(IOCTL_VOLUME_PHYSICAL_TO_LOGICAL == CTL_CODE(0x56, 9, METHOD_BUFFERED, 0));
static_assert(IOCTL_VOLUME_IS_CLUSTERED == CTL_CODE(0x56, 12, METHOD_BUFFERED, 0));
static_assert(IOCTL_VOLUME_GET_GPT_ATTRIBUTES == CTL_CODE(0x56, 14, METHOD_BUFFERED, 0));
static_assert(IOCTL_VOLUME_READ_PLEX == CTL_CODE(0x56, 11, METHOD_OUT_DIRECT, 1));
static_assert(IOCTL_VOLUME_ONLINE == CTL_CODE(0x56, 2, METHOD_BUFFERED, 3));
static_assert(IOCTL_VOLUME_OFFLINE == CTL_CODE(0x56, 3, METHOD_BUFFERED, 3));
static_assert(IOCTL_VOLUME_PREPARE_FOR_CRITICAL_IO == CTL_CODE(0x56, 0x13, METHOD_BUFFERED, 3));

// ---------------------------------------------------------------------------
// Records.

// Kinds of media of a disk geometry (the values the driver reports).
typedef enum _MEDIA_TYPE { Unknown = 0, RemovableMedia = 11, FixedMedia = 12 } MEDIA_TYPE;

// Kinds of media of the storage stack: the MEDIA_TYPE values, then its own
// from 0x20 on.
typedef enum _STORAGE_MEDIA_TYPE { DDS_4mm = 0x20 } STORAGE_MEDIA_TYPE;
// Both enums are fields of wire records, so a compiler that chose a smaller type for them would
// shift the fields behind. A STORAGE_MEDIA_TYPE can also carry 11 or 12 by cast, as these lie
// within the range of an enum that reaches 0x20.
static_assert(sizeof(MEDIA_TYPE) == 4 && sizeof(STORAGE_MEDIA_TYPE) == 4);

// The size in bytes is the product of the four counts: 100 cylinders of 255 tracks, 63 sectors and
// 512 bytes make 822,528,000. A disk need not end on a cylinder boundary, so the exact length
// comes from IOCTL_DISK_GET_LENGTH_INFO.
typedef struct _DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    ULONG TracksPerCylinder;
    ULONG SectorsPerTrack;
    ULONG BytesPerSector;
} DISK_GEOMETRY, *PDISK_GEOMETRY;
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(offsetof(DISK_GEOMETRY, MediaType) == 8);
static_assert(offsetof(DISK_GEOMETRY, BytesPerSector) == 20);

// The fields end at byte 28, and the 8-byte alignment of LARGE_INTEGER pads the record to 32. That
// padding is part of the stride between entries in DRIVE_LAYOUT_INFORMATION. Clear the record
// before filling it so that the padding holds no stale memory.
typedef struct _PARTITION_INFORMATION {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    ULONG HiddenSectors;
    ULONG PartitionNumber;
    UCHAR PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    BOOLEAN RewritePartition;
} PARTITION_INFORMATION, *PPARTITION_INFORMATION;
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(offsetof(PARTITION_INFORMATION, PartitionLength) == 8);
static_assert(offsetof(PARTITION_INFORMATION, PartitionType) == 24);

// The style stored in the _EX records below; it tells which member of their union is valid.
#define PARTITION_STYLE_MBR 0
#define PARTITION_STYLE_GPT 1

typedef struct _PARTITION_INFORMATION_MBR {
    UCHAR PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    // Starts at byte 4, after one byte of padding behind the three single-byte fields.
    ULONG HiddenSectors;
    GUID PartitionId;
} PARTITION_INFORMATION_MBR;
static_assert(sizeof(PARTITION_INFORMATION_MBR) == 24);

typedef struct _PARTITION_INFORMATION_GPT {
    GUID PartitionType;
    GUID PartitionId;
    ULONGLONG Attributes;
    // 36 two-byte units, 72 bytes; with the 40 bytes before them they make the 112 asserted below.
    // A 4-byte WCHAR would break the format.
    WCHAR Name[36];
} PARTITION_INFORMATION_GPT;
static_assert(sizeof(PARTITION_INFORMATION_GPT) == 112);

// Four bytes of padding follow PartitionStyle and two follow IsServicePartition, which puts the
// union at 32. The larger GPT member sets the size, 32 + 112 = 144, so an MBR entry takes just as
// much room and arrays have one stride for both styles.
typedef struct _PARTITION_INFORMATION_EX {
    ULONG PartitionStyle;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    ULONG PartitionNumber;
    BOOLEAN RewritePartition;
    BOOLEAN IsServicePartition;
    // Read only the member that PartitionStyle names; the other one shows the same bytes under a
    // different meaning.
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
    };
} PARTITION_INFORMATION_EX, *PPARTITION_INFORMATION_EX;
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionLength) == 16);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionNumber) == 24);
// Covers Gpt as well, since union members start at the same offset.
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32);

typedef struct _DRIVE_LAYOUT_INFORMATION {
    ULONG PartitionCount;
    ULONG Signature;
    // The first of PartitionCount entries; the rest follow directly in the caller's buffer.
    // Compute the size from the offset: four entries take 8 + 4 * 32 = 136 bytes. Adding to sizeof
    // would count the first entry twice.
    PARTITION_INFORMATION PartitionEntry[1];
} DRIVE_LAYOUT_INFORMATION, *PDRIVE_LAYOUT_INFORMATION;
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION) == 40);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == 8);

// Only 8 bytes, but within DRIVE_LAYOUT_INFORMATION_EX it shares a union with the 40-byte GPT
// form, so the entries do not move with the style.
typedef struct _DRIVE_LAYOUT_INFORMATION_MBR {
    ULONG Signature;
    ULONG CheckSum;
} DRIVE_LAYOUT_INFORMATION_MBR;

typedef struct _DRIVE_LAYOUT_INFORMATION_GPT {
    GUID DiskId;
    LARGE_INTEGER StartingUsableOffset;
    LARGE_INTEGER UsableLength;
    // Ends at byte 36; padding brings the record to 40, which the offset of PartitionEntry in the
    // next record relies on.
    ULONG MaxPartitionCount;
} DRIVE_LAYOUT_INFORMATION_GPT;
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_GPT) == 40);

typedef struct _DRIVE_LAYOUT_INFORMATION_EX {
    ULONG PartitionStyle;
    ULONG PartitionCount;
    union {
        DRIVE_LAYOUT_INFORMATION_MBR Mbr;
        DRIVE_LAYOUT_INFORMATION_GPT Gpt;
    };
    // Starts at 8 + 40 = 48 for both styles. A layout of four partitions takes 48 + 4 * 144 = 624
    // bytes, so check the output length against the real count, not against sizeof.
    PARTITION_INFORMATION_EX PartitionEntry[1];
} DRIVE_LAYOUT_INFORMATION_EX, *PDRIVE_LAYOUT_INFORMATION_EX;
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 192);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Mbr) == 8);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);

typedef struct _GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION, *PGET_LENGTH_INFORMATION;
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);

// DEVICE_MEDIA_INFO.MediaCharacteristics bits.
#define MEDIA_ERASEABLE 0x00000001u
// The MEDIA_ values are single bits to be combined: mounted read-write media give 0x80000008.
#define MEDIA_WRITE_ONCE 0x00000002u
#define MEDIA_READ_ONLY 0x00000004u
#define MEDIA_READ_WRITE 0x00000008u
#define MEDIA_WRITE_PROTECTED 0x00000100u
#define MEDIA_CURRENTLY_MOUNTED 0x80000000u

// The first 24 bytes follow the field order of DISK_GEOMETRY; the two added ULONGs bring the
// record to 32. The union has a single member but keeps the DeviceSpecific.DiskInfo path that
// users of the record spell out.
typedef struct _DEVICE_MEDIA_INFO {
    union {
        struct {
            LARGE_INTEGER Cylinders;
            STORAGE_MEDIA_TYPE MediaType;
            ULONG TracksPerCylinder;
            ULONG SectorsPerTrack;
            ULONG BytesPerSector;
            ULONG NumberMediaSides;
            ULONG MediaCharacteristics;
        } DiskInfo;
    } DeviceSpecific;
} DEVICE_MEDIA_INFO, *PDEVICE_MEDIA_INFO;
static_assert(sizeof(DEVICE_MEDIA_INFO) == 32);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.DiskInfo.NumberMediaSides) == 24);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.DiskInfo.MediaCharacteristics) == 28);

typedef struct _GET_MEDIA_TYPES {
    ULONG DeviceType;
    ULONG MediaInfoCount;
    // One record per supported media type, MediaInfoCount in all; two of them take 8 + 2 * 32 = 72
    // bytes.
    DEVICE_MEDIA_INFO MediaInfo[1];
} GET_MEDIA_TYPES, *PGET_MEDIA_TYPES;
static_assert(sizeof(GET_MEDIA_TYPES) == 40);
static_assert(offsetof(GET_MEDIA_TYPES, MediaInfo) == 8);

// Four single-byte flags behind a ULONG fill 8 bytes without padding; adding a flag would change
// the size.
typedef struct _STORAGE_HOTPLUG_INFO {
    ULONG Size;
    BOOLEAN MediaRemovable;
    BOOLEAN MediaHotplug;
    BOOLEAN DeviceHotplug;
    BOOLEAN WriteCacheEnableOverride;
} STORAGE_HOTPLUG_INFO, *PSTORAGE_HOTPLUG_INFO;
static_assert(sizeof(STORAGE_HOTPLUG_INFO) == 8);

// Made of ULONGs only, so it packs to 12 bytes and needs just 4-byte alignment, unlike the records
// with a LARGE_INTEGER.
typedef struct _STORAGE_DEVICE_NUMBER {
    ULONG DeviceType;
    ULONG DeviceNumber;
    ULONG PartitionNumber;
} STORAGE_DEVICE_NUMBER, *PSTORAGE_DEVICE_NUMBER;
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

// STORAGE_PROPERTY_QUERY.QueryType and the property identifiers asked.
#define PropertyStandardQuery 0
// Asks only whether the property is supported; the answer is the status, with no descriptor
// returned.
#define PropertyExistsQuery 1
#define StorageDeviceProperty 0
#define StorageAdapterProperty 1
#define StorageDeviceUniqueIdProperty 3

typedef struct _STORAGE_PROPERTY_QUERY {
    ULONG PropertyId;
    ULONG QueryType;
    // Starts at byte 8, with three bytes of padding after it. A query that has parameters runs on
    // past the end of the struct, so the input length tells how many there are.
    UCHAR AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY, *PSTORAGE_PROPERTY_QUERY;
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);
static_assert(offsetof(STORAGE_PROPERTY_QUERY, QueryType) == 4);

// Four bytes of padding follow DiskNumber to align StartingOffset, which gives 24 bytes rather
// than 20.
typedef struct _DISK_EXTENT {
    ULONG DiskNumber;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER ExtentLength;
} DISK_EXTENT, *PDISK_EXTENT;
static_assert(sizeof(DISK_EXTENT) == 24);

typedef struct _VOLUME_DISK_EXTENTS {
    ULONG NumberOfDiskExtents;
    // A volume that spans disks has one extent for each piece. Two extents take 8 + 2 * 24 = 56
    // bytes, more than the 32 of sizeof, which has room for one.
    DISK_EXTENT Extents[1];
} VOLUME_DISK_EXTENTS, *PVOLUME_DISK_EXTENTS;
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);
static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == 8);

// Bit 60 of the 64-bit attributes, so the test must be done in 64 bits; cast to ULONG the mask
// becomes 0 and never matches.
#define GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY 0x1000000000000000ull

typedef struct _VOLUME_GET_GPT_ATTRIBUTES_INFORMATION {
    ULONGLONG GptAttributes;
} VOLUME_GET_GPT_ATTRIBUTES_INFORMATION, *PVOLUME_GET_GPT_ATTRIBUTES_INFORMATION;
static_assert(sizeof(VOLUME_GET_GPT_ATTRIBUTES_INFORMATION) == 8);
