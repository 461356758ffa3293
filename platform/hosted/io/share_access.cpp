// Share access: the counts a file system keeps per file of the opens that
// read, write or delete and of those that let others do so. A new open
// conflicts when it wants an access some existing open does not share, or
// refuses to share an access some existing open has. The file object
// remembers what it asked for, so that update and removal count it right.
#include "internal.h"

namespace {

bool AnyAccess(PFILE_OBJECT FileObject) {
    return FileObject->ReadAccess || FileObject->WriteAccess || FileObject->DeleteAccess;
}

void RecordAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess, PFILE_OBJECT FileObject) {
    FileObject->ReadAccess = (DesiredAccess & (FILE_EXECUTE | FILE_READ_DATA)) != 0;
    FileObject->WriteAccess = (DesiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    FileObject->DeleteAccess = (DesiredAccess & DELETE) != 0;
    if (!AnyAccess(FileObject)) {
        return;
    }
    FileObject->SharedRead = (DesiredShareAccess & FILE_SHARE_READ) != 0;
    FileObject->SharedWrite = (DesiredShareAccess & FILE_SHARE_WRITE) != 0;
    FileObject->SharedDelete = (DesiredShareAccess & FILE_SHARE_DELETE) != 0;
}

void Count(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess, LONG Step) {
    ShareAccess->OpenCount += Step;
    ShareAccess->Readers += FileObject->ReadAccess ? Step : 0;
    ShareAccess->Writers += FileObject->WriteAccess ? Step : 0;
    ShareAccess->Deleters += FileObject->DeleteAccess ? Step : 0;
    ShareAccess->SharedRead += FileObject->SharedRead ? Step : 0;
    ShareAccess->SharedWrite += FileObject->SharedWrite ? Step : 0;
    ShareAccess->SharedDelete += FileObject->SharedDelete ? Step : 0;
}

} // namespace

NTSTATUS IoCheckShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess,
                            PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess, BOOLEAN Update) {
    RecordAccess(DesiredAccess, DesiredShareAccess, FileObject);
    // An open that reads, writes and deletes nothing neither conflicts nor counts.
    if (!AnyAccess(FileObject)) {
        return STATUS_SUCCESS;
    }
    ULONG Opens = ShareAccess->OpenCount;
    if ((FileObject->ReadAccess && ShareAccess->SharedRead < Opens) ||
        (FileObject->WriteAccess && ShareAccess->SharedWrite < Opens) ||
        (FileObject->DeleteAccess && ShareAccess->SharedDelete < Opens) ||
        (ShareAccess->Readers != 0 && !FileObject->SharedRead) ||
        (ShareAccess->Writers != 0 && !FileObject->SharedWrite) ||
        (ShareAccess->Deleters != 0 && !FileObject->SharedDelete)) {
        return STATUS_SHARING_VIOLATION;
    }
    if (Update) {
        Count(FileObject, ShareAccess, 1);
    }
    return STATUS_SUCCESS;
}

void IoSetShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess, PFILE_OBJECT FileObject,
                      PSHARE_ACCESS ShareAccess) {
    RecordAccess(DesiredAccess, DesiredShareAccess, FileObject);
    *ShareAccess = SHARE_ACCESS{};
    if (AnyAccess(FileObject)) {
        Count(FileObject, ShareAccess, 1);
    }
}

void IoUpdateShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    if (AnyAccess(FileObject)) {
        Count(FileObject, ShareAccess, 1);
    }
}

void IoRemoveShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    if (AnyAccess(FileObject)) {
        Count(FileObject, ShareAccess, -1);
    }
}
