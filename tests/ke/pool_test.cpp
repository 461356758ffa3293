// Pool and lookaside lists, and the verifier proven by small deliberately
// faulty code: a leak named by tag and size, freed pool written, double
// frees, wrong tags, overruns, pool freed with a live resource in it,
// lookaside lists left behind or deleted with entries out, and a request
// for zero bytes; each report names the block by tag, size and allocating
// routine.
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hosted/ke.h"
#include "hosted/verifier.h"
#include "kernel_fixture.h"
#include "platform/ex.h"

// Routines with names of their own (not inlined, not file-local), so that
// the verifier's reports can name them as the allocating caller.
namespace pooltest {

// Keeps a call from becoming a jump, which would leave no return address
// into the routine.
void* volatile LastBlock;

// Gives the zero-byte request a caller that the report can name. The caller must still free
// whatever comes back.
[[gnu::noinline]] void* AllocateNothing() {
    LastBlock = ExAllocatePoolWithTag(NonPagedPool, 0, POOL_TAG('T', 'A', 'R', 'V'));
    return LastBlock;
}

// Allocates the 32-byte block used by the freed-pool tests. Their expected reports name this
// routine and this size, so a change to either must be made there too.
[[gnu::noinline]] UCHAR* AllocateBlock() {
    LastBlock = ExAllocatePoolWithTag(NonPagedPool, 32, POOL_TAG('T', 'A', 'R', 'V'));
    return static_cast<UCHAR*>(LastBlock);
}

// Takes an entry under a name of its own, which the reports give as the routine that took it. The
// entry's size is whatever List was set up with.
[[gnu::noinline]] UCHAR* TakeEntry(PLOOKASIDE_LIST_EX List) {
    LastBlock = ExAllocateFromLookasideListEx(List);
    return static_cast<UCHAR*>(LastBlock);
}

// Faulty code: touches pool after freeing it.
[[gnu::noinline]] void WriteFreedPool() {
    UCHAR* p = AllocateBlock();
    ExFreePoolWithTag(p, POOL_TAG('T', 'A', 'R', 'V'));
    // Offset 5 lies inside the 32-byte block, and the expected report quotes it as the first
    // changed byte.
    p[5] = 1;
}

// The volatile read keeps the compiler from dropping the access. Only the AddressSanitizer branch
// runs this routine, because a read changes nothing that a later look at the fill could find.
[[gnu::noinline]] UCHAR ReadFreedPool() {
    UCHAR* p = AllocateBlock();
    ExFreePoolWithTag(p, POOL_TAG('T', 'A', 'R', 'V'));
    return *static_cast<volatile UCHAR*>(p + 5);
}

// Faulty code: writes to an entry after freeing it to its list, then takes
// an entry again (the cached one comes back).
[[gnu::noinline]] void WriteFreedEntry() {
    static LOOKASIDE_LIST_EX List;
    ExInitializeLookasideListEx(&List, nullptr, nullptr, NonPagedPool, 0, 32,
                                POOL_TAG('T', 'A', 'R', 'V'), 0);
    UCHAR* e = TakeEntry(&List);
    ExFreeToLookasideListEx(&List, e);
    // Offset 20 is inside the 32-byte entry and appears in the expected finding.
    e[20] = 7;
    // Taking an entry again is what brings the written one back out and exposes the change, hence
    // the report names ExAllocateFromLookasideListEx. The entry is returned at once so that the
    // list is deleted with none out.
    ExFreeToLookasideListEx(&List, ExAllocateFromLookasideListEx(&List));
    ExDeleteLookasideListEx(&List);
}

} // namespace pooltest

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Chooses between two ways of detecting the same access: a death test when the compiler builds
// with AddressSanitizer, otherwise a finding read afterwards. It is tested with a plain if, so
// both branches must compile in either build.
constexpr bool AddressSanitizerTree = true;
#else
constexpr bool AddressSanitizerTree = false;
#endif

// Reports print these tags as TARV and XYZW, the spelling the expected texts use.
const ULONG Tarv = POOL_TAG('T', 'A', 'R', 'V');
const ULONG Other = POOL_TAG('X', 'Y', 'Z', 'W');

// One faulty piece and two texts that must stand on the same line of the findings. Run is a plain
// function pointer, so the lambdas in the tables cannot capture anything and use only their own
// locals, statics and file-level constants.
struct FaultCase {
    const char* Name;
    void (*Run)();
    const char* Call;
    const char* Text;
};

class PoolTest : public KernelTest {
  protected:
    // Runs each faulty piece on a fresh kernel family and expects its finding.
    template <size_t N> void ExpectEachFinding(const FaultCase (&Cases)[N]) {
        for (const auto& c : Cases) {
            SCOPED_TRACE(c.Name);
            // Starts again for each case although SetUp has already done so, so that one case's
            // findings are not mixed with the next one's.
            hosted::ke::Start();
            c.Run();
            // Reads the findings without stopping the families, since the loop goes on to start
            // the next case.
            std::string findings = hosted::verifier::Check();
            EXPECT_TRUE(HasFinding(findings, {c.Call, c.Text})) << findings;
        }
        // Stops the families once, after the last case, and sets Finished so that TearDown does
        // not expect an empty report. The text returned here is not examined.
        Finish();
    }
};

TEST_F(PoolTest, BlocksAreUsableAndAccountedPerTag) {
    auto* a = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 100, Tarv));
    auto* b = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 1, Tarv));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    // Fills exactly the 100 bytes asked for. TearDown's empty report then shows that using a block
    // to its last byte is not taken for an overrun.
    std::memset(a, 0x11, 100);
    ExFreePoolWithTag(a, Tarv);
    // Freeing without naming a tag must be accepted as well, here for a one-byte paged block.
    ExFreePool(b);
}

TEST_F(PoolTest, LeakIsListedWithTagAndSize) {
    // Two blocks of one size under one tag must be merged in the report: 2 blocks, 128 bytes in
    // total, shown as 64 x2. The block with the other tag gets a line of its own.
    ExAllocatePoolWithTag(NonPagedPool, 64, Tarv);
    ExAllocatePoolWithTag(NonPagedPool, 64, Tarv);
    ExAllocatePoolWithTag(NonPagedPool, 24, Other);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"pool leak", "2 block(s) tag TARV", "128 bytes", "64 x2"}))
        << findings;
    EXPECT_TRUE(HasFinding(findings, {"pool leak", "1 block(s) tag XYZW", "24 bytes"})) << findings;
}

// A tag's totals take in the blocks of every thread, wherever their
// addresses put them in the books, and blocks freed by another thread than
// the one that allocated them leave them: the count a test reads and the
// verifier's leak report are exact.
TEST_F(PoolTest, TotalsOfATagAddUpTheBlocksOfEveryThread) {
    constexpr int Threads = 4;
    constexpr int BlocksEach = 50;
    std::mutex Lock;
    std::vector<std::pair<void*, SIZE_T>> Blocks;
    std::vector<std::thread> Allocating;
    for (int T = 0; T < Threads; ++T) {
        Allocating.emplace_back([&] {
            for (int I = 1; I <= BlocksEach; ++I) {
                // The allocation is made before the lock is taken, so the threads really do enter
                // the pool at the same time. The lock guards only the shared vector.
                void* Block = ExAllocatePoolWithTag(NonPagedPool, I, Tarv);
                std::lock_guard Guard(Lock);
                Blocks.emplace_back(Block, I);
            }
        });
    }
    for (std::thread& Thread : Allocating) {
        Thread.join();
    }
    hosted::ke::PoolUse All = hosted::ke::PoolInUse(Tarv);
    // Four threads with 50 blocks each make 200 blocks. Each thread asks for 1 + 2 + ... + 50 =
    // 1275 bytes, which makes 5100 in total.
    EXPECT_EQ(All.Blocks, uint64_t(Threads * BlocksEach));
    EXPECT_EQ(All.Bytes, uint64_t(Threads * BlocksEach * (BlocksEach + 1) / 2));
    // Every block of 25 bytes or fewer goes, freed by a thread of its own.
    uint64_t KeptBlocks = 0, KeptBytes = 0;
    // Frees sizes 1 to 25 from every thread, 100 blocks in all. What stays is sizes 26 to 50, or
    // 100 blocks with 4 * 950 = 3800 bytes. The two counters need no lock because the main thread
    // reads them only after the join.
    std::thread Freeing([&] {
        for (auto [Block, Size] : Blocks) {
            if (Size <= 25) {
                ExFreePoolWithTag(Block, Tarv);
            } else {
                KeptBlocks++;
                KeptBytes += Size;
            }
        }
    });
    Freeing.join();
    hosted::ke::PoolUse Kept = hosted::ke::PoolInUse(Tarv);
    EXPECT_EQ(Kept.Blocks, KeptBlocks);
    EXPECT_EQ(Kept.Bytes, KeptBytes);
    std::string findings = Finish();
    // The expected texts are built from the counters, here "100 block(s) tag TARV" and "3800
    // bytes". HasFinding gets bare pointers into these strings, so they must live until it
    // returns.
    std::string Count = std::to_string(KeptBlocks) + " block(s) tag TARV";
    std::string Bytes = std::to_string(KeptBytes) + " bytes";
    EXPECT_TRUE(HasFinding(findings, {"pool leak", Count.c_str(), Bytes.c_str()})) << findings;
}

TEST_F(PoolTest, FaultyUseIsReported) {
    const FaultCase cases[] = {
        {"double free",
         [] {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 16, Tarv);
             ExFreePoolWithTag(p, Tarv);
             ExFreePoolWithTag(p, Tarv);
         },
         "ExFreePoolWithTag", "freed twice"},
        {"wrong tag",
         [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, Tarv), Other); },
         "ExFreePoolWithTag", "freed with tag XYZW but allocated with tag TARV"},
        {"written past its end",
         [] {
             auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 10, Tarv));
             // Index 10 is the first byte past the 10 requested. The write itself goes unnoticed
             // and is found when the block is freed, which is why the finding names
             // ExFreePoolWithTag.
             p[10] = 0;
             ExFreePoolWithTag(p, Tarv);
         },
         "ExFreePoolWithTag", "written past its end"},
        {"not a pool block",
         [] {
             // Static storage never came from the pool, and the address passed has 32 bytes of the
             // array on either side of it.
             static UCHAR local[64];
             ExFreePoolWithTag(local + 32, Tarv);
         },
         "ExFreePoolWithTag", "not a live pool block"},
        {"freed with a live resource inside",
         [] {
             auto* r = static_cast<PERESOURCE>(
                 ExAllocatePoolWithTag(NonPagedPool, sizeof(ERESOURCE), Tarv));
             // No ExDeleteResourceLite follows, so the resource is still live when the memory
             // around it is freed.
             ExInitializeResourceLite(r);
             ExFreePoolWithTag(r, Tarv);
         },
         "ExFreePoolWithTag", "freed while it holds an ERESOURCE"},
        {"zero bytes", [] { ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 0, Tarv), Tarv); },
         "ExAllocatePoolWithTag", "zero-byte allocation"},
        {"paged pool at DISPATCH_LEVEL",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             void* p = ExAllocatePoolWithTag(PagedPool, 8, Tarv);
             // The IRQL is lowered before the free, so that the allocation is the only paged-pool
             // call made at DISPATCH_LEVEL.
             KeLowerIrql(old);
             ExFreePoolWithTag(p, Tarv);
         },
         "ExAllocatePoolWithTag", "paged pool allocated at IRQL 2"},
    };
    ExpectEachFinding(cases);
}

TEST_F(PoolTest, ReportNamesTheBlocksTagSizeAndAllocatingRoutine) {
    // Goes through the named routine instead of a lambda, so that the report's allocating caller
    // is a text the test can match.
    void* p = pooltest::AllocateNothing();
    ExFreePoolWithTag(p, Tarv);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"ExAllocatePoolWithTag: pool block tag TARV size 0 "
                                      "(allocated by pooltest::AllocateNothing+0x",
                                      "zero-byte allocation"}))
        << findings;
}

// In the AddressSanitizer tree freed pool is poisoned and any access stops
// at once, the report naming the block; elsewhere a write shows in the fill
// when the quarantine lets the block go (here at the verifier's check).
TEST_F(PoolTest, FreedPoolTouchedIsCaughtAndNamed) {
    if (AddressSanitizerTree) {
        // The threadsafe style runs each death test in a freshly started copy of the test program,
        // not just in a fork of this one.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // This is a regular expression, so the parentheses and the plus sign are escaped. It stops
        // after "freed by pooltest::" so that it fits both the writing and the reading routine.
        const char* named = "lies in freed pool block tag TARV size 32 \\(allocated by "
                            "pooltest::AllocateBlock\\+0x[0-9A-F]+, freed by pooltest::";
        EXPECT_DEATH(pooltest::WriteFreedPool(), named);
        EXPECT_DEATH(pooltest::ReadFreedPool(), named);
        EXPECT_DEATH(pooltest::WriteFreedPool(), "use-after-poison");
        // The accesses happened in child processes. The parent's books are untouched, and TearDown
        // can still expect an empty report.
        return;
    }
    pooltest::WriteFreedPool();
    // Nothing notices the write until Finish runs the verifier's check, so the finding names
    // verifier::Check and not a pool call.
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"verifier::Check: pool block tag TARV size 32 (allocated by "
                                      "pooltest::AllocateBlock+0x",
                                      "freed by pooltest::WriteFreedPool+0x",
                                      "freed pool was written after ExFreePoolWithTag (first "
                                      "changed byte at offset 5)"}))
        << findings;
}

TEST_F(PoolTest, FreedLookasideEntryTouchedIsCaughtAndNamed) {
    if (AddressSanitizerTree) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child dies at the write to the freed entry, before the list is used again, so the
        // text differs from the finding expected below.
        EXPECT_DEATH(pooltest::WriteFreedEntry(),
                     "lies in an entry freed to the lookaside list tag TARV size 32 \\(entry "
                     "taken by pooltest::TakeEntry\\+0x[0-9A-F]+\\)");
        return;
    }
    pooltest::WriteFreedEntry();
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"ExAllocateFromLookasideListEx: lookaside list tag TARV size "
                                      "32 (entry taken by pooltest::TakeEntry+0x",
                                      "entry written after it was freed to the list (offset 20)"}))
        << findings;
}

TEST_F(PoolTest, WithExtraChecksOffFreedMemoryGoesBackAndCheapChecksStay) {
    // Switched off only for the calls up to the matching SetExtraChecks(true), which comes before
    // Finish so that later tests run with the full checks again.
    hosted::verifier::SetExtraChecks(false);
    LOOKASIDE_LIST_EX list;
    ASSERT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPool, 0, 32, Tarv, 0),
              STATUS_SUCCESS);
    // Two more entries than HOSTED_LOOKASIDE_CACHE, so that returning them all goes past that
    // number and the surplus has to be handled as well.
    void* entries[HOSTED_LOOKASIDE_CACHE + 2];
    for (auto& e : entries) {
        e = ExAllocateFromLookasideListEx(&list);
    }
    for (auto& e : entries) {
        ExFreeToLookasideListEx(&list, e);
    }
    ExDeleteLookasideListEx(&list);
    // A wrong tag must be reported even with the extra checks off.
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, Tarv), Other);
    hosted::verifier::SetExtraChecks(true);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"ExFreePoolWithTag", "freed with tag XYZW"})) << findings;
}

TEST_F(PoolTest, LookasideEntriesComeBackAndAreCounted) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 512, 48, Tarv, 0);
    void* a = ExAllocateFromNPagedLookasideList(&list);
    void* b = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Outstanding counts the entries taken and not yet returned: 2 here, and 0 again once both are
    // back.
    EXPECT_EQ(list.L.Outstanding, 2);
    ExFreeToNPagedLookasideList(&list, a);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), a); // reused from the cache
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    EXPECT_EQ(list.L.Outstanding, 0);
    ExDeleteNPagedLookasideList(&list);

    LOOKASIDE_LIST_EX ex;
    // Repeats the round trip with the EX form of the list, holding ten entries at once. There is
    // no finding to look for, so TearDown's empty report is part of the test.
    ASSERT_EQ(ExInitializeLookasideListEx(&ex, nullptr, nullptr, NonPagedPoolNx, 0, 200, Tarv, 0),
              STATUS_SUCCESS);
    void* entries[10];
    for (auto& e : entries) {
        e = ExAllocateFromLookasideListEx(&ex);
        ASSERT_NE(e, nullptr);
    }
    for (auto& e : entries) {
        ExFreeToLookasideListEx(&ex, e);
    }
    ExDeleteLookasideListEx(&ex);
}

TEST_F(PoolTest, LookasideMisuseIsReported) {
    const FaultCase cases[] = {
        {"list left undeleted",
         [] {
             // The list must be static: the verifier looks for undeleted lists after this lambda
             // has returned, when a local would no longer exist.
             static LOOKASIDE_LIST_EX list;
             ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPool, 0, 32, Tarv, 0);
         },
         "lookaside leak", "never deleted (ExInitializeLookasideListEx"},
        {"deleted with an entry out",
         [] {
             static NPAGED_LOOKASIDE_LIST list;
             ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, Tarv, 0);
             // The result is dropped on purpose, leaving one entry out when the list is deleted.
             ExAllocateFromNPagedLookasideList(&list);
             ExDeleteNPagedLookasideList(&list);
         },
         "ExDeleteNPagedLookasideList", "deleted with 1 entr(ies) still taken"},
        {"entry freed twice",
         [] {
             static LOOKASIDE_LIST_EX list;
             ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPool, 0, 32, Tarv, 0);
             void* a = ExAllocateFromLookasideListEx(&list);
             // The second entry is still out when the first is freed again, so the number of
             // entries taken does not give the repeat away and the entry itself must be
             // recognized.
             void* b = ExAllocateFromLookasideListEx(&list);
             ExFreeToLookasideListEx(&list, a);
             ExFreeToLookasideListEx(&list, a);
             ExFreeToLookasideListEx(&list, b);
             ExDeleteLookasideListEx(&list);
         },
         "ExFreeToLookasideListEx", "entry freed twice"},
        {"entry from elsewhere",
         [] {
             static LOOKASIDE_LIST_EX list;
             ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPool, 0, 32, Tarv, 0);
             void* a = ExAllocateFromLookasideListEx(&list);
             // The block has the same size as the list's entries, and one real entry is still out,
             // so neither size nor count betrays it. It is then freed to the pool under its own
             // tag, which means the list must not have kept it.
             void* stranger = ExAllocatePoolWithTag(NonPagedPool, 32, Other);
             ExFreeToLookasideListEx(&list, stranger);
             ExFreePoolWithTag(stranger, Other);
             ExFreeToLookasideListEx(&list, a);
             ExDeleteLookasideListEx(&list);
         },
         "ExFreeToLookasideListEx", "freed to a list it was not taken from"},
    };
    ExpectEachFinding(cases);
}

} // namespace
