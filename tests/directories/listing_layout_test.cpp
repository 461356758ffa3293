// The library's layout of a listing, without a volume: what the answer
// says for a buffer that holds no entry, a callback that fails, a single-
// entry listing and entries the pattern skips, and where each class puts
// an entry's name. The road through the driver is in listing_test.cpp.
#include <gtest/gtest.h>

#include <cstring>

#include "service/operation_records.h"

namespace tarvo_directories_test {
namespace {

using tarvo::DirectoryEntry;
using tarvo::service::DecodedListing;
using tarvo::service::ListingBuilder;
using tarvo::service::Reply;

struct LayoutCase {
    const char* What;
    ULONG Class;
    ULONG BufferLength;
    const char16_t* Pattern; // upcased, as the decoder leaves it
    bool SingleEntry;
    NTSTATUS Callback;  // what the file system answered
    NTSTATUS Expected;  // the reply's status
    uint64_t NextIndex; // the reply's Result
    size_t Entries;     // laid out
    size_t NameOffset;  // of the first entry's name
};

TEST(ListingLayout, TheAnswerFollowsTheBufferThePatternAndTheCallback) {
    const LayoutCase Cases[] = {
        {"everything fits", FileDirectoryInformation, 4096, u"", false, STATUS_SUCCESS,
         STATUS_SUCCESS, 5 + 3, 3, offsetof(FILE_DIRECTORY_INFORMATION, FileName)},
        {"names only", FileNamesInformation, 4096, u"", false, STATUS_SUCCESS, STATUS_SUCCESS,
         5 + 3, 3, offsetof(FILE_NAMES_INFORMATION, FileName)},
        {"id-both class", FileIdBothDirectoryInformation, 4096, u"", false, STATUS_SUCCESS,
         STATUS_SUCCESS, 5 + 3, 3, offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName)},
        {"extended-id-both class", FileIdExtdBothDirectoryInformation, 4096, u"", false,
         STATUS_SUCCESS, STATUS_SUCCESS, 5 + 3, 3,
         offsetof(FILE_ID_EXTD_BOTH_DIR_INFORMATION, FileName)},
        {"one entry asked for", FileDirectoryInformation, 4096, u"", true, STATUS_SUCCESS,
         STATUS_SUCCESS, 5 + 1, 1, offsetof(FILE_DIRECTORY_INFORMATION, FileName)},
        {"the pattern skips the first two", FileDirectoryInformation, 4096, u"C*", false,
         STATUS_SUCCESS, STATUS_SUCCESS, 5 + 3, 1, offsetof(FILE_DIRECTORY_INFORMATION, FileName)},
        {"nothing matches", FileDirectoryInformation, 4096, u"Z*", false, STATUS_SUCCESS,
         STATUS_NO_MORE_FILES, 5 + 3, 0, 0},
        {"no room for an entry's fixed part", FileDirectoryInformation, 40, u"", false,
         STATUS_SUCCESS, STATUS_INFO_LENGTH_MISMATCH, 5, 0, 0},
        {"the callback fails", FileDirectoryInformation, 4096, u"", false, STATUS_ACCESS_DENIED,
         STATUS_ACCESS_DENIED, 5, 0, 0},
    };
    const std::u16string Names[] = {u"alpha", u"beta", u"cherry"};
    for (const LayoutCase& C : Cases) {
        SCOPED_TRACE(C.What);
        DecodedListing Listing;
        Listing.InformationClass = C.Class;
        Listing.BufferLength = C.BufferLength;
        Listing.SingleEntry = C.SingleEntry;
        Listing.Pattern = C.Pattern;
        Listing.Request.Pattern = Listing.Pattern;
        Listing.Request.Start = 5; // a listing resumed
        ListingBuilder Builder(Listing);
        for (const std::u16string& Name : Names) {
            DirectoryEntry E;
            E.Name = Name;
            E.Info.FileSize = 7;
            if (!Builder.Add(E)) {
                break;
            }
        }
        Reply R = Builder.Answer(C.Callback, 0x42);
        EXPECT_EQ(R.Status, C.Expected);
        EXPECT_EQ(R.Result, C.NextIndex);
        EXPECT_EQ(R.Context, 0x42u);
        size_t Entries = 0;
        for (size_t At = 0; !R.Data.empty();) {
            ++Entries;
            ULONG Next;
            std::memcpy(&Next, R.Data.data() + At, 4);
            if (Entries == 1) {
                // The first entry laid out names the first entry kept.
                std::u16string Expected = C.Pattern == std::u16string(u"C*") ? u"cherry" : u"alpha";
                ASSERT_LE(C.NameOffset + Expected.size() * 2, R.Data.size());
                EXPECT_EQ(
                    std::memcmp(R.Data.data() + C.NameOffset, Expected.data(), Expected.size() * 2),
                    0);
            }
            if (Next == 0) {
                break;
            }
            At += Next;
        }
        EXPECT_EQ(Entries, C.Entries);
    }
}

} // namespace
} // namespace tarvo_directories_test
