// The hosted side of extra create parameters: what the I/O manager does
// with the lists an open carries, and how a test or the user-mode API marks
// a parameter as a user-mode caller's.
#pragma once

#include "platform/fsrtl.h"

namespace hosted::fsrtl {

// Marks a parameter as having come from a user-mode caller's open
// (FsRtlIsEcpFromUserMode answers TRUE for it from then on).
void MarkEcpFromUserMode(PVOID EcpContext);
// TRUE when EcpList is a list made by FsRtlAllocateExtraCreateParameterList
// and not freed (a bad list handed to an open is refused, not followed).
bool IsEcpList(PECP_LIST EcpList);
// Counts of the parameters a list holds, for tests.
ULONG EcpCount(PECP_LIST EcpList);

} // namespace hosted::fsrtl
