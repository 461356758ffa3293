// The check a directory listing from the service passes before the caller
// sees it: the caller walks the entries by their NextEntryOffset and reads
// each name by its FileNameLength, so every entry, with its name, must lie
// inside the bytes answered. For the classes whose layout the driver knows
// the names are checked too; for the others only the chain.
#include "ops/ops.h"
#include "platform/rtl.h"

namespace {

// Where an entry of a class keeps its name's length and its name.
typedef struct _ENTRY_LAYOUT {
    ULONG NameLengthOffset; // of the 32-bit FileNameLength
    ULONG NameOffset;       // of FileName
} ENTRY_LAYOUT;

BOOLEAN LayoutOf(FILE_INFORMATION_CLASS Class, ENTRY_LAYOUT* Layout) {
    switch (Class) {
    case FileDirectoryInformation:
        *Layout = {offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength),
                   offsetof(FILE_DIRECTORY_INFORMATION, FileName)};
        return TRUE;
    case FileFullDirectoryInformation:
        *Layout = {offsetof(FILE_FULL_DIR_INFORMATION, FileNameLength),
                   offsetof(FILE_FULL_DIR_INFORMATION, FileName)};
        return TRUE;
    case FileBothDirectoryInformation:
        *Layout = {offsetof(FILE_BOTH_DIR_INFORMATION, FileNameLength),
                   offsetof(FILE_BOTH_DIR_INFORMATION, FileName)};
        return TRUE;
    case FileNamesInformation:
        *Layout = {offsetof(FILE_NAMES_INFORMATION, FileNameLength),
                   offsetof(FILE_NAMES_INFORMATION, FileName)};
        return TRUE;
    case FileIdBothDirectoryInformation:
        *Layout = {offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileNameLength),
                   offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName)};
        return TRUE;
    case FileIdFullDirectoryInformation:
        *Layout = {offsetof(FILE_ID_FULL_DIR_INFORMATION, FileNameLength),
                   offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName)};
        return TRUE;
    case FileIdExtdDirectoryInformation:
        *Layout = {offsetof(FILE_ID_EXTD_DIR_INFORMATION, FileNameLength),
                   offsetof(FILE_ID_EXTD_DIR_INFORMATION, FileName)};
        return TRUE;
    case FileIdExtdBothDirectoryInformation:
        *Layout = {offsetof(FILE_ID_EXTD_BOTH_DIR_INFORMATION, FileNameLength),
                   offsetof(FILE_ID_EXTD_BOTH_DIR_INFORMATION, FileName)};
        return TRUE;
    default:
        return FALSE;
    }
}

ULONG ReadUlong(const UCHAR* Bytes) {
    ULONG Value;
    RtlCopyMemory(&Value, Bytes, sizeof(Value));
    return Value;
}

} // namespace

BOOLEAN TarvoDirectoryEntriesFit(FILE_INFORMATION_CLASS Class, const UCHAR* Entries, ULONG Length) {
    ENTRY_LAYOUT Layout;
    BOOLEAN Known = LayoutOf(Class, &Layout);
    if (Length == 0) {
        return TRUE; // nothing answered, nothing to follow
    }
    ULONGLONG Offset = 0;
    while (Offset < Length) {
        if (Offset + sizeof(ULONG) > Length) {
            return FALSE;
        }
        if (Known) {
            if (Offset + Layout.NameOffset > Length) {
                return FALSE;
            }
            ULONGLONG NameEnd =
                Offset + Layout.NameOffset + ReadUlong(Entries + Offset + Layout.NameLengthOffset);
            if (NameEnd > Length) {
                return FALSE;
            }
        }
        ULONG Next = ReadUlong(Entries + Offset);
        if (Next == 0) {
            return TRUE;
        }
        Offset += Next;
    }
    // The chain's last offset pointed at or past the end of the answer.
    return FALSE;
}
