// Reparse points: the file-system controls that set, read and remove one on
// a file or directory, the reparse data record with its mount-point and
// symbolic-link forms, and the tag values. A directory holding a mount-point
// reparse point leads opens into another volume: the file system answers an
// open that reaches it with STATUS_REPARSE and the data, and the I/O manager
// opens the substitute name followed by what was left of the original name.
#pragma once

#include "platform/io.h"

// File-system controls (device type 9, METHOD_BUFFERED).
#define FSCTL_SET_REPARSE_POINT CTL_CODE(9, 41, METHOD_BUFFERED, FILE_SPECIAL_ACCESS)
#define FSCTL_GET_REPARSE_POINT CTL_CODE(9, 42, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_DELETE_REPARSE_POINT CTL_CODE(9, 43, METHOD_BUFFERED, FILE_SPECIAL_ACCESS)
static_assert(FSCTL_SET_REPARSE_POINT == 0x900A4u);
static_assert(FSCTL_GET_REPARSE_POINT == 0x900A8u);
static_assert(FSCTL_DELETE_REPARSE_POINT == 0x900ACu);

// Tags. Bit 31 marks the system's own tags, bit 29 a name surrogate (the
// point stands for another named entity); 0 and 1 are reserved.
#define IO_REPARSE_TAG_RESERVED_ZERO 0x00000000u
#define IO_REPARSE_TAG_RESERVED_ONE 0x00000001u
#define IO_REPARSE_TAG_RESERVED_RANGE IO_REPARSE_TAG_RESERVED_ONE
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003u
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu
#define IsReparseTagMicrosoft(Tag) (((Tag)&0x80000000u) != 0)
#define IsReparseTagNameSurrogate(Tag) (((Tag)&0x20000000u) != 0)

// Largest reparse data a file system keeps (header included).
#define MAXIMUM_REPARSE_DATA_BUFFER_SIZE (16 * 1024)

// Irp->IoStatus.Information of a STATUS_REPARSE answer to an open: either
// IO_REPARSE (the file object's FileName now holds the full name to open)
// or a reparse tag (Irp->Tail.Overlay.AuxiliaryBuffer holds the reparse
// data, allocated from pool, which the I/O manager frees).
#define IO_REPARSE 0x0
#define IO_REMOUNT 0x1

// The reparse data record. ReparseDataLength counts the bytes after the
// 8-byte header. In a STATUS_REPARSE answer to an open, Reserved is the
// number of bytes at the end of the opened name that were not yet parsed
// when the reparse point was met; they are appended to the substitute name.
typedef struct _REPARSE_DATA_BUFFER {
    ULONG ReparseTag;
    USHORT ReparseDataLength;
    USHORT Reserved;
    union {
        struct {
            USHORT SubstituteNameOffset; // bytes, from PathBuffer
            USHORT SubstituteNameLength; // bytes, without a terminator
            USHORT PrintNameOffset;
            USHORT PrintNameLength;
            ULONG Flags;
            WCHAR PathBuffer[1];
        } SymbolicLinkReparseBuffer;
        struct {
            USHORT SubstituteNameOffset;
            USHORT SubstituteNameLength;
            USHORT PrintNameOffset;
            USHORT PrintNameLength;
            WCHAR PathBuffer[1];
        } MountPointReparseBuffer;
        struct {
            UCHAR DataBuffer[1];
        } GenericReparseBuffer;
    };
} REPARSE_DATA_BUFFER, *PREPARSE_DATA_BUFFER;
static_assert(offsetof(REPARSE_DATA_BUFFER, ReparseDataLength) == 4, "ReparseDataLength");
static_assert(offsetof(REPARSE_DATA_BUFFER, Reserved) == 6, "Reserved");
static_assert(offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.SubstituteNameOffset) == 8,
              "MountPointReparseBuffer.SubstituteNameOffset");
static_assert(offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.SubstituteNameLength) == 10,
              "MountPointReparseBuffer.SubstituteNameLength");
static_assert(offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PrintNameOffset) == 12,
              "MountPointReparseBuffer.PrintNameOffset");
static_assert(offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PrintNameLength) == 14,
              "MountPointReparseBuffer.PrintNameLength");
static_assert(offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer) == 16,
              "MountPointReparseBuffer.PathBuffer");
static_assert(offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.Flags) == 16,
              "SymbolicLinkReparseBuffer.Flags");
static_assert(offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer) == 20,
              "SymbolicLinkReparseBuffer.PathBuffer");
static_assert(sizeof(REPARSE_DATA_BUFFER) == 24, "REPARSE_DATA_BUFFER is 24 bytes");

#define REPARSE_DATA_BUFFER_HEADER_SIZE offsetof(REPARSE_DATA_BUFFER, GenericReparseBuffer)
static_assert(REPARSE_DATA_BUFFER_HEADER_SIZE == 8, "reparse header is 8 bytes");
// Header of the form that carries a GUID (third-party tags); a deletion
// request may be this long with no data.
#define REPARSE_GUID_DATA_BUFFER_HEADER_SIZE 24

// Statuses of reparse-point requests.
#ifndef STATUS_IO_REPARSE_TAG_INVALID
#define STATUS_IO_REPARSE_TAG_INVALID ((NTSTATUS)0xC0000276u)
#endif
#ifndef STATUS_IO_REPARSE_TAG_MISMATCH
#define STATUS_IO_REPARSE_TAG_MISMATCH ((NTSTATUS)0xC0000277u)
#endif
#ifndef STATUS_IO_REPARSE_DATA_INVALID
#define STATUS_IO_REPARSE_DATA_INVALID ((NTSTATUS)0xC0000278u)
#endif
#ifndef STATUS_REPARSE_POINT_NOT_RESOLVED
#define STATUS_REPARSE_POINT_NOT_RESOLVED ((NTSTATUS)0xC0000280u)
#endif
#ifndef STATUS_REPARSE_ATTRIBUTE_CONFLICT
#define STATUS_REPARSE_ATTRIBUTE_CONFLICT ((NTSTATUS)0xC00002B2u)
#endif
