// What a file-system author includes: the typed operations a file system
// implements, the decoded requests they receive and the answers they give.
// The library turns each request record from the driver into one of these
// calls and each answer into the reply record; an author never sees
// records, offsets or serial numbers.
//
// Life of a handle, as the author sees it: Open answers with a context
// value of the author's choosing; every later request for that handle
// carries it back (Cleanup when the application closes its last handle,
// Close when the system lets go of the file object). Close is the place to
// free what the context stands for; nothing follows it.
//
// Threading: callbacks run on the service's worker threads, several at
// once, also for the same file; a file system guards its own state.
// Strings and spans in a request point into the request's buffer and are
// valid only during the call.
//
// Errors are NTSTATUS values (STATUS_OBJECT_NAME_NOT_FOUND, ...); for a
// file system built over POSIX calls, StatusFromErrno maps errno values.
// An operation left empty is answered STATUS_INVALID_DEVICE_REQUEST; a
// callback that throws is answered STATUS_INTERNAL_ERROR
// (STATUS_INSUFFICIENT_RESOURCES for std::bad_alloc).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/io.h" // FILE_... dispositions, options, attributes and access rights
#include "platform/ntstatus.h"

namespace tarvo {

// The security context of the caller of an open, as the system evaluated
// it before the open reached the file system.
struct CallerSecurity {
    // FALSE when the open carried no access state; everything below is then
    // empty or 0.
    bool Present = false;
    bool SecurityEvaluated = false;
    bool GenerateAudit = false;
    bool GenerateOnClose = false;
    bool AuditPrivileges = false;
    uint32_t AccessStateFlags = 0;
    uint32_t RemainingDesiredAccess = 0;
    uint32_t PreviouslyGrantedAccess = 0;
    uint32_t OriginalDesiredAccess = 0;
    // The security descriptor for a file this open creates, self-relative
    // (possibly followed by up to 7 bytes of padding); empty when none.
    std::span<const uint8_t> SecurityDescriptor;
    std::u16string_view ObjectName;
    std::u16string_view ObjectTypeName;
};

// An open or create of a file or directory.
struct OpenRequest {
    // The path from the volume root, with a leading backslash ("\dir\a.txt");
    // "\" is the root directory.
    std::u16string_view FileName;
    // FILE_SUPERSEDE, FILE_OPEN, FILE_CREATE, FILE_OPEN_IF, FILE_OVERWRITE or
    // FILE_OVERWRITE_IF.
    uint32_t Disposition = FILE_OPEN;
    // FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE, FILE_DELETE_ON_CLOSE, ...
    uint32_t CreateOptions = 0;
    // FILE_READ_DATA, FILE_WRITE_DATA, DELETE, ...
    uint32_t DesiredAccess = 0;
    // FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE.
    uint32_t ShareAccess = 0;
    // FILE_ATTRIBUTE_... for a file this open creates or overwrites.
    uint32_t FileAttributes = 0;
    // Open the directory that would hold FileName (the target of a rename)
    // rather than FileName itself; the outcome says whether FileName exists
    // (FILE_EXISTS or FILE_DOES_NOT_EXIST).
    bool OpenTargetDirectory = false;
    // The caller asked for names to be compared with case.
    bool CaseSensitive = false;
    // The file is already open elsewhere and known to be a directory.
    bool KnownDirectory = false;
    uint32_t ProcessId = 0;
    CallerSecurity Security;

    bool HasOption(uint32_t Option) const { return (CreateOptions & Option) != 0; }

    // TRUE for what no open may ask: both FILE_DIRECTORY_FILE and
    // FILE_NON_DIRECTORY_FILE, an unknown disposition, a directory asked
    // for with a disposition other than FILE_CREATE, FILE_OPEN or
    // FILE_OPEN_IF, or FILE_DELETE_ON_CLOSE without DELETE access. Such an
    // open is answered STATUS_INVALID_PARAMETER.
    bool Contradictory() const {
        const bool Directory = HasOption(FILE_DIRECTORY_FILE);
        return (Directory && HasOption(FILE_NON_DIRECTORY_FILE)) ||
               Disposition > FILE_MAXIMUM_DISPOSITION ||
               (Directory && Disposition != FILE_CREATE && Disposition != FILE_OPEN &&
                Disposition != FILE_OPEN_IF) ||
               (HasOption(FILE_DELETE_ON_CLOSE) && (DesiredAccess & DELETE) == 0);
    }
};

// What a file system knows of a file: its identity on the volume, its
// attributes, times (100-nanosecond units since 1601) and sizes.
struct FileInfo {
    uint64_t IndexNumber = 0;
    uint32_t Attributes = 0;
    uint64_t CreationTime = 0;
    uint64_t LastAccessTime = 0;
    uint64_t LastWriteTime = 0;
    uint64_t ChangeTime = 0;
    uint64_t AllocationSize = 0;
    uint64_t FileSize = 0;
};

// The answer to an open. On failure only Outcome travels (FILE_EXISTS for
// a name collision, FILE_DOES_NOT_EXIST for a missing name, for example):
// the handle never exists, so a failed open must keep no context.
struct OpenAnswer {
    // FILE_SUPERSEDED, FILE_OPENED, FILE_CREATED, FILE_OVERWRITTEN,
    // FILE_EXISTS or FILE_DOES_NOT_EXIST.
    uint32_t Outcome = FILE_OPENED;
    // The opened file is a directory.
    bool Directory = false;
    // Handed back with every later request for this handle.
    uint64_t Context = 0;
    FileInfo Info;
};

// A request about an open handle: cleanup or close.
struct HandleRequest {
    // The context the open answered with.
    uint64_t Context = 0;
    // The handle's file is a directory.
    bool Directory = false;
    // The handle was opened with FILE_DELETE_ON_CLOSE: the file goes once
    // its last handle is cleaned up.
    bool DeleteOnClose = false;
    uint32_t ProcessId = 0;
};

// A read of a file's data. The driver sends reads of files only (never of
// directories), and never one of 0 bytes. Offsets are from the file's
// start; the library refuses a negative offset and a range whose end does
// not fit in 63 bits before the callback sees it.
struct ReadRequest {
    // The context the open answered with.
    uint64_t Context = 0;
    int64_t Offset = 0;
    uint32_t Length = 0;
    // The memory manager filling pages of a mapping or of the cache.
    bool PagingIo = false;
    // The handle keeps a file position (the driver moves it by the answer's
    // NewPosition).
    bool SynchronousIo = false;
    // The caller asked to bypass caches.
    bool NoCache = false;
    uint32_t ProcessId = 0;
};

// The answer to a read: the bytes placed at the start of the data span.
// Fewer than asked is a short read (the rest of the caller's buffer reads
// as zeros); a read at or beyond the end of the file answers
// STATUS_END_OF_FILE with 0 bytes.
struct ReadAnswer {
    uint32_t BytesRead = 0;
    // The handle's file position after the read; Offset + BytesRead when
    // left empty.
    std::optional<uint64_t> NewPosition;
};

// A write of a file's data. A write too large for one request record
// arrives as one call all the same: the library fetches its data first.
struct WriteRequest {
    uint64_t Context = 0;
    // Where the write starts, unless one of the two flags below says the
    // file system decides: then Offset is meaningless.
    int64_t Offset = 0;
    // Append: the write starts at the current end of the file.
    bool WriteToEndOfFile = false;
    // The handle keeps no file position of its own in the system (opened
    // without synchronous I/O) and the caller wrote "at the current
    // position": the file system's own idea of the handle's position.
    bool AtCurrentPosition = false;
    std::span<const uint8_t> Data;
    bool PagingIo = false;
    bool SynchronousIo = false;
    bool NoCache = false;
    uint32_t ProcessId = 0;
};

struct WriteAnswer {
    // At most Data.size(); an answer that claims more fails the write.
    uint32_t BytesWritten = 0;
    // The handle's file position after the write; the end of the bytes
    // written when left empty (for an append, the file system must say).
    std::optional<uint64_t> NewPosition;
};

// The table a file system fills; empty members are operations it does not
// implement. Each later operation (directory listing, file and volume
// information, security, flush, locks) is one more member.
struct FileSystem {
    // IRP_MJ_CREATE: returns the status; on success fills Answer.
    std::function<NTSTATUS(const OpenRequest& Request, OpenAnswer& Answer)> Open;
    // IRP_MJ_READ: fills the start of Data (Request.Length bytes) and says
    // how many bytes it placed there.
    std::function<NTSTATUS(const ReadRequest& Request, std::span<uint8_t> Data, ReadAnswer& Answer)>
        Read;
    // IRP_MJ_WRITE: stores Request.Data.
    std::function<NTSTATUS(const WriteRequest& Request, WriteAnswer& Answer)> Write;
    // IRP_MJ_CLEANUP: the application closed its last handle to the file
    // object. Byte-range locks and share access are already gone; the
    // handle's context stays valid until Close.
    std::function<NTSTATUS(const HandleRequest& Request)> Cleanup;
    // IRP_MJ_CLOSE: the handle is gone; no answer is sent.
    std::function<void(const HandleRequest& Request)> Close;
    // The driver unmounted the volume by itself ("\Volume{GUID}").
    std::function<void(std::u16string_view DeviceName)> UnmountNotice;
};

// errno → NTSTATUS, for file systems built over POSIX calls: ENOENT is
// STATUS_OBJECT_NAME_NOT_FOUND, EEXIST STATUS_OBJECT_NAME_COLLISION, EACCES
// and EPERM STATUS_ACCESS_DENIED, ... 0 is STATUS_SUCCESS; an errno without
// a closer match is STATUS_UNSUCCESSFUL.
NTSTATUS StatusFromErrno(int Error);
// StatusFromErrno of the calling thread's errno.
NTSTATUS StatusFromLastErrno();

// A name of the volume (UTF-16) as UTF-8, for file systems that keep their
// files where names are bytes: a surrogate without its partner is kept as
// its own code point, so two different names never give the same bytes.
std::string Utf8(std::u16string_view Name);

} // namespace tarvo
