// Decoding of open, cleanup and close records built by hand, the refusal of
// every kind of malformed open record, the encoding of the answers, and the
// errno helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "service/operation_records.h"
#include "support/open_records.h"

namespace tarvo::service {
namespace {

using testing::BuildOpenRecord;
using testing::OpenRecordFields;
using testing::OpenRecordLayout;
using testing::PokePayload;

// A self-relative descriptor with an owner (S-1-5-18) and nothing else:
// 20 bytes of header, 12 of SID.
std::vector<UCHAR> OwnerOnlyDescriptor() {
    // 20 + 12 = 32 bytes. The zero fill matters: the group, SACL and DACL offsets stay 0, which
    // means that part is absent.
    std::vector<UCHAR> D(32, 0);
    D[0] = 1;    // revision
    // The control word is little-endian, so bytes 0x00 and 0x80 read as 0x8000, the self-relative
    // bit.
    D[2] = 0x00; // control: self-relative
    D[3] = 0x80;
    D[4] = 20; // owner at 20
    // Revision 1, one subauthority, the authority 5 as six big-endian bytes, then 18 as a
    // little-endian 32-bit number.
    const UCHAR Sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    std::memcpy(D.data() + 20, Sid, sizeof(Sid));
    return D;
}

// Fills in the optional parts as well, so that the decoding test has something to compare in each
// of them and the malformed cases have every part present to break.
OpenRecordFields FullFields() {
    OpenRecordFields S;
    S.FileName = u"\\dir\\Report.txt";
    S.Disposition = FILE_OVERWRITE_IF;
    S.Options = FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE;
    S.DesiredAccess = FILE_WRITE_DATA | DELETE;
    S.ShareAccess = FILE_SHARE_READ | FILE_SHARE_DELETE;
    S.Attributes = FILE_ATTRIBUTE_HIDDEN;
    S.Descriptor = OwnerOnlyDescriptor();
    S.ObjectName = u"\\Device\\Volume{x}\\dir\\Report.txt";
    S.ObjectTypeName = u"File";
    S.StackFlags = SL_CASE_SENSITIVE;
    // Independent of the create options above: this flag becomes KnownDirectory, even though the
    // options ask for a non-directory.
    S.FileFlags = TARVO_FLAG_DIRECTORY;
    S.ProcessId = 42;
    return S;
}

// Decodes Bytes, placed at Shift bytes into a buffer (to try misaligned
// records).
struct Decoding {
    // The split views point into this buffer instead of copying it, so it is a member and lives as
    // long as the decoded result.
    std::vector<UCHAR> Buffer;
    DecodedOpen Decoded;
    Status Result = Succeeded();

    // Puts Shift zero bytes in front and then skips them, so the record is the same but its
    // address moves. The outcome of the decoding is kept in Result for the test to judge; a failed
    // split is reported here.
    explicit Decoding(const std::vector<UCHAR>& Bytes, size_t Shift = 0) {
        Buffer.assign(Shift, 0);
        Buffer.insert(Buffer.end(), Bytes.begin(), Bytes.end());
        auto Views = SplitRequestRecords(std::span<const UCHAR>(Buffer).subspan(Shift));
        // An EXPECT because the ASSERT macros return from the function, which a constructor does
        // not allow. The edits made by the tests must therefore leave the header's length intact.
        EXPECT_TRUE(Views && Views->size() == 1);
        Result = DecodeOpenRequest(Views->front(), Decoded);
    }
};

TEST(OpenRecord, EveryFieldDecodes) {
    // A shift of 1 moves the fields off their natural alignment; the decoder has to read them
    // correctly there too.
    for (size_t Shift : {0, 1}) {
        SCOPED_TRACE(Shift == 0 ? "aligned record" : "record at an odd address");
        Decoding D(BuildOpenRecord(FullFields()), Shift);
        ASSERT_TRUE(D.Result) << D.Result.Error().Message;
        const OpenRequest& R = D.Decoded.Request;
        EXPECT_EQ(R.FileName, u"\\dir\\Report.txt");
        EXPECT_EQ(R.Disposition, static_cast<uint32_t>(FILE_OVERWRITE_IF));
        EXPECT_EQ(R.CreateOptions,
                  static_cast<uint32_t>(FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE));
        EXPECT_TRUE(R.HasOption(FILE_DELETE_ON_CLOSE));
        EXPECT_EQ(R.DesiredAccess, static_cast<uint32_t>(FILE_WRITE_DATA | DELETE));
        EXPECT_EQ(R.ShareAccess, static_cast<uint32_t>(FILE_SHARE_READ | FILE_SHARE_DELETE));
        EXPECT_EQ(R.FileAttributes, static_cast<uint32_t>(FILE_ATTRIBUTE_HIDDEN));
        EXPECT_TRUE(R.CaseSensitive);
        // The stack flags hold just the case-sensitive bit, so the other meaning carried by that
        // byte must stay off.
        EXPECT_FALSE(R.OpenTargetDirectory);
        EXPECT_TRUE(R.KnownDirectory);
        EXPECT_EQ(R.ProcessId, 42u);
        const CallerSecurity& S = R.Security;
        EXPECT_TRUE(S.Present);
        EXPECT_TRUE(S.SecurityEvaluated);
        // FullFields does not set this value; it comes with the access state that BuildOpenRecord
        // writes.
        EXPECT_EQ(S.AccessStateFlags, 0x40u);
        // The one DesiredAccess given in FullFields is expected in both places, in the open itself
        // and in the access state.
        EXPECT_EQ(S.OriginalDesiredAccess, static_cast<uint32_t>(FILE_WRITE_DATA | DELETE));
        ASSERT_EQ(S.SecurityDescriptor.size(), 32u);
        // Offset 20 is where the header says the owner starts, and the first byte of a SID is its
        // revision, 1.
        EXPECT_EQ(S.SecurityDescriptor[20], 1) << "the owner SID";
        EXPECT_EQ(S.ObjectName, u"\\Device\\Volume{x}\\dir\\Report.txt");
        EXPECT_EQ(S.ObjectTypeName, u"File");
    }
}

TEST(OpenRecord, WithoutAnAccessStateOnlyTheOpenItselfDecodes) {
    OpenRecordFields S;
    // Drops the access state, so the security part must come back as not present and with empty
    // names, while the file name and the stack flags still decode.
    S.AccessState = false;
    S.FileName = u"\\x";
    S.StackFlags = SL_OPEN_TARGET_DIRECTORY;
    Decoding D(BuildOpenRecord(S));
    ASSERT_TRUE(D.Result) << D.Result.Error().Message;
    EXPECT_FALSE(D.Decoded.Request.Security.Present);
    EXPECT_TRUE(D.Decoded.Request.Security.ObjectName.empty());
    EXPECT_EQ(D.Decoded.Request.FileName, u"\\x");
    EXPECT_TRUE(D.Decoded.Request.OpenTargetDirectory);

    // Empty names travel as 8-byte string records.
    OpenRecordFields Empty;
    Decoding E(BuildOpenRecord(Empty));
    // An empty descriptor and empty names are valid: the access state counts as present even
    // though it holds nothing.
    ASSERT_TRUE(E.Result) << E.Result.Error().Message;
    EXPECT_TRUE(E.Decoded.Request.Security.Present);
    EXPECT_TRUE(E.Decoded.Request.Security.SecurityDescriptor.empty());
}

// Each way an open record can be broken is refused with
// STATUS_INVALID_PARAMETER and a message naming the field.
TEST(OpenRecord, MalformedRecordsAreRefused) {
    // The builder reports here where it put the variable parts. These offsets count from the
    // payload, so an edit on the whole record has to add the header size, which is Fixed below.
    OpenRecordLayout L;
    const std::vector<UCHAR> Good = BuildOpenRecord(FullFields(), &L);
    const ULONG PayloadBytes = static_cast<ULONG>(Good.size() - TARVO_REQUEST_HEADER_SIZE);
    const ULONG NameBytes = static_cast<ULONG>(FullFields().FileName.size() * 2);
    const size_t Fixed = TARVO_REQUEST_HEADER_SIZE;
    using Edit = std::function<void(std::vector<UCHAR>&)>;
    // Poke takes a payload offset and writes 32 bits; Byte on the next line takes an offset from
    // the start of the record and writes one byte. Both capture by value, because the edits run
    // later, from the table.
    auto Poke = [](size_t At, ULONG V) { return Edit([=](auto& R) { PokePayload(R, At, V); }); };
    auto Byte = [](size_t At, UCHAR V) { return Edit([=](auto& R) { R[At] = V; }); };
    // The disposition is the top byte of the word at 40, so 6 << 24 asks for one more than the
    // highest valid value, 5. The name's length is at 48 and its offset at 52; the name has 15
    // characters, so 30 bytes, and the cases try 32 and 29. 0xFFFFFFFE is even, so it passes the
    // parity check, and added to an offset in 32 bits it would wrap to a small number. The owner
    // offset 40 lies beyond the 32-byte descriptor.
    struct Case {
        const char* Name;
        Edit Break;
        const char* Says;
    } Cases[] = {
        {"disposition 6", Poke(40, 6u << 24), "disposition"},
        {"name past the record", Poke(52, PayloadBytes), "file name"},
        {"name length past the record", Poke(48, NameBytes + 2), "runs past"},
        {"name length that wraps", Poke(48, 0xFFFFFFFEu), "runs past"},
        {"odd name length", Poke(48, NameBytes - 1), "odd length"},
        {"name without its NUL", Byte(Fixed + L.FileNameOffset + NameBytes, 'x'), "NUL"},
        {"name inside the fixed part", Poke(52, 56), "overlaps"},
        {"name over the type record", Poke(52, L.ObjectTypeNameOffset), "overlaps"},
        {"object name record size", Byte(Fixed + L.ObjectNameOffset + 2, 200), "size"},
        {"object name odd length", Edit([&](auto& R) { R[Fixed + L.ObjectNameOffset] -= 1; }),
         "odd"},
        {"object name past the record", Poke(24, PayloadBytes - 2), "past"},
        {"object name without its NUL", Byte(Fixed + L.ObjectTypeNameOffset - 4, 'x'), "NUL"},
        {"type name over the object name", Poke(28, L.ObjectNameOffset), "overlaps"},
        {"type name without an object name", Poke(24, 0), "without an object name"},
        {"descriptor not first", Poke(20, 144), "variable part"},
        {"descriptor revision", Byte(Fixed + L.DescriptorOffset, 2), "revision"},
        {"descriptor not self-relative", Byte(Fixed + L.DescriptorOffset + 3, 0), "self-relative"},
        {"descriptor part outside it", Byte(Fixed + L.DescriptorOffset + 4, 40), "outside"},
        {"descriptor room below its header",
         Edit([&](auto& R) { PokePayload(R, 20, L.ObjectNameOffset - 16); }), "variable part"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        // A fresh copy per case, so that one break does not add to the next.
        std::vector<UCHAR> Bad = Good;
        C.Break(Bad);
        Decoding D(Bad);
        ASSERT_FALSE(D.Result);
        EXPECT_EQ(D.Result.Error().Status, STATUS_INVALID_PARAMETER);
        // The status is the same for the whole table, so the message is what shows that the
        // intended check fired and not an earlier one.
        EXPECT_NE(D.Result.Error().Message.find(C.Says), std::string::npos)
            << D.Result.Error().Message;
    }
}

TEST(OpenRecord, AnswersEncodeTheResultWords) {
    OpenAnswer A;
    A.Outcome = FILE_CREATED;
    A.Directory = true;
    A.Context = 0xABCDEF;
    Reply Ok = EncodeOpenAnswer(STATUS_SUCCESS, A);
    EXPECT_EQ(Ok.Status, STATUS_SUCCESS);
    // One result word carries both the flags and the create information; the two helpers take it
    // apart again.
    EXPECT_EQ(TarvoCreateReplyFlags(Ok.Result), TARVO_FLAG_DIRECTORY);
    EXPECT_EQ(TarvoCreateReplyInformation(Ok.Result), static_cast<ULONG>(FILE_CREATED));
    EXPECT_EQ(Ok.Context, 0xABCDEFu);
    EXPECT_TRUE(Ok.Data.empty());

    A.Outcome = FILE_EXISTS;
    // The answer still holds the context from above. On a failure the encoder must drop it, yet
    // keep the outcome, which tells the caller that the file exists.
    Reply Failed = EncodeOpenAnswer(STATUS_OBJECT_NAME_COLLISION, A);
    EXPECT_EQ(TarvoCreateReplyInformation(Failed.Result), static_cast<ULONG>(FILE_EXISTS));
    EXPECT_EQ(Failed.Context, 0u) << "no handle, no context";
}

TEST(HandleRecords, CleanupAndCloseCarryTheHandle) {
    std::vector<UCHAR> Bytes = testing::BuildHandleRecord(
        IRP_MJ_CLEANUP, 0x77, TARVO_FLAG_DIRECTORY | TARVO_FLAG_DELETE_ON_CLOSE | TARVO_FLAG_OPENED,
        9);
    auto Views = SplitRequestRecords(Bytes);
    ASSERT_TRUE(Views);
    // Returns the request directly, with no refusal to check for, unlike the decoding of an open.
    HandleRequest H = DecodeHandleRequest(Views->front());
    EXPECT_EQ(H.Context, 0x77u);
    EXPECT_TRUE(H.Directory);
    EXPECT_TRUE(H.DeleteOnClose);
    // Unlike a failed open, a failed cleanup keeps the context, since the handle exists until its
    // close.
    Reply R = EncodeCleanupAnswer(STATUS_ACCESS_DENIED, H);
    EXPECT_EQ(R.Status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(R.Context, 0x77u) << "the close that follows still names the handle";
}

TEST(StatusFromErrno, CommonErrorsMapToTheirStatus) {
    // Both signs are accepted, so a function returning -ENOENT and one returning ENOENT give the
    // same status. Zero is success, and a number without a mapping, such as 12345, becomes the
    // general failure instead of passing as success.
    struct Case {
        int Error;
        NTSTATUS Status;
    } Cases[] = {
        {0, STATUS_SUCCESS},
        {ENOENT, STATUS_OBJECT_NAME_NOT_FOUND},
        {-ENOENT, STATUS_OBJECT_NAME_NOT_FOUND},
        {EEXIST, STATUS_OBJECT_NAME_COLLISION},
        {EACCES, STATUS_ACCESS_DENIED},
        {ENOTDIR, STATUS_NOT_A_DIRECTORY},
        {EISDIR, STATUS_FILE_IS_A_DIRECTORY},
        {ENOTEMPTY, STATUS_DIRECTORY_NOT_EMPTY},
        {ENOSPC, STATUS_DISK_FULL},
        {EROFS, STATUS_MEDIA_WRITE_PROTECTED},
        {ENOMEM, STATUS_INSUFFICIENT_RESOURCES},
        {EBADF, STATUS_INVALID_HANDLE},
        {12345, STATUS_UNSUCCESSFUL},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(StatusFromErrno(C.Error), C.Status) << C.Error;
    }
    // Set directly before the call, because library calls in between may change errno.
    errno = EEXIST;
    EXPECT_EQ(StatusFromLastErrno(), STATUS_OBJECT_NAME_COLLISION);
}

} // namespace
} // namespace tarvo::service
