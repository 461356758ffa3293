// Strict option values for `tarvo`.
#include "tarvo/option_values.h"

#include <charconv>

namespace tarvo::cli {

bool ParseNumber(const std::string& Text, uint64_t Minimum, uint64_t Maximum, uint64_t& Value) {
    // from_chars takes no sign for unsigned types but would stop quietly
    // at the first non-digit: the whole text must be consumed.
    if (Text.empty() || Text[0] < '0' || Text[0] > '9') {
        return false;
    }
    uint64_t Read = 0;
    auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Read);
    if (Error != std::errc() || End != Text.data() + Text.size() || Read < Minimum ||
        Read > Maximum) {
        return false;
    }
    Value = Read;
    return true;
}

} // namespace tarvo::cli
