// Records of the file and volume information classes that set a file's
// state or describe a volume: what an application passes to
// NtSetInformationFile and NtQueryVolumeInformationFile, what the I/O
// manager reads of them itself (the target name of a rename or link, the
// length of a label), and what a file system receives in its system buffer
// and answers. Each record has the layout of the kernel's record of the
// same name; the class numbers are in platform/io.h.
#pragma once

#include "platform/io.h"

// ---------------------------------------------------------------------------
// Set-information records.

typedef struct _FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;
static_assert(sizeof(FILE_END_OF_FILE_INFORMATION) == 8, "FILE_END_OF_FILE_INFORMATION");

typedef struct _FILE_ALLOCATION_INFORMATION {
    LARGE_INTEGER AllocationSize;
} FILE_ALLOCATION_INFORMATION, *PFILE_ALLOCATION_INFORMATION;
static_assert(sizeof(FILE_ALLOCATION_INFORMATION) == 8, "FILE_ALLOCATION_INFORMATION");

typedef struct _FILE_VALID_DATA_LENGTH_INFORMATION {
    LARGE_INTEGER ValidDataLength;
} FILE_VALID_DATA_LENGTH_INFORMATION, *PFILE_VALID_DATA_LENGTH_INFORMATION;
static_assert(sizeof(FILE_VALID_DATA_LENGTH_INFORMATION) == 8,
              "FILE_VALID_DATA_LENGTH_INFORMATION");

typedef struct _FILE_DISPOSITION_INFORMATION {
    BOOLEAN DeleteFile; // TRUE: delete when the last handle closes; FALSE: undo that
} FILE_DISPOSITION_INFORMATION, *PFILE_DISPOSITION_INFORMATION;
static_assert(sizeof(FILE_DISPOSITION_INFORMATION) == 1, "FILE_DISPOSITION_INFORMATION");

// FILE_DISPOSITION_INFORMATION_EX.Flags.
#define FILE_DISPOSITION_DO_NOT_DELETE 0x00000000
#define FILE_DISPOSITION_DELETE 0x00000001
#define FILE_DISPOSITION_POSIX_SEMANTICS 0x00000002
#define FILE_DISPOSITION_FORCE_IMAGE_SECTION_CHECK 0x00000004
#define FILE_DISPOSITION_ON_CLOSE 0x00000008
#define FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE 0x00000010

typedef struct _FILE_DISPOSITION_INFORMATION_EX {
    ULONG Flags; // FILE_DISPOSITION_*
} FILE_DISPOSITION_INFORMATION_EX, *PFILE_DISPOSITION_INFORMATION_EX;
static_assert(sizeof(FILE_DISPOSITION_INFORMATION_EX) == 4, "FILE_DISPOSITION_INFORMATION_EX");

// FILE_RENAME_INFORMATION.Flags and FILE_LINK_INFORMATION.Flags of the Ex
// classes (the plain classes read the first byte as ReplaceIfExists).
#define FILE_RENAME_REPLACE_IF_EXISTS 0x00000001
#define FILE_RENAME_POSIX_SEMANTICS 0x00000002
#define FILE_RENAME_IGNORE_READONLY_ATTRIBUTE 0x00000040
#define FILE_LINK_REPLACE_IF_EXISTS 0x00000001
#define FILE_LINK_POSIX_SEMANTICS 0x00000002
#define FILE_LINK_IGNORE_READONLY_ATTRIBUTE 0x00000040

// A rename's or link's target. FileName (FileNameLength bytes, no
// terminator) is a full path when it starts with a backslash, relative to
// RootDirectory when that is given, and otherwise a name in the file's own
// directory.
typedef struct _FILE_RENAME_INFORMATION {
    union {
        BOOLEAN ReplaceIfExists; // FileRenameInformation
        ULONG Flags;             // FileRenameInformationEx: FILE_RENAME_*
    };
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_RENAME_INFORMATION, *PFILE_RENAME_INFORMATION;
static_assert(offsetof(FILE_RENAME_INFORMATION, RootDirectory) == 8, "RootDirectory");
static_assert(offsetof(FILE_RENAME_INFORMATION, FileNameLength) == 16, "FileNameLength");
static_assert(offsetof(FILE_RENAME_INFORMATION, FileName) == 20, "FileName");
static_assert(sizeof(FILE_RENAME_INFORMATION) == 24, "FILE_RENAME_INFORMATION is 24 bytes");

typedef struct _FILE_LINK_INFORMATION {
    union {
        BOOLEAN ReplaceIfExists; // FileLinkInformation
        ULONG Flags;             // FileLinkInformationEx: FILE_LINK_*
    };
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_LINK_INFORMATION, *PFILE_LINK_INFORMATION;
static_assert(offsetof(FILE_LINK_INFORMATION, RootDirectory) == 8, "RootDirectory");
static_assert(offsetof(FILE_LINK_INFORMATION, FileNameLength) == 16, "FileNameLength");
static_assert(offsetof(FILE_LINK_INFORMATION, FileName) == 20, "FileName");
static_assert(sizeof(FILE_LINK_INFORMATION) == 24, "FILE_LINK_INFORMATION is 24 bytes");

// ---------------------------------------------------------------------------
// Volume records.

typedef struct _FILE_FS_VOLUME_INFORMATION {
    LARGE_INTEGER VolumeCreationTime;
    ULONG VolumeSerialNumber;
    ULONG VolumeLabelLength; // bytes
    BOOLEAN SupportsObjects;
    WCHAR VolumeLabel[1];
} FILE_FS_VOLUME_INFORMATION, *PFILE_FS_VOLUME_INFORMATION;
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabelLength) == 12, "VolumeLabelLength");
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel) == 18, "VolumeLabel");
static_assert(sizeof(FILE_FS_VOLUME_INFORMATION) == 24, "FILE_FS_VOLUME_INFORMATION is 24 bytes");

typedef struct _FILE_FS_LABEL_INFORMATION {
    ULONG VolumeLabelLength; // bytes
    WCHAR VolumeLabel[1];
} FILE_FS_LABEL_INFORMATION, *PFILE_FS_LABEL_INFORMATION;
static_assert(offsetof(FILE_FS_LABEL_INFORMATION, VolumeLabel) == 4, "VolumeLabel");
static_assert(sizeof(FILE_FS_LABEL_INFORMATION) == 8, "FILE_FS_LABEL_INFORMATION is 8 bytes");

typedef struct _FILE_FS_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER AvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
} FILE_FS_SIZE_INFORMATION, *PFILE_FS_SIZE_INFORMATION;
static_assert(sizeof(FILE_FS_SIZE_INFORMATION) == 24, "FILE_FS_SIZE_INFORMATION is 24 bytes");

typedef struct _FILE_FS_DEVICE_INFORMATION {
    DEVICE_TYPE DeviceType;
    ULONG Characteristics; // FILE_* device characteristics, FILE_DEVICE_IS_MOUNTED
} FILE_FS_DEVICE_INFORMATION, *PFILE_FS_DEVICE_INFORMATION;
static_assert(sizeof(FILE_FS_DEVICE_INFORMATION) == 8, "FILE_FS_DEVICE_INFORMATION is 8 bytes");

typedef struct _FILE_FS_ATTRIBUTE_INFORMATION {
    ULONG FileSystemAttributes; // FILE_CASE_SENSITIVE_SEARCH...
    LONG MaximumComponentNameLength;
    ULONG FileSystemNameLength; // bytes
    WCHAR FileSystemName[1];
} FILE_FS_ATTRIBUTE_INFORMATION, *PFILE_FS_ATTRIBUTE_INFORMATION;
static_assert(offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName) == 12, "FileSystemName");
static_assert(sizeof(FILE_FS_ATTRIBUTE_INFORMATION) == 16, "FILE_FS_ATTRIBUTE_INFORMATION");

typedef struct _FILE_FS_FULL_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER CallerAvailableAllocationUnits;
    LARGE_INTEGER ActualAvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
} FILE_FS_FULL_SIZE_INFORMATION, *PFILE_FS_FULL_SIZE_INFORMATION;
static_assert(sizeof(FILE_FS_FULL_SIZE_INFORMATION) == 32, "FILE_FS_FULL_SIZE_INFORMATION");

typedef struct _FILE_FS_SECTOR_SIZE_INFORMATION {
    ULONG LogicalBytesPerSector;
    ULONG PhysicalBytesPerSectorForAtomicity;
    ULONG PhysicalBytesPerSectorForPerformance;
    ULONG FileSystemEffectivePhysicalBytesPerSectorForAtomicity;
    ULONG Flags;
    ULONG ByteOffsetForSectorAlignment;
    ULONG ByteOffsetForPartitionAlignment;
} FILE_FS_SECTOR_SIZE_INFORMATION, *PFILE_FS_SECTOR_SIZE_INFORMATION;
static_assert(sizeof(FILE_FS_SECTOR_SIZE_INFORMATION) == 28, "FILE_FS_SECTOR_SIZE_INFORMATION");

// The kernel form of a volume information set (a label, the volume
// flags...), with the checks the user-mode call makes but no access check.
NTSTATUS ZwSetVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                    PVOID FsInformation, ULONG Length,
                                    FS_INFORMATION_CLASS FsInformationClass);
