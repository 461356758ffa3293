// Extra create parameter lists: contexts allocated zeroed, one per type in
// a list, found, walked in insertion order, removed and freed (their
// cleanup callbacks run), marks for user-mode origin and acknowledgement,
// and the misuse the package refuses or reports.
#include <cstring>

#include "fsrtl_fixture.h"
#include "hosted/ecp.h"

namespace {

constexpr GUID TypeA = {0xa1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID TypeB = {0xb2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
// Never put in a list, so looking it up has to miss.
constexpr GUID TypeC = {0xc3, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
// The leak test at the end looks for this tag by its text, "Tecp", so the two must change
// together.
constexpr ULONG Tag = POOL_TAG('T', 'e', 'c', 'p');

// Global because the callback is a plain function with no access to the fixture. SetUp resets it,
// so each test counts from zero.
int Cleanups = 0;
void CountCleanup(PVOID, LPCGUID) {
    ++Cleanups;
}

// Each test starts with an empty list that the fixture owns and frees, together with the contexts
// still in it.
class EcpTest : public PackageTest {
  protected:
    void SetUp() override {
        PackageTest::SetUp();
        Cleanups = 0;
        ASSERT_EQ(FsRtlAllocateExtraCreateParameterList(0, &List), STATUS_SUCCESS);
    }
    void TearDown() override {
        // A test that frees the list itself must set List to null, or it would be freed twice
        // here.
        if (List != nullptr) {
            FsRtlFreeExtraCreateParameterList(List);
        }
        PackageTest::TearDown();
    }
    // Once inserted, the context belongs to the list. The returned pointer is only borrowed and
    // ends with the list, unless the test removes the context first.
    PVOID Add(const GUID& Type, ULONG Size) {
        PVOID context = nullptr;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(FsRtlAllocateExtraCreateParameter(&Type, Size, 0, CountCleanup, Tag, &context),
                  STATUS_SUCCESS);
        EXPECT_EQ(FsRtlInsertExtraCreateParameter(List, context), STATUS_SUCCESS);
        return context;
    }
    PECP_LIST List = nullptr;
};

TEST_F(EcpTest, ParametersAreFoundByTypeAndWalkedInOrder) {
    PVOID a = Add(TypeA, 12);
    PVOID b = Add(TypeB, 3);
    auto bytes = static_cast<UCHAR*>(a);
    EXPECT_TRUE(std::all_of(bytes, bytes + 12, [](UCHAR x) { return x == 0; }));

    PVOID found = nullptr;
    ULONG size = 0;
    EXPECT_EQ(FsRtlFindExtraCreateParameter(List, &TypeB, &found, &size), STATUS_SUCCESS);
    EXPECT_EQ(found, b);
    // The size reported is the one asked for, 3, not a rounded-up allocation size.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(FsRtlFindExtraCreateParameter(List, &TypeC, &found, &size), STATUS_NOT_FOUND);
    // found and size still held b and 3 from the lookup before, so null and 0 show that a miss
    // overwrites both.
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(size, 0u);
    // Both outputs are optional, which makes this a plain test for presence.
    EXPECT_EQ(FsRtlFindExtraCreateParameter(List, &TypeA, nullptr, nullptr), STATUS_SUCCESS);

    GUID type;
    PVOID next = nullptr;
    // A null context starts the walk. After that the context last returned is the cursor, so a
    // comes first, then b, and asking past b ends with STATUS_NOT_FOUND.
    ASSERT_EQ(FsRtlGetNextExtraCreateParameter(List, nullptr, &type, &next, &size), STATUS_SUCCESS);
    EXPECT_EQ(next, a);
    EXPECT_EQ(memcmp(&type, &TypeA, sizeof(GUID)), 0);
    ASSERT_EQ(FsRtlGetNextExtraCreateParameter(List, a, &type, &next, &size), STATUS_SUCCESS);
    EXPECT_EQ(next, b);
    EXPECT_EQ(FsRtlGetNextExtraCreateParameter(List, b, &type, &next, &size), STATUS_NOT_FOUND);

    // Freeing the list frees what is still in it.
    FsRtlFreeExtraCreateParameterList(List);
    List = nullptr;
    EXPECT_EQ(Cleanups, 2);
}

TEST_F(EcpTest, OneParameterPerTypeAndPerList) {
    PVOID a = Add(TypeA, 4);
    PVOID again = nullptr;
    ASSERT_EQ(FsRtlAllocateExtraCreateParameter(&TypeA, 4, 0, CountCleanup, Tag, &again),
              STATUS_SUCCESS);
    // A refused insert does not take ownership: again still belongs to the caller, who has to free
    // it.
    EXPECT_EQ(FsRtlInsertExtraCreateParameter(List, again), STATUS_OBJECT_NAME_COLLISION);
    // The same context a second time is a bad argument, not a name collision, although its type is
    // in the list as well.
    EXPECT_EQ(FsRtlInsertExtraCreateParameter(List, a), STATUS_INVALID_PARAMETER);
    FsRtlFreeExtraCreateParameter(again);
    EXPECT_EQ(Cleanups, 1);

    PVOID removed = nullptr;
    ULONG size = 0;
    // Removing hands the context back without running its cleanup. The count goes from 1 to 2 only
    // when a is freed below.
    EXPECT_EQ(FsRtlRemoveExtraCreateParameter(List, &TypeA, &removed, &size), STATUS_SUCCESS);
    EXPECT_EQ(removed, a);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(FsRtlRemoveExtraCreateParameter(List, &TypeA, &removed, &size), STATUS_NOT_FOUND);
    EXPECT_EQ(hosted::fsrtl::EcpCount(List), 0u);
    FsRtlFreeExtraCreateParameter(a);
    EXPECT_EQ(Cleanups, 2);
}

TEST_F(EcpTest, MarksOfOriginAndAcknowledgement) {
    PVOID a = Add(TypeA, 4);
    // Both marks start clear, so the TRUE results further down come from the two calls in between.
    EXPECT_FALSE(FsRtlIsEcpFromUserMode(a));
    EXPECT_FALSE(FsRtlIsEcpAcknowledged(a));
    hosted::fsrtl::MarkEcpFromUserMode(a);
    FsRtlAcknowledgeEcp(a);
    EXPECT_TRUE(FsRtlIsEcpFromUserMode(a));
    EXPECT_TRUE(FsRtlIsEcpAcknowledged(a));
}

TEST_F(EcpTest, BadArgumentsAreRefused) {
    PVOID context = nullptr;
    // Each of these calls spoils one argument: a zero size, then flag 0x80, then a missing type.
    EXPECT_EQ(FsRtlAllocateExtraCreateParameter(&TypeA, 0, 0, nullptr, Tag, &context),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FsRtlAllocateExtraCreateParameter(&TypeA, 4, 0x80, nullptr, Tag, &context),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FsRtlAllocateExtraCreateParameter(nullptr, 4, 0, nullptr, Tag, &context),
              STATUS_INVALID_PARAMETER);
    PECP_LIST other = nullptr;
    EXPECT_EQ(FsRtlAllocateExtraCreateParameterList(0x2, &other), STATUS_INVALID_PARAMETER);
    // The arguments of the next call are good, so its failure comes from the injected fault. The
    // refused calls above do not use the fault up.
    hosted::fault::FailNth("FsRtlAllocateExtraCreateParameter", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(FsRtlAllocateExtraCreateParameter(&TypeA, 4, 0, nullptr, Tag, &context),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(context, nullptr);
    hosted::fault::Reset();
}

TEST_F(EcpTest, MisuseIsReported) {
    PVOID a = Add(TypeA, 4);
    FsRtlFreeExtraCreateParameter(a); // still in the list
    EXPECT_NE(FindingsAbout("still in a list"), "");
    // Each expected report is cleared once checked, so that what the next step finds is its own.
    hosted::verifier::ClearViolations();
    // Readable memory that was never set up as a list. The lookup has to refuse it with a status
    // and report it too.
    int garbage[8] = {};
    EXPECT_EQ(FsRtlFindExtraCreateParameter(reinterpret_cast<PECP_LIST>(garbage), &TypeA, nullptr,
                                            nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_NE(FindingsAbout("not a list"), "");
    hosted::verifier::ClearViolations();
}

TEST_F(EcpTest, AForgottenListIsAPoolLeak) {
    Add(TypeA, 4);
    // The list and its context are separate allocations, each reported under its own tag. The
    // check runs before TearDown frees them.
    EXPECT_NE(FindingsAbout("FsEl"), "");
    EXPECT_NE(FindingsAbout("Tecp"), "");
}

} // namespace
