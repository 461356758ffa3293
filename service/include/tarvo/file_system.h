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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h" // FILE_... dispositions, options, attributes and access rights
#include "platform/ntstatus.h"
#include "platform/se.h" // OWNER_SECURITY_INFORMATION, ACE flags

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

// How a ReadInPlace callback answers: the status, the bytes read (at most
// Request.Length; they stay the file system's) and the handle's file
// position after the read (the end of the bytes when left empty).
using ReadInPlaceAnswer = std::function<void(NTSTATUS Status, std::span<const uint8_t> Bytes,
                                             std::optional<uint64_t> NewPosition)>;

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
    // The memory manager writing pages of a mapping or of the cache back:
    // whole pages, so the last one may run past the end of the file, whose
    // size such a write never changes (store only what lies within it).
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

// ---------------------------------------------------------------------------
// File information.

// A question about an open file: what IRP_MJ_QUERY_INFORMATION asks. The
// library lays out every information class from one answer (basic,
// standard, internal, EA, all, network-open, attribute-tag, stream,
// compression, standard-link, id and stat records), fits it to the
// caller's buffer and says so when it does not fit; the driver answers the
// name and position classes itself. The memory manager asks too, for the
// size of a file it maps: the answer must not wait for the file's data.
struct FileInformationRequest {
    // The context the open answered with.
    uint64_t Context = 0;
    uint32_t ProcessId = 0;
};

// What a file system tells of a file. A directory is a file whose
// Info.Attributes carry FILE_ATTRIBUTE_DIRECTORY.
struct FileInformation {
    FileInfo Info;
    uint32_t NumberOfLinks = 1;
    // The file goes once its last handle is closed.
    bool DeletePending = false;
    // Bytes of extended attributes; 0 when the file system keeps none.
    uint32_t EaSize = 0;
    // The reparse tag of a file with FILE_ATTRIBUTE_REPARSE_POINT.
    uint32_t ReparseTag = 0;
};

// ---------------------------------------------------------------------------
// Volume information and security.

// A question about the volume: its size, label and file system. It comes
// on some handle of the volume; the answer is the same for every handle.
struct VolumeRequest {
    // The context of the handle the question came on; 0 for an open of the
    // volume itself.
    uint64_t Context = 0;
    uint32_t ProcessId = 0;
};

// What a file system says of its volume. Sizes are in bytes; the library
// gives them to applications in allocation units of SectorsPerAllocationUnit
// sectors of BytesPerSector bytes (rounded down). A label set by an
// application is kept by the driver and shown instead of Label.
struct VolumeInfo {
    uint64_t TotalBytes = 0;
    uint64_t FreeBytes = 0;
    uint32_t BytesPerSector = 512;
    uint32_t SectorsPerAllocationUnit = 8;
    std::u16string Label;
    uint32_t SerialNumber = 0;
    // 100-nanosecond units since 1601.
    uint64_t CreationTime = 0;
    // What applications see as the volume's file system.
    std::u16string FileSystemName = u"NTFS";
    // FILE_CASE_SENSITIVE_SEARCH, FILE_CASE_PRESERVED_NAMES,
    // FILE_PERSISTENT_ACLS, ... (FILE_READ_ONLY_VOLUME is added by the
    // driver on a read-only mount).
    uint32_t FileSystemAttributes = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    uint32_t MaximumComponentNameLength = 255;
};

// A query or set of a file's security descriptor. Descriptors travel as
// self-relative bytes (SECURITY_DESCRIPTOR_RELATIVE and its parts); the
// helpers below build, check, select and merge them.
struct SecurityRequest {
    uint64_t Context = 0;
    // The parts concerned: OWNER_SECURITY_INFORMATION,
    // GROUP_SECURITY_INFORMATION, DACL_SECURITY_INFORMATION,
    // SACL_SECURITY_INFORMATION.
    uint32_t SecurityInformation = 0;
    uint32_t ProcessId = 0;
};

// One entry of a simple access-control list.
struct AccessEntry {
    bool Allow = true; // an allowing entry, else a denying one
    uint32_t Mask = 0; // FILE_GENERIC_READ, FILE_ALL_ACCESS, ...
    std::string Sid;   // "S-1-1-0", "S-1-5-32-544", ...
    uint8_t Flags = 0; // OBJECT_INHERIT_ACE, CONTAINER_INHERIT_ACE, ...
};

// A self-relative descriptor of an owner and a group (SIDs as text, empty
// for none) and a DACL of Entries in their order. Empty when a SID is not
// valid text or the ACL would be too large.
std::optional<std::vector<uint8_t>> BuildSecurityDescriptor(std::string_view Owner,
                                                            std::string_view Group,
                                                            std::span<const AccessEntry> Entries);
// TRUE when Descriptor is a well-formed self-relative descriptor whose
// parts all lie within its bytes, none inside its header.
bool ValidSecurityDescriptor(std::span<const uint8_t> Descriptor);
// The parts of Descriptor that Information names, as a descriptor of their
// own; an ACL named but absent reads as present and empty-handed (no ACL),
// which means the same. Empty when Descriptor is not valid.
std::optional<std::vector<uint8_t>> SelectSecurityParts(std::span<const uint8_t> Descriptor,
                                                        uint32_t Information);
// Current with the parts that Information names taken from Given. Empty
// when either is not valid.
std::optional<std::vector<uint8_t>> MergeSecurityParts(std::span<const uint8_t> Current,
                                                       uint32_t Information,
                                                       std::span<const uint8_t> Given);
// The owner of a descriptor as SID text ("S-1-5-32-544"); empty when it
// has none or is not valid.
std::string SecurityOwner(std::span<const uint8_t> Descriptor);
// Setting a file's information: times and attributes, sizes, deletion and
// names. Each request names the handle by its context and carries the
// file's name from the volume root as the driver knows it.

// A change of a file's times (100 ns units since 1601) and attributes. An
// empty member is left as it is (the caller gave 0, or -1 or -2, which ask
// the file system to stop or resume updating that time itself).
struct SetBasicRequest {
    uint64_t Context = 0;
    std::u16string_view FileName;
    std::optional<uint64_t> CreationTime;
    std::optional<uint64_t> LastAccessTime;
    std::optional<uint64_t> LastWriteTime;
    std::optional<uint64_t> ChangeTime;
    // FILE_ATTRIBUTE_... as the caller gave them (FILE_ATTRIBUTE_NORMAL
    // alone: none); the file system keeps what it can set.
    std::optional<uint32_t> Attributes;
    uint32_t ProcessId = 0;
};

// A new end of file (the file is cut or grows, zero-filled) or a new
// allocation size (the room the file system keeps for it; a file whose
// data is longer is cut to it). The library refuses a negative size before
// the callback sees it.
struct SetSizeRequest {
    enum class Kind { EndOfFile, Allocation };
    uint64_t Context = 0;
    std::u16string_view FileName;
    Kind What = Kind::EndOfFile;
    uint64_t Size = 0;
    // The memory manager making the file longer for a mapping.
    bool PagingIo = false;
    uint32_t ProcessId = 0;
};

// The application marks the file for deletion (Delete) or takes the mark
// back.
struct DeleteRequest {
    uint64_t Context = 0;
    std::u16string_view FileName;
    bool Delete = true;
    uint32_t ProcessId = 0;
};

// A rename of the handle's file, or a new link (a second name) to it. The
// library resolves the target to a full name from the volume root,
// whether the caller named it in the file's own directory or by its path.
struct RenameRequest {
    uint64_t Context = 0;
    std::u16string_view FileName;
    std::u16string_view NewFileName;
    // An existing file of the new name is replaced (never a directory, and
    // never a file that is open).
    bool ReplaceIfExists = false;
    uint32_t ProcessId = 0;
};
using LinkRequest = RenameRequest;

// Directory listing. The file system yields the entries of a directory one
// by one through the fill call it is handed, in an order of its choosing
// that stays the same from one listing to the next; the library numbers
// them in that order from 0, keeps those that match the handle's search
// pattern, lays them out in the class the caller asked for, and stops the
// file system once the caller's buffer is full (or after one entry when
// the caller asked for one). A later listing of the same handle resumes
// where the last one stopped: it asks for the entries from Start on.

// One entry as the file system yields it.
struct DirectoryEntry {
    // The entry's own name (no backslash), as it is to be shown.
    std::u16string_view Name;
    // Its attributes (FILE_ATTRIBUTE_DIRECTORY for a directory), times,
    // sizes and index number.
    FileInfo Info;
};

// A listing of an open directory.
struct ListDirectoryRequest {
    // The context the open answered with.
    uint64_t Context = 0;
    // The handle's search pattern (wildcards * ? < > "), fixed by its first
    // listing; empty when it lists everything. The library applies it,
    // without case: a file system may use it only to skip work.
    std::u16string_view Pattern;
    // The number of the first entry wanted: yield the entries from this one
    // on (0: from the first).
    uint32_t Start = 0;
    uint32_t ProcessId = 0;
};

// Hands one entry to the library; FALSE when the listing needs no more
// (the file system then stops and answers).
using DirectoryFill = std::function<bool(const DirectoryEntry& Entry)>;

// ---------------------------------------------------------------------------
// Flush and byte-range locks.

// A flush of a file's data (IRP_MJ_FLUSH_BUFFERS): the file system writes
// what it holds for the file to its storage; one that keeps nothing back
// has nothing to do. The answer's status is the caller's.

// What byte-range lock and unlock requests cover. They reach a file system
// only on a mount with the locks-in-service flag; otherwise the driver keeps
// the locks itself and the file system never hears of them. A lock belongs
// to its handle (Context), process and key together. Ranges are unsigned
// 64-bit; a zero-length range overlaps nothing; the library answers a
// range whose last byte would pass 2^64 - 1 STATUS_INVALID_LOCK_RANGE
// before the callback sees it.
struct LockRange {
    // The context the open answered with.
    uint64_t Context = 0;
    // The file's path from the volume root, as the driver knows it.
    std::u16string_view FileName;
    uint64_t Offset = 0;
    uint64_t Length = 0;
    uint32_t Key = 0;
    uint32_t ProcessId = 0;
};

// A lock of a range. A shared lock may overlap other shared locks; an
// exclusive one no lock at all. A lock that conflicts is answered
// STATUS_LOCK_NOT_GRANTED; a file system may make a lock without
// FailImmediately wait instead, but the wait holds one of its worker
// threads and ends with the mount's request time-out.
struct LockRequest : LockRange {
    bool Exclusive = false;
    bool FailImmediately = false;
};

// A release. Single: the one lock of the owner with exactly this range
// (STATUS_RANGE_NOT_LOCKED when there is none); All: every lock of the
// handle and process; AllByKey: those with the key too (both succeed also
// when nothing was held; Offset and Length mean nothing for them).
struct UnlockRequest : LockRange {
    enum class Scope { Single, All, AllByKey } What = Scope::Single;
};

// ---------------------------------------------------------------------------
// Change reports. Applications watching a directory of the volume hear of
// every change made through the volume without the file system doing
// anything. A change made behind the volume's back (another program edits
// the host directory a passthrough serves, an entry expires) reaches them
// only when the file system reports it.

// What happened to the file.
enum class ChangeAction : uint32_t {
    Added = FILE_ACTION_ADDED,
    Removed = FILE_ACTION_REMOVED,
    Modified = FILE_ACTION_MODIFIED,
    // A rename is two reports: the old name, then the new one.
    RenamedOldName = FILE_ACTION_RENAMED_OLD_NAME,
    RenamedNewName = FILE_ACTION_RENAMED_NEW_NAME,
};

// Which of its properties changed; combine with |. A watch hears of a
// report when it asked for one of them.
enum class Changed : uint32_t {
    FileName = FILE_NOTIFY_CHANGE_FILE_NAME,
    DirectoryName = FILE_NOTIFY_CHANGE_DIR_NAME,
    Attributes = FILE_NOTIFY_CHANGE_ATTRIBUTES,
    Size = FILE_NOTIFY_CHANGE_SIZE,
    LastWrite = FILE_NOTIFY_CHANGE_LAST_WRITE,
    LastAccess = FILE_NOTIFY_CHANGE_LAST_ACCESS,
    Creation = FILE_NOTIFY_CHANGE_CREATION,
    Security = FILE_NOTIFY_CHANGE_SECURITY,
};
constexpr Changed operator|(Changed A, Changed B) {
    return static_cast<Changed>(static_cast<uint32_t>(A) | static_cast<uint32_t>(B));
}

// Handed to the file system once its volume is served (FileSystem::Mounted).
// Report may be called from any thread, also while requests are served;
// keep the pointer as long as reports may come.
class ChangeReporter {
  public:
    virtual ~ChangeReporter() = default;

    // The longest path a report carries, in characters.
    static constexpr size_t MaximumPathLength = 32767;

    // Tells the watchers of the volume that the file at Path (from the
    // volume root with a leading backslash, as OpenRequest::FileName:
    // "\dir\a.txt") changed. STATUS_SUCCESS once the volume has taken the
    // report, whether or not anyone watches. Refused before anything is
    // sent: an empty path or one without its leading backslash
    // (STATUS_OBJECT_NAME_INVALID), one longer than MaximumPathLength
    // (STATUS_NAME_TOO_LONG), an action or change not listed above, or no
    // change at all (STATUS_INVALID_PARAMETER). Once the volume is
    // unmounted: STATUS_NO_SUCH_DEVICE.
    virtual NTSTATUS Report(std::u16string_view Path, ChangeAction Action, Changed What) = 0;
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
    // Set when Read writes every byte of Data that its answer counts
    // (BytesRead): the library then hands it Data as an earlier read left
    // it instead of clearing it first, which for large reads is a pass over
    // the whole span. Bytes past the count never leave the library, so
    // only bytes the callback counted and did not write could carry an
    // earlier read's data: set it only when that never happens.
    bool ReadWritesEveryByteItCounts = false;
    // IRP_MJ_READ for a file system that holds the bytes in memory, used
    // instead of Read when filled: calls Answer once, before it returns,
    // with bytes that stay valid and unchanged until Answer returns (it
    // holds its lock over the call, say). A large answer goes to the driver
    // from where the bytes lie, so each is copied once, into the
    // application's buffer, instead of into a reply record first.
    std::function<void(const ReadRequest& Request, const ReadInPlaceAnswer& Answer)> ReadInPlace;
    // IRP_MJ_WRITE: stores Request.Data.
    std::function<NTSTATUS(const WriteRequest& Request, WriteAnswer& Answer)> Write;
    // IRP_MJ_CLEANUP: the application closed its last handle to the file
    // object. Byte-range locks and share access are already gone; the
    // handle's context stays valid until Close.
    std::function<NTSTATUS(const HandleRequest& Request)> Cleanup;
    // IRP_MJ_CLOSE: the handle is gone; no answer is sent.
    std::function<void(const HandleRequest& Request)> Close;
    // IRP_MJ_QUERY_INFORMATION: fills Answer for the handle's file.
    std::function<NTSTATUS(const FileInformationRequest& Request, FileInformation& Answer)>
        GetFileInformation;
    // IRP_MJ_QUERY_VOLUME_INFORMATION: the volume's size, label and file
    // system (each class an application asks for is made from it).
    std::function<NTSTATUS(const VolumeRequest& Request, VolumeInfo& Info)> QueryVolume;
    // IRP_MJ_QUERY_SECURITY: the file's whole descriptor, self-relative; the
    // library hands on the parts the caller asked for.
    std::function<NTSTATUS(const SecurityRequest& Request, std::vector<uint8_t>& Descriptor)>
        GetSecurity;
    // IRP_MJ_SET_SECURITY: Descriptor (checked well formed) holds the parts
    // Request.SecurityInformation names; they replace the file's own
    // (MergeSecurityParts does that).
    std::function<NTSTATUS(const SecurityRequest& Request, std::span<const uint8_t> Descriptor)>
        SetSecurity;
    // IRP_MJ_FLUSH_BUFFERS: writes back what is held for the handle's file.
    std::function<NTSTATUS(const HandleRequest& Request)> Flush;
    // IRP_MJ_LOCK_CONTROL on mounts with the locks-in-service flag: takes
    // or releases byte-range locks.
    std::function<NTSTATUS(const LockRequest& Request)> Lock;
    std::function<NTSTATUS(const UnlockRequest& Request)> Unlock;
    // The driver unmounted the volume by itself ("\Volume{GUID}").
    std::function<void(std::u16string_view DeviceName)> UnmountNotice;
    // The volume is served: requests may arrive from now on. Reporter
    // carries the file system's change reports (ChangeReporter above).
    std::function<void(std::shared_ptr<ChangeReporter> Reporter)> Mounted;
    // IRP_MJ_DIRECTORY_CONTROL: yields the directory's entries through
    // Fill, from Request.Start on, until Fill answers FALSE or none are
    // left, and returns STATUS_SUCCESS; the library answers the caller
    // (STATUS_NO_SUCH_FILE or STATUS_NO_MORE_FILES when nothing matched).
    // A handle that is not a directory's: STATUS_INVALID_PARAMETER.
    std::function<NTSTATUS(const ListDirectoryRequest& Request, const DirectoryFill& Fill)>
        ListDirectory;

    // IRP_MJ_SET_INFORMATION, one member per kind of change; a class whose
    // member is empty is answered STATUS_INVALID_DEVICE_REQUEST.
    // Times and attributes.
    std::function<NTSTATUS(const SetBasicRequest& Request)> SetBasic;
    // End of file and allocation size.
    std::function<NTSTATUS(const SetSizeRequest& Request)> SetSize;
    // Asked when an application marks the file for deletion: whether it may
    // go (a directory that is not empty: STATUS_DIRECTORY_NOT_EMPTY, a
    // read-only file: STATUS_CANNOT_DELETE). The mark is then the driver's:
    // the file is deleted by the file system when the cleanup that carries
    // DeleteOnClose finds no other handle open. Taking a mark back needs no
    // answer from the file system (Delete is then false and this is not
    // called).
    std::function<NTSTATUS(const DeleteRequest& Request)> CanDelete;
    // The file takes its new name; handles open on it stay open, with their
    // contexts. STATUS_OBJECT_NAME_COLLISION when the name is taken and not
    // to be replaced, STATUS_ACCESS_DENIED when what has it cannot be
    // replaced (a directory, an open file).
    std::function<NTSTATUS(const RenameRequest& Request)> Rename;
    // The file gets a second name.
    std::function<NTSTATUS(const LinkRequest& Request)> Link;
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
// Host name bytes (UTF-8) as a name of the volume, for listing such files;
// empty when the bytes are not UTF-8 that Utf8 gives back as they are (a
// name the volume could not open again).
std::optional<std::u16string> Utf16(std::string_view Name);

} // namespace tarvo

// The helpers most file systems want: names and paths, the plan of an open
// from its disposition, a table of handles by context, file times, and
// the byte-range locks of a file.
#include "tarvo/byte_range_locks.h"
#include "tarvo/file_time.h"
#include "tarvo/handle_table.h"
#include "tarvo/names.h"
#include "tarvo/open_plan.h"
