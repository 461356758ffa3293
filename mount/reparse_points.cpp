// Directory mount points: a mount-point reparse point on an existing
// directory of another volume (the system volume), whose substitute name is
// the volume's \??\Volume{...} name, so that opens through the directory
// reach the mounted volume. The mount request sets it once the mount
// manager has told the volume's name; the unmount removes it. The directory
// is opened by its \??\ name from the DCB's \DosDevices\ mount point.
#include "core/driver.h"
#include "mount/mount.h"
#include "platform/reparse.h"
#include "platform/rtl.h"

// Sizes are in bytes. A 48-character volume name gives NameLength 96 and Size 118: 16 bytes of
// header and name fields, 96 of name, 2 of backslash and two 2-byte terminators. Returns null when
// the pool is exhausted, leaving *Length unset; otherwise the caller owns the block, allocated
// under TARVO_POOL_TAG.
PVOID TarvoBuildMountPointReparseBuffer(PCUNICODE_STRING VolumeName, PULONG Length) {
    USHORT NameLength = VolumeName->Length;
    // Header (8), the four name fields (8), the name, its closing backslash,
    // the substitute name's terminator and the empty print name's.
    ULONG Size = (ULONG)NameLength + 22;
    PUCHAR Buffer = (PUCHAR)ExAllocatePoolWithTag(DriverPoolType, Size, TARVO_POOL_TAG);
    if (Buffer == nullptr) {
        return nullptr;
    }
    // Both terminators come from this zeroing; no later line writes them.
    RtlZeroMemory(Buffer, Size);
    PREPARSE_DATA_BUFFER Data = (PREPARSE_DATA_BUFFER)Buffer;
    Data->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    // Counts what follows the 8-byte header, so Size - 8: 110 for a 96-byte name.
    Data->ReparseDataLength = (USHORT)(NameLength + 14);
    Data->Reserved = 0;
    Data->MountPointReparseBuffer.SubstituteNameOffset = 0;
    // Includes the closing backslash but not the terminator: 98 for a 96-byte name.
    Data->MountPointReparseBuffer.SubstituteNameLength = (USHORT)(NameLength + 2);
    // The empty print name starts past the backslash and the terminator, at 100 for a 96-byte
    // name, relative to PathBuffer.
    Data->MountPointReparseBuffer.PrintNameOffset = (USHORT)(NameLength + 4);
    Data->MountPointReparseBuffer.PrintNameLength = 0;
    PUCHAR Path = Buffer + offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer);
    if (NameLength != 0) {
        RtlCopyMemory(Path, VolumeName->Buffer, NameLength);
    }
    WCHAR Backslash = TARVO_WIDE('\\');
    // Path is a byte pointer, so NameLength offsets it without scaling.
    RtlCopyMemory(Path + NameLength, &Backslash, sizeof(Backslash));
    *Length = Size;
    return Buffer;
}

// Deletion needs only the tag of the point to remove, with a data length of zero, which the
// zeroing supplies. Null when the pool is exhausted; the caller owns the block.
PVOID TarvoBuildDeleteReparseBuffer() {
    PUCHAR Buffer = (PUCHAR)ExAllocatePoolWithTag(DriverPoolType, TARVO_DELETE_REPARSE_BUFFER_SIZE,
                                                  TARVO_POOL_TAG);
    if (Buffer == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(Buffer, TARVO_DELETE_REPARSE_BUFFER_SIZE);
    ((PREPARSE_DATA_BUFFER)Buffer)->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    return Buffer;
}

// Returns a new string, or null when the prefix is missing, the result is too long or the pool is
// exhausted. The prefix match is case-sensitive. Descriptor and characters are two separate
// allocations, both owned by the caller.
PUNICODE_STRING TarvoChangePrefix(PCUNICODE_STRING String, PCWSTR OldPrefix, PCWSTR NewPrefix) {
    UNICODE_STRING Old;
    UNICODE_STRING New;
    RtlInitUnicodeString(&Old, OldPrefix);
    RtlInitUnicodeString(&New, NewPrefix);
    if (String == nullptr || String->Buffer == nullptr ||
        !RtlPrefixUnicodeString(&Old, String, FALSE)) {
        return nullptr;
    }
    ULONG Length = (ULONG)New.Length + String->Length - Old.Length;
    // UNICODE_STRING holds its lengths in a USHORT; a longer result would be truncated below.
    if (Length > 0xFFFF) {
        return nullptr;
    }
    PUNICODE_STRING Result = (PUNICODE_STRING)ExAllocatePoolWithTag(
        DriverPoolType, sizeof(UNICODE_STRING), TARVO_POOL_TAG);
    if (Result == nullptr) {
        return nullptr;
    }
    // An empty result still gets a one-byte block, so Buffer is never null on success. No
    // terminator is added: readers must go by Length.
    PWCHAR Buffer =
        (PWCHAR)ExAllocatePoolWithTag(DriverPoolType, Length == 0 ? 1 : Length, TARVO_POOL_TAG);
    if (Buffer == nullptr) {
        ExFreePoolWithTag(Result, TARVO_POOL_TAG);
        return nullptr;
    }
    RtlCopyMemory(Buffer, New.Buffer, New.Length);
    RtlCopyMemory((PUCHAR)Buffer + New.Length, (PUCHAR)String->Buffer + Old.Length,
                  String->Length - Old.Length);
    Result->Buffer = Buffer;
    Result->Length = (USHORT)Length;
    Result->MaximumLength = (USHORT)Length;
    return Result;
}

NTSTATUS SendDirectoryFsctl(PDEVICE_OBJECT DeviceObject, PCUNICODE_STRING MountPoint,
                            ULONG FsControlCode, PVOID Input, ULONG InputLength) {
    TARVO_LOG_CONTEXT Log = TarvoLogContextOf(DeviceObject);
    PUNICODE_STRING Name =
        TarvoChangePrefix(MountPoint, TARVO_DOS_DEVICES_PREFIX, TARVO_OBJECT_MANAGER_PREFIX);
    // Running out of pool also ends here and is reported as an invalid parameter.
    if (Name == nullptr) {
        return TarvoLogError(&Log, STATUS_INVALID_PARAMETER,
                             TARVO_WIDE("  Failed to change prefix for %wZ\n"), MountPoint);
    }

    OBJECT_ATTRIBUTES Attributes;
    // A kernel handle stays out of the current process's handle table, so user code there cannot
    // use or close it.
    InitializeObjectAttributes(&Attributes, Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    IO_STATUS_BLOCK IoStatus;
    HANDLE Handle = nullptr;
    // FILE_OPEN_REPARSE_POINT opens the directory itself; without it, an open of an existing mount
    // point would be redirected to the mounted volume and the control would miss the directory.
    NTSTATUS Status = ZwOpenFile(&Handle, FILE_WRITE_ATTRIBUTES, &Attributes, &IoStatus,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT);
    if (!NT_SUCCESS(Status)) {
        TarvoLogError(&Log, Status,
                      TARVO_WIDE("SendDirectoryFsctl - ZwOpenFile failed to open %wZ\n"), Name);
    } else {
        Status = ZwFsControlFile(Handle, nullptr, nullptr, nullptr, &IoStatus, FsControlCode, Input,
                                 InputLength, nullptr, 0);
        if (!NT_SUCCESS(Status)) {
            TarvoLogError(
                &Log, Status,
                TARVO_WIDE("SendDirectoryFsctl - ZwFsControlFile Code %X on %wZ failed\n"),
                FsControlCode, Name);
        } else {
            Status = STATUS_SUCCESS;
        }
        ZwClose(Handle);
    }
    // Freed last, since both failure messages above print it.
    TarvoFreeUnicodeString(Name);
    return Status;
}
