// Name helpers of the mount manager, the system volume and the UNC registry:
// names compared as the object manager and file systems compare them
// (without case, A-Z only), counted strings over text, and names made
// printable for verifier reports.
#pragma once

#include <string>

#include "platform/types.h"

namespace hosted::mountmgr {

char16_t Upcase(char16_t C);
bool EqualNoCase(const std::u16string& A, const std::u16string& B);
// A counted string over Text, without a copy (Text must outlive it).
UNICODE_STRING CountedString(const std::u16string& Text);
// Text for a report: printable ASCII kept, anything else as '?'.
std::string Narrow(const std::u16string& Text);

} // namespace hosted::mountmgr
