// Counted-string routines of rtl.h: initialise, copy, compare, append and
// case-fold UNICODE_STRINGs, plus RtlCompareMemory. Lengths are bytes and
// always bound the reads; a Buffer is never assumed NUL-terminated.
#include "platform/rtl.h"
#include "rtl_pool.h"

namespace {

// The largest byte length a counted string built from a NUL-terminated
// text may have, leaving room for the NUL in MaximumLength.
constexpr SIZE_T MaxInitLength = MAXUSHORT - 1 - sizeof(WCHAR);

// Counts WCHARs, not bytes, so callers multiply by sizeof(WCHAR). The text must be NUL-terminated.
SIZE_T WideLength(PCWSTR s) {
    SIZE_T n = 0;
    while (s[n] != 0) {
        n++;
    }
    return n;
}

} // namespace

// The result is the number of leading bytes that match, not an ordering as with memcmp: Length
// means equal, and 2 means that the third byte differs.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    auto a = static_cast<const UCHAR*>(Source1);
    auto b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        i++;
    }
    return i;
}

// Nothing is copied: the string points at the caller's text, which must outlive it and must not be
// written through Buffer if it is constant.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T bytes = WideLength(SourceString) * sizeof(WCHAR);
    // Longer text is cut without an error. The limit is 65535 - 1 - 2 = 65532 bytes, so
    // MaximumLength becomes 65534 and still fits a USHORT.
    if (bytes > MaxInitLength) {
        bytes = MaxInitLength & ~static_cast<SIZE_T>(1);
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    // MaximumLength counts the NUL and Length does not: u"abc" gives 6 and 8.
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T bytes = strlen(SourceString);
    // The cap of 65534 leaves room for the + 1 below, which would otherwise wrap MaximumLength to
    // 0.
    if (bytes > MAXUSHORT - 1) {
        bytes = MAXUSHORT - 1;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
}

// Copies what fits and reports no truncation, so a caller that cares must compare the lengths. A
// null source empties the destination but keeps its Buffer and MaximumLength.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length;
    if (n > DestinationString->MaximumLength) {
        n = DestinationString->MaximumLength;
    }
    // Rounds down to whole WCHARs: 10 source bytes into a MaximumLength of 7 give 7, then 6, which
    // is three characters.
    n &= static_cast<USHORT>(~1u);
    memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    // The NUL is a courtesy, written only when there is room; a destination filled exactly has
    // none.
    if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
    }
}

// Maps one WCHAR to one WCHAR, so folding never changes a string's length. The tests run upwards
// through the code points, and a character outside the listed ranges comes back unchanged.
WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c < 'a') {
        return c;
    }
    if (c <= 'z') {
        return static_cast<WCHAR>(c - 0x20);
    }
    if (c < 0xB5) {
        return c;
    }
    if (c == 0xB5) {
        return 0x39C; // micro sign
    }
    // 0xF7 is the division sign, which sits among the letters but has no case;
    // RtlDowncaseUnicodeChar skips its counterpart 0xD7 likewise.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return static_cast<WCHAR>(c - 0x20);
    }
    if (c == 0xFF) {
        return 0x178;
    }
    // Latin Extended-A: pairs of upper (even) and lower (odd), shifted by
    // one in the 0x139..0x148 and 0x179..0x17E runs.
    if (c >= 0x100 && c <= 0x137) {
        return static_cast<WCHAR>(c & ~1u);
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        // Here the capitals are odd, so an even character steps back by one: 0x13A becomes 0x139.
        // Clearing the low bit, as in the ranges around it, would pair the wrong letters.
        return (c & 1u) == 0 ? static_cast<WCHAR>(c - 1) : c;
    }
    if (c >= 0x14A && c <= 0x177) {
        return static_cast<WCHAR>(c & ~1u);
    }
    // Greek and Cyrillic small letters.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) {
        return static_cast<WCHAR>(c - 0x20);
    }
    if (c >= 0x430 && c <= 0x44F) {
        return static_cast<WCHAR>(c - 0x20);
    }
    if (c >= 0x450 && c <= 0x45F) {
        return static_cast<WCHAR>(c - 0x50);
    }
    // Full-width Latin small letters.
    if (c >= 0xFF41 && c <= 0xFF5A) {
        return static_cast<WCHAR>(c - 0x20);
    }
    return c;
}

// Not a strict inverse of RtlUpcaseUnicodeChar: the micro sign 0xB5 upcases to 0x39C, which comes
// back as 0x3BC.
WCHAR RtlDowncaseUnicodeChar(WCHAR c) {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<WCHAR>(c + 0x20);
    }
    if (c < 0xC0) {
        return c;
    }
    if (c <= 0xDE && c != 0xD7) {
        return static_cast<WCHAR>(c + 0x20);
    }
    if (c == 0x178) {
        return 0xFF;
    }
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        return static_cast<WCHAR>(c | 1u);
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        return (c & 1u) != 0 ? static_cast<WCHAR>(c + 1) : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {
        return static_cast<WCHAR>(c + 0x20);
    }
    if (c >= 0x410 && c <= 0x42F) {
        return static_cast<WCHAR>(c + 0x20);
    }
    if (c >= 0x400 && c <= 0x40F) {
        return static_cast<WCHAR>(c + 0x50);
    }
    if (c >= 0xFF21 && c <= 0xFF3A) {
        return static_cast<WCHAR>(c + 0x20);
    }
    return c;
}

// Orders by the first differing WCHAR, then by length, so "ab" sorts before "abc". Only the sign
// of the result has meaning. Folding goes to upper case, which affects order: '_' (0x5F) sorts
// before 'a' (0x61) when case counts but after it when it does not, since 'a' becomes 0x41.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive) {
    SIZE_T n1 = String1->Length / sizeof(WCHAR);
    SIZE_T n2 = String2->Length / sizeof(WCHAR);
    SIZE_T n = n1 < n2 ? n1 : n2;
    for (SIZE_T i = 0; i < n; i++) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive) {
    // Besides saving the walk, this tells apart byte lengths such as 4 and 5, which the comparison
    // would round to the same number of WCHARs.
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                               BOOLEAN CaseInSensitive) {
    if (String1->Length > String2->Length) {
        return FALSE;
    }
    // Only the descriptor is copied. It shares String2's Buffer and is shortened to String1's
    // length, so String2 stays unchanged. An empty String1 is a prefix of any string.
    UNICODE_STRING head = *String2;
    head.Length = String1->Length;
    return RtlEqualUnicodeString(String1, &head, CaseInSensitive);
}

// Appends all of Source or nothing: on STATUS_BUFFER_TOO_SMALL the destination is unchanged.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (Source == nullptr || Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    USHORT add = Source->Length & static_cast<USHORT>(~1u);
    // Added as ULONG so that 65000 + 1000 compares as 66000 instead of wrapping to a small USHORT
    // that would seem to fit.
    if (static_cast<ULONG>(Destination->Length) + add > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memmove(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer,
            add);
    Destination->Length = static_cast<USHORT>(Destination->Length + add);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    SIZE_T bytes = WideLength(Source) * sizeof(WCHAR);
    // Must come before the cast to USHORT, where 65536 bytes would become 0 and the append would
    // succeed without adding anything.
    if (bytes > MAXUSHORT) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    UNICODE_STRING s;
    s.Buffer = const_cast<PWSTR>(Source);
    s.Length = static_cast<USHORT>(bytes);
    s.MaximumLength = s.Length;
    return RtlAppendUnicodeStringToString(Destination, &s);
}

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString) {
    USHORT length = SourceString->Length & static_cast<USHORT>(~1u);
    if (AllocateDestinationString) {
        // An empty source still allocates one WCHAR, so on success Buffer is a real block for
        // RtlFreeUnicodeString to release. MaximumLength is still 0 then, and no NUL is stored for
        // any length.
        auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(
            PagedPool, length == 0 ? sizeof(WCHAR) : length, hosted::rtl::StringTag));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = length;
    } else if (DestinationString->MaximumLength < length) {
        // Unlike RtlCopyUnicodeString, a short destination is refused rather than filled with a
        // cut string, and it is left untouched.
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < length / sizeof(WCHAR); i++) {
        DestinationString->Buffer[i] = RtlUpcaseUnicodeChar(SourceString->Buffer[i]);
    }
    DestinationString->Length = length;
    return STATUS_SUCCESS;
}

// Only for buffers allocated under StringTag, such as those from RtlUpcaseUnicodeString; a string
// set by RtlInitUnicodeString points at the caller's text and must not come here. The fields are
// cleared so that a second call finds no Buffer to free.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString == nullptr) {
        return;
    }
    if (UnicodeString->Buffer != nullptr) {
        ExFreePoolWithTag(UnicodeString->Buffer, hosted::rtl::StringTag);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}
