// Share access: a table of second opens against a first one, each with the
// answer of the share rules, and the counts after update and removal.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/io.h"

namespace {

// What an open asks for and what it lets others do at the same time.
struct Open {
    ACCESS_MASK Access;
    ULONG Share;
};

// First is put on record without a check; Second is then checked against it and Expected is the
// answer.
struct Case {
    const char* Name;
    Open First;
    Open Second;
    NTSTATUS Expected;
};

constexpr ULONG ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An open fits if the first one shares what the second wants and the second shares what the first
// already has. In the third row the writer shares everything, but the reader shares reading alone
// while one writer exists, so it is refused.
const Case Cases[] = {
    {"readers sharing read",
     {FILE_READ_DATA, FILE_SHARE_READ},
     {FILE_READ_DATA, FILE_SHARE_READ},
     STATUS_SUCCESS},
    {"writer after reader that shares read only",
     {FILE_READ_DATA, FILE_SHARE_READ},
     {FILE_WRITE_DATA, ShareAll},
     STATUS_SHARING_VIOLATION},
    {"reader that refuses an existing writer",
     {FILE_WRITE_DATA, ShareAll},
     {FILE_READ_DATA, FILE_SHARE_READ},
     STATUS_SHARING_VIOLATION},
    {"append counts as writing",
     {FILE_READ_DATA, FILE_SHARE_READ},
     {FILE_APPEND_DATA, ShareAll},
     STATUS_SHARING_VIOLATION},
    {"execute counts as reading",
     {FILE_WRITE_DATA, FILE_SHARE_WRITE},
     {FILE_EXECUTE, ShareAll},
     STATUS_SHARING_VIOLATION},
    {"delete needs shared delete",
     {FILE_READ_DATA, FILE_SHARE_READ},
     {DELETE, ShareAll},
     STATUS_SHARING_VIOLATION},
    {"attributes-only open never conflicts",
     {FILE_READ_DATA, 0},
     {FILE_READ_ATTRIBUTES, 0},
     STATUS_SUCCESS},
    {"everything shared",
     {FILE_READ_DATA | FILE_WRITE_DATA | DELETE, ShareAll},
     {FILE_READ_DATA | FILE_WRITE_DATA | DELETE, ShareAll},
     STATUS_SUCCESS},
};

TEST(ShareAccess, SecondOpenFollowsTheShareRules) {
    for (const Case& C : Cases) {
        SHARE_ACCESS Share = {};
        FILE_OBJECT First = {}, Second = {};
        // Starts the counts from this open and also sets the access flags in the file object,
        // which are read below.
        IoSetShareAccess(C.First.Access, C.First.Share, &First, &Share);
        EXPECT_EQ(IoCheckShareAccess(C.Second.Access, C.Second.Share, &Second, &Share, TRUE),
                  C.Expected)
            << C.Name;
        // An open with neither read, write nor delete access is not counted. The attributes-only
        // row thus stays at 1, while the row with everything shared reaches 2. A refused second
        // open must leave the count as it was.
        ULONG Expected = (First.ReadAccess || First.WriteAccess || First.DeleteAccess) ? 1u : 0u;
        if (C.Expected == STATUS_SUCCESS &&
            (Second.ReadAccess || Second.WriteAccess || Second.DeleteAccess)) {
            Expected++;
        }
        EXPECT_EQ(Share.OpenCount, Expected) << C.Name;
    }
}

TEST(ShareAccess, UpdateAndRemoveKeepTheCountsInStep) {
    SHARE_ACCESS Share = {};
    FILE_OBJECT A = {}, B = {};
    IoSetShareAccess(FILE_READ_DATA | FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &A,
                     &Share);
    // Though nothing is counted, the check sets the access flags in B, and the update below relies
    // on them.
    ASSERT_EQ(
        IoCheckShareAccess(FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &B, &Share, FALSE),
        STATUS_SUCCESS);
    EXPECT_EQ(Share.OpenCount, 1u); // a check without update counts nothing
    IoUpdateShareAccess(&B, &Share);
    EXPECT_EQ(Share.OpenCount, 2u);
    // Both opens read, so Readers is 2. B does not write, so Writers stays 1, yet both share
    // writing, so SharedWrite is 2.
    EXPECT_EQ(Share.Readers, 2u);
    EXPECT_EQ(Share.Writers, 1u);
    EXPECT_EQ(Share.SharedWrite, 2u);
    IoRemoveShareAccess(&A, &Share);
    // With the writer gone, an open that refuses writers fits.
    FILE_OBJECT C = {};
    EXPECT_EQ(IoCheckShareAccess(FILE_READ_DATA, FILE_SHARE_READ, &C, &Share, TRUE),
              STATUS_SUCCESS);
    // Removal works from the flags of each file object, so an object that was counted must be
    // removed exactly once.
    IoRemoveShareAccess(&B, &Share);
    IoRemoveShareAccess(&C, &Share);
    SHARE_ACCESS Empty = {};
    // Comparing the whole structure covers the counts not named above too, such as those for
    // delete.
    EXPECT_EQ(memcmp(&Share, &Empty, sizeof(Share)), 0);
}

} // namespace
