// Per-stream contexts on an advanced FCB header: inserted, found by owner
// and instance, removed, and torn down with their free callbacks when the
// file system deletes the FCB; a header without filter-context support
// refuses them.
#include "fsrtl_fixture.h"

namespace {

struct Context {
    // Must stay the first member: FreeContext receives the address of this header and casts it to
    // the whole Context.
    FSRTL_PER_STREAM_CONTEXT Header;
    int Freed = 0;
};

void FreeContext(PVOID Block) {
    // Counts instead of freeing, because the contexts live on the test's stack. A second call for
    // the same context would show as 2.
    reinterpret_cast<Context*>(Block)->Freed++;
}

class StreamContextTest : public PackageTest {
  protected:
    void SetUp() override {
        PackageTest::SetUp();
        ExInitializeFastMutex(&Mutex);
        // Cleared before the setup call, which fills in the header and enables filter contexts.
        Header = {};
        FsRtlSetupAdvancedHeader(&Header, &Mutex);
    }
    FAST_MUTEX Mutex;
    FSRTL_ADVANCED_FCB_HEADER Header;
};

TEST_F(StreamContextTest, ContextsAreFoundRemovedAndTornDown) {
    // Only the addresses serve as owner and instance identifiers; the values are not used.
    int ownerA = 0, ownerB = 0, instance1 = 0, instance2 = 0;
    Context a1, a2, b1;
    FsRtlInitPerStreamContext(&a1.Header, &ownerA, &instance1, FreeContext);
    FsRtlInitPerStreamContext(&a2.Header, &ownerA, &instance2, FreeContext);
    FsRtlInitPerStreamContext(&b1.Header, &ownerB, &instance1, FreeContext);
    for (Context* c : {&a1, &a2, &b1}) {
        ASSERT_EQ(FsRtlInsertPerStreamContext(&Header, &c->Header), STATUS_SUCCESS);
    }
    EXPECT_EQ(FsRtlLookupPerStreamContextInternal(&Header, &ownerA, &instance1), &a1.Header);
    // A null instance matches any context of the owner, whereas the next lookup fails because both
    // owner and instance must match.
    EXPECT_EQ(FsRtlLookupPerStreamContextInternal(&Header, &ownerB, nullptr), &b1.Header);
    EXPECT_EQ(FsRtlLookupPerStreamContextInternal(&Header, &ownerB, &instance2), nullptr);
    EXPECT_EQ(FsRtlRemovePerStreamContext(&Header, &ownerA, &instance2), &a2.Header);
    EXPECT_EQ(FsRtlRemovePerStreamContext(&Header, &ownerA, &instance2), nullptr);

    FsRtlTeardownPerStreamContexts(&Header);
    EXPECT_EQ(a1.Freed, 1);
    EXPECT_EQ(b1.Freed, 1);
    EXPECT_EQ(a2.Freed, 0) << "a removed context is its owner's";
    EXPECT_TRUE(IsListEmpty(&Header.FilterContexts));
    // The list is already empty, so repeating the teardown must not call the callbacks again.
    FsRtlTeardownPerStreamContexts(&Header);
    EXPECT_EQ(a1.Freed, 1);
}

TEST_F(StreamContextTest, AHeaderWithoutSupportRefusesContexts) {
    // Has to follow the setup in SetUp, which turns the support on.
    Header.Flags2 &= ~FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
    Context c;
    FsRtlInitPerStreamContext(&c.Header, &c, nullptr, FreeContext);
    EXPECT_EQ(FsRtlInsertPerStreamContext(&Header, &c.Header), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(FsRtlLookupPerStreamContextInternal(&Header, &c, nullptr), nullptr);
    FsRtlTeardownPerStreamContexts(&Header);
    // The context was never inserted, so teardown has nothing to free.
    EXPECT_EQ(c.Freed, 0);
}

} // namespace
