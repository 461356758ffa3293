// The bounded formatters: every conversion and flag the driver's messages
// rely on, the return and truncation rules, and odd or hostile arguments
// (NULL strings, counted strings without NUL or with an odd length).
#include <gtest/gtest.h>

#include <string>

#include "hosted/random.h"
#include "platform/rtl.h"

namespace {

// Checks the wide and narrow bounded printf routines against expected texts, return values and
// exact buffer contents. Helpers format into a marked or fixed buffer and hand back the result.
// Tables of cases compare it with plain ASCII text, for which wide results are narrowed one
// character at a time. One rule runs through the tests: output shorter than the buffer gets a NUL,
// an exact fit gets none, and longer output gives -1 with the buffer filled. The last test checks
// that rule on random formats, using one large run as the reference for all smaller buffers.
std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

// Formats into a buffer of Count characters pre-filled with '#', so a test
// sees exactly what was written (and whether a NUL was).
struct Wide {
    // What the formatter returned: the number of characters, or -1 when they did not fit.
    int Result;
    std::u16string Buffer; // all Count characters
    // If no NUL was written, find gives npos and the whole buffer comes back, '#' filling
    // included, so a missing NUL fails the comparison of the text.
    std::u16string Text() const { return Buffer.substr(0, Buffer.find(u'\0')); }
};

Wide FormatWide(size_t Count, const char16_t* Format, ...) {
    Wide w;
    w.Buffer.assign(Count, u'#');
    va_list ap;
    va_start(ap, Format);
    // Count is passed as the full size of the buffer, with no room held back for a NUL, so an
    // exact fit can be seen.
    w.Result = _vsnwprintf(w.Buffer.data(), Count, Format, ap);
    va_end(ap);
    return w;
}

std::string FormatNarrow(const char* Format, ...) {
    char buffer[256];
    va_list ap;
    va_start(ap, Format);
    int n = _vsnprintf(buffer, sizeof(buffer), Format, ap);
    va_end(ap);
    // The text is cut by the returned count and not by a NUL, so an output of exactly 256
    // characters is still read correctly. A failure shows up as a text that no case expects.
    return n < 0 ? "<overflow>" : std::string(buffer, static_cast<size_t>(n));
}

// Length is in bytes, not characters, and is used as the maximum too. The result only points at
// Text, which must outlive it. The const_cast is there because the Buffer field is not const.
UNICODE_STRING Counted(const char16_t* Text, USHORT Length) {
    return UNICODE_STRING{Length, Length, const_cast<PWSTR>(Text)};
}

// Got is filled in while the table is built, so all formatting of a table is done before its first
// comparison.
struct Case {
    const char* Name;
    std::u16string Got;
    const char* Want;
};

TEST(WideFormat, Conversions) {
    const char16_t wide[] = u"wide";
    const char narrow[] = "narrow";
    // Not NUL-terminated: the formatter must stop at Length.
    const char16_t noNul[] = {u'a', u'b', u'c', u'X', u'Y'};
    // 6 bytes are three characters, so 'X' and 'Y' must not appear in the output.
    UNICODE_STRING three = Counted(noNul, 6);
    UNICODE_STRING odd = Counted(noNul, 5); // two whole characters and half of one
    UNICODE_STRING empty = Counted(noNul, 0);
    // The length claims two characters but there is no buffer. The formatter must look at the
    // pointer before it trusts the length.
    UNICODE_STRING noBuffer = {4, 4, nullptr};
    char ansiText[] = {'h', 'i', '!', '?'};
    // Length 3 of a maximum of 4: the '?' lies inside the buffer but outside the string, and must
    // not be printed.
    ANSI_STRING ansi = {3, 4, ansiText};
    void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEEF));

    // In the wide formatter %s takes wide text and %S narrow text. The h sizes keep the low 16
    // bits: 0x18000 becomes 0x8000, which is -32768 as signed, and 0x1FFFF becomes 65535. Zero
    // padding goes between sign and digits, so -42 in width 5 is "-0042", and a minus flag
    // overrides it. Pointers are 16 upper-case digits with no prefix. A conversion that is unknown
    // or cut short is copied out as it stands, and so is %n, which therefore stores nothing
    // through an argument.
    const Case cases[] = {
        {"plain text", FormatWide(64, u"plain").Text(), "plain"},
        {"%s wide", FormatWide(64, u"[%s]", wide).Text(), "[wide]"},
        {"%ws wide", FormatWide(64, u"[%ws]", wide).Text(), "[wide]"},
        {"%ls wide", FormatWide(64, u"[%ls]", wide).Text(), "[wide]"},
        {"%S narrow", FormatWide(64, u"[%S]", narrow).Text(), "[narrow]"},
        {"%hs narrow", FormatWide(64, u"[%hs]", narrow).Text(), "[narrow]"},
        {"%wZ counted, no NUL", FormatWide(64, u"[%wZ]", &three).Text(), "[abc]"},
        {"%wZ odd length", FormatWide(64, u"[%wZ]", &odd).Text(), "[ab]"},
        {"%wZ empty", FormatWide(64, u"[%wZ]", &empty).Text(), "[]"},
        {"%wZ NULL string", FormatWide(64, u"[%wZ]", static_cast<UNICODE_STRING*>(nullptr)).Text(),
         "[(null)]"},
        {"%wZ NULL buffer", FormatWide(64, u"[%wZ]", &noBuffer).Text(), "[(null)]"},
        {"%wZ width", FormatWide(64, u"[%5wZ]", &three).Text(), "[  abc]"},
        {"%Z ansi", FormatWide(64, u"[%Z]", &ansi).Text(), "[hi!]"},
        {"%s NULL", FormatWide(64, u"[%s]", static_cast<char16_t*>(nullptr)).Text(), "[(null)]"},
        {"%S NULL", FormatWide(64, u"[%S]", static_cast<char*>(nullptr)).Text(), "[(null)]"},
        {"%c wide char", FormatWide(64, u"[%c]", u'W').Text(), "[W]"},
        {"%C narrow char", FormatWide(64, u"[%C]", 'n').Text(), "[n]"},
        {"%d", FormatWide(64, u"%d", -42).Text(), "-42"},
        {"%i", FormatWide(64, u"%i", 42).Text(), "42"},
        {"%u", FormatWide(64, u"%u", 4000000000u).Text(), "4000000000"},
        {"%x", FormatWide(64, u"%x", 0xBEEFu).Text(), "beef"},
        {"%X", FormatWide(64, u"%X", 0xBEEFu).Text(), "BEEF"},
        {"%o", FormatWide(64, u"%o", 8u).Text(), "10"},
        {"%ld is 32 bits", FormatWide(64, u"%ld", -1).Text(), "-1"},
        {"%lx is 32 bits", FormatWide(64, u"%lx", 0xFFFFFFFFu).Text(), "ffffffff"},
        {"%lld", FormatWide(64, u"%lld", -1234567890123LL).Text(), "-1234567890123"},
        {"%I64x", FormatWide(64, u"%I64x", 0x123456789ABCDEFull).Text(), "123456789abcdef"},
        {"%I64d min", FormatWide(64, u"%I64d", INT64_MIN).Text(), "-9223372036854775808"},
        {"%I32u", FormatWide(64, u"%I32u", 7u).Text(), "7"},
        {"%zu", FormatWide(64, u"%zu", static_cast<size_t>(1) << 40).Text(), "1099511627776"},
        {"%hd wraps", FormatWide(64, u"%hd", 0x18000).Text(), "-32768"},
        {"%hu", FormatWide(64, u"%hu", 0x1FFFF).Text(), "65535"},
        {"%p", FormatWide(64, u"%p", pointer).Text(), "00000000DEADBEEF"},
        {"%p NULL", FormatWide(64, u"%p", nullptr).Text(), "0000000000000000"},
        {"%%", FormatWide(64, u"100%%").Text(), "100%"},
        {"width", FormatWide(64, u"[%5d]", 42).Text(), "[   42]"},
        {"left", FormatWide(64, u"[%-5d]", 42).Text(), "[42   ]"},
        {"zero pad", FormatWide(64, u"[%05d]", -42).Text(), "[-0042]"},
        {"zero pad hex", FormatWide(64, u"[%08X]", 0xABu).Text(), "[000000AB]"},
        {"zero and left", FormatWide(64, u"[%-05d]", 42).Text(), "[42   ]"},
        {"plus", FormatWide(64, u"[%+d]", 42).Text(), "[+42]"},
        {"space", FormatWide(64, u"[% d]", 42).Text(), "[ 42]"},
        {"alternate hex", FormatWide(64, u"[%#x]", 255u).Text(), "[0xff]"},
        {"alternate HEX", FormatWide(64, u"[%#X]", 255u).Text(), "[0XFF]"},
        {"alternate octal", FormatWide(64, u"[%#o]", 8u).Text(), "[010]"},
        {"alternate zero", FormatWide(64, u"[%#x]", 0u).Text(), "[0]"},
        {"precision digits", FormatWide(64, u"[%.4d]", 7).Text(), "[0007]"},
        {"precision zero value", FormatWide(64, u"[%.0d]", 0).Text(), "[]"},
        {"precision string", FormatWide(64, u"[%.2s]", wide).Text(), "[wi]"},
        {"precision counted", FormatWide(64, u"[%.1wZ]", &three).Text(), "[a]"},
        {"star width", FormatWide(64, u"[%*d]", 4, 1).Text(), "[   1]"},
        {"negative star width", FormatWide(64, u"[%*d]", -4, 1).Text(), "[1   ]"},
        {"star precision", FormatWide(64, u"[%.*s]", 3, wide).Text(), "[wid]"},
        {"string width", FormatWide(64, u"[%-6s]", wide).Text(), "[wide  ]"},
        {"unknown conversion", FormatWide(64, u"[%k]").Text(), "[%k]"},
        {"%n is not a write", FormatWide(64, u"[%n]").Text(), "[%n]"},
        {"trailing percent", FormatWide(64, u"abc%").Text(), "abc%"},
        {"trailing flags", FormatWide(64, u"abc%-0").Text(), "abc%-0"},
        {"several", FormatWide(64, u"%s=%d (%S)", wide, 3, narrow).Text(), "wide=3 (narrow)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Narrow(c.Got), c.Want) << c.Name;
    }
}

TEST(WideFormat, PrecisionBoundsAnUnterminatedString) {
    // Four characters and no NUL: a precision keeps the read inside them.
    const char16_t raw[4] = {u'a', u'b', u'c', u'd'};
    EXPECT_EQ(Narrow(FormatWide(64, u"%.4s", raw).Text()), "abcd");
}

TEST(WideFormat, ReturnAndTruncationRules) {
    struct Rule {
        const char* Name;
        size_t Count;
        const char16_t* Format;
        int Result;
        const char16_t* Buffer; // the whole buffer afterwards
    };
    const Rule rules[] = {
        // Fits with room: the count, and a NUL after the text.
        {"room for the NUL", 5, u"abc", 3, u"abc\0#"},
        // Exactly Count characters: Count, and no NUL.
        {"exact fit", 3, u"abc", 3, u"abc"},
        // Longer: -1, the buffer full to Count, no NUL.
        {"overflow", 3, u"abcdef", -1, u"abc"},
        {"overflow by a conversion", 4, u"ab%d", -1, u"ab12"},
        {"nothing fits", 0, u"a", -1, u""},
        {"empty output", 0, u"", 0, u""},
        {"empty output with room", 2, u"", 0, u"\0#"},
    };
    for (const Rule& r : rules) {
        // Every rule gets 1234, and formats without a conversion ignore it. "ab%d" would need six
        // characters, so in four it leaves "ab12" and gives -1.
        Wide w = FormatWide(r.Count, r.Format, 1234);
        EXPECT_EQ(w.Result, r.Result) << r.Name;
        // The length is given explicitly because the expected buffers hold a NUL in the middle:
        // for "abc\0#" all five characters must match, and the '#' proves that nothing is written
        // after the NUL.
        EXPECT_EQ(w.Buffer, std::u16string(r.Buffer, r.Count)) << r.Name;
    }
}

TEST(WideFormat, HugeWidthStaysInsideTheBuffer) {
    // The width does not fit in 32 bits. Padding comes before the digit, so the eight characters
    // that fit are all spaces, and the call reports the overflow.
    Wide w = FormatWide(8, u"%999999999999d", 1);
    EXPECT_EQ(w.Result, -1);
    EXPECT_EQ(w.Buffer, std::u16string(8, u' '));
}

TEST(WideFormat, NullFormatOrBufferFails) {
    char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(_snwprintf(buffer, 4, nullptr), -1);
    EXPECT_EQ(_snwprintf(nullptr, 4, u"abc"), -1);
    // The call with the null format must fail before it writes anything.
    EXPECT_EQ(buffer[0], u'#');
}

// Here %s and %c take narrow text while %S and %C take wide text, the reverse of the wide
// formatter. The prefixed forms %hs, %ws and %wZ mean the same in both.
TEST(NarrowFormat, DefaultsSwapTextWidths) {
    const char16_t wide[] = u"wide";
    // Each of the two accented letters is a single wide character with no ASCII form, and each
    // comes out as one '?'.
    const char16_t nonAscii[] = u"\u00e9t\u00e9";
    // 4 bytes are two characters, so only "wi" of "wide" is printed.
    UNICODE_STRING counted = Counted(wide, 4);
    const struct {
        const char* Name;
        std::string Got;
        const char* Want;
    } cases[] = {
        {"%s narrow", FormatNarrow("[%s]", "text"), "[text]"},
        {"%hs narrow", FormatNarrow("[%hs]", "text"), "[text]"},
        {"%S wide", FormatNarrow("[%S]", wide), "[wide]"},
        {"%ws wide", FormatNarrow("[%ws]", wide), "[wide]"},
        {"%wZ counted", FormatNarrow("[%wZ]", &counted), "[wi]"},
        {"%c narrow", FormatNarrow("[%c]", 'x'), "[x]"},
        {"%C wide", FormatNarrow("[%C]", u'y'), "[y]"},
        {"non-ASCII wide text", FormatNarrow("[%S]", nonAscii), "[?t?]"},
        {"%s NULL", FormatNarrow("[%s]", static_cast<char*>(nullptr)), "[(null)]"},
        {"%I64x", FormatNarrow("%I64x", 0xFFFFFFFFFFull), "ffffffffff"},
        {"%p", FormatNarrow("%p", reinterpret_cast<void*>(0x10)), "0000000000000010"},
        {"stuck report",
         FormatNarrow("Stuck trying to lock %wZ (%I64x) at %s.\n", &counted, 0x1234ull,
                      "TarvoDispatchRead:179"),
         "Stuck trying to lock wi (1234) at TarvoDispatchRead:179.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Got, c.Want) << c.Name;
    }
}

TEST(NarrowFormat, SameTruncationRules) {
    char buffer[4] = {'#', '#', '#', '#'};
    // The call is told of 3 bytes while the array has 4, so the last '#' is a guard. "abc" fits
    // exactly and gets no NUL, while "abcd" gives -1 and leaves the same bytes behind.
    EXPECT_EQ(_snprintf(buffer, 3, "abc"), 3);
    EXPECT_EQ(std::string(buffer, 4), "abc#");
    EXPECT_EQ(_snprintf(buffer, 3, "abcd"), -1);
    EXPECT_EQ(std::string(buffer, 4), "abc#");
    EXPECT_EQ(_snprintf(buffer, 4, "ab"), 2);
    EXPECT_EQ(std::string(buffer, 3), std::string("ab\0", 3));
}

// Random formats with one conversion of every kind, random flags, width and
// precision, formatted into every buffer size around the full length: the
// result and the buffer must follow the truncation rules, and nothing past
// Count may be touched. Replay a failure with TARVO_SEED=<seed>.
TEST(WideFormat, RandomFormatsStayInBounds) {
    uint64_t seed = hosted::random::SeedFromEnvironment();
    // The seed is added to the message of any failure below, so that the failing run can be
    // repeated.
    SCOPED_TRACE("TARVO_SEED=" + std::to_string(seed));
    // Results are used directly as array indexes, so the code relies on them being less than n.
    auto below = [](uint64_t n) { return static_cast<size_t>(hosted::random::Below(n)); };

    const char16_t text[] = {u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h'}; // no NUL
    const char16_t wide[] = u"wide text";
    const char narrow[] = "narrow text";
    char ansiText[] = {'x', 'y', 'z'};
    // The position in this list decides which argument type run() passes. Adding or moving an
    // entry means changing the case numbers there too.
    const char16_t* kinds[] = {u"d",    u"i",   u"u",  u"x", u"X", u"o",  u"c", u"C", u"I64d",
                               u"I64x", u"lld", u"hd", u"s", u"S", u"wZ", u"Z", u"p", u"%"};
    const char16_t flags[] = {u'-', u'+', u' ', u'#', u'0'};

    for (int round = 0; round < 3000; round++) {
        // Up to three letters before and after the conversion make a cut fall in plain text as
        // well as inside the converted value.
        std::u16string format = std::u16string(below(4), u'L') + u"%";
        for (size_t i = below(3); i > 0; i--) {
            format += flags[below(std::size(flags))];
        }
        if (below(2) != 0) {
            // One or two neighbouring digits, so the width is at most 89. Starting at '9' leaves a
            // single digit, and a leading '0' reads as the zero flag.
            format += std::u16string(u"0123456789").substr(below(10), 1 + below(2));
        }
        if (below(3) == 0) {
            format += u"." + std::u16string(u"0123456789").substr(below(10), 1);
        }
        size_t kind = below(std::size(kinds));
        format += kinds[kind];
        format += std::u16string(below(4), u'T');

        // Length runs from 0 to 16 bytes, so odd lengths with half a character at the end occur
        // too. The text has no NUL, so only the length can stop the read.
        UNICODE_STRING counted = {static_cast<USHORT>(below(sizeof(text) + 1)), sizeof(text),
                                  const_cast<PWSTR>(text)};
        ANSI_STRING ansi = {static_cast<USHORT>(below(4)), 3, ansiText};
        long long number = static_cast<long long>(hosted::random::Next());
        bool null = below(8) == 0;
        // Formats the same arguments on each call, so a short buffer can be compared with the full
        // text. Each case passes the type its conversion reads: 64-bit numbers for 8 to 10,
        // pointers for 12 to 16, and an int otherwise, which "%%" ignores.
        auto run = [&](char16_t* buffer, size_t count) {
            const char16_t* f = format.c_str();
            switch (kind) {
            case 8:
            case 9:
            case 10:
                return _snwprintf(buffer, count, f, number);
            case 12:
                // The conditional has pointer type even when null is chosen, so a full-width null
                // pointer goes through the variable arguments.
                return _snwprintf(buffer, count, f, null ? nullptr : wide);
            case 13:
                return _snwprintf(buffer, count, f, null ? nullptr : narrow);
            case 14:
                return _snwprintf(buffer, count, f, null ? nullptr : &counted);
            case 15:
                return _snwprintf(buffer, count, f, null ? nullptr : &ansi);
            case 16:
                return _snwprintf(buffer, count, f, reinterpret_cast<void*>(number));
            default:
                return _snwprintf(buffer, count, f, static_cast<int>(number));
            }
        };

        // The reference run. Width, precision and texts are all short, so 4096 characters always
        // suffice, and the result must be a real length followed by a NUL.
        std::u16string full(4096, u'#');
        int length = run(full.data(), full.size());
        ASSERT_GE(length, 0) << Narrow(format);
        ASSERT_EQ(full[static_cast<size_t>(length)], 0) << Narrow(format);
        // Goes from an empty buffer through the exact fit (count equal to length) and room for
        // just the NUL to one spare character.
        for (size_t count = 0; count <= static_cast<size_t>(length) + 2; count++) {
            // The four characters past count are guards. They are never offered to the formatter
            // and must still be '#'.
            std::u16string buffer(count + 4, u'#');
            int r = run(buffer.data(), count);
            size_t n = static_cast<size_t>(length);
            // An exact fit counts as success, hence <= here but < for the NUL check below.
            ASSERT_EQ(r, n <= count ? length : -1) << Narrow(format) << " count " << count;
            size_t kept = std::min(count, n);
            ASSERT_EQ(buffer.substr(0, kept), full.substr(0, kept)) << Narrow(format);
            if (n < count) {
                ASSERT_EQ(buffer[n], 0) << Narrow(format) << " count " << count;
            }
            // Where the NUL was written, the untouched part starts after it, otherwise at count.
            // With length 5, a count of 5 leaves everything from index 5 alone, and a count of 7
            // puts a NUL at 5 and leaves everything from 6.
            size_t untouched = n < count ? n + 1 : count;
            ASSERT_EQ(buffer.substr(untouched), std::u16string(buffer.size() - untouched, u'#'))
                << Narrow(format) << " count " << count;
        }
    }
}

} // namespace
