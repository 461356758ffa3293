// The change report's record as the driver reads it, and the reports the
// library refuses before anything travels: each refusal with the status an
// author is told to expect.
#include <gtest/gtest.h>

#include <cstring>

#include "channel/protocol.h"
#include "service/change_reporter.h"

namespace tarvo::service {
namespace {

// Encodes change reports and checks both sides of the encoder: the byte layout of a good record,
// and the status given for a bad one. The first test reads the fields back at fixed offsets, not
// through a structure, so a change in packing or field order shows up. The second runs a table in
// which a success status means that a record must come out. Nothing here needs a volume or a
// driver.
TEST(ChangeReportRecord, FieldsLieWhereTheDriverReadsThem) {
    Outcome<std::vector<UCHAR>> Record = EncodeChangeReport(
        u"\\docs\\a.txt", ChangeAction::RenamedNewName, Changed::FileName | Changed::LastWrite);
    ASSERT_TRUE(Record) << Record.Error().Message;
    const std::u16string Path = u"\\docs\\a.txt";
    // Exactly 10 bytes of header and the path, unterminated.
    ASSERT_EQ(Record->size(), 10u + Path.size() * 2);
    ULONG Filter, Action;
    USHORT Length;
    // Copied out byte by byte because the vector promises no typed object at these offsets. Filter
    // takes bytes 0-3, Action 4-7 and Length 8-9.
    std::memcpy(&Filter, Record->data(), 4);
    std::memcpy(&Action, Record->data() + 4, 4);
    std::memcpy(&Length, Record->data() + 8, 2);
    EXPECT_EQ(Filter, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
    EXPECT_EQ(Action, FILE_ACTION_RENAMED_NEW_NAME);
    // The length counts bytes, not characters: 11 characters give 22, and the record is 32 bytes
    // long.
    EXPECT_EQ(Length, Path.size() * 2);
    EXPECT_EQ(std::memcmp(Record->data() + 10, Path.data(), Length), 0);
}

TEST(ChangeReportRecord, ReportsTheVolumeCannotTakeAreRefused) {
    // The limit counts the leading backslash, hence one x fewer; TooLong passes it by a single
    // character.
    const std::u16string Longest =
        u"\\" + std::u16string(ChangeReporter::MaximumPathLength - 1, u'x');
    const std::u16string TooLong = Longest + u"y";
    const auto Unknown = static_cast<Changed>(FILE_NOTIFY_CHANGE_EA);
    // One accepted bit does not save the report: a mask with a foreign bit is refused whole, not
    // trimmed to the known part.
    const auto Mixed =
        static_cast<Changed>(FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_STREAM_SIZE);
    struct Case {
        const char* Name;
        std::u16string Path;
        ChangeAction Action;
        Changed What;
        NTSTATUS Status; // STATUS_SUCCESS: encoded
    } Cases[] = {
        {"the root itself", u"\\", ChangeAction::Modified, Changed::Attributes, STATUS_SUCCESS},
        {"the longest path", Longest, ChangeAction::Added, Changed::FileName, STATUS_SUCCESS},
        {"empty path", u"", ChangeAction::Added, Changed::FileName, STATUS_OBJECT_NAME_INVALID},
        {"no leading backslash", u"docs\\a.txt", ChangeAction::Added, Changed::FileName,
         STATUS_OBJECT_NAME_INVALID},
        {"a slash instead", u"/docs/a.txt", ChangeAction::Added, Changed::FileName,
         STATUS_OBJECT_NAME_INVALID},
        {"one character too long", TooLong, ChangeAction::Added, Changed::FileName,
         STATUS_NAME_TOO_LONG},
        {"action 0", u"\\a", static_cast<ChangeAction>(0), Changed::FileName,
         STATUS_INVALID_PARAMETER},
        {"a stream action", u"\\a", static_cast<ChangeAction>(FILE_ACTION_ADDED_STREAM),
         Changed::FileName, STATUS_INVALID_PARAMETER},
        {"nothing changed", u"\\a", ChangeAction::Modified, static_cast<Changed>(0),
         STATUS_INVALID_PARAMETER},
        {"a change not listed", u"\\a", ChangeAction::Modified, Unknown, STATUS_INVALID_PARAMETER},
        {"a listed change with one that is not", u"\\a", ChangeAction::Modified, Mixed,
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        Outcome<std::vector<UCHAR>> Record = EncodeChangeReport(C.Path, C.Action, C.What);
        if (C.Status == STATUS_SUCCESS) {
            ASSERT_TRUE(Record) << Record.Error().Message;
            USHORT Length;
            std::memcpy(&Length, Record->data() + 8, 2);
            // The field is a USHORT, so a path of more than 65535 bytes would wrap and differ from
            // the real size. The longest path is the row that tests this.
            EXPECT_EQ(Length, C.Path.size() * 2) << "the length fits its 16 bits";
            EXPECT_EQ(Record->size(), 10u + Length);
        } else {
            // Asserted so that the error is not read from a result that holds a record.
            ASSERT_FALSE(Record);
            EXPECT_EQ(Record.Error().Status, C.Status) << Record.Error().Message;
            EXPECT_FALSE(Record.Error().Message.empty());
        }
    }
}

} // namespace
} // namespace tarvo::service
