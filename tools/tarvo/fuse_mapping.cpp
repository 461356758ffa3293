// The FUSE bridge's translations: see fuse_mapping.h.
#include "tarvo/fuse_mapping.h"

#include <cerrno>
#include <cstring>

#include "platform/io.h"

namespace tarvo::cli::fuse {

// Stateless, pure conversions between NT values and Linux ones, with no calls to the volume.
// Status codes go through a fixed switch, where a code without a case becomes EIO. File times and
// Linux times differ only by a constant offset and a factor, and StatFromFacts builds its three
// times with the same conversion. Going back, zero must not come out by accident, because a set of
// basic information reads it as "no change"; FileTimeFromTimespec and AttributesForMode both keep
// to that.
int ErrnoFromStatus(NTSTATUS Status) {
    switch (Status) {
    case STATUS_SUCCESS:
        return 0;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
    case STATUS_NO_SUCH_FILE:
    case STATUS_DELETE_PENDING:
    case STATUS_FILE_DELETED:
        return ENOENT;
    case STATUS_OBJECT_NAME_COLLISION:
        return EEXIST;
    case STATUS_ACCESS_DENIED:
    case STATUS_PRIVILEGE_NOT_HELD:
    case STATUS_CANNOT_DELETE:
        return EACCES;
    case STATUS_MEDIA_WRITE_PROTECTED:
        return EROFS;
    case STATUS_NOT_A_DIRECTORY:
        return ENOTDIR;
    case STATUS_FILE_IS_A_DIRECTORY:
        return EISDIR;
    case STATUS_DIRECTORY_NOT_EMPTY:
        return ENOTEMPTY;
    case STATUS_SHARING_VIOLATION:
        return EBUSY;
    case STATUS_FILE_LOCK_CONFLICT:
    case STATUS_LOCK_NOT_GRANTED:
        return EAGAIN;
    case STATUS_RANGE_NOT_LOCKED:
        return ENOLCK;
    case STATUS_NOT_SAME_DEVICE:
        return EXDEV;
    case STATUS_INVALID_HANDLE:
        return EBADF;
    case STATUS_OBJECT_NAME_INVALID:
    case STATUS_OBJECT_PATH_INVALID:
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
    case STATUS_INVALID_PARAMETER:
        return EINVAL;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
        return ENOMEM;
    case STATUS_DISK_FULL:
        return ENOSPC;
    case STATUS_TOO_MANY_OPENED_FILES:
        return EMFILE;
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_NOT_SUPPORTED:
    case STATUS_INVALID_INFO_CLASS:
        return ENOSYS;
    case STATUS_IO_TIMEOUT:
        return ETIMEDOUT;
    case STATUS_CANCELLED:
        return EINTR;
    case STATUS_NO_SUCH_DEVICE:
        return ENODEV;
    default:
        return EIO;
    }
}

// The same four statuses that ErrnoFromStatus turns into ENOSYS, so a change to one list belongs
// in the other. STATUS_INVALID_PARAMETER is not among them: List, Delete and Rename test for it
// separately before they fall back to an older information class.
bool IsUnimplemented(NTSTATUS Status) {
    return Status == STATUS_INVALID_DEVICE_REQUEST || Status == STATUS_NOT_IMPLEMENTED ||
           Status == STATUS_NOT_SUPPORTED || Status == STATUS_INVALID_INFO_CLASS;
}

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t EpochDifference = 116444736000000000LL;
constexpr int64_t PerSecond = 10000000LL;

} // namespace

timespec TimespecFromFileTime(int64_t FileTime) {
    timespec Time{};
    if (FileTime > EpochDifference) {
        // An instant 15000000 units after the epoch gives 1 second and a remainder of 5000000,
        // which times 100 is 500000000 ns.
        const int64_t Since = FileTime - EpochDifference;
        Time.tv_sec = static_cast<time_t>(Since / PerSecond);
        Time.tv_nsec = static_cast<long>(Since % PerSecond) * 100;
    }
    return Time;
}

bool FileTimeFromTimespec(const timespec& Time, int64_t& FileTime) {
    // Stopping one whole second short of the limit leaves room for the fraction added below, so
    // the sum cannot overflow int64_t.
    constexpr int64_t MaxSeconds = (INT64_MAX - EpochDifference) / PerSecond - 1;
    if (Time.tv_sec < 0 || Time.tv_sec > MaxSeconds || Time.tv_nsec < 0 ||
        Time.tv_nsec >= 1000000000L) {
        return false;
    }
    // Division by 100 drops what a file time cannot hold: 199 ns becomes one unit. The epoch
    // itself gives EpochDifference, not 0.
    FileTime = EpochDifference + static_cast<int64_t>(Time.tv_sec) * PerSecond + Time.tv_nsec / 100;
    return true;
}

struct stat StatFromFacts(const FileFacts& Facts, uint64_t Ino, uid_t Uid, gid_t Gid) {
    struct stat St {};
    St.st_ino = Facts.IndexNumber != 0 ? Facts.IndexNumber : Ino;
    const bool ReadOnly = (Facts.Attributes & FILE_ATTRIBUTE_READONLY) != 0;
    // A read-only directory still takes new names on Windows: the
    // attribute means nothing to its mode.
    St.st_mode = Facts.Directory ? S_IFDIR | 0755 : S_IFREG | (ReadOnly ? 0444 : 0644);
    // A directory's link count is 1, Linux's "not counted": the volume does
    // not count subdirectories, and 2 would tell tree walkers a leaf.
    St.st_nlink = Facts.Directory || Facts.NumberOfLinks == 0 ? 1 : Facts.NumberOfLinks;
    St.st_uid = Uid;
    St.st_gid = Gid;
    St.st_size = Facts.Directory ? 0 : Facts.EndOfFile;
    St.st_blksize = 4096;
    // st_blocks counts 512-byte units whatever st_blksize says: an allocation of 4096 bytes is 8
    // blocks. A negative allocation counts as 0.
    St.st_blocks = (Facts.AllocationSize > 0 ? Facts.AllocationSize : 0) / 512;
    St.st_atim = TimespecFromFileTime(Facts.LastAccessTime);
    St.st_mtim = TimespecFromFileTime(Facts.LastWriteTime);
    // No change time: the last write is the closest Linux knows.
    St.st_ctim =
        TimespecFromFileTime(Facts.ChangeTime != 0 ? Facts.ChangeTime : Facts.LastWriteTime);
    return St;
}

uint32_t AttributesForMode(uint32_t Attributes, mode_t Mode) {
    // The directory bit is the file's kind, never something a set changes.
    uint32_t Result =
        Attributes & ~static_cast<uint32_t>(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
    // Any one write bit, be it owner, group or other, clears the attribute: 0444 sets it, 0644 and
    // 0020 clear it.
    if ((Mode & 0222) == 0) {
        Result |= FILE_ATTRIBUTE_READONLY;
    } else {
        Result &= ~static_cast<uint32_t>(FILE_ATTRIBUTE_READONLY);
    }
    return Result == 0 ? FILE_ATTRIBUTE_NORMAL : Result;
}

bool ValidName(const char* Name) {
    if (Name[0] == '\0' || std::strcmp(Name, ".") == 0 || std::strcmp(Name, "..") == 0) {
        return false;
    }
    for (const char* C = Name; *C != '\0'; ++C) {
        // Without the cast, a platform with signed char would see UTF-8 bytes above 0x7F as
        // negative and refuse them as control characters.
        const unsigned char U = static_cast<unsigned char>(*C);
        if (U < 0x20 || std::strchr("\\:*?\"<>|", U) != nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace tarvo::cli::fuse
