// A file's cache and section state behind its SECTION_OBJECT_POINTERS:
// cache maps made and torn down per file object, the uninitialise event,
// purges and flushes with and without cached data, and the memory
// manager's image-flush, truncation and writable-mapping queries with and
// without mapped views.
#include "fsrtl_fixture.h"
#include "hosted/sections.h"
#include "platform/cc.h"
#include "platform/guard.h"

namespace {

using hosted::mm::Describe;
using hosted::mm::MappedView;
using hosted::mm::MapView;
using hosted::mm::SectionKind;
using hosted::mm::UnmapView;

// Gives each test two file objects that share one SECTION_OBJECT_POINTERS, like two opens of the
// same file. What belongs to the file (shared cache map, sections) shows in File, while each file
// object has its own PrivateCacheMap.
class CacheTest : public PackageTest {
  protected:
    void SetUp() override {
        PackageTest::SetUp();
        // First and Second have no initialiser, so they must be zeroed here before a test reads
        // their PrivateCacheMap.
        for (FILE_OBJECT* f : {&First, &Second}) {
            *f = {};
            f->SectionObjectPointer = &File;
        }
        // The data ends inside the second page: 5000 is 4096 + 904, and the allocation is rounded
        // up to 8192.
        Sizes.AllocationSize.QuadPart = 8192;
        Sizes.FileSize.QuadPart = 5000;
        Sizes.ValidDataLength.QuadPart = 5000;
    }
    // CcInitializeCacheMap returns nothing. A failure comes out as a raised exception, which a
    // test that expects one has to catch around this call.
    void Cache(PFILE_OBJECT F) { CcInitializeCacheMap(F, &Sizes, FALSE, &Callbacks, this); }

    SECTION_OBJECT_POINTERS File{};
    FILE_OBJECT First, Second;
    CC_FILE_SIZES Sizes{};
    CACHE_MANAGER_CALLBACKS Callbacks{};
};

TEST_F(CacheTest, AFileWithNothingCached) {
    // Seeded with values a flush of nothing would not give, so the checks below show that both
    // fields were written.
    IO_STATUS_BLOCK iosb{STATUS_PENDING, 99};
    CcFlushCache(&File, nullptr, 0, &iosb);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 0u);
    EXPECT_TRUE(CcPurgeCacheSection(&File, nullptr, 0, FALSE));
    EXPECT_TRUE(MmFlushImageSection(&File, MmFlushForWrite));
    EXPECT_TRUE(MmFlushImageSection(&File, MmFlushForDelete));
    LARGE_INTEGER zero{};
    EXPECT_TRUE(MmCanFileBeTruncated(&File, &zero));
    EXPECT_FALSE(MmDoesFileHaveUserWritableReferences(&File));
    CACHE_UNINITIALIZE_EVENT done;
    KeInitializeEvent(&done.Event, NotificationEvent, FALSE);
    // FALSE says this file object had no cache map to give up. The event is signalled all the
    // same, or a caller waiting on it would hang.
    EXPECT_FALSE(CcUninitializeCacheMap(&First, nullptr, &done));
    EXPECT_EQ(KeReadStateEvent(&done.Event), 1) << "nothing cached: signalled at once";
    EXPECT_FALSE(CcIsFileCached(&First));
}

TEST_F(CacheTest, CacheMapsLiveWhileAFileObjectCaches) {
    Cache(&First);
    EXPECT_TRUE(CcIsFileCached(&First));
    EXPECT_NE(File.DataSectionObject, nullptr) << "the cache reads through a data section";
    EXPECT_NE(First.PrivateCacheMap, nullptr);
    Cache(&Second);
    Cache(&Second); // a second call on the same file object changes nothing
    // Three calls give two private maps, one for each file object.
    EXPECT_EQ(Describe(&File).PrivateCacheMaps, 2u);
    Sizes.FileSize.QuadPart = 6000;
    // The new size is set through First but read back from File, since it belongs to the map both
    // file objects share.
    CcSetFileSizes(&First, &Sizes);
    EXPECT_EQ(Describe(&File).CachedFileSize, 6000);

    CACHE_UNINITIALIZE_EVENT done;
    KeInitializeEvent(&done.Event, NotificationEvent, FALSE);
    // TRUE speaks for First's private map only. The event stays with the shared map until the last
    // user leaves, so done must remain in scope until Second has gone too.
    EXPECT_TRUE(CcUninitializeCacheMap(&First, nullptr, &done));
    EXPECT_EQ(First.PrivateCacheMap, nullptr);
    EXPECT_TRUE(CcIsFileCached(&Second));
    EXPECT_EQ(KeReadStateEvent(&done.Event), 0) << "the map stays while Second caches";
    LARGE_INTEGER truncate{};
    truncate.QuadPart = 100;
    // Second passes no event of its own. Its leaving ends the shared map, and that signals the
    // event First left behind.
    EXPECT_TRUE(CcUninitializeCacheMap(&Second, &truncate, nullptr));
    EXPECT_EQ(KeReadStateEvent(&done.Event), 1);
    EXPECT_EQ(File.SharedCacheMap, nullptr);
    EXPECT_EQ(File.DataSectionObject, nullptr);
    EXPECT_FALSE(CcUninitializeCacheMap(&Second, nullptr, nullptr));
}

TEST_F(CacheTest, PurgesFailOnlyUnderAMappedView) {
    Cache(&First);
    MappedView* view = nullptr;
    // The view covers [4096, 8192), which is the second page.
    ASSERT_EQ(MapView(&File, SectionKind::Data, 4096, 4096, true, false, &view), STATUS_SUCCESS);
    LARGE_INTEGER start{};
    // The range [0, 4096) ends just where the view starts, so nothing mapped is touched. The next
    // call has no offset and means the whole file, view included.
    EXPECT_TRUE(CcPurgeCacheSection(&File, &start, 4096, FALSE));
    EXPECT_FALSE(CcPurgeCacheSection(&File, nullptr, 0, FALSE));
    // [6000, 6010) lies past the file size of 5000 but inside the view, and it is the view that
    // decides.
    start.QuadPart = 6000;
    EXPECT_FALSE(CcPurgeCacheSection(&File, &start, 10, FALSE));
    // Uninitialising purge: every private map goes, the section stays for the view.
    EXPECT_FALSE(CcPurgeCacheSection(&File, nullptr, 0, TRUE));
    // FALSE here does not mean that nothing happened: the cache maps are gone although the purge
    // failed.
    EXPECT_EQ(First.PrivateCacheMap, nullptr);
    EXPECT_EQ(File.SharedCacheMap, nullptr);
    EXPECT_NE(File.DataSectionObject, nullptr);
    // With the cache maps gone the view is the last thing holding the data section, so unmapping
    // it drops the section.
    UnmapView(view);
    EXPECT_EQ(File.DataSectionObject, nullptr);
    EXPECT_TRUE(CcPurgeCacheSection(&File, nullptr, 0, FALSE));
}

TEST_F(CacheTest, ImageSectionsGoUnlessMapped) {
    MappedView* image = nullptr;
    ASSERT_EQ(MapView(&File, SectionKind::Image, 0, 4096, true, false, &image), STATUS_SUCCESS);
    LARGE_INTEGER zero{};
    EXPECT_FALSE(MmFlushImageSection(&File, MmFlushForWrite));
    // A mapped image refuses truncation to zero, which a kernel view of data allows in the table
    // of the next test.
    EXPECT_FALSE(MmCanFileBeTruncated(&File, &zero));
    UnmapView(image);
    // An image section nobody maps is given up by the flush.
    ASSERT_EQ(MapView(&File, SectionKind::Image, 0, 4096, true, false, &image), STATUS_SUCCESS);
    UnmapView(image);
    EXPECT_EQ(File.ImageSectionObject, nullptr) << "an unmapped section goes at once";
    EXPECT_TRUE(MmFlushImageSection(&File, MmFlushForWrite));
}

TEST_F(CacheTest, UserViewsOfDataBlockDeletionAndTruncation) {
    // Each row maps [4096, 8192). A user view allows truncation only if it stays whole: 8192 keeps
    // it, 4096 would cut it off. It also blocks deletion, writable or not. A kernel view blocks
    // neither, even when truncating to 0.
    struct Case {
        bool User;
        bool Writable;
        LONGLONG TruncateTo;
        bool Truncatable;
        bool Deletable;
    } cases[] = {
        {true, false, 8192, true, false}, {true, false, 4096, false, false},
        {true, true, 8192, true, false},  {false, true, 0, true, true},
        {false, false, 4095, true, true},
    };
    for (const Case& c : cases) {
        MappedView* view = nullptr;
        ASSERT_EQ(MapView(&File, SectionKind::Data, 4096, 4096, c.User, c.Writable, &view),
                  STATUS_SUCCESS);
        LARGE_INTEGER size{};
        size.QuadPart = c.TruncateTo;
        EXPECT_EQ(MmCanFileBeTruncated(&File, &size) != FALSE, c.Truncatable) << c.TruncateTo;
        EXPECT_EQ(MmFlushImageSection(&File, MmFlushForDelete) != FALSE, c.Deletable);
        // Both must hold: the fourth row is writable but not a user view, so it does not count.
        EXPECT_EQ(MmDoesFileHaveUserWritableReferences(&File) != FALSE, c.User && c.Writable);
        // Unmapped on each pass, so that the next row is judged by its own view alone.
        UnmapView(view);
    }
    MappedView* view = nullptr;
    // A negative offset and a zero length are refused, so there is no view to unmap afterwards.
    EXPECT_EQ(MapView(&File, SectionKind::Data, -1, 10, true, false, &view),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(MapView(&File, SectionKind::Data, 0, 0, true, false, &view),
              STATUS_INVALID_PARAMETER);
}

TEST_F(CacheTest, AFailedCacheMapLeavesTheFileAsItWas) {
    hosted::fault::FailNth("CcInitializeCacheMap", 1, STATUS_INSUFFICIENT_RESOURCES);
    // Stays STATUS_SUCCESS if nothing is raised, which then fails the check below.
    NTSTATUS raised = STATUS_SUCCESS;
    SEH_TRY {
        Cache(&First);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        // The code can be read only while the exception is being handled, so it is copied out for
        // the checks.
        raised = GetExceptionCode();
    }
    SEH_END;
    hosted::fault::Reset();
    EXPECT_EQ(raised, STATUS_INSUFFICIENT_RESOURCES);
    // The failed call must leave neither a section nor a map behind, in File or in the file
    // object.
    EXPECT_EQ(File.SharedCacheMap, nullptr);
    EXPECT_EQ(File.DataSectionObject, nullptr);
    EXPECT_EQ(First.PrivateCacheMap, nullptr);
}

TEST_F(CacheTest, AFileFreedWhileCachedIsAPoolLeak) {
    Cache(&First);
    EXPECT_NE(FindingsAbout("CcSc"), "");
    EXPECT_NE(FindingsAbout("MmSe"), "");
    // First is the only file object caching, so this call takes the shared map with it and the
    // CcSc finding goes away.
    EXPECT_TRUE(CcUninitializeCacheMap(&First, nullptr, nullptr));
    EXPECT_EQ(FindingsAbout("CcSc"), "");
}

} // namespace
