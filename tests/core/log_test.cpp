// Logging: bounded formatting, the cut of a message into 95-character
// event-log entries with their packet fields, truncation at 2047
// characters, the rendering through the driver's message table, and logging
// that never fails its caller when memory or the event log run out.
#include <cstdarg>

#include "core/log.h"
#include "core_fixture.h"

namespace tarvo_test {
namespace {

NTSTATUS Format(PWCHAR Destination, SIZE_T Capacity, PCWSTR FormatText, ...) {
    va_list Arguments;
    va_start(Arguments, FormatText);
    NTSTATUS Status = TarvoFormatMessage(Destination, Capacity, FormatText, Arguments);
    va_end(Arguments);
    return Status;
}

// A text of Length characters that shows where each piece was cut.
std::u16string Text(size_t Length) {
    std::u16string T;
    for (size_t i = 0; i < Length; i++) {
        // The alphabet has 26 letters and a piece 95 characters, and 95 leaves 17 when divided by
        // 26, so the second piece starts with R where the first started with A. Pieces that were
        // lost or swapped show up in the joined text.
        T.push_back(u'A' + (i % 26));
    }
    return T;
}

TEST(FormatMessageTest, CapacityAndTruncationRules) {
    struct Case {
        const char* Name;
        SIZE_T Capacity;
        const char16_t* Input;
        NTSTATUS Expected;
        std::u16string Result;
    };
    // Capacity counts the terminator: 6 holds the five letters of hello exactly, and a sixth
    // character is cut with STATUS_BUFFER_OVERFLOW. The cut text is still terminated, down to a
    // capacity of 1, which leaves the empty string.
    const Case Cases[] = {
        {"Fits", 6, u"hi", STATUS_SUCCESS, u"hi"},
        {"FillsExactly", 6, u"hello", STATUS_SUCCESS, u"hello"},
        {"OneTooMany", 6, u"hello!", STATUS_BUFFER_OVERFLOW, u"hello"},
        {"FarTooMany", 3, u"a long text", STATUS_BUFFER_OVERFLOW, u"a "},
        {"OnlyTheTerminator", 1, u"x", STATUS_BUFFER_OVERFLOW, u""},
        {"Empty", 4, u"", STATUS_SUCCESS, u""},
    };
    for (const Case& C : Cases) {
        WCHAR Buffer[16];
        // The fill makes an untouched character recognisable. The largest capacity in the table is
        // 6, so the check of Buffer[C.Capacity] stays inside the 16 elements.
        std::fill(std::begin(Buffer), std::end(Buffer), u'#');
        EXPECT_EQ(Format(Buffer, C.Capacity, u"%s", C.Input), C.Expected) << C.Name;
        EXPECT_EQ(std::u16string(Buffer), C.Result) << C.Name;
        EXPECT_EQ(Buffer[C.Capacity], u'#') << C.Name << ": wrote past the capacity";
    }
}

TEST(FormatMessageTest, RefusesCapacitiesBeyondTheLimit) {
    WCHAR Buffer[2] = {u'#', u'#'};
    EXPECT_EQ(Format(Buffer, 0, u"x"), STATUS_INVALID_PARAMETER);
    // The two refusals differ: a capacity of 0 has no room even for a terminator and the buffer
    // stays untouched, while 0x80000000 is refused but still leaves an empty string.
    EXPECT_EQ(Buffer[0], u'#');
    EXPECT_EQ(Format(Buffer, 0x80000000ull, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Buffer[0], 0);
    EXPECT_EQ(Buffer[1], u'#');
    // The largest capacity taken: room for 0x7FFFFFFE characters.
    EXPECT_EQ(Format(Buffer, 0x7FFFFFFFull, u"x"), STATUS_SUCCESS);
    // The explicit length of 2 makes the comparison include the terminator. The claimed capacity
    // far exceeds the real buffer, so the call must write no more than the text and its
    // terminator.
    EXPECT_EQ(std::u16string(Buffer, 2), std::u16string(u"x\0", 2));
}

class LogTest : public CoreTest {
  protected:
    TARVO_LOG_CONTEXT Context() { return {Driver, 0}; }

    // The insertion strings of every entry so far, joined.
    static std::u16string Joined() {
        std::u16string All;
        for (const auto& E : hosted::eventlog::Entries()) {
            All += E.Strings.empty() ? u"" : E.Strings[0];
        }
        return All;
    }
};

TEST_F(LogTest, MessagesAreCutIntoPiecesOf95Characters) {
    struct Case {
        size_t Length;
        size_t Entries;
        size_t LastPiece;
    };
    // 2047 characters make 21 full pieces (1995) and one of 52, so 22 entries; 2048 and 5000 are
    // cut to the same result. An empty message writes no entry at all.
    const Case Cases[] = {
        {0, 0, 0},   {1, 1, 1},      {95, 1, 95},    {96, 2, 1},     {190, 2, 95},
        {191, 3, 1}, {2047, 22, 52}, {2048, 22, 52}, {5000, 22, 52},
    };
    for (const Case& C : Cases) {
        hosted::eventlog::Clear();
        TARVO_LOG_CONTEXT Ctx = Context();
        std::u16string Message = Text(C.Length);
        TarvoLogInfo(&Ctx, u"%s", Message.c_str());

        auto Entries = hosted::eventlog::Entries();
        ASSERT_EQ(Entries.size(), C.Entries) << C.Length;
        // Longer messages are cut to 2047 characters, in order.
        EXPECT_EQ(Joined(), Message.substr(0, 2047)) << C.Length;
        for (size_t i = 0; i < Entries.size(); i++) {
            size_t Piece = i + 1 == Entries.size() ? C.LastPiece : 95;
            ASSERT_EQ(Entries[i].Strings.size(), 1u);
            EXPECT_EQ(Entries[i].Strings[0].size(), Piece) << C.Length << " piece " << i;
            // On a 64-bit system the packet structure takes 48 bytes and the text its characters
            // plus a terminator at 2 bytes apiece: 48 + (Piece + 1) * 2. A full piece gives 240,
            // which still fits the UCHAR in which IoAllocateErrorLogEntry takes the size.
            EXPECT_EQ(Entries[i].EntrySize, (Piece + 25) * 2) << C.Length << " piece " << i;
        }
    }
}

TEST_F(LogTest, EntriesCarryTheirLevelStatusAndContext) {
    TARVO_LOG_CONTEXT Ctx = {Driver, IRP_MJ_FILE_SYSTEM_CONTROL};
    TarvoLogInfo(&Ctx, u"Entered event start.");
    // The error form hands back the status it was given, so a caller can log and return in one
    // statement.
    EXPECT_EQ(TarvoLogError(&Ctx, STATUS_INVALID_PARAMETER, u"Bad %s of %lu.", u"thing", 42ul),
              STATUS_INVALID_PARAMETER);

    auto Entries = hosted::eventlog::Entries();
    ASSERT_EQ(Entries.size(), 2u);
    struct Expected {
        NTSTATUS ErrorCode;
        NTSTATUS FinalStatus;
        std::u16string Text;
    };
    const Expected Want[] = {
        {TARVO_EVENT_LOG_INFO, STATUS_SUCCESS, u"Entered event start."},
        {TARVO_EVENT_LOG_ERROR, STATUS_INVALID_PARAMETER, u"Bad thing of 42."},
    };
    for (size_t i = 0; i < 2; i++) {
        const auto& P = Entries[i].Packet;
        EXPECT_EQ(Entries[i].IoObject, Driver);
        EXPECT_EQ(P.MajorFunctionCode, IRP_MJ_FILE_SYSTEM_CONTROL);
        EXPECT_EQ(P.NumberOfStrings, 1);
        // Offset 40 is where the packet's dump data would begin; with a DumpDataSize of 0 the
        // string takes that place.
        EXPECT_EQ(P.StringOffset, 40);
        EXPECT_EQ(P.ErrorCode, Want[i].ErrorCode);
        EXPECT_EQ(P.FinalStatus, Want[i].FinalStatus);
        EXPECT_EQ(P.RetryCount, 0);
        EXPECT_EQ(P.DumpDataSize, 0);
        EXPECT_EQ(P.EventCategory, 0);
        EXPECT_EQ(P.UniqueErrorValue, 0u);
        EXPECT_EQ(P.SequenceNumber, 0u);
        EXPECT_EQ(P.IoControlCode, 0u);
        EXPECT_EQ(P.DeviceOffset.QuadPart, 0);
        EXPECT_EQ(Entries[i].Strings[0], Want[i].Text);
        // The viewer shows exactly the piece through the message table.
        EXPECT_EQ(hosted::eventlog::Render(Entries[i]), Want[i].Text);
    }
}

TEST_F(LogTest, ContextOfADeviceNamesItsDriver) {
    TARVO_LOG_CONTEXT Ctx = TarvoLogContextOf(Global->DeviceObject);
    EXPECT_EQ(Ctx.IoObject, Driver);
    EXPECT_EQ(Ctx.MajorFunctionCode, 0);
    Ctx = TarvoLogContextOf(nullptr);
    EXPECT_EQ(Ctx.IoObject, nullptr);
}

TEST_F(LogTest, ExhaustionDropsTheMessageButNotTheStatus) {
    TARVO_LOG_CONTEXT Ctx = Context();
    hosted::fault::FailAllocationsWithTag(TARVO_POOL_TAG);
    // When the driver's allocations fail, TarvoLogError still returns the caller's status, while
    // TarvoLogInfo, which was given no status to keep, returns the failure itself.
    EXPECT_EQ(TarvoLogError(&Ctx, STATUS_DISK_FULL, u"dropped"), STATUS_DISK_FULL);
    EXPECT_EQ(TarvoLogInfo(&Ctx, u"dropped"), STATUS_INSUFFICIENT_RESOURCES);
    hosted::fault::Reset();
    EXPECT_TRUE(hosted::eventlog::Entries().empty());

    // The event log refusing the second piece ends the message there.
    hosted::fault::FailNth("IoAllocateErrorLogEntry", 2, STATUS_INSUFFICIENT_RESOURCES);
    // 300 characters would make four pieces, 95 three times and then 15. With the second refused,
    // neither it nor the later ones are written.
    std::u16string Message = Text(300);
    TarvoLogInfo(&Ctx, u"%s", Message.c_str());
    EXPECT_EQ(Joined(), Message.substr(0, 95));
}

} // namespace
} // namespace tarvo_test
