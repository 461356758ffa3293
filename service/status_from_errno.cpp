// errno → NTSTATUS for file systems built over POSIX calls: each errno a
// file operation can give is mapped to the status a Windows file system
// reports for the same condition.
#include <cerrno>
#include <cstdlib>

#include "tarvo/file_system.h"

namespace tarvo {

NTSTATUS StatusFromErrno(int Error) {
    // Callers that follow the negative-errno convention pass -ENOENT.
    switch (std::abs(Error)) {
    case 0:
        return STATUS_SUCCESS;
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_NOT_A_DIRECTORY;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case EEXIST:
        return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case EROFS:
        return STATUS_MEDIA_WRITE_PROTECTED;
    case ENOTEMPTY:
        return STATUS_DIRECTORY_NOT_EMPTY;
    case ENAMETOOLONG:
        return STATUS_OBJECT_NAME_INVALID;
    case ELOOP:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return STATUS_DISK_FULL;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    case EMFILE:
    case ENFILE:
        return STATUS_TOO_MANY_OPENED_FILES;
    case EMLINK:
        return STATUS_TOO_MANY_LINKS;
    case EINVAL:
        return STATUS_INVALID_PARAMETER;
    case EBADF:
        return STATUS_INVALID_HANDLE;
    case EBUSY:
        return STATUS_DEVICE_BUSY;
    case ETXTBSY:
        return STATUS_SHARING_VIOLATION;
    case EXDEV:
        return STATUS_NOT_SAME_DEVICE;
    case EIO:
        return STATUS_IO_DEVICE_ERROR;
    case ENXIO:
    case ENODEV:
        return STATUS_NO_SUCH_DEVICE;
    case ETIMEDOUT:
        return STATUS_IO_TIMEOUT;
    case EINTR:
    case ECANCELED:
        return STATUS_CANCELLED;
    case EAGAIN:
        return STATUS_CANT_WAIT;
    case ENOLCK:
        return STATUS_LOCK_NOT_GRANTED;
    case ENOSYS:
        return STATUS_NOT_IMPLEMENTED;
    case EOPNOTSUPP:
        return STATUS_NOT_SUPPORTED;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS StatusFromLastErrno() {
    return StatusFromErrno(errno);
}

} // namespace tarvo
