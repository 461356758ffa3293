// The system volume's reparse-point controls: FSCTL_SET_REPARSE_POINT,
// FSCTL_GET_REPARSE_POINT and FSCTL_DELETE_REPARSE_POINT on an opened
// directory. The volume keeps mount points only; every field of a record
// that sets or deletes one is checked before anything changes.
#pragma once

#include "sysvol_tree.h"

namespace hosted::sysvol {

struct ControlAnswer {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};

// Granted is the access the handle was opened with.
ControlAnswer SetReparsePoint(DirectoryTree& T, Node* N, ACCESS_MASK Granted, const UCHAR* Input,
                              ULONG InputLength);
ControlAnswer GetReparsePoint(DirectoryTree& T, Node* N, UCHAR* Output, ULONG OutputLength);
ControlAnswer DeleteReparsePoint(DirectoryTree& T, Node* N, ACCESS_MASK Granted, const UCHAR* Input,
                                 ULONG InputLength);

} // namespace hosted::sysvol
