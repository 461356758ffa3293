// The I/O manager's open of the target directory of a rename or a link:
// what NtSetInformationFile does before it sends the file system a rename,
// offered to the hosted kernel's own code and to tests.
#pragma once

#include "platform/io.h"

namespace hosted::io {

struct TargetDirectory {
    HANDLE Handle = nullptr;           // a kernel handle
    PFILE_OBJECT FileObject = nullptr; // referenced
    ULONG_PTR Information = 0; // the file system's answer: FILE_EXISTS or FILE_DOES_NOT_EXIST
};

// Opens the directory that would hold Name (relative to RootDirectory, a
// handle of the calling process, when given) as Windows does for a rename
// or link of Source: SL_OPEN_TARGET_DIRECTORY, FILE_WRITE_DATA | SYNCHRONIZE
// (FILE_ADD_SUBDIRECTORY | SYNCHRONIZE when Source is a directory),
// FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT, sharing read and write, access
// checked, kernel mode, case-sensitive only when Source was opened so.
// STATUS_NOT_SAME_DEVICE (nothing left open) when the directory is on
// another volume than Source.
NTSTATUS OpenRenameTarget(PFILE_OBJECT Source, HANDLE RootDirectory, PUNICODE_STRING Name,
                          bool SourceIsDirectory, TargetDirectory* Target);
// Closes what OpenRenameTarget opened.
void CloseRenameTarget(TargetDirectory* Target);

} // namespace hosted::io
