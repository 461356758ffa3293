// The name helpers: search expressions with * ? and the DOS wildcards
// < > " (as the run-time library turns *.* and ?.txt into them), case
// folding through an upcase table, empty names and expressions, and which
// names count as holding wildcards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosted/user.h"
#include "platform/fsrtl.h"

namespace {

UNICODE_STRING Counted(const char16_t* Text) {
    UNICODE_STRING s;
    s.Buffer = const_cast<PWSTR>(Text);
    s.Length = s.MaximumLength =
        static_cast<USHORT>(std::char_traits<char16_t>::length(Text) * sizeof(WCHAR));
    return s;
}

std::string Narrow(const char16_t* Text) {
    std::string out;
    for (; *Text; ++Text) {
        out += static_cast<char>(*Text);
    }
    return out;
}

TEST(NameExpression, WildcardsMatchAsDocumented) {
    struct Case {
        const char16_t* Expression;
        const char16_t* Name;
        bool Match;
    } cases[] = {
        {u"*", u"anything.txt", true},
        {u"*", u"", false}, // an empty name matches only an empty expression
        {u"", u"", true},
        {u"", u"a", false},
        {u"a*", u"abc", true},
        {u"a*", u"bac", false},
        {u"*c", u"abc", true},
        {u"*.txt", u"a.txt", true},
        {u"*.txt", u"a.txt.bak", false},
        {u"*.*", u"noperiod", false}, // plain * and . need a period
        {u"a?c", u"abc", true},
        {u"a?c", u"ac", false},
        {u"a?c", u"abbc", false},
        {u"**a", u"bba", true},
        // DOS_STAR: anything up to the last period.
        {u"<", u"noperiod", true},
        {u"<", u"a.b", false},
        {u"<.txt", u"a.b.txt", true},
        {u"<.txt", u"a.txt", true},
        {u"<.b", u"a.b.c", false},
        // DOS_QM: one character that is not a period, or nothing at a
        // period or the end.
        {u">>>.txt", u"a.txt", true},
        {u">>>.txt", u"abc.txt", true},
        {u">>>.txt", u"abcd.txt", false},
        {u"a>", u"a", true},
        {u"a>", u"ab", true},
        {u"a>", u"abc", false},
        {u">", u".", false},
        // DOS_DOT: a period, or nothing at the end.
        {u"a\"", u"a", true},
        {u"a\"", u"a.", true},
        {u"a\"b", u"a.b", true},
        {u"a\"b", u"ab", false},
        // "*.*" as the run-time library sends it: every name.
        {u"<\"*", u"noperiod", true},
        {u"<\"*", u"a.b.c", true},
        // "*." : names without an extension.
        {u"<\"", u"noperiod", true},
        {u"<\"", u"a.b", false},
        // Case matters without IgnoreCase.
        {u"ABC", u"abc", false},
    };
    for (const Case& c : cases) {
        UNICODE_STRING e = Counted(c.Expression), n = Counted(c.Name);
        EXPECT_EQ(FsRtlIsNameInExpression(&e, &n, FALSE, nullptr), c.Match ? TRUE : FALSE)
            << Narrow(c.Expression) << " vs " << Narrow(c.Name);
        EXPECT_EQ(RtlIsNameInExpression(&e, &n, FALSE, nullptr), c.Match ? TRUE : FALSE);
    }
}

TEST(NameExpression, IgnoreCaseUpcasesTheNameOnly) {
    UNICODE_STRING e = Counted(u"*.TXT"), n = Counted(u"Report.txt");
    EXPECT_TRUE(FsRtlIsNameInExpression(&e, &n, TRUE, nullptr));
    // The expression is the caller's to upcase.
    UNICODE_STRING lower = Counted(u"*.txt");
    EXPECT_FALSE(FsRtlIsNameInExpression(&lower, &n, TRUE, nullptr));
    // A table of the caller's decides how characters fold.
    std::vector<WCHAR> table(65536);
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<WCHAR>(i);
    }
    table[u'x'] = u'Y';
    UNICODE_STRING e2 = Counted(u"aYz"), n2 = Counted(u"axz");
    EXPECT_TRUE(FsRtlIsNameInExpression(&e2, &n2, TRUE, table.data()));
    EXPECT_FALSE(FsRtlIsNameInExpression(&e2, &n2, FALSE, table.data()));
}

TEST(NameExpression, LongNamesDoNotBlowUp) {
    std::u16string name(4000, u'a');
    std::u16string expression;
    for (int i = 0; i < 200; ++i) {
        expression += u"*a";
    }
    expression += u"b";
    UNICODE_STRING e = Counted(expression.c_str()), n = Counted(name.c_str());
    EXPECT_FALSE(FsRtlIsNameInExpression(&e, &n, FALSE, nullptr));
    name.back() = u'b';
    EXPECT_TRUE(FsRtlIsNameInExpression(&e, &n, FALSE, nullptr));
}

TEST(NameExpression, BadStringsMatchNothing) {
    UNICODE_STRING e = Counted(u"*"), odd = Counted(u"ab");
    odd.Length = 3;
    EXPECT_FALSE(FsRtlIsNameInExpression(&e, &odd, FALSE, nullptr));
    EXPECT_FALSE(FsRtlIsNameInExpression(nullptr, &e, FALSE, nullptr));
    UNICODE_STRING missing{2, 2, nullptr};
    EXPECT_FALSE(FsRtlIsNameInExpression(&e, &missing, FALSE, nullptr));
}

TEST(NameWildcards, OnlyTheLastComponentCounts) {
    struct Case {
        const char16_t* Name;
        bool Wild;
    } cases[] = {
        {u"file.txt", false},     {u"*.txt", true},      {u"a?b", true},
        {u"a<b", true},           {u"a>b", true},        {u"a\"b", true},
        {u"\\dir*\\file", false}, {u"\\dir\\fi*", true}, {u"", false},
    };
    for (const Case& c : cases) {
        UNICODE_STRING n = Counted(c.Name);
        EXPECT_EQ(FsRtlDoesNameContainWildCards(&n), c.Wild ? TRUE : FALSE) << Narrow(c.Name);
        EXPECT_EQ(RtlDoesNameContainWildCards(&n), c.Wild ? TRUE : FALSE);
    }
}

} // namespace
