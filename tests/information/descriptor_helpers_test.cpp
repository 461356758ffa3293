// The library's side of volume information and security, without a mount:
// the descriptor helpers an author builds and keeps descriptors with (SID
// text, the check of a descriptor from elsewhere, the parts a query asks
// for, a set's parts merged in), the encoding of a volume answer cut to the
// caller's buffer, and the records the library refuses before a callback
// sees them.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/information.h"
#include "service/operation_records.h"
#include "tarvo/file_system.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tarvo::service::RequestView;

// Builds the sample descriptor the tests start from: an owner, a group and a DACL of two entries
// with different SIDs, so the entries differ in length. The result is dereferenced without a test,
// so both arguments must be SID texts the builder accepts. The SIDs take 8 bytes plus 4 per
// sub-authority, which makes the DACL 8 + (8 + 16) + (8 + 12) = 52 bytes.
Bytes Descriptor(std::string_view Owner = "S-1-5-32-544", std::string_view Group = "S-1-5-18") {
    tarvo::AccessEntry Entries[] = {
        {true, FILE_ALL_ACCESS, "S-1-5-32-544", CONTAINER_INHERIT_ACE},
        {false, FILE_WRITE_DATA, "S-1-1-0", 0},
    };
    return *tarvo::BuildSecurityDescriptor(Owner, Group, Entries);
}

// Copies the four bytes out instead of casting the pointer, so neither alignment nor the byte type
// of the buffer matters. Nothing checks the range: At + 4 must not exceed the size of D.
ULONG Field(const Bytes& D, size_t At) {
    ULONG V;
    std::memcpy(&V, D.data() + At, sizeof(V));
    return V;
}
// The counterpart of Field, with the same precondition on At. It changes D in place, so a test
// that still needs the intact descriptor works on a copy.
void SetField(Bytes& D, size_t At, ULONG V) {
    std::memcpy(D.data() + At, &V, sizeof(V));
}

// In a self-relative descriptor these fields hold byte offsets from its start, not pointers, and 0
// means the part is absent. The tests break a descriptor by writing other offsets here.
constexpr size_t OwnerField = offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner);
constexpr size_t GroupField = offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group);
constexpr size_t DaclField = offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl);

// The rejected texts sit just past a limit: 4294967296 is 2^32, one more than a 32-bit
// sub-authority holds, and 281474976710656 is 2^48, one more than the 48-bit authority holds. The
// longest valid text has 21 and the numbers 1 to 14, which makes 15 sub-authorities; one more is
// refused.
TEST(SecurityDescriptorHelpers, SidTextIsReadStrictly) {
    struct Case {
        const char* Text;
        bool Valid;
    } Cases[] = {
        {"S-1-1-0", true},
        {"S-1-5-32-544", true},
        {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14", true}, // 15 sub-authorities
        {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", false},
        {"S-1-5", true}, // an authority alone
        {"S-1", false},
        {"S-2-1-0", false},
        {"S-1-5-", false},
        {"S-1--5-18", false},
        {"s-1-5-18", false},
        {"S-1-5-4294967296", false},
        {"S-1-281474976710656-1", false},
        {"S-1-5-18x", false},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Text);
        std::optional<Bytes> D = tarvo::BuildSecurityDescriptor(C.Text, "", {});
        EXPECT_EQ(D.has_value(), C.Valid);
        if (D) {
            // Comparing the text again shows that no part was dropped or changed on the way into
            // the binary form and back, which has_value alone would not reveal.
            EXPECT_EQ(tarvo::SecurityOwner(*D), C.Text) << "read back as written";
        }
    }
    // The owner is valid here, so the refusal can only come from the entry: one bad SID in the
    // access list fails the whole build instead of leaving that entry out.
    tarvo::AccessEntry Bad{true, 1, "S-1-x", 0};
    EXPECT_FALSE(tarvo::BuildSecurityDescriptor("S-1-1-0", "", std::span(&Bad, 1)));
}

TEST(SecurityDescriptorHelpers, ADescriptorIsValidOnlyWhenEveryPartLiesInsideIt) {
    const Bytes Good = Descriptor();
    ASSERT_TRUE(tarvo::ValidSecurityDescriptor(Good));
    // Every truncation loses a part (the DACL comes last and runs to the end).
    for (size_t Length = 0; Length < Good.size(); ++Length) {
        // The span only views the first Length bytes of Good, so the offsets in the header stay as
        // they were and point past the shortened end.
        EXPECT_FALSE(tarvo::ValidSecurityDescriptor(std::span(Good.data(), Length)))
            << Length << " bytes";
    }
    // Applies one change to a fresh copy of Good, so each case below has a single defect and a
    // refusal can be put down to it.
    auto With = [&](auto Change) {
        Bytes D = Good;
        Change(D);
        return D;
    };
    const ULONG Size = (ULONG)Good.size();
    // The offset of the ACL inside the descriptor. In the ACL header the size is at byte 2 and the
    // entry count at byte 4, and the cases below patch the low bytes of these two.
    const ULONG Dacl = Field(Good, DaclField);
    // The header takes 20 bytes, so offsets 4 and 19 fall inside it. A DACL offset equal to Size
    // leaves no byte for an ACL, and 0xFFFFFFF0 is so high that adding a length of 16 or more
    // wraps in 32 bits. The 52-byte ACL is made to claim 53, or 3 entries where it has 2. Clearing
    // the top bit of byte 3 drops SE_SELF_RELATIVE from the control word.
    struct Case {
        const char* What;
        Bytes D;
    } Cases[] = {
        {"owner in the header", With([](Bytes& D) { SetField(D, OwnerField, 4); })},
        {"group at the header's last byte", With([](Bytes& D) { SetField(D, GroupField, 19); })},
        {"DACL at the end", With([&](Bytes& D) { SetField(D, DaclField, Size); })},
        {"DACL far outside", With([](Bytes& D) { SetField(D, DaclField, 0xFFFFFFF0u); })},
        {"ACL larger than what is left",
         With([&](Bytes& D) { D[Dacl + 2] = static_cast<uint8_t>(Size - Dacl + 1); })},
        {"an entry past its ACL", With([&](Bytes& D) { D[Dacl + 4] = 3; })},
        {"a SID of 16 sub-authorities", With([&](Bytes& D) { D[Field(D, OwnerField) + 1] = 16; })},
        {"not self-relative", With([](Bytes& D) { D[3] &= 0x7F; })},
        {"another revision", With([](Bytes& D) { D[0] = 2; })},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        EXPECT_FALSE(tarvo::ValidSecurityDescriptor(C.D));
        // Only the owner is asked for, also in the cases where the DACL is what is broken: the
        // helper checks the whole descriptor before it takes a part from it.
        EXPECT_FALSE(tarvo::SelectSecurityParts(C.D, OWNER_SECURITY_INFORMATION));
        // The current descriptor is good and only the one merged in is broken, so this covers the
        // check of the last argument.
        EXPECT_FALSE(tarvo::MergeSecurityParts(Good, DACL_SECURITY_INFORMATION, C.D));
        EXPECT_EQ(tarvo::SecurityOwner(C.D), "");
    }
}

TEST(SecurityDescriptorHelpers, SelectKeepsTheNamedPartsAndMergeReplacesOnlyThose) {
    const Bytes All = Descriptor();
    Bytes Owner = *tarvo::SelectSecurityParts(All, OWNER_SECURITY_INFORMATION);
    EXPECT_EQ(tarvo::SecurityOwner(Owner), "S-1-5-32-544");
    // A part that was not asked for has to vanish from both places, its offset and its present bit
    // in the control word, or a reader could take the answer for one with a null DACL.
    EXPECT_EQ(Field(Owner, GroupField), 0u);
    EXPECT_EQ(Field(Owner, DaclField), 0u);
    EXPECT_EQ(Owner[2] & SE_DACL_PRESENT, 0);

    // A SACL asked for but absent is present and null in the answer.
    Bytes Sacl = *tarvo::SelectSecurityParts(All, SACL_SECURITY_INFORMATION);
    EXPECT_NE(Sacl[2] & SE_SACL_PRESENT, 0);
    EXPECT_EQ(Field(Sacl, offsetof(SECURITY_DESCRIPTOR_RELATIVE, Sacl)), 0u);

    // Owner and group both differ from those in All, so a merge that took more than the named
    // owner would show up in the comparison below. The new owner has one sub-authority instead of
    // two and is 4 bytes shorter, so the parts cannot simply be patched in place.
    const Bytes Other = Descriptor("S-1-5-18", "S-1-5-32-545");
    Bytes Merged = *tarvo::MergeSecurityParts(All, OWNER_SECURITY_INFORMATION, Other);
    EXPECT_EQ(tarvo::SecurityOwner(Merged), "S-1-5-18");
    // Compares the two untouched parts through a selection, because the merged descriptor as a
    // whole differs from All in its owner.
    EXPECT_EQ(
        *tarvo::SelectSecurityParts(Merged, GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION),
        *tarvo::SelectSecurityParts(All, GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    EXPECT_TRUE(tarvo::ValidSecurityDescriptor(Merged));
}

// A record of the fixed size with Payload at offset 40, and its view.
struct Record {
    Bytes Data;
    // Copies the header but only points at Data for the bytes, so the Record must outlive the view
    // and Data must not be resized while the view is in use.
    RequestView View() const {
        RequestView V{};
        std::memcpy(&V.Header, Data.data(), sizeof(V.Header));
        V.Bytes = std::span<const UCHAR>(Data.data(), Data.size());
        return V;
    }
};
// Size is a lower limit: a smaller value, such as 0, is raised to the fixed size. The rest stays
// zero, and Header.Length states the real size of the buffer, so a refusal does not come from a
// header that disagrees with its record. P must fit behind the header, since its copy is not
// checked.
template <typename Payload> Record MakeRecord(UCHAR Major, const Payload& P, size_t Size) {
    Record R;
    R.Data.assign(std::max<size_t>(Size, TARVO_REQUEST_FIXED_SIZE), 0);
    EVENT_REQUEST Header{};
    Header.Length = (ULONG)R.Data.size();
    Header.MajorFunction = Major;
    Header.SerialNumber = 5;
    Header.Context = 0x42;
    std::memcpy(R.Data.data(), &Header, sizeof(Header));
    std::memcpy(R.Data.data() + TARVO_REQUEST_HEADER_SIZE, &P, sizeof(P));
    return R;
}

// Two kinds of refusal are kept apart: a descriptor whose stated place is wrong gives
// STATUS_INVALID_PARAMETER, one that is in place but malformed gives
// STATUS_INVALID_SECURITY_DESCR. The offset 0xFFFFFFF0 with length 64 would wrap to 48 in 32-bit
// arithmetic and look as if it ended inside the record.
TEST(SecurityRecords, ASetRecordIsRefusedWhenItsDescriptorIsNotWhereItSaysOrNotWellFormed) {
    const Bytes D = Descriptor();
    Bytes Broken = D;
    SetField(Broken, OwnerField, 2);
    struct Case {
        const char* What;
        ULONG Offset;
        ULONG Length;
        const Bytes& Placed;
        NTSTATUS Status;
    } Cases[] = {
        {"as the driver sends it", 60, (ULONG)D.size(), D, STATUS_SUCCESS},
        {"longer than its record", 60, (ULONG)D.size() + 200, D, STATUS_INVALID_PARAMETER},
        {"inside the fields", 44, (ULONG)D.size(), D, STATUS_INVALID_PARAMETER},
        {"past the record", 0xFFFFFFF0u, 64, D, STATUS_INVALID_PARAMETER},
        {"self-referencing", 60, (ULONG)Broken.size(), Broken, STATUS_INVALID_SECURITY_DESCR},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        SET_SECURITY_REQUEST_PAYLOAD P{};
        P.SecurityInformation = OWNER_SECURITY_INFORMATION;
        P.SecurityDescriptorOffset = C.Offset;
        P.SecurityDescriptorLength = C.Length;
        // Leaves at least 119 bytes behind the descriptor at offset 60, so the decoder has to go
        // by the stated length and not by the end of the record. A length 200 bytes too large
        // still runs past that slack.
        Record R = MakeRecord(IRP_MJ_SET_SECURITY, P, 179 + C.Placed.size());
        // The bytes go to offset 60 whatever the case states, so in the misplaced cases only the
        // payload's fields are wrong.
        std::memcpy(R.Data.data() + 60, C.Placed.data(), C.Placed.size());
        tarvo::SecurityRequest Out;
        std::span<const uint8_t> Got;
        tarvo::service::Status Decoded =
            tarvo::service::DecodeSetSecurityRequest(R.View(), Out, Got);
        EXPECT_EQ(Decoded ? STATUS_SUCCESS : Decoded.Error().Status, C.Status);
        if (Decoded) {
            EXPECT_EQ(Out.Context, 0x42u);
            EXPECT_EQ(Out.SecurityInformation, (uint32_t)OWNER_SECURITY_INFORMATION);
            EXPECT_TRUE(std::equal(Got.begin(), Got.end(), D.begin(), D.end()));
        }
    }
}

TEST(SecurityRecords, AQueryAnswerTooLargeNamesItsSizeAndABrokenOneIsTheAuthorsFault) {
    tarvo::SecurityRequest Request;
    Request.Context = 9;
    Request.SecurityInformation = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    const Bytes D = Descriptor();
    // The expected answer holds the owner and the DACL without the group, so it is shorter than D.
    // The encoder gets all of D and has to make this selection itself.
    const Bytes Asked = *tarvo::SelectSecurityParts(D, Request.SecurityInformation);

    auto Fits = tarvo::service::EncodeQuerySecurityAnswer(STATUS_SUCCESS, Request, 4096, D);
    ASSERT_TRUE(Fits);
    EXPECT_EQ(Fits->Status, STATUS_SUCCESS);
    EXPECT_EQ(Fits->Data, Asked);
    EXPECT_EQ(Fits->Context, 9u);

    // A buffer of 20 bytes is too small for the answer, yet encoding succeeds: the overflow is a
    // result for the caller, who learns the size to ask with next time.
    auto Over = tarvo::service::EncodeQuerySecurityAnswer(STATUS_SUCCESS, Request, 20, D);
    ASSERT_TRUE(Over);
    EXPECT_EQ(Over->Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Over->BufferLengthField(), Asked.size());
    EXPECT_EQ(tarvo::service::ReplyExtent(*Over), TARVO_REPLY_HEADER_SIZE + Asked.size())
        << "the record reaches as far as the driver reads a reply";

    Bytes Broken = D;
    // An offset of 3 points into the header. The encoder then returns an error in place of an
    // answer, with a status that does not blame the caller's request.
    SetField(Broken, DaclField, 3);
    auto Refused = tarvo::service::EncodeQuerySecurityAnswer(STATUS_SUCCESS, Request, 4096, Broken);
    ASSERT_FALSE(Refused);
    EXPECT_EQ(Refused.Error().Status, STATUS_INTERNAL_ERROR);

    // The same broken descriptor goes through with a failure status, because a failed query sends
    // no descriptor and so none is checked.
    auto Failed =
        tarvo::service::EncodeQuerySecurityAnswer(STATUS_ACCESS_DENIED, Request, 4096, Broken);
    ASSERT_TRUE(Failed) << "a failure carries nothing to check";
    EXPECT_EQ(Failed->Status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(Failed->Data.empty());
}

// The volume record has 18 fixed bytes and a label of 10, so 28 bytes hold it all. With 27, 9
// bytes are left for the label, which is 4 whole characters, so 18 + 8 = 26 are sent. With 17 the
// fixed part does not fit and nothing is sent. The attribute record works alike with 12 fixed
// bytes; the two size records have no text and are sent whole or not at all.
TEST(VolumeRecords, AnAnswerIsCutToTheCallersBufferAtWholeCharacters) {
    tarvo::VolumeInfo Info;
    Info.TotalBytes = 1 << 20;
    Info.FreeBytes = 1 << 19;
    Info.Label = u"LABEL";
    Info.FileSystemName = u"MEMFS";
    Info.SerialNumber = 0xABCD;
    struct Case {
        ULONG Class;
        ULONG BufferLength;
        NTSTATUS Status;
        size_t Bytes;
    } Cases[] = {
        {FileFsVolumeInformation, 64, STATUS_SUCCESS, 28},
        {FileFsVolumeInformation, 28, STATUS_SUCCESS, 28},
        {FileFsVolumeInformation, 27, STATUS_BUFFER_OVERFLOW, 26},
        {FileFsVolumeInformation, 18, STATUS_BUFFER_OVERFLOW, 18},
        {FileFsVolumeInformation, 17, STATUS_BUFFER_OVERFLOW, 0},
        {FileFsAttributeInformation, 22, STATUS_SUCCESS, 22},
        {FileFsAttributeInformation, 13, STATUS_BUFFER_OVERFLOW, 12},
        {FileFsSizeInformation, 24, STATUS_SUCCESS, 24},
        {FileFsSizeInformation, 23, STATUS_BUFFER_OVERFLOW, 0},
        {FileFsFullSizeInformation, 32, STATUS_SUCCESS, 32},
        {FileFsFullSizeInformation, 31, STATUS_BUFFER_OVERFLOW, 0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << "class " << C.Class << ", " << C.BufferLength);
        auto R =
            tarvo::service::EncodeVolumeAnswer(STATUS_SUCCESS, {}, C.Class, C.BufferLength, Info);
        ASSERT_TRUE(R);
        EXPECT_EQ(R->Status, C.Status);
        EXPECT_EQ(R->Data.size(), C.Bytes);
        EXPECT_LE(R->Data.size(), C.BufferLength) << "never more than the caller can take";
        if (C.Class == FileFsVolumeInformation && C.Bytes != 0) {
            // Five characters of two bytes each. The field keeps this value when the label is cut,
            // which tells the caller how much was left out.
            EXPECT_EQ(Field(R->Data, 12), 10u) << "the length of the whole label";
            EXPECT_EQ(Field(R->Data, 8), 0xABCDu);
        }
        if (C.Class == FileFsSizeInformation && C.Bytes != 0) {
            // The counts are in allocation units, 4096 bytes with the default geometry of
            // VolumeInfo: 2^20 / 4096 = 256 in total and 128 free. The fields are 64 bits wide,
            // and Field reads their low half.
            EXPECT_EQ(Field(R->Data, 0), (1u << 20) / 4096);
            EXPECT_EQ(Field(R->Data, 8), (1u << 19) / 4096);
        }
    }
    // Two volume descriptions that make no sense: a unit of zero sectors, which cannot divide a
    // byte count, and one more byte free than the volume has. Both are refused as internal errors,
    // since the caller's request was in order.
    tarvo::VolumeInfo NoUnit = Info;
    NoUnit.SectorsPerAllocationUnit = 0;
    tarvo::VolumeInfo MoreFree = Info;
    MoreFree.FreeBytes = Info.TotalBytes + 1;
    for (const tarvo::VolumeInfo& Wrong : {NoUnit, MoreFree}) {
        auto R = tarvo::service::EncodeVolumeAnswer(STATUS_SUCCESS, {}, FileFsSizeInformation, 64,
                                                    Wrong);
        ASSERT_FALSE(R);
        EXPECT_EQ(R.Error().Status, STATUS_INTERNAL_ERROR);
    }
    // Classes the driver never sends are refused before the callback.
    QUERY_VOLUME_REQUEST_PAYLOAD P{};
    P.FsInformationClass = FileFsSectorSizeInformation;
    P.BufferLength = 64;
    Record R = MakeRecord(IRP_MJ_QUERY_VOLUME_INFORMATION, P, 0);
    tarvo::VolumeRequest Out;
    ULONG Class = 0, Length = 0;
    EXPECT_FALSE(tarvo::service::DecodeVolumeRequest(R.View(), Out, Class, Length).Ok());
}

} // namespace
