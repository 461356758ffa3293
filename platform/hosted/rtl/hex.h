// One hexadecimal digit's value, shared by the parsers of GUID text, SID
// literals and access masks.
#pragma once

namespace hosted::rtl {

// 0..15, or -1 when C is not a hex digit (either case).
constexpr int HexValue(char16_t C) {
    if (C >= u'0' && C <= u'9') {
        return C - u'0';
    }
    if (C >= u'a' && C <= u'f') {
        return C - u'a' + 10;
    }
    if (C >= u'A' && C <= u'F') {
        return C - u'A' + 10;
    }
    return -1;
}

} // namespace hosted::rtl
