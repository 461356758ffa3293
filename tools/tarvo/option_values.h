// Option values as the operator types them: numbers are decimal digits
// only (no sign, no spaces, no suffix) and must lie in the option's range,
// so that "-5" or "abc" is refused instead of read as a huge value or 0.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::cli {

// Reads Text as a decimal number from Minimum to Maximum; false when it is
// not one or lies outside.
bool ParseNumber(const std::string& Text, uint64_t Minimum, uint64_t Maximum, uint64_t& Value);

} // namespace tarvo::cli
