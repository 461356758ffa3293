// GUID text of rtl.h: RtlStringFromGUID builds the braced upper-case form in
// a pool buffer tagged "Ustr" (freed by RtlFreeUnicodeString);
// RtlGUIDFromString reads that form back, in either case.
#include "hosted/fault.h"
#include "platform/rtl.h"
#include "hex.h"
#include "rtl_pool.h"

namespace {

// "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}"
constexpr int GuidTextLength = 38;

// Expects 0 to 15: 9 gives '9' and 10 gives 'A'.
WCHAR HexDigit(unsigned v) {
    return static_cast<WCHAR>(v < 10 ? '0' + v : 'A' + v - 10);
}

// The 16 bytes in text order: Data1..Data3 big-endian as printed, then Data4.
void GuidBytes(const GUID& g, UCHAR* b) {
    // Shifting instead of copying memory makes the order independent of the host's byte order:
    // Data1 0x12345678 becomes 12 34 56 78.
    for (int i = 0; i < 4; i++) {
        b[i] = static_cast<UCHAR>(g.Data1 >> (24 - 8 * i));
    }
    b[4] = static_cast<UCHAR>(g.Data2 >> 8);
    b[5] = static_cast<UCHAR>(g.Data2);
    b[6] = static_cast<UCHAR>(g.Data3 >> 8);
    b[7] = static_cast<UCHAR>(g.Data3);
    for (int i = 0; i < 8; i++) {
        b[8 + i] = g.Data4[i];
    }
}

// Indexes into the whole text, brace included: the brace at 0 and eight digits put the first dash
// at 9, and each group of four puts the next one 5 further on.
bool IsDashPosition(int i) {
    return i == 9 || i == 14 || i == 19 || i == 24;
}

} // namespace

NTSTATUS RtlStringFromGUID(const GUID& Guid, PUNICODE_STRING GuidString) {
    NTSTATUS status;
    if (hosted::fault::ShouldFail("RtlStringFromGUID", &status)) {
        return status;
    }
    // 39 characters of two bytes, 78 in all, with one character for the terminator.
    constexpr SIZE_T bytes = (GuidTextLength + 1) * sizeof(WCHAR);
    auto text = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, hosted::rtl::StringTag));
    if (text == nullptr) {
        return STATUS_NO_MEMORY;
    }
    UCHAR b[16];
    GuidBytes(Guid, b);
    // Counts hex digits only, so braces and dashes do not disturb which half of a byte comes next.
    int at = 0;
    int byte = 0;
    for (int i = 0; i < GuidTextLength; i++) {
        if (i == 0) {
            text[i] = '{';
        } else if (i == GuidTextLength - 1) {
            text[i] = '}';
        } else if (IsDashPosition(i)) {
            text[i] = '-';
        } else {
            // An even count takes the high half and an odd one the low half, and only the low half
            // moves on to the next byte: 0xA5 gives 'A', then '5'.
            text[i] = HexDigit((at++ % 2 == 0) ? b[byte] >> 4 : b[byte++] & 0xF);
        }
    }
    text[GuidTextLength] = 0;
    // The caller's string is filled in only after the allocation succeeded, so on failure it is
    // unchanged. Length is 76 and leaves out the terminator that MaximumLength, 78, includes.
    GuidString->Buffer = text;
    GuidString->Length = GuidTextLength * sizeof(WCHAR);
    GuidString->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid) {
    // Length must be exactly 76 bytes, which is what lets the fixed indexes below stay inside the
    // buffer. No terminator is needed.
    if (GuidString == nullptr || Guid == nullptr || GuidString->Buffer == nullptr ||
        GuidString->Length != GuidTextLength * sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    const WCHAR* t = GuidString->Buffer;
    if (t[0] != '{' || t[GuidTextLength - 1] != '}') {
        return STATUS_INVALID_PARAMETER;
    }
    // Parsed into a local array first, so Guid is not touched when the text is refused. It starts
    // zeroed because each half byte is OR-ed in.
    UCHAR b[16] = {};
    int nibble = 0;
    for (int i = 1; i < GuidTextLength - 1; i++) {
        if (IsDashPosition(i)) {
            if (t[i] != '-') {
                return STATUS_INVALID_PARAMETER;
            }
            continue;
        }
        int v = hosted::rtl::HexValue(t[i]);
        if (v < 0) {
            return STATUS_INVALID_PARAMETER;
        }
        // The 36 places between the braces less four dashes give 32 digits, which fill b exactly.
        // "A5" sets a byte to 0xA0, then to 0xA5.
        b[nibble / 2] = static_cast<UCHAR>(b[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        nibble++;
    }
    // Reverses GuidBytes. The casts come before the shifts because a byte promotes to signed int,
    // where a top byte of 0x80 or more would reach the sign bit.
    Guid->Data1 = static_cast<ULONG>(b[0]) << 24 | static_cast<ULONG>(b[1]) << 16 |
                  static_cast<ULONG>(b[2]) << 8 | b[3];
    Guid->Data2 = static_cast<USHORT>(b[4] << 8 | b[5]);
    Guid->Data3 = static_cast<USHORT>(b[6] << 8 | b[7]);
    for (int i = 0; i < 8; i++) {
        Guid->Data4[i] = b[8 + i];
    }
    return STATUS_SUCCESS;
}
