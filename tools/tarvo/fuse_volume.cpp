// The FUSE bridge's Nt calls on the volume: see fuse_volume.h. Every
// handle is opened for synchronous I/O, so each call waits for its request
// and its status block is written when it returns.
#include "tarvo/fuse_volume.h"

#include <cstring>
#include <memory>

#include "hosted/user.h"
#include "platform/information.h"
#include "service/native_calls.h"

namespace tarvo::cli::fuse {

namespace {

// Wraps each volume operation in one or two synchronous Nt calls and hands the NTSTATUS back for
// the caller to translate. Open prefixes the path with Root and yields the handle that the other
// methods work on, until Close ends it. No method here keeps state between calls, so access
// rights, offsets and lock ranges are the caller's to get right. Where a newer information class
// may be unknown to the file system, List, Delete and Rename try it first and repeat the request
// with the plain class. Counted only borrows its text, which must outlive the returned string.
UNICODE_STRING Counted(const std::u16string& Text) {
    UNICODE_STRING S;
    S.Length = static_cast<USHORT>(Text.size() * sizeof(char16_t));
    S.MaximumLength = S.Length;
    S.Buffer = const_cast<PWSTR>(Text.c_str());
    return S;
}

// The largest path a counted string holds, in characters.
constexpr size_t MaxPath = 0xFFFE / sizeof(char16_t);

FileFacts FactsOf(const FILE_ALL_INFORMATION& All) {
    FileFacts Facts;
    Facts.Attributes = All.BasicInformation.FileAttributes;
    Facts.CreationTime = All.BasicInformation.CreationTime.QuadPart;
    Facts.LastAccessTime = All.BasicInformation.LastAccessTime.QuadPart;
    Facts.LastWriteTime = All.BasicInformation.LastWriteTime.QuadPart;
    Facts.ChangeTime = All.BasicInformation.ChangeTime.QuadPart;
    Facts.EndOfFile = All.StandardInformation.EndOfFile.QuadPart;
    Facts.AllocationSize = All.StandardInformation.AllocationSize.QuadPart;
    Facts.NumberOfLinks = All.StandardInformation.NumberOfLinks;
    // Either sign is enough: the standard Directory flag or the attribute bit.
    Facts.Directory = All.StandardInformation.Directory != FALSE ||
                      (All.BasicInformation.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    Facts.IndexNumber = static_cast<uint64_t>(All.InternalInformation.IndexNumber.QuadPart);
    return Facts;
}

// An entry of either class the listing asks for: the two share their
// layout up to FileNameLength, and the one with file ids adds EaSize and
// FileId before the name.
FileFacts FactsOf(const FILE_ID_FULL_DIR_INFORMATION& Entry, bool WithId) {
    // A directory entry carries no link count, so NumberOfLinks keeps its default of 1 here,
    // whereas Query reports the real one.
    FileFacts Facts;
    // The plain class has no file id; 0 makes StatFromFacts fall back to the bridge's own inode
    // number.
    Facts.IndexNumber = WithId ? static_cast<uint64_t>(Entry.FileId.QuadPart) : 0;
    Facts.Attributes = Entry.FileAttributes;
    Facts.CreationTime = Entry.CreationTime.QuadPart;
    Facts.LastAccessTime = Entry.LastAccessTime.QuadPart;
    Facts.LastWriteTime = Entry.LastWriteTime.QuadPart;
    Facts.ChangeTime = Entry.ChangeTime.QuadPart;
    Facts.EndOfFile = Entry.EndOfFile.QuadPart;
    Facts.AllocationSize = Entry.AllocationSize.QuadPart;
    Facts.Directory = (Entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return Facts;
}

} // namespace

NTSTATUS Volume::Open(const std::u16string& Path, ACCESS_MASK Access, ULONG Disposition,
                      ULONG Options, HANDLE* Handle) const {
    // MaxPath is 32767 characters, or 65534 bytes, the most an even USHORT byte count can hold.
    // Without this check the cast in Counted would cut a longer path's length short and name
    // another file.
    if (Root.size() + Path.size() > MaxPath) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    auto Acting = service::native::ActFor(Process);
    const std::u16string Full = Root + Path;
    // Name points into Full, so Full has to stay a local that lives until NtCreateFile returns.
    UNICODE_STRING Name = Counted(Full);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK Status{};
    // FILE_READ_ATTRIBUTES is added so that Query works on a handle whatever the caller asked for,
    // and SYNCHRONIZE because FILE_SYNCHRONOUS_IO_NONALERT requires it. Sharing everything keeps
    // the bridge's own handles from shutting out other readers, writers or deletions. Rights such
    // as FILE_WRITE_DATA or DELETE must come in through Access.
    return NtCreateFile(Handle, Access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &Attributes, &Status,
                        nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        Disposition, Options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

void Volume::Close(HANDLE Handle) const {
    auto Acting = service::native::ActFor(Process);
    NtClose(Handle);
}

// The offset goes with each request, so the handle's current position does not matter. Done is 0
// whenever the status is not a success. A read that starts at the end of the file normally comes
// back as STATUS_END_OF_FILE, passed on unchanged; ErrnoFromStatus has no case for it, so the
// caller has to tell it from a real failure.
NTSTATUS Volume::Read(HANDLE Handle, void* Buffer, uint32_t Length, int64_t Offset,
                      uint32_t& Done) const {
    auto Acting = service::native::ActFor(Process);
    IO_STATUS_BLOCK Io{};
    LARGE_INTEGER At;
    At.QuadPart = Offset;
    NTSTATUS Status =
        NtReadFile(Handle, nullptr, nullptr, nullptr, &Io, Buffer, Length, &At, nullptr);
    Done = NT_SUCCESS(Status) ? static_cast<uint32_t>(Io.Information) : 0;
    return Status;
}

NTSTATUS Volume::Write(HANDLE Handle, const void* Buffer, uint32_t Length, int64_t Offset,
                       bool Append, uint32_t& Done) const {
    auto Acting = service::native::ActFor(Process);
    IO_STATUS_BLOCK Io{};
    LARGE_INTEGER At;
    // Offset is ignored for an append: the file system finds the end while it carries out the
    // write, so no size queried earlier can be out of date.
    if (Append) {
        // FILE_WRITE_TO_END_OF_FILE in the low half, -1 in the high one.
        At.QuadPart = static_cast<LONGLONG>(0xFFFFFFFF00000000ULL | FILE_WRITE_TO_END_OF_FILE);
    } else {
        At.QuadPart = Offset;
    }
    // The const_cast only satisfies the parameter type; a write reads from the buffer.
    NTSTATUS Status = NtWriteFile(Handle, nullptr, nullptr, nullptr, &Io, const_cast<void*>(Buffer),
                                  Length, &At, nullptr);
    Done = NT_SUCCESS(Status) ? static_cast<uint32_t>(Io.Information) : 0;
    return Status;
}

NTSTATUS Volume::Query(HANDLE Handle, FileFacts& Facts) const {
    auto Acting = service::native::ActFor(Process);
    // Room for the name too, which is not wanted: a longer one only makes
    // the answer STATUS_BUFFER_OVERFLOW, with the fixed part filled.
    alignas(8) unsigned char Buffer[sizeof(FILE_ALL_INFORMATION) + 512];
    IO_STATUS_BLOCK Io{};
    NTSTATUS Status =
        NtQueryInformationFile(Handle, &Io, Buffer, sizeof(Buffer), FileAllInformation);
    // STATUS_BUFFER_OVERFLOW is a warning, which NT_SUCCESS counts as failure, so without this
    // step a file with a long path could not be queried.
    if (Status == STATUS_BUFFER_OVERFLOW) {
        Status = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(Status)) {
        FILE_ALL_INFORMATION All;
        std::memcpy(&All, Buffer, sizeof(All));
        Facts = FactsOf(All);
    }
    return Status;
}

// Reads the whole directory from its start, one buffer of entries per pass, until the file system
// reports no more. Names is emptied first, but after an error it may hold the entries gathered so
// far, so use it only on success.
NTSTATUS Volume::List(HANDLE Handle, std::vector<ListedName>& Names) const {
    auto Acting = service::native::ActFor(Process);
    Names.clear();
    constexpr ULONG Length = 64 * 1024;
    // Allocated as uint64_t to give the entries the 8-byte alignment they need.
    auto Buffer = std::make_unique<uint64_t[]>(Length / sizeof(uint64_t));
    // File ids when the file system gives them (so that a listing's inode
    // numbers are stat's), else the plain class.
    FILE_INFORMATION_CLASS Class = FileIdFullDirectoryInformation;
    for (BOOLEAN Restart = TRUE;; Restart = FALSE) {
        IO_STATUS_BLOCK Io{};
        NTSTATUS Status = NtQueryDirectoryFile(Handle, nullptr, nullptr, nullptr, &Io, Buffer.get(),
                                               Length, Class, FALSE, nullptr, Restart);
        // The class can change only on the first pass, before any entry has been stored. The
        // repeated query restarts the scan too, and later passes keep the class that was chosen.
        if (Restart && Class == FileIdFullDirectoryInformation &&
            (IsUnimplemented(Status) || Status == STATUS_INVALID_PARAMETER)) {
            Class = FileDirectoryInformation;
            Status = NtQueryDirectoryFile(Handle, nullptr, nullptr, nullptr, &Io, Buffer.get(),
                                          Length, Class, FALSE, nullptr, TRUE);
        }
        // STATUS_NO_SUCH_FILE on the first pass means that nothing matched, so an empty directory
        // is a success with no names.
        if (Status == STATUS_NO_MORE_FILES || (Restart && Status == STATUS_NO_SUCH_FILE)) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        // Entries are checked against what the answer filled: a file system
        // that chains past it ends the listing rather than the bridge.
        const bool WithId = Class == FileIdFullDirectoryInformation;
        const size_t Fixed = WithId ? offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName)
                                    : offsetof(FILE_DIRECTORY_INFORMATION, FileName);
        const auto* Start = reinterpret_cast<const unsigned char*>(Buffer.get());
        // A count larger than the buffer cannot be true and is treated as nothing filled, which
        // ends the listing just below.
        const size_t Filled = Io.Information <= Length ? Io.Information : 0;
        if (Filled == 0) {
            return STATUS_SUCCESS; // a success with nothing in it cannot go on
        }
        for (size_t At = 0; At + Fixed <= Filled;) {
            FILE_ID_FULL_DIR_INFORMATION Entry{};
            // Only the fixed part is copied, so for the plain class EaSize and FileId stay zero
            // instead of taking in the first bytes of the name.
            std::memcpy(&Entry, Start + At, Fixed);
            if (At + Fixed + Entry.FileNameLength > Filled) {
                return STATUS_INVALID_PARAMETER;
            }
            // FileNameLength is in bytes: 6 gives three characters.
            std::u16string Name(Entry.FileNameLength / sizeof(char16_t), u'\0');
            std::memcpy(Name.data(), Start + At + Fixed, Name.size() * sizeof(char16_t));
            // The directory's own two entries are left out; a caller that wants them has to add
            // them.
            if (Name != u"." && Name != u"..") {
                Names.push_back({std::move(Name), FactsOf(Entry, WithId)});
            }
            if (Entry.NextEntryOffset == 0) {
                break;
            }
            // With file ids the fixed part is 80 bytes, so a three-character name ends at 86 and
            // the next entry may start at 88 but not at 80. The check also guarantees that At
            // moves forward, so the loop ends.
            if (Entry.NextEntryOffset < Fixed + Entry.FileNameLength) {
                return STATUS_INVALID_PARAMETER; // entries that overlap
            }
            At += Entry.NextEntryOffset;
        }
    }
}

// Shortens or extends the file to Size. The handle needs FILE_WRITE_DATA, which Open does not add
// by itself.
NTSTATUS Volume::SetSize(HANDLE Handle, int64_t Size) const {
    auto Acting = service::native::ActFor(Process);
    FILE_END_OF_FILE_INFORMATION Info;
    Info.EndOfFile.QuadPart = Size;
    IO_STATUS_BLOCK Io{};
    return NtSetInformationFile(Handle, &Io, &Info, sizeof(Info), FileEndOfFileInformation);
}

NTSTATUS Volume::SetBasic(HANDLE Handle, uint32_t Attributes, int64_t LastAccessTime,
                          int64_t LastWriteTime, int64_t ChangeTime) const {
    auto Acting = service::native::ActFor(Process);
    // Zeroed fields mean "leave unchanged", so CreationTime is never altered here, and a caller
    // passes 0 for each value it does not want to set.
    FILE_BASIC_INFORMATION Info{};
    Info.FileAttributes = Attributes;
    Info.LastAccessTime.QuadPart = LastAccessTime;
    Info.LastWriteTime.QuadPart = LastWriteTime;
    Info.ChangeTime.QuadPart = ChangeTime;
    IO_STATUS_BLOCK Io{};
    return NtSetInformationFile(Handle, &Io, &Info, sizeof(Info), FileBasicInformation);
}

NTSTATUS Volume::Delete(HANDLE Handle) const {
    auto Acting = service::native::ActFor(Process);
    // Linux's unlink takes the name away at once and ignores a read-only
    // file's attribute: the Ex form asks for both, the plain one (for a
    // file system that knows only it) for a deletion on the last close.
    FILE_DISPOSITION_INFORMATION_EX Ex;
    Ex.Flags = FILE_DISPOSITION_DELETE | FILE_DISPOSITION_POSIX_SEMANTICS |
               FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE;
    IO_STATUS_BLOCK Io{};
    NTSTATUS Status =
        NtSetInformationFile(Handle, &Io, &Ex, sizeof(Ex), FileDispositionInformationEx);
    // Other errors are final: falling back after, say, STATUS_ACCESS_DENIED would only repeat a
    // refused request. The handle needs DELETE access for either form.
    if (!IsUnimplemented(Status) && Status != STATUS_INVALID_PARAMETER) {
        return Status;
    }
    FILE_DISPOSITION_INFORMATION Plain;
    Plain.DeleteFile = TRUE;
    // With the plain form a read-only file is refused with STATUS_CANNOT_DELETE, which becomes
    // EACCES. The name also stays until the last handle closes, and opens in the meantime get
    // STATUS_DELETE_PENDING, reported as ENOENT.
    return NtSetInformationFile(Handle, &Io, &Plain, sizeof(Plain), FileDispositionInformation);
}

// Builds the variable-length request that renames and links share. It makes no ActFor call of its
// own, so a caller must hold one, as Rename and Link do.
NTSTATUS Volume::SetName(HANDLE Handle, FILE_INFORMATION_CLASS Class, const std::u16string& Target,
                         ULONG Flags) const {
    // RootDirectory is null below, so the target has to be a full path from the NT root, not one
    // relative to the file.
    const std::u16string Full = Root + Target;
    if (Full.size() > MaxPath) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION share their layout.
    const size_t Size =
        offsetof(FILE_RENAME_INFORMATION, FileName) + Full.size() * sizeof(char16_t);
    // The division rounds down, and the extra element covers the remainder. With FileName at
    // offset 20, a path of 11 characters needs 42 bytes: 42 / 8 + 1 is 6 elements, or 48 bytes.
    auto Buffer = std::make_unique<uint64_t[]>(Size / sizeof(uint64_t) + 1);
    auto* Info = reinterpret_cast<FILE_RENAME_INFORMATION*>(Buffer.get());
    Info->Flags = Flags; // the plain classes read its first byte as ReplaceIfExists
    Info->RootDirectory = nullptr;
    Info->FileNameLength = static_cast<ULONG>(Full.size() * sizeof(char16_t));
    std::memcpy(Info->FileName, Full.data(), Info->FileNameLength);
    IO_STATUS_BLOCK Io{};
    return NtSetInformationFile(Handle, &Io, Info, static_cast<ULONG>(Size), Class);
}

NTSTATUS Volume::Rename(HANDLE Handle, const std::u16string& Target, bool Replace) const {
    auto Acting = service::native::ActFor(Process);
    // As for a deletion: the Ex form with Linux's meaning (a replaced file
    // goes at once, read-only or not), else the plain one.
    ULONG Flags = FILE_RENAME_POSIX_SEMANTICS | FILE_RENAME_IGNORE_READONLY_ATTRIBUTE;
    if (Replace) {
        Flags |= FILE_RENAME_REPLACE_IF_EXISTS;
    }
    NTSTATUS Status = SetName(Handle, FileRenameInformationEx, Target, Flags);
    if (!IsUnimplemented(Status) && Status != STATUS_INVALID_PARAMETER) {
        return Status;
    }
    // The flags of the Ex form mean nothing to this class, so only the replace choice is passed
    // on, as 1 or 0 in the first byte.
    return SetName(Handle, FileRenameInformation, Target, Replace ? 1 : 0);
}

NTSTATUS Volume::Link(HANDLE Handle, const std::u16string& Target) const {
    auto Acting = service::native::ActFor(Process);
    // Flags of 0 forbid replacement: a target that exists fails with STATUS_OBJECT_NAME_COLLISION,
    // which becomes EEXIST, as Linux's link expects.
    return SetName(Handle, FileLinkInformation, Target, 0);
}

NTSTATUS Volume::Flush(HANDLE Handle) const {
    auto Acting = service::native::ActFor(Process);
    IO_STATUS_BLOCK Io{};
    return NtFlushBuffersFile(Handle, &Io);
}

// With FailImmediately a conflict returns STATUS_LOCK_NOT_GRANTED, which becomes EAGAIN. Without
// it the calling thread is held until the range is granted or the wait is cancelled through
// CancelWaits.
NTSTATUS Volume::Lock(HANDLE Handle, int64_t Offset, int64_t Length, bool Exclusive,
                      bool FailImmediately) const {
    auto Acting = service::native::ActFor(Process);
    IO_STATUS_BLOCK Io{};
    LARGE_INTEGER At, Size;
    At.QuadPart = Offset;
    Size.QuadPart = Length;
    return NtLockFile(Handle, nullptr, nullptr, nullptr, &Io, &At, &Size, 0,
                      FailImmediately ? TRUE : FALSE, Exclusive ? TRUE : FALSE);
}

// Offset and Length must be exactly those given to Lock, since NT does not release part of a
// range. A mismatch gives STATUS_RANGE_NOT_LOCKED, which becomes ENOLCK.
NTSTATUS Volume::Unlock(HANDLE Handle, int64_t Offset, int64_t Length) const {
    auto Acting = service::native::ActFor(Process);
    IO_STATUS_BLOCK Io{};
    LARGE_INTEGER At, Size;
    At.QuadPart = Offset;
    Size.QuadPart = Length;
    return NtUnlockFile(Handle, &Io, &At, &Size, 0);
}

// Meant for a thread other than the one waiting in Lock, which is blocked in its own call. A
// cancelled wait ends with STATUS_CANCELLED, which becomes EINTR.
void Volume::CancelWaits(HANDLE Handle) const {
    auto Acting = service::native::ActFor(Process);
    IO_STATUS_BLOCK Io{};
    // The null request pointer selects every pending request this process issued on the handle,
    // not just a lock. The status is dropped because finding nothing to cancel is an ordinary
    // outcome.
    NtCancelIoFileEx(Handle, nullptr, &Io);
}

NTSTATUS Volume::QueryVolume(HANDLE Handle, VolumeFacts& Facts) const {
    auto Acting = service::native::ActFor(Process);
    FILE_FS_FULL_SIZE_INFORMATION Size{};
    IO_STATUS_BLOCK Io{};
    NTSTATUS Status =
        NtQueryVolumeInformationFile(Handle, &Io, &Size, sizeof(Size), FileFsFullSizeInformation);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // Eight sectors of 512 bytes make a unit of 4096. A product of 0 is replaced by 4096, so a
    // caller can divide by the unit size.
    const uint64_t Unit =
        static_cast<uint64_t>(Size.SectorsPerAllocationUnit) * Size.BytesPerSector;
    Facts.BytesPerUnit = Unit != 0 ? Unit : 4096;
    Facts.TotalUnits = static_cast<uint64_t>(Size.TotalAllocationUnits.QuadPart);
    // Free units are those of the whole volume, while available ones are what this caller may use,
    // which a quota can make fewer.
    Facts.FreeUnits = static_cast<uint64_t>(Size.ActualAvailableAllocationUnits.QuadPart);
    Facts.AvailableUnits = static_cast<uint64_t>(Size.CallerAvailableAllocationUnits.QuadPart);
    // The longest name is a nicety: a file system that does not say keeps
    // Linux's usual 255.
    alignas(8) unsigned char Buffer[sizeof(FILE_FS_ATTRIBUTE_INFORMATION) + 64];
    const NTSTATUS Named = NtQueryVolumeInformationFile(Handle, &Io, Buffer, sizeof(Buffer),
                                                        FileFsAttributeInformation);
    if (NT_SUCCESS(Named) || Named == STATUS_BUFFER_OVERFLOW) {
        FILE_FS_ATTRIBUTE_INFORMATION Attributes;
        // Only the bytes before FileSystemName are copied; the rest of Attributes stays
        // uninitialized and must not be read.
        std::memcpy(&Attributes, Buffer, offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName));
        // The field is signed, so a zero or negative length is skipped before the cast could turn
        // it into a huge number.
        if (Attributes.MaximumComponentNameLength > 0) {
            Facts.MaximumNameLength = static_cast<uint64_t>(Attributes.MaximumComponentNameLength);
        }
    }
    return STATUS_SUCCESS;
}

} // namespace tarvo::cli::fuse
