// Fault injection: the Nth call of a named site fails (one or several in a
// row), pool allocations fail by number, size or tag, call counters let a
// test walk the steps of a routine, and each site of this family fails with
// the status it was given.
#include <cstring>
#include <thread>

#include "hosted/fault.h"
#include "hosted/random.h"
#include "kernel_fixture.h"
#include "platform/ex.h"
#include "platform/ob.h"

namespace {

class FaultTest : public KernelTest {};

const ULONG Tarv = POOL_TAG('T', 'A', 'R', 'V');

// Allocates and frees one block; true when the allocation succeeded.
bool TryAllocate(SIZE_T Size = 16, ULONG Tag = Tarv) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, Size, Tag);
    if (p != nullptr) {
        ExFreePoolWithTag(p, Tag);
    }
    return p != nullptr;
}

TEST_F(FaultTest, NthAllocationAndRunsOfFailures) {
    EXPECT_TRUE(TryAllocate());
    hosted::fault::FailNthAllocation(2);
    EXPECT_TRUE(TryAllocate());
    EXPECT_FALSE(TryAllocate());
    EXPECT_TRUE(TryAllocate());

    hosted::fault::FailNth("ExAllocatePoolWithTag", 1, STATUS_NO_MEMORY, 2);
    EXPECT_FALSE(TryAllocate());
    EXPECT_FALSE(TryAllocate());
    EXPECT_TRUE(TryAllocate());
    EXPECT_EQ(hosted::fault::Calls("ExAllocatePoolWithTag"), 7u);
}

TEST_F(FaultTest, AllocationsBySizeAndByTag) {
    hosted::fault::FailAllocationsOfSize(48);
    hosted::fault::FailAllocationsWithTag(POOL_TAG('B', 'A', 'D', '!'));
    EXPECT_FALSE(TryAllocate(48));
    EXPECT_FALSE(TryAllocate(48));
    EXPECT_TRUE(TryAllocate(47));
    EXPECT_FALSE(TryAllocate(8, POOL_TAG('B', 'A', 'D', '!')));
    hosted::fault::Reset();
    EXPECT_TRUE(TryAllocate(48));
    EXPECT_EQ(hosted::fault::Calls("ExAllocatePoolWithTag"), 1u);
}

void Nothing(PVOID) {}

TEST_F(FaultTest, EverySiteOfTheFamilyFailsWithTheGivenStatus) {
    struct Case {
        const char* Site;
        NTSTATUS (*Call)();
    };
    const Case cases[] = {
        {"PsCreateSystemThread",
         [] {
             HANDLE h;
             return PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Nothing,
                                         nullptr);
         }},
        {"ExInitializeLookasideListEx",
         [] {
             LOOKASIDE_LIST_EX list;
             return ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPool, 0, 32, Tarv,
                                                0);
         }},
        {"ObReferenceObjectByHandle",
         [] {
             PVOID o;
             return ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(LONG_PTR(-2)), 0, nullptr,
                                              KernelMode, &o, nullptr);
         }},
        {"ZwCreateSymbolicLinkObject",
         [] {
             UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\??\\Never");
             UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\None");
             OBJECT_ATTRIBUTES oa;
             InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
             HANDLE h;
             return ZwCreateSymbolicLinkObject(&h, 0, &oa, &target);
         }},
        {"ExUuidCreate",
         [] {
             GUID g;
             return ExUuidCreate(&g);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Site);
        ULONG before = hosted::fault::Calls(c.Site);
        hosted::fault::FailNth(c.Site, 1, STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(c.Call(), STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(hosted::fault::Calls(c.Site), before + 1);
    }
}

// Calls made while nothing is armed are counted by each thread on its own:
// the count of a site still takes in every thread's calls, those of threads
// that ended and those made through another copy of the site's text; an
// armed failure counts from the call after it was armed, on whichever
// thread; Reset forgets every thread's calls.
TEST_F(FaultTest, CallsOfEveryThreadAreCountedAndArmedFailuresCountFromNow) {
    static const char Site[] = "FaultTest.Site";
    // A second copy of the text at its own address; static, because the
    // counters keep the address of every site they saw for the process.
    static char SameText[sizeof(Site)];
    std::memcpy(SameText, Site, sizeof(Site));
    auto CallOnThread = [](const char* Text, int Times) {
        int Failed = 0;
        std::thread([&] {
            for (int I = 0; I < Times; ++I) {
                Failed += hosted::fault::ShouldFail(Text, nullptr) ? 1 : 0;
            }
        }).join();
        return Failed;
    };
    EXPECT_EQ(CallOnThread(Site, 3), 0);
    EXPECT_FALSE(hosted::fault::ShouldFail(SameText, nullptr));
    EXPECT_EQ(hosted::fault::Calls(Site), 4u);
    EXPECT_EQ(hosted::fault::Calls(SameText), 4u);

    hosted::fault::FailNth(Site, 2, STATUS_DEVICE_NOT_READY);
    EXPECT_FALSE(hosted::fault::ShouldFail(Site, nullptr));
    NTSTATUS Status = STATUS_SUCCESS;
    std::thread([&] { EXPECT_TRUE(hosted::fault::ShouldFail(SameText, &Status)); }).join();
    EXPECT_EQ(Status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(CallOnThread(Site, 2), 0);
    EXPECT_EQ(hosted::fault::Calls(Site), 8u);

    hosted::fault::Reset();
    EXPECT_EQ(hosted::fault::Calls(Site), 0u);
    EXPECT_EQ(CallOnThread(Site, 1), 0);
    EXPECT_EQ(hosted::fault::Calls(Site), 1u);
}

// A hook of one thread: other threads' calls of the site neither run it nor
// count towards its Nth, however many they make first; a plain hook runs on
// whichever thread reaches it.
TEST_F(FaultTest, AHookOfOneThreadIgnoresTheCallsOfEveryOther) {
    static const char Site[] = "FaultTest.HookSite";
    std::thread::id RanOn;
    int Runs = 0;
    auto Record = [&] {
        RanOn = std::this_thread::get_id();
        ++Runs;
    };
    auto CallOnThread = [](int Times) {
        std::thread([&] {
            for (int I = 0; I < Times; ++I) {
                hosted::fault::Reached(Site);
            }
        }).join();
    };
    hosted::fault::OnCallOnThisThread(Site, 2, Record);
    CallOnThread(5);
    EXPECT_EQ(Runs, 0);
    hosted::fault::Reached(Site);
    EXPECT_EQ(Runs, 0);
    CallOnThread(1);
    hosted::fault::Reached(Site);
    EXPECT_EQ(Runs, 1);
    EXPECT_EQ(RanOn, std::this_thread::get_id());
    hosted::fault::Reached(Site);
    EXPECT_EQ(Runs, 1);

    hosted::fault::OnCall(Site, 1, Record);
    CallOnThread(1);
    EXPECT_EQ(Runs, 2);
    EXPECT_NE(RanOn, std::this_thread::get_id());
}

TEST_F(FaultTest, UuidsComeFromTheSeededSource) {
    hosted::random::Seed(42);
    GUID a, b;
    ASSERT_EQ(ExUuidCreate(&a), STATUS_SUCCESS);
    hosted::random::Seed(42);
    ASSERT_EQ(ExUuidCreate(&b), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(GUID)), 0);
    EXPECT_EQ(a.Data3 >> 12, 4); // version 4
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
    ASSERT_EQ(ExUuidCreate(&b), STATUS_SUCCESS);
    EXPECT_NE(std::memcmp(&a, &b, sizeof(GUID)), 0);
}

TEST_F(FaultTest, SeedFromEnvironmentReplaysTheGivenSeed) {
    setenv("TARVO_SEED", "12345", 1);
    EXPECT_EQ(hosted::random::SeedFromEnvironment(), 12345u);
    uint64_t first = hosted::random::Next();
    EXPECT_EQ(hosted::random::SeedFromEnvironment(), 12345u);
    EXPECT_EQ(hosted::random::Next(), first);
    unsetenv("TARVO_SEED");
}

} // namespace
