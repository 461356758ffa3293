// Counted strings: comparisons in both case modes, copies and appends that
// must stay inside MaximumLength, and GUID text in both directions.
#include <gtest/gtest.h>

#include "booted.h"
#include "hosted/fault.h"
#include "platform/rtl.h"

namespace {

// Wraps the text without copying it, so the text must outlive the result. Length excludes the NUL,
// and a null pointer gives an empty string, which InitFromNull checks.
UNICODE_STRING Counted(const char16_t* Text) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, Text);
    return s;
}

// One table drives compare, equal and prefix, so the three are held to the same idea of case. The
// expected equality is not listed but follows from Sign being 0. Without case folding "abc" sorts
// after "ABC", since 'a' is 0x61 and 'A' is 0x41; a string that is a proper prefix sorts first.
TEST(CountedStrings, Comparisons) {
    struct Case {
        const char16_t* A;
        const char16_t* B;
        bool Insensitive;
        int Sign;    // of RtlCompareUnicodeString
        bool Prefix; // A is a prefix of B
    };
    const Case cases[] = {
        {u"abc", u"abc", false, 0, true},
        {u"abc", u"ABC", false, 1, false},
        {u"abc", u"ABC", true, 0, true},
        {u"ab", u"abc", false, -1, true},
        {u"abd", u"abc", false, 1, false},
        {u"", u"x", false, -1, true},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0, true}, // Latin-1
        {u"\u0434\u0430", u"\u0414\u0410", true, 0, true},   // Cyrillic
        {u"\\Device\\X", u"\\DEVICE\\x\\y", true, -1, true},
    };
    for (const Case& c : cases) {
        UNICODE_STRING a = Counted(c.A);
        UNICODE_STRING b = Counted(c.B);
        LONG r = RtlCompareUnicodeString(&a, &b, c.Insensitive);
        // Only the sign of the result carries meaning, so it is reduced to -1, 0 or 1 before
        // comparing.
        int sign = r < 0 ? -1 : r > 0 ? 1 : 0;
        // c is a reference into the array, so the pointer difference is the index of the row.
        EXPECT_EQ(sign, c.Sign) << "compare case " << (&c - cases);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.Insensitive) != 0, c.Sign == 0)
            << "equal case " << (&c - cases);
        EXPECT_EQ(RtlPrefixUnicodeString(&a, &b, c.Insensitive) != 0, c.Prefix)
            << "prefix case " << (&c - cases);
    }
}

// The copy is cut to what fits, without an error. MaximumLength counts bytes: 6 leaves room for
// "abc" out of "abcdef", and the '#' in the fourth place shows that nothing was written past it,
// not even a NUL.
TEST(CountedStrings, CopyStaysInsideTheDestination) {
    char16_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    UNICODE_STRING dest = {0, 6, buffer}; // room for three characters, no NUL
    UNICODE_STRING source = Counted(u"abcdef");
    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(dest.Length, 6);
    EXPECT_EQ(std::u16string(buffer, 4), u"abc#");

    // Now the whole buffer of 8 characters, 16 bytes, may be used. "xy" leaves room, so a NUL must
    // replace the 'c' of the earlier copy.
    dest.MaximumLength = 16;
    UNICODE_STRING shorter = Counted(u"xy");
    RtlCopyUnicodeString(&dest, &shorter);
    EXPECT_EQ(dest.Length, 4);
    // The explicit count of 3 keeps the NUL in the expected string; without it the literal would
    // end after "xy".
    EXPECT_EQ(std::u16string(buffer, 3), std::u16string(u"xy\0", 3));

    // A null source empties the destination.
    RtlCopyUnicodeString(&dest, nullptr);
    EXPECT_EQ(dest.Length, 0);
}

// Unlike the copy, an append is all or nothing. The buffer holds 12 bytes: "abc" uses 6, "defg"
// would need 8 more and is refused whole, "de" brings the length to 10 and "f" to 12. A NUL is not
// counted as needed room, so the exact fit succeeds.
TEST(CountedStrings, AppendRefusesWhatDoesNotFit) {
    char16_t buffer[6] = {};
    UNICODE_STRING dest = {0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"defg"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dest.Length, 6); // unchanged by the refusal
    UNICODE_STRING tail = Counted(u"de");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &tail), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer, dest.Length / 2), u"abcde");
    EXPECT_EQ(buffer[5], 0); // NUL when room remains
    UNICODE_STRING one = Counted(u"f");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &one), STATUS_SUCCESS);
    EXPECT_EQ(dest.Length, 12); // exactly full, no NUL
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &one), STATUS_BUFFER_TOO_SMALL);
}

TEST(CountedStrings, InitFromNull) {
    UNICODE_STRING s = Counted(nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);
}

// The result is the number of equal bytes from the start, not an ordering as with memcmp: the
// strings differ at index 3, hence 3. A full match returns the length asked for.
TEST(Memory, CompareCountsMatchingBytes) {
    const char a[] = "abcdef";
    const char b[] = "abcxef";
    EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
    EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

// The interface identifier of the driver, as text and back.
constexpr GUID InterfaceVersion = {
    0xF02B9866, 0x6D78, 0x348B, {0xAD, 0x99, 0x2A, 0x55, 0xAA, 0x54, 0xA8, 0x50}};

using GuidText = Booted;

// The text has 32 digits, 4 hyphens and 2 braces, 38 characters or 76 bytes. With the NUL that
// makes a MaximumLength of 78 and puts the NUL at index 38. The buffer is allocated by the call
// and must be returned with RtlFreeUnicodeString, which also clears the pointer.
TEST_F(GuidText, RoundTrip) {
    UNICODE_STRING text{};
    ASSERT_EQ(RtlStringFromGUID(InterfaceVersion, &text), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2),
              u"{F02B9866-6D78-348B-AD99-2A55AA54A850}");
    EXPECT_EQ(text.MaximumLength, 78);
    EXPECT_EQ(text.Buffer[38], 0);
    GUID back{};
    EXPECT_EQ(RtlGUIDFromString(&text, &back), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&back, &InterfaceVersion, sizeof(GUID)), 0);
    RtlFreeUnicodeString(&text);
    EXPECT_EQ(text.Buffer, nullptr);
}

// This text is a literal wrapped by Counted, so it must not be freed like the one in RoundTrip.
TEST_F(GuidText, LowerCaseParses) {
    UNICODE_STRING text = Counted(u"{f02b9866-6d78-348b-ad99-2a55aa54a850}");
    GUID g{};
    EXPECT_EQ(RtlGUIDFromString(&text, &g), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&g, &InterfaceVersion, sizeof(GUID)), 0);
}

TEST_F(GuidText, MalformedTextIsRefused) {
    const char16_t* bad[] = {
        u"",
        u"F02B9866-6D78-348B-AD99-2A55AA54A850",    // no braces
        u"{F02B9866-6D78-348B-AD99-2A55AA54A85}",   // short
        u"{F02B9866-6D78-348B-AD99-2A55AA54A8500}", // long
        u"{F02B9866+6D78-348B-AD99-2A55AA54A850}",  // wrong separator
        u"{F02B9866-6D78-348B-AD992-A55AA54A850}",  // separator moved
        u"{G02B9866-6D78-348B-AD99-2A55AA54A850}",  // not hex
        u"(F02B9866-6D78-348B-AD99-2A55AA54A850)",  // wrong brackets
    };
    for (const char16_t* t : bad) {
        UNICODE_STRING text = Counted(t);
        GUID g{};
        EXPECT_EQ(RtlGUIDFromString(&text, &g), STATUS_INVALID_PARAMETER)
            << std::string(text.Buffer, text.Buffer + text.Length / 2);
    }
}

// Two different failures: first the call itself is made to fail with a chosen status, then the
// allocation inside it, which must come out as STATUS_NO_MEMORY. In both cases the caller gets no
// buffer and has nothing to free.
TEST_F(GuidText, FailuresReachTheCaller) {
    UNICODE_STRING text{};
    hosted::fault::FailNth("RtlStringFromGUID", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(RtlStringFromGUID(InterfaceVersion, &text), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(text.Buffer, nullptr);
    // Clears the first fault before the second is armed, so the two cannot mix.
    hosted::fault::Reset();
    hosted::fault::FailNthAllocation(1);
    EXPECT_EQ(RtlStringFromGUID(InterfaceVersion, &text), STATUS_NO_MEMORY);
    EXPECT_EQ(text.Buffer, nullptr);
    hosted::fault::Reset();
}

// Not inlined, so that the capture runs with a frame of its own below the test.
__attribute__((noinline)) USHORT CaptureHere(PVOID* Frames, ULONG Skip, ULONG Count) {
    return RtlCaptureStackBackTrace(Skip, Count, Frames, nullptr);
}

// The depth of the stack varies, so only bounds are checked: at least one frame and no more than
// asked for. A null frame array gives 0, and so does skipping 60 frames.
TEST(StackCapture, CountsAndLimits) {
    PVOID frames[8] = {};
    USHORT n = CaptureHere(frames, 0, 4);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 4);
    EXPECT_NE(frames[0], nullptr);
    ULONG hash = 0;
    EXPECT_LE(RtlCaptureStackBackTrace(1, 2, frames, &hash), 2);
    EXPECT_EQ(RtlCaptureStackBackTrace(0, 4, nullptr, nullptr), 0);
    EXPECT_EQ(RtlCaptureStackBackTrace(60, 10, frames, nullptr), 0);
}

} // namespace
