// The outcome of an open from its disposition and what its name is now.
// The order of the checks is the order in which a Windows file system
// refuses: a name taken for a create, then the kind of file, then what a
// read-only, hidden or system file allows.
#include "tarvo/open_plan.h"

namespace tarvo {

namespace {

OpenPlan Refused(NTSTATUS Status, uint32_t Outcome = FILE_OPENED) {
    OpenPlan Plan;
    Plan.Status = Status;
    Plan.Outcome = Outcome;
    return Plan;
}

constexpr uint32_t WriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;

} // namespace

OpenPlan PlanOpen(const OpenRequest& Request, const FileInfo* Existing) {
    const uint32_t Disposition = Request.Disposition;
    const bool DeleteOnClose = Request.HasOption(FILE_DELETE_ON_CLOSE);
    const uint32_t Asked = Request.FileAttributes & FILE_ATTRIBUTE_VALID_SET_FLAGS;
    OpenPlan Plan;
    if (Request.Contradictory()) {
        return Refused(STATUS_INVALID_PARAMETER);
    }
    if (Request.OpenTargetDirectory) {
        Plan.Outcome = Existing != nullptr ? FILE_EXISTS : FILE_DOES_NOT_EXIST;
        return Plan;
    }
    if (Existing == nullptr) {
        if (Disposition == FILE_OPEN || Disposition == FILE_OVERWRITE) {
            return Refused(STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST);
        }
        if (DeleteOnClose && (Asked & FILE_ATTRIBUTE_READONLY) != 0) {
            return Refused(STATUS_CANNOT_DELETE); // it could never go
        }
        const bool Directory = Request.HasOption(FILE_DIRECTORY_FILE);
        Plan.Attributes = Asked | (Directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
        Plan.Outcome = FILE_CREATED;
        return Plan;
    }
    if (Disposition == FILE_CREATE) {
        return Refused(STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS);
    }
    const uint32_t Has = Existing->Attributes;
    const bool Replaces = Disposition == FILE_SUPERSEDE || Disposition == FILE_OVERWRITE ||
                          Disposition == FILE_OVERWRITE_IF;
    if ((Has & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (Request.HasOption(FILE_NON_DIRECTORY_FILE)) {
            return Refused(STATUS_FILE_IS_A_DIRECTORY);
        }
        // A directory is never overwritten or superseded.
        return Replaces ? Refused(STATUS_OBJECT_NAME_COLLISION) : Plan;
    }
    if (Request.HasOption(FILE_DIRECTORY_FILE)) {
        return Refused(STATUS_NOT_A_DIRECTORY);
    }
    if ((Has & FILE_ATTRIBUTE_READONLY) != 0) {
        if (DeleteOnClose) {
            return Refused(STATUS_CANNOT_DELETE);
        }
        if (Replaces || (Request.DesiredAccess & WriteAccess) != 0) {
            return Refused(STATUS_ACCESS_DENIED);
        }
    }
    if (!Replaces) {
        return Plan;
    }
    // Replacing a hidden or system file must say so in the attributes it
    // asks for, or the file would lose them unseen.
    if ((Has & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~Request.FileAttributes) != 0) {
        return Refused(STATUS_ACCESS_DENIED);
    }
    Plan.Attributes = Asked | FILE_ATTRIBUTE_ARCHIVE;
    Plan.Outcome = Disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
    return Plan;
}

} // namespace tarvo
