// Names between the volume (UTF-16) and a host that keeps bytes (UTF-8):
// a file system that lists host files must give names that open the same
// files again, and must leave out bytes no volume name stands for.
#include <gtest/gtest.h>

#include <tarvo/file_system.h>

namespace {

TEST(HostNamesTest, HostBytesAreVolumeNamesOnlyWhenTheyComeBackUnchanged) {
    struct Case {
        const char* Bytes;
        std::optional<std::u16string> Name;
    };
    const Case Cases[] = {
        {"a.txt", u"a.txt"},
        {"", u""},
        {"\xc3\xbc" "ber", u"\u00fcber"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"}, // outside the basic plane: a surrogate pair
        {"\xff", std::nullopt},              // not UTF-8
        {"a\xc3", std::nullopt},             // a sequence cut short
        {"\xc0\xaf", std::nullopt},          // an overlong '/'
        {"\xed\xa0\x80", std::nullopt},      // a lone surrogate written out
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(tarvo::Utf16(C.Bytes), C.Name) << C.Bytes;
        if (C.Name) {
            EXPECT_EQ(tarvo::Utf8(*C.Name), C.Bytes);
        }
    }
}

} // namespace
