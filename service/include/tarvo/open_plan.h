// What an open comes to, from what it asks and what its name is now: the
// outcome every disposition gives (FILE_OPENED, FILE_CREATED,
// FILE_OVERWRITTEN, FILE_SUPERSEDED), or the status that refuses it, with
// the rules a Windows file system keeps for directories, read-only files
// and the hidden and system attributes. A file system then only does what
// the plan says: create, empty the file, or open.
#pragma once

#include "tarvo/file_system.h"

namespace tarvo {

struct OpenPlan {
    // STATUS_SUCCESS, or the refusal; the open then fails with it.
    NTSTATUS Status = STATUS_SUCCESS;
    // FILE_OPENED, FILE_CREATED, FILE_OVERWRITTEN or FILE_SUPERSEDED, for
    // an open of the target directory of a rename FILE_EXISTS or
    // FILE_DOES_NOT_EXIST, and for the refusals that say so FILE_EXISTS (a
    // collision) or FILE_DOES_NOT_EXIST (a missing name). Goes in the
    // answer, whether the open succeeds or not.
    uint32_t Outcome = FILE_OPENED;
    // For a file created or replaced: its attributes, those the open
    // asks for that a file keeps, with FILE_ATTRIBUTE_DIRECTORY for a new
    // directory and FILE_ATTRIBUTE_ARCHIVE for a file.
    uint32_t Attributes = 0;

    bool Creates() const { return NT_SUCCESS(Status) && Outcome == FILE_CREATED; }
    // The file's data goes (overwrite and supersede).
    bool Replaces() const {
        return NT_SUCCESS(Status) && (Outcome == FILE_OVERWRITTEN || Outcome == FILE_SUPERSEDED);
    }
};

// The plan for Request against Existing: what the name is now (its
// attributes tell a directory), null when nothing has it. For an open of
// the target directory of a rename, only the outcome is planned; the file
// system opens the directory that holds the name. What the plan cannot
// know stays the file system's: the root (never deleted or renamed), a
// directory that is not empty, a pending delete, and room to create.
OpenPlan PlanOpen(const OpenRequest& Request, const FileInfo* Existing);

} // namespace tarvo
