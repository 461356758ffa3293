// UTF-16 (the kernel's names and paths) to UTF-8 (what a person types and
// reads) and back, for messages and command lines.
#pragma once

#include <string>

namespace tarvo::service {

// UTF-16 to UTF-8; a surrogate without its partner is kept as its own code
// point.
std::string Narrow(const std::u16string& Text);
// UTF-8 to UTF-16; a byte that starts no valid character becomes U+FFFD.
std::u16string Widen(const std::string& Text);

} // namespace tarvo::service
