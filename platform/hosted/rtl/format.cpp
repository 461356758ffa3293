// The bounded printf-style formatters of rtl.h: _vsnwprintf and _snwprintf
// (wide output, what the driver's event-log messages use) and _vsnprintf and
// _snprintf (8-bit output, behind DbgPrint). One template serves both; the
// only differences are which string and character conversions default to
// wide text. Every read of an argument string is bounded (counted strings
// by their Length, plain strings by the precision when one is given), and
// every write by Count.
#include <climits>
#include <cstdarg>
#include <cstdint>

#include "platform/rtl.h"

namespace {

// Characters written so far; stops storing once Count is reached.
template <typename Ch> struct Sink {
    // The sink does not own the buffer. Characters at indexes from Written upwards have not been
    // stored yet, and no terminator is added here; FormatText does that at the end.
    Ch* Buffer;
    size_t Count;
    size_t Written = 0;
    bool Overflow = false;

    // Overflow is set by the first character that does not fit, not by the last one that does.
    // With Count 3, "abc" leaves Overflow false; a fourth Put sets it and stores nothing.
    void Put(Ch c) {
        if (Written < Count) {
            Buffer[Written++] = c;
        } else {
            Overflow = true;
        }
    }
    bool Full() const { return Overflow; }
};

// One character of the other width. Wide text into 8-bit output keeps
// 7-bit characters and shows the rest as '?'; 8-bit into wide widens.
template <typename Ch> Ch Narrow(char16_t c) {
    if constexpr (sizeof(Ch) == 1) {
        return c < 0x80 ? static_cast<Ch>(c) : static_cast<Ch>('?');
    } else {
        return static_cast<Ch>(c);
    }
}
// The parameter is unsigned so that byte 0xE9 widens to 0x00E9; a signed char would be
// sign-extended to 0xFFE9. Callers cast from char first for the same reason.
template <typename Ch> Ch Widen(unsigned char c) {
    return static_cast<Ch>(c);
}

// How an integer argument is fetched. Default and Long32 end in the same 32-bit read, Long64 and
// Pointer in the same 64-bit read; Short and Char read a promoted int and cut it down.
enum class Size { Default, Short, Char, Long32, Long64, Pointer };
enum class Text { Narrow, Wide };

// What one '%' sequence asked for. FormatText fills a fresh one for each sequence, so no flag
// carries over to the next.
struct Conversion {
    bool Left = false;
    bool Plus = false;
    bool Space = false;
    bool Alternate = false;
    bool Zero = false;
    int Width = 0;
    // Must stay distinct from 0: "%.0d" of zero prints nothing, while "%d" of zero prints "0".
    int Precision = -1; // -1 when none
    Size IntSize = Size::Default;
    bool SizeH = false; // h prefix: 8-bit text or character
    bool SizeW = false; // l or w prefix: wide text or character
};

// A zero or negative n writes nothing. The Full test ends a huge width early: padding of 1000000
// into a Count of 10 stops at the eleventh Put.
template <typename Ch> void Pad(Sink<Ch>& out, int n, Ch c) {
    for (int i = 0; i < n && !out.Full(); i++) {
        out.Put(c);
    }
}

// Emits Length characters from a reader, with width and precision.
template <typename Ch, typename Get>
void EmitText(Sink<Ch>& out, const Conversion& s, size_t Length, Get get) {
    // Precision cuts text before the padding is worked out: "%-6.3s" of "abcdef" gives Length 3
    // and pad 3, so "abc" and three spaces.
    if (s.Precision >= 0 && Length > static_cast<size_t>(s.Precision)) {
        Length = static_cast<size_t>(s.Precision);
    }
    // The comparison is made in size_t, and Length is cast to int only when it is below Width, so
    // a very long text cannot turn into a negative number.
    int pad = s.Width > 0 && Length < static_cast<size_t>(s.Width)
                  ? s.Width - static_cast<int>(Length)
                  : 0;
    if (!s.Left) {
        Pad(out, pad, static_cast<Ch>(' '));
    }
    for (size_t i = 0; i < Length && !out.Full(); i++) {
        out.Put(get(i));
    }
    if (s.Left) {
        Pad(out, pad, static_cast<Ch>(' '));
    }
}

// Stands in for a null pointer. It goes through EmitText, so width and precision still apply:
// "%.3s" of a null string prints "(nu".
template <typename Ch> void EmitNull(Sink<Ch>& out, const Conversion& s) {
    static const char text[] = "(null)";
    EmitText(out, s, sizeof(text) - 1, [](size_t i) { return static_cast<Ch>(text[i]); });
}

// Length of a NUL-terminated string, reading no further than Limit.
template <typename T> size_t BoundedLength(const T* p, int Precision) {
    size_t n = 0;
    size_t limit = Precision >= 0 ? static_cast<size_t>(Precision) : SIZE_MAX;
    // The limit is tested before the character is read, so "%.4s" may be given a four-character
    // field that has no terminator.
    while (n < limit && p[n] != 0) {
        n++;
    }
    return n;
}

template <typename Ch> void EmitNarrowString(Sink<Ch>& out, const Conversion& s, const char* p) {
    if (p == nullptr) {
        EmitNull(out, s);
        return;
    }
    EmitText(out, s, BoundedLength(p, s.Precision),
             [p](size_t i) { return Widen<Ch>(static_cast<unsigned char>(p[i])); });
}

template <typename Ch> void EmitWideString(Sink<Ch>& out, const Conversion& s, const char16_t* p) {
    if (p == nullptr) {
        EmitNull(out, s);
        return;
    }
    EmitText(out, s, BoundedLength(p, s.Precision), [p](size_t i) { return Narrow<Ch>(p[i]); });
}

template <typename Ch>
void EmitUnicodeString(Sink<Ch>& out, const Conversion& s, const UNICODE_STRING* u) {
    // A null Buffer prints "(null)" whatever Length says; a non-null Buffer with Length 0 prints
    // as empty text.
    if (u == nullptr || u->Buffer == nullptr) {
        EmitNull(out, s);
        return;
    }
    const char16_t* p = u->Buffer;
    // An odd byte length holds no half character: only whole ones print.
    EmitText(out, s, u->Length / sizeof(WCHAR), [p](size_t i) { return Narrow<Ch>(p[i]); });
}

template <typename Ch>
void EmitAnsiString(Sink<Ch>& out, const Conversion& s, const ANSI_STRING* a) {
    if (a == nullptr || a->Buffer == nullptr) {
        EmitNull(out, s);
        return;
    }
    const char* p = a->Buffer;
    // Length is the count of characters here, and no terminator is looked for: a NUL inside the
    // string is copied out like any other character.
    EmitText(out, s, a->Length,
             [p](size_t i) { return Widen<Ch>(static_cast<unsigned char>(p[i])); });
}

// Integers: digits of the magnitude, then sign, prefix, zero padding.
template <typename Ch>
void EmitInteger(Sink<Ch>& out, const Conversion& s, uint64_t Magnitude, bool Negative,
                 unsigned Base, bool Upper, bool Signed) {
    // The longest case is a 64-bit value in octal, 22 digits; the array holds no terminator.
    char digits[24];
    int n = 0;
    const char* set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are printed backwards below. A zero magnitude yields n = 0,
    // and its single "0" then comes from the default precision of 1 as a leading zero.
    for (uint64_t v = Magnitude; v != 0; v /= Base) {
        digits[n++] = set[v % Base];
    }
    // Precision is the least number of digits; 0 with a zero value prints none.
    int precision = s.Precision >= 0 ? s.Precision : 1;
    int zeros = precision > n ? precision - n : 0;

    char prefix[3] = {};
    int prefixLength = 0;
    // At most one sign character is chosen: minus, then '+', then space. Unsigned conversions and
    // %p pass Signed as false, so Plus and Space have no effect on them.
    if (Signed) {
        if (Negative) {
            prefix[prefixLength++] = '-';
        } else if (s.Plus) {
            prefix[prefixLength++] = '+';
        } else if (s.Space) {
            prefix[prefixLength++] = ' ';
        }
    }
    // Zero gets no "0x". In octal the prefix is one leading zero, added only if precision has not
    // supplied one: "%#o" of 8 gives "010", and "%#.3o" of 8 gives "010" as well.
    if (s.Alternate && Magnitude != 0) {
        if (Base == 16) {
            prefix[prefixLength++] = '0';
            prefix[prefixLength++] = Upper ? 'X' : 'x';
        } else if (Base == 8 && zeros == 0) {
            zeros = 1;
        }
    }

    // Summed in long long because a '*' precision can be INT_MAX, and adding a sign to that many
    // digits would overflow int.
    long long body = static_cast<long long>(prefixLength) + zeros + n;
    int pad = s.Width > body ? static_cast<int>(s.Width - body) : 0;
    // Padding moves into the zeros so that it lands after the sign: "%08d" of -42 has body 3 and
    // pad 5, giving "-0000042" and not "00000-42". A '-' flag or an explicit precision turns this
    // off.
    bool zeroPad = s.Zero && !s.Left && s.Precision < 0;
    if (zeroPad) {
        zeros += pad;
        pad = 0;
    }
    if (!s.Left) {
        Pad(out, pad, static_cast<Ch>(' '));
    }
    for (int i = 0; i < prefixLength && !out.Full(); i++) {
        out.Put(static_cast<Ch>(prefix[i]));
    }
    Pad(out, zeros, static_cast<Ch>('0'));
    for (int i = n - 1; i >= 0 && !out.Full(); i--) {
        out.Put(static_cast<Ch>(digits[i]));
    }
    if (s.Left) {
        Pad(out, pad, static_cast<Ch>(' '));
    }
}

// A decimal number from the format, saturating so that a huge width cannot
// overflow (the output is bounded by Count anyway).
template <typename Ch> int ParseNumber(const Ch*& p) {
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        // Tested before multiplying: the largest v let through is 214748363, which gives at most
        // 2147483639 and still fits an int. From there on the value stays at INT_MAX / 10 while
        // the remaining digits are skipped.
        if (v < INT_MAX / 10) {
            v = v * 10 + (*p - '0');
        } else {
            v = INT_MAX / 10;
        }
        p++;
    }
    return v;
}

// Walks the format once, copying plain characters and gathering each '%' sequence into a
// Conversion in the fixed order flags, width, precision, size, type. The arguments carry no type
// information, so each va_arg must match what the caller passed, or the later ones are read
// wrongly.
template <typename Ch>
int FormatText(Ch* Buffer, size_t Count, const Ch* Format, va_list Arguments) {
    // A null Buffer is allowed only with Count 0; then an empty result returns 0 and anything
    // longer returns -1.
    if (Format == nullptr || (Buffer == nullptr && Count != 0)) {
        return -1;
    }
    constexpr bool wideOutput = sizeof(Ch) == 2;
    Sink<Ch> out{Buffer, Count};
    va_list ap;
    // Reads go through a copy because on some ABIs va_list is an array type, and reading the
    // parameter itself would advance the caller's list.
    va_copy(ap, Arguments);

    const Ch* p = Format;
    while (*p != 0 && !out.Full()) {
        if (*p != '%') {
            out.Put(*p++);
            continue;
        }
        // Kept so that a sequence that turns out to be unknown can be copied from its '%' onwards.
        const Ch* start = p++;
        Conversion s;

        // Flags may come in any order and repeat. A leading '0' is taken here and not as part of
        // the width, so "%08x" gives Zero and a width of 8.
        for (;; p++) {
            if (*p == '-') {
                s.Left = true;
            } else if (*p == '+') {
                s.Plus = true;
            } else if (*p == ' ') {
                s.Space = true;
            } else if (*p == '#') {
                s.Alternate = true;
            } else if (*p == '0') {
                s.Zero = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            p++;
            int w = va_arg(ap, int);
            if (w < 0) {
                s.Left = true;
                // A negative '*' width means left-aligned. INT_MIN has no positive counterpart in
                // int, so it becomes INT_MAX.
                w = w == INT_MIN ? INT_MAX : -w;
            }
            s.Width = w;
        } else {
            s.Width = ParseNumber(p);
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                p++;
                int prec = va_arg(ap, int);
                // A negative '*' precision counts as no precision at all, which also leaves the
                // '0' flag in force.
                s.Precision = prec < 0 ? -1 : prec;
            } else {
                // A '.' with no digits after it parses as 0, so "%.s" prints no text.
                s.Precision = ParseNumber(p);
            }
        }

        // Size prefixes. "l" is 32 bits, as on Windows.
        bool known = true;
        if (*p == 'h') {
            p++;
            s.SizeH = true;
            s.IntSize = Size::Short;
            if (*p == 'h') {
                p++;
                s.IntSize = Size::Char;
            }
        } else if (*p == 'l') {
            p++;
            s.SizeW = true;
            s.IntSize = Size::Long32;
            if (*p == 'l') {
                p++;
                s.IntSize = Size::Long64;
            }
        } else if (*p == 'w') {
            // Changes text conversions and 'Z' only; integers keep their default size. "%wZ" takes
            // a UNICODE_STRING, "%Z" an ANSI_STRING.
            p++;
            s.SizeW = true;
        } else if (*p == 'L' || *p == 'j' || *p == 't' || *p == 'z') {
            s.IntSize = *p == 'L' ? Size::Long64 : Size::Pointer;
            p++;
        } else if (*p == 'I') {
            p++;
            // p[1] is read only when p[0] matched, so a format ending in "%I" is not read past its
            // terminator. A bare "I" means pointer size, 64 bits.
            if (p[0] == '6' && p[1] == '4') {
                p += 2;
                s.IntSize = Size::Long64;
            } else if (p[0] == '3' && p[1] == '2') {
                p += 2;
                s.IntSize = Size::Long32;
            } else {
                s.IntSize = Size::Pointer;
            }
        }

        Ch conversion = *p;
        // The terminator is not stepped over, so the outer loop still sees it and ends. For "100%"
        // the lone '%' falls to the default case and is copied.
        if (conversion != 0) {
            p++;
        }
        switch (conversion) {
        // Takes no argument and ignores width and flags: "%5%" prints a single '%'.
        case '%':
            out.Put(static_cast<Ch>('%'));
            break;
        case 'c':
        case 'C': {
            // Wide unless asked otherwise: %c in wide output, %C in 8-bit.
            bool wideChar = s.SizeW || (!s.SizeH && ((conversion == 'c') == wideOutput));
            int v = va_arg(ap, int);
            Ch c = wideChar ? Narrow<Ch>(static_cast<char16_t>(v))
                            : Widen<Ch>(static_cast<unsigned char>(v));
            // The text length is fixed at 1, so a zero character is written and counted instead of
            // ending the output.
            EmitText(out, s, 1, [c](size_t) { return c; });
            break;
        }
        case 's':
        case 'S': {
            // The same rule as for characters, but here it decides the pointer type taken from the
            // list: a wrong choice would read the string with the wrong character width.
            bool wideText = s.SizeW || (!s.SizeH && ((conversion == 's') == wideOutput));
            if (wideText) {
                EmitWideString(out, s, va_arg(ap, const char16_t*));
            } else {
                EmitNarrowString(out, s, va_arg(ap, const char*));
            }
            break;
        }
        case 'Z':
            if (s.SizeW) {
                EmitUnicodeString(out, s, va_arg(ap, const UNICODE_STRING*));
            } else {
                EmitAnsiString(out, s, va_arg(ap, const ANSI_STRING*));
            }
            break;
        case 'd':
        case 'i': {
            int64_t v;
            switch (s.IntSize) {
            case Size::Long64:
            case Size::Pointer:
                v = va_arg(ap, long long);
                break;
            case Size::Short:
                // Small types arrive promoted to int and are cut back to their own range: "%hd" of
                // 65535 prints -1.
                v = static_cast<short>(va_arg(ap, int));
                break;
            case Size::Char:
                v = static_cast<signed char>(va_arg(ap, int));
                break;
            default:
                v = va_arg(ap, int);
                break;
            }
            // Negated in unsigned arithmetic because the lowest int64_t has no positive
            // counterpart; its magnitude comes out as 2 to the 63rd.
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            EmitInteger(out, s, magnitude, v < 0, 10, false, true);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t v;
            switch (s.IntSize) {
            case Size::Long64:
            case Size::Pointer:
                v = va_arg(ap, unsigned long long);
                break;
            case Size::Short:
                v = static_cast<unsigned short>(va_arg(ap, unsigned));
                break;
            case Size::Char:
                v = static_cast<unsigned char>(va_arg(ap, unsigned));
                break;
            default:
                // Read as unsigned so that the widening to 64 bits adds zeros: "%x" of -1 prints
                // ffffffff, not sixteen f's.
                v = va_arg(ap, unsigned);
                break;
            }
            unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
            EmitInteger(out, s, v, false, base, conversion == 'X', false);
            break;
        }
        case 'p': {
            // A pointer is always its full 16 hex digits.
            auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
            // Works on a copy with a forced precision, which supplies the leading zeros; width and
            // '-' still apply, so "%20p" puts four spaces in front of the 16 digits.
            Conversion ps = s;
            ps.Precision = 16;
            ps.Alternate = false;
            ps.Zero = false;
            EmitInteger(out, ps, v, false, 16, true, false);
            break;
        }
        default:
            // No argument is taken for the conversion itself, so the next one reads what was meant
            // for this one; a '*' before it has already taken its own.
            known = false;
            break;
        }
        if (!known) {
            // Unknown or incomplete conversions (%n among them: nothing is
            // ever written through an argument) are copied as they stand.
            for (const Ch* q = start; q < p && !out.Full(); q++) {
                out.Put(*q);
            }
        }
    }
    va_end(ap);

    // Text that was cut short returns -1, with the first Count characters left in Buffer and no
    // terminator.
    if (out.Full() || out.Written > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    // The terminator is written only if there is room: "abc" with Count 4 is terminated, while
    // with Count 3 it returns 3 unterminated. Callers that need a terminator must reserve a place
    // for it.
    if (out.Written < Count) {
        Buffer[out.Written] = 0;
    }
    return static_cast<int>(out.Written);
}

} // namespace

int _vsnwprintf(WCHAR* Buffer, SIZE_T Count, const WCHAR* Format, va_list Arguments) {
    return FormatText<WCHAR>(Buffer, Count, Format, Arguments);
}

// Forwards to the va_list form, so the limits and return values are the same.
int _snwprintf(WCHAR* Buffer, SIZE_T Count, const WCHAR* Format, ...) {
    va_list ap;
    va_start(ap, Format);
    int n = _vsnwprintf(Buffer, Count, Format, ap);
    va_end(ap);
    return n;
}

int _vsnprintf(CHAR* Buffer, SIZE_T Count, const CHAR* Format, va_list Arguments) {
    return FormatText<CHAR>(Buffer, Count, Format, Arguments);
}

int _snprintf(CHAR* Buffer, SIZE_T Count, const CHAR* Format, ...) {
    va_list ap;
    va_start(ap, Format);
    int n = _vsnprintf(Buffer, Count, Format, ap);
    va_end(ap);
    return n;
}
