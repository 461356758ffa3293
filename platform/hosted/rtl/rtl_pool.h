// Pool tags of the buffers the run-time library hands out, shared by the
// routines that allocate them and RtlFreeUnicodeString, which frees them.
#pragma once

#include "platform/ex.h"

namespace hosted::rtl {

// Text buffers of counted strings (RtlStringFromGUID, RtlUpcaseUnicodeString).
constexpr ULONG StringTag = POOL_TAG('U', 's', 't', 'r');

} // namespace hosted::rtl
