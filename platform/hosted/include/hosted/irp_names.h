// Names of IRP major functions for reports and listings: the verifier's
// IRP descriptions, the service library's messages and test traces.
#pragma once

#include <string>

#include "platform/types.h"

namespace hosted {

// "CREATE", "READ", ... ; "MAJOR_<n>" for a code past the last one.
std::string IrpMajorFunctionName(UCHAR Major);

} // namespace hosted
