// The library's side of a file-information query, without a driver: the
// query record decoded (a file name that does not lie within its record
// refused), every class laid out at the size Windows gives its record, and
// the fitting to the caller's buffer: a byte short of the fixed part is
// STATUS_INFO_LENGTH_MISMATCH with nothing, a buffer that ends inside the
// text is STATUS_BUFFER_OVERFLOW with whole characters, and no answer is
// ever longer than the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "service/operation_records.h"

namespace tarvo::service {
namespace {

// A query record as the driver builds it, with Name after the fields.
std::vector<UCHAR> QueryRecord(ULONG Class, ULONG BufferLength, const std::u16string& Name,
                               ULONG NameLengthField) {
    // Two bytes for each UTF-16 unit, so the name \x\y adds 8 bytes to the fixed part.
    std::vector<UCHAR> Bytes(TARVO_REQUEST_FIXED_SIZE + Name.size() * 2);
    EVENT_REQUEST Header{};
    Header.Length = (ULONG)Bytes.size();
    Header.MajorFunction = IRP_MJ_QUERY_INFORMATION;
    Header.SerialNumber = 5;
    Header.Context = 0x42;
    std::memcpy(Bytes.data(), &Header, TARVO_REQUEST_HEADER_SIZE);
    QUERY_INFORMATION_REQUEST_PAYLOAD P{};
    P.FileInformationClass = Class;
    P.BufferLength = BufferLength;
    // Written as given and not worked out from Name, so that a test can build a record whose
    // length field is wrong.
    P.FileNameLength = NameLengthField;
    std::memcpy(Bytes.data() + TARVO_REQUEST_HEADER_SIZE, &P, 12);
    // The name starts at byte 52. The vector holds TARVO_REQUEST_FIXED_SIZE bytes plus the name,
    // so that constant must be at least 52 or this copy runs past the end.
    std::memcpy(Bytes.data() + 52, Name.data(), Name.size() * 2);
    return Bytes;
}

RequestView ViewOf(const std::vector<UCHAR>& Bytes) {
    RequestView V;
    // Copies a whole header without a length check, so Bytes must be at least that long, as the
    // records from QueryRecord are.
    std::memcpy(&V.Header, Bytes.data(), sizeof(V.Header));
    V.Bytes = Bytes;
    return V;
}

TEST(InformationRecordTest, AQueryRecordIsDecodedAndABadNameRefused) {
    std::vector<UCHAR> All = QueryRecord(FileAllInformation, 200, u"\\x\\y", 8);
    DecodedQueryInformation Q;
    ASSERT_TRUE(DecodeQueryInformationRequest(ViewOf(All), Q));
    EXPECT_EQ(Q.Class, (uint32_t)FileAllInformation);
    EXPECT_EQ(Q.BufferLength, 200u);
    EXPECT_EQ(Q.Request.Context, 0x42u);
    EXPECT_EQ(Q.FileName, u"\\x\\y");

    // Each record breaks one rule: 7 bytes would split a UTF-16 unit, 4000 bytes reach far beyond
    // the 4 the name has, and the last has a correct length but a class that takes no name.
    struct Bad {
        const char* What;
        std::vector<UCHAR> Record;
    } Cases[] = {
        {"odd length", QueryRecord(FileAllInformation, 200, u"\\x\\y", 7)},
        {"past the record", QueryRecord(FileAllInformation, 200, u"\\x", 4000)},
        {"a name with another class", QueryRecord(FileBasicInformation, 200, u"\\x", 4)},
    };
    for (const Bad& C : Cases) {
        SCOPED_TRACE(C.What);
        DecodedQueryInformation Out;
        Status Decoded = DecodeQueryInformationRequest(ViewOf(C.Record), Out);
        // Fatal, because Error is read next and has a meaning only when decoding failed.
        ASSERT_FALSE(Decoded);
        EXPECT_EQ(Decoded.Error().Status, STATUS_INVALID_PARAMETER);
    }
}

struct ClassCase {
    FILE_INFORMATION_CLASS Class;
    size_t Fixed; // the record's fixed size, which a buffer must hold
};

// Each class is encoded twice, at its exact size and one byte below. Basic information succeeds
// with 40 bytes of data for a buffer of 40, and for 39 gives a length mismatch and no data, never
// a partial record.
TEST(InformationLayoutTest, EveryClassFillsItsFixedRecordAndNeedsAllOfIt) {
    FileInformation File;
    File.Info.IndexNumber = 7;
    File.Info.FileSize = 100;
    const ClassCase Cases[] = {
        {FileBasicInformation, 40},       {FileStandardInformation, 24},
        {FileInternalInformation, 8},     {FileEaInformation, 4},
        {FileNetworkOpenInformation, 56}, {FileAttributeTagInformation, 8},
        {FileCompressionInformation, 16}, {FileStandardLinkInformation, 12},
        {FileIdInformation, 24},          {FileStatInformation, 72},
    };
    for (const ClassCase& C : Cases) {
        SCOPED_TRACE(C.Class);
        // The predicate and the encoder must agree on which classes are laid out, so both are
        // asked about each class.
        ASSERT_TRUE(LaysOutFileInformationClass(C.Class));
        DecodedQueryInformation Q;
        Q.Class = C.Class;
        Q.BufferLength = (uint32_t)C.Fixed;
        Reply Fits = EncodeFileInformation(STATUS_SUCCESS, Q, File);
        EXPECT_EQ(Fits.Status, STATUS_SUCCESS);
        EXPECT_EQ(Fits.Data.size(), C.Fixed);
        Q.BufferLength = (uint32_t)C.Fixed - 1;
        Reply Short = EncodeFileInformation(STATUS_SUCCESS, Q, File);
        EXPECT_EQ(Short.Status, STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_TRUE(Short.Data.empty());
    }
}

// Bytes is the size of the reply expected, which is smaller than BufferLength when the text ends
// early or is cut.
struct TextCase {
    const char* What;
    FILE_INFORMATION_CLASS Class;
    uint32_t Attributes;
    uint32_t BufferLength;
    NTSTATUS Status;
    size_t Bytes;
};

// The room after the fixed part is rounded down to whole two-byte characters. With 109 bytes, 9
// remain after the fixed 100, which hold 4 characters or 8 bytes, so the reply is 108 long. The
// cut stream has 32 - 24 = 8 bytes left, exactly 4 characters, so all 32 are used.
TEST(InformationLayoutTest, TextIsCutAtAWholeCharacterWhenTheBufferEndsInsideIt) {
    // All information: 100 fixed bytes, then "\name" (10 bytes). Streams:
    // 24 fixed bytes, then "::$DATA" (14 bytes).
    const TextCase Cases[] = {
        {"all, room for all", FileAllInformation, 0, 512, STATUS_SUCCESS, 110},
        {"all, exactly", FileAllInformation, 0, 110, STATUS_SUCCESS, 110},
        {"all, one byte short", FileAllInformation, 0, 109, STATUS_BUFFER_OVERFLOW, 108},
        {"all, no text", FileAllInformation, 0, 100, STATUS_BUFFER_OVERFLOW, 100},
        {"all, short of its fixed part", FileAllInformation, 0, 99, STATUS_INFO_LENGTH_MISMATCH, 0},
        {"stream of a file", FileStreamInformation, 0, 64, STATUS_SUCCESS, 38},
        {"stream, cut", FileStreamInformation, 0, 32, STATUS_BUFFER_OVERFLOW, 32},
        {"stream, short", FileStreamInformation, 0, 23, STATUS_INFO_LENGTH_MISMATCH, 0},
        {"no stream of a directory", FileStreamInformation, FILE_ATTRIBUTE_DIRECTORY, 64,
         STATUS_SUCCESS, 0},
    };
    for (const TextCase& C : Cases) {
        SCOPED_TRACE(C.What);
        FileInformation File;
        // The directory attribute is what makes the last row succeed with no data at all: a
        // directory has no unnamed stream to list, and that is not an error.
        File.Info.Attributes = C.Attributes;
        DecodedQueryInformation Q;
        Q.Class = C.Class;
        Q.BufferLength = C.BufferLength;
        // Set for the stream rows too, but their sizes do not count it: a stream reply is 24 + 14
        // = 38 bytes, while all information is 100 + 10 = 110.
        Q.FileName = u"\\name";
        Reply R = EncodeFileInformation(STATUS_SUCCESS, Q, File);
        EXPECT_EQ(R.Status, C.Status);
        EXPECT_EQ(R.Data.size(), C.Bytes);
        EXPECT_LE(R.Data.size(), C.BufferLength);
    }
}

TEST(InformationLayoutTest, AFailureTravelsAloneAndAnUnknownClassIsRefused) {
    DecodedQueryInformation Q;
    Q.Class = FileBasicInformation;
    // Large enough for the basic record, so the empty reply below is due to the failure status and
    // not to a buffer that is too small.
    Q.BufferLength = 40;
    Q.Request.Context = 9;
    Reply Failed = EncodeFileInformation(STATUS_ACCESS_DENIED, Q, FileInformation{});
    EXPECT_EQ(Failed.Status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(Failed.Data.empty());
    EXPECT_EQ(Failed.Context, 9u) << "the handle keeps its context";
    // Two real classes that are not laid out here, and two numbers at the edges, 0 and 999: the
    // predicate must answer false for values it does not know.
    for (uint32_t Class :
         {(uint32_t)FilePipeInformation, (uint32_t)FileNameInformation, 0u, 999u}) {
        EXPECT_FALSE(LaysOutFileInformationClass(Class)) << Class;
    }
}

TEST(InformationLayoutTest, TheStandardRecordSaysWhatTheFileIs) {
    // The allocation size and file size differ, so a record with the two swapped would fail.
    FileInformation File;
    File.Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
    File.Info.AllocationSize = 4096;
    File.Info.FileSize = 10;
    File.NumberOfLinks = 2;
    File.DeletePending = true;
    DecodedQueryInformation Q;
    Q.Class = FileStandardInformation;
    Q.BufferLength = 24;
    Reply R = EncodeFileInformation(STATUS_SUCCESS, Q, File);
    // Fatal, because the copy below reads sizeof(S) bytes and would run past a shorter reply.
    ASSERT_EQ(R.Data.size(), sizeof(FILE_STANDARD_INFORMATION));
    FILE_STANDARD_INFORMATION S;
    // Copied out instead of read through a cast pointer, as the reply is plain bytes with no
    // promise of the record's alignment.
    std::memcpy(&S, R.Data.data(), sizeof(S));
    EXPECT_EQ(S.AllocationSize.QuadPart, 4096);
    EXPECT_EQ(S.EndOfFile.QuadPart, 10);
    EXPECT_EQ(S.NumberOfLinks, 2u);
    EXPECT_TRUE(S.DeletePending);
    // FileInformation is given no directory flag of its own above, so this one has to be derived
    // from FILE_ATTRIBUTE_DIRECTORY in Attributes.
    EXPECT_TRUE(S.Directory);
}

} // namespace
} // namespace tarvo::service
