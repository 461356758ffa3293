// Mapped files: a section on a file and its views, pages read in by paging
// reads when first touched, dirty pages written back as paging writes on a
// view's flush, at unmap, by the lazy writer and by the file system's own
// CcFlushCache, with the file system's acquire routines around each as the
// kernel calls them; purges refused under views and dropping pages after;
// the section's checks at creation and mapping; its lifetime and the
// file's close; write-copy views; in-page errors; a process's end.
#include "mm_fixture.h"
#include "platform/cc.h"

namespace {

using MappedFileTest = MappedTest;

// Drives mapped files from both ends: the tests load from and store to view memory as the
// application would, then compare the result with what the test file system recorded. Paging lists
// the paging I/Os seen since the last ClearIos, so the counts within a test are running totals.
// StateOf gives the resident and dirty pages, and counters in testfs::TheState() show which
// acquire and release routines ran. A SectionsOf pointer has to be fetched while the file still
// exists, because the file's record can go with its last close.
TEST_F(MappedFileTest, ATouchedPageIsReadInByAPagingReadOfItsCluster) {
    std::vector<UCHAR> bytes = Pattern(10000);
    HANDLE file = OpenFile(u"a.bin", bytes);
    testfs::ClearIos();
    HANDLE section = SectionOrFail(file, PAGE_READONLY);
    EXPECT_EQ(testfs::TheState().CreateSectionAcquires, 1);
    EXPECT_EQ(testfs::TheState().CreateSectionReleases, 1);
    UCHAR* view = nullptr;
    SIZE_T size = 0;
    ASSERT_EQ(Map(section, PAGE_READONLY, &view, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 12288u) << "the view ends on a page boundary";
    EXPECT_TRUE(Paging(IRP_MJ_READ).empty()) << "nothing is read before it is touched";

    // Byte 5000 lies in page 1 (5000 / 4096), so the read starts at 4096 and takes in page 2 as
    // well. It asks for two whole pages, 8192 bytes, although the file has only 10000 - 4096 =
    // 5904 bytes left there.
    EXPECT_EQ(view[5000], bytes[5000]);
    std::vector<testfs::IoSeen> reads = Paging(IRP_MJ_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].Offset, 4096) << "the touched page and the absent ones after it";
    EXPECT_EQ(reads[0].Length, 8192u);
    EXPECT_EQ(reads[0].IrpFlags & (IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO),
              ULONG(IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO));
    EXPECT_NE(reads[0].Mdl, nullptr);
    EXPECT_FALSE(reads[0].PagingHeld) << "a page-in acquires nothing";
    EXPECT_EQ(memcmp(view + 4096, bytes.data() + 4096, bytes.size() - 4096), 0);
    // Page 2 holds file bytes 8192 to 9999; the other 2288 bytes of the view, 10000 to 12287, have
    // no file data behind them and must read as zero.
    EXPECT_EQ(view[10000], 0) << "past the end of the file the page is zero";
    EXPECT_EQ(view[12287], 0);
    EXPECT_EQ(Paging(IRP_MJ_READ).size(), 1u) << "resident pages fault no more";
    // Page 0 comes before the page first touched, so that cluster left it out and it costs a
    // second read.
    EXPECT_EQ(view[0], bytes[0]);
    EXPECT_EQ(Paging(IRP_MJ_READ).size(), 2u);
    EXPECT_EQ(StateOf(u"a.bin").ResidentPages, 3u);
    EXPECT_EQ(StateOf(u"a.bin").DirtyPages, 0u);

    // The pointer is read again after the view and the section handle are gone but before the file
    // handle closes, since the last close can take the file's record away.
    PSECTION_OBJECT_POINTERS sections = SectionsOf(u"a.bin");
    EXPECT_EQ(Unmap(view), STATUS_SUCCESS);
    EXPECT_EQ(Close(section), STATUS_SUCCESS);
    EXPECT_EQ(sections->DataSectionObject, nullptr) << "nothing uses the section any more";
    EXPECT_EQ(Close(file), STATUS_SUCCESS);
}

// Page 0 is dirtied for the flush, page 1 for the lazy writer and page 2 for the unmap, so the
// running count of writes goes 1, 2, 3 and each write can be tied to its cause.
TEST_F(MappedFileTest, DirtyPagesGoBackOnFlushAtUnmapAndFromTheLazyWriter) {
    std::vector<UCHAR> bytes = Pattern(3 * 4096);
    HANDLE file = OpenFile(u"w.bin", bytes);
    HANDLE section = SectionOrFail(file, PAGE_READWRITE);
    UCHAR* view = MapOrFail(section, PAGE_READWRITE);
    testfs::ClearIos();

    // A flush of the view: its dirty page, under the cache-flush pair.
    view[10] = 0xAA;
    EXPECT_EQ(StateOf(u"w.bin").DirtyPages, 1u);
    EXPECT_TRUE(Paging(IRP_MJ_WRITE).empty());
    IO_STATUS_BLOCK iosb{};
    // The range is the single byte at offset 10, but whole pages are written: Information is 4096,
    // not 1.
    EXPECT_EQ(Flush(view + 10, 1, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4096u);
    std::vector<testfs::IoSeen> writes = Paging(IRP_MJ_WRITE);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Offset, 0);
    EXPECT_EQ(writes[0].Length, 4096u);
    // A view's flush reaches the file system with both resources held, whereas the lazy writer's
    // write further down holds only the paging one.
    EXPECT_TRUE(writes[0].MainHeld && writes[0].PagingHeld);
    EXPECT_EQ(testfs::TheState().CcFlushAcquires, 1);
    EXPECT_EQ(testfs::TheState().CcFlushReleases, 1);
    EXPECT_EQ(testfs::Contents(u"\\w.bin")[10], 0xAA);
    EXPECT_EQ(StateOf(u"w.bin").DirtyPages, 0u);
    // A length of 0 stands for the rest of the view. Its pages are clean by now, so the flush
    // succeeds and the count of writes stays at 1.
    EXPECT_EQ(Flush(view, 0), STATUS_SUCCESS);
    EXPECT_EQ(Paging(IRP_MJ_WRITE).size(), 1u) << "a clean view has nothing to write";

    // The lazy writer: once per second of the clock while pages are dirty.
    view[4096 + 1] = 0xBB;
    // The pass count is taken before the clock moves, or a quick pass could finish unseen and the
    // wait below would be for one too many. The clock moves only once a timed wait is registered,
    // so that the second that passes has somebody waiting for it.
    uint64_t passes = hosted::mm::LazyWriterPasses();
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    hosted::clock::AdvanceMs(1000);
    ASSERT_TRUE(hosted::mm::WaitForLazyWriterPasses(passes + 1));
    EXPECT_EQ(testfs::Contents(u"\\w.bin")[4097], 0xBB);
    EXPECT_EQ(testfs::TheState().ModWriteAcquires, 1) << "the modified-page-writer pair";
    EXPECT_EQ(testfs::TheState().ModWriteReleases, 1);
    // The list was not cleared after the flush, so writes[0] is still the flush of page 0 and
    // writes[1] is the lazy writer's.
    writes = Paging(IRP_MJ_WRITE);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(writes[1].PagingHeld);
    EXPECT_FALSE(writes[1].MainHeld);

    // Unmapping writes what is still dirty.
    view[2 * 4096] = 0xCC;
    EXPECT_EQ(Unmap(view), STATUS_SUCCESS);
    EXPECT_EQ(testfs::Contents(u"\\w.bin")[2 * 4096], 0xCC);
    EXPECT_EQ(Paging(IRP_MJ_WRITE).size(), 3u);
    // Unmapping uses the same acquire pair as the lazy writer, which takes the count from 1 to 2.
    EXPECT_EQ(testfs::TheState().ModWriteAcquires, 2);
    EXPECT_EQ(testfs::Contents(u"\\w.bin").size(), bytes.size()) << "paging writes never extend";
    Close(section);
    Close(file);
}

// Pages 0, 3 and 4 are dirtied. The ranged flush of page 3 must leave its dirty neighbour, page 4,
// alone, and the whole-file flush at the end then finds two pages that do not touch.
TEST_F(MappedFileTest, TheFileSystemsFlushWritesTheRangeItAsksFor) {
    HANDLE file = OpenFile(u"f.bin", Pattern(5 * 4096));
    HANDLE section = SectionOrFail(file, PAGE_READWRITE);
    UCHAR* view = MapOrFail(section, PAGE_READWRITE);
    view[0] = 1;
    view[3 * 4096 + 5] = 2;
    view[4 * 4096] = 3;
    testfs::ClearIos();
    PSECTION_OBJECT_POINTERS sections = SectionsOf(u"f.bin");
    // Starting from STATUS_PENDING proves that CcFlushCache itself stored the success checked
    // below.
    IO_STATUS_BLOCK iosb{STATUS_PENDING, 0};
    LARGE_INTEGER offset;
    // The range covers bytes 12388 to 12397, while the changed byte is at 12293. Both lie in page
    // 3, and a dirty page is written whole when the range touches it.
    offset.QuadPart = 3 * 4096 + 100;
    CcFlushCache(sections, &offset, 10, &iosb);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4096u);
    std::vector<testfs::IoSeen> writes = Paging(IRP_MJ_WRITE);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Offset, 3 * 4096);
    EXPECT_FALSE(writes[0].MainHeld) << "the file system's own flush acquires nothing";
    EXPECT_EQ(testfs::TheState().CcFlushAcquires, 0);
    // Ranges past every page, up to the largest offset, hold nothing.
    for (LONGLONG far : {LONGLONG(8 * 4096), LONGLONG(0x7FFFFFFFFFFFFFFFll - 5)}) {
        // The file's five pages end at 20480, below both offsets. The second offset is 5 short of
        // the largest LONGLONG, so adding the length 0xFFFFFFF0 to it would overflow; the range
        // must still come out as empty and not wrap round to the start of the file.
        offset.QuadPart = far;
        CcFlushCache(sections, &offset, 0xFFFFFFF0u, &iosb);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS) << far;
        EXPECT_EQ(iosb.Information, 0u) << far;
        // The purge succeeds although a view is mapped, because the range holds no page. The
        // whole-file purge in the next test is refused for its view.
        EXPECT_TRUE(CcPurgeCacheSection(sections, &offset, 0xFFFFFFF0u, FALSE)) << far;
    }
    EXPECT_EQ(StateOf(u"f.bin").DirtyPages, 2u);
    // A null offset means the whole file. Pages 0 and 4 are still dirty, so two pages are written,
    // one write each, on top of the earlier write of page 3.
    CcFlushCache(sections, nullptr, 0, &iosb);
    EXPECT_EQ(iosb.Information, 2u * 4096);
    writes = Paging(IRP_MJ_WRITE);
    ASSERT_EQ(writes.size(), 3u) << "page 0 and page 4 are not one run";
    std::vector<UCHAR> now = testfs::Contents(u"\\f.bin");
    EXPECT_EQ(now[0], 1);
    EXPECT_EQ(now[3 * 4096 + 5], 2);
    EXPECT_EQ(now[4 * 4096], 3);
    EXPECT_EQ(StateOf(u"f.bin").DirtyPages, 0u);
    Unmap(view);
    Close(section);
    Close(file);
}

TEST_F(MappedFileTest, PurgesAreRefusedUnderViewsAndDropPagesOnceNoneIsLeft) {
    std::vector<UCHAR> bytes = Pattern(2 * 4096);
    HANDLE file = OpenFile(u"p.bin", bytes);
    HANDLE section = SectionOrFail(file, PAGE_READONLY);
    UCHAR* view = MapOrFail(section, PAGE_READONLY);
    // Page 1 is the last page, so its cluster has nothing after it and exactly one page becomes
    // resident.
    EXPECT_EQ(view[4096], bytes[4096]);
    PSECTION_OBJECT_POINTERS sections = SectionsOf(u"p.bin");
    EXPECT_FALSE(CcPurgeCacheSection(sections, nullptr, 0, FALSE));
    EXPECT_EQ(StateOf(u"p.bin").ResidentPages, 1u) << "a refused purge drops nothing";
    EXPECT_EQ(Unmap(view), STATUS_SUCCESS);
    EXPECT_EQ(StateOf(u"p.bin").ResidentPages, 1u) << "pages outlive the view";
    // The section handle is still open here; it was the view that blocked the purge.
    EXPECT_TRUE(CcPurgeCacheSection(sections, nullptr, 0, FALSE));
    EXPECT_EQ(StateOf(u"p.bin").ResidentPages, 0u);
    // The file changed behind the purge: a new view reads it again.
    std::vector<UCHAR> changed = Pattern(2 * 4096, 9);
    // The contents are changed only after the purge, since a page still resident would go on
    // showing the old bytes. Seed 9 shifts each byte of the pattern by 8, so the old and new
    // values cannot match by chance.
    testfs::SetContents(u"\\p.bin", changed);
    testfs::ClearIos();
    view = MapOrFail(section, PAGE_READONLY);
    EXPECT_EQ(view[4096], changed[4096]);
    EXPECT_EQ(Paging(IRP_MJ_READ).size(), 1u);
    Unmap(view);
    Close(section);
    Close(file);
}

TEST_F(MappedFileTest, SectionsAndViewsCheckWhatTheyAreAskedFor) {
    HANDLE file = OpenFile(u"c.bin", Pattern(100000));
    HANDLE empty = OpenFile(u"empty.bin", {});
    HANDLE readOnly = Reopen(u"c.bin", GENERIC_READ | SYNCHRONIZE);
    OpenArgs dir;
    dir.Name = u"\\Device\\TestFs\\dir";
    dir.Disposition = FILE_OPEN_IF;
    dir.Options = FILE_DIRECTORY_FILE;
    HANDLE directory = OpenOrFail(dir);
    // A MaximumSize of 0 takes the file's own size. The file has 100000 bytes, so the 200000 row
    // would need it to grow, which a read-only section may not do.
    struct Case {
        const char* What;
        HANDLE File;
        ULONG Protection;
        LONGLONG MaximumSize;
        ULONG Attributes;
        NTSTATUS Expected;
    } cases[] = {
        {"empty file", empty, PAGE_READONLY, 0, SEC_COMMIT, STATUS_MAPPED_FILE_SIZE_ZERO},
        {"writable on a read-only handle", readOnly, PAGE_READWRITE, 0, SEC_COMMIT,
         STATUS_ACCESS_DENIED},
        {"larger, read-only", file, PAGE_READONLY, 200000, SEC_COMMIT, STATUS_SECTION_TOO_BIG},
        {"image", file, PAGE_READONLY, 0, SEC_IMAGE, STATUS_NOT_SUPPORTED},
        {"unknown attributes", file, PAGE_READONLY, 0, SEC_COMMIT | 0x1, STATUS_INVALID_PARAMETER},
        {"no protection", file, PAGE_NOACCESS, 0, SEC_COMMIT, STATUS_INVALID_PAGE_PROTECTION},
        {"two protections", file, PAGE_READONLY | PAGE_READWRITE, 0, SEC_COMMIT,
         STATUS_INVALID_PAGE_PROTECTION},
        {"directory", directory, PAGE_READONLY, 0, SEC_COMMIT, STATUS_INVALID_FILE_FOR_SECTION},
        {"negative size", file, PAGE_READONLY, -5, SEC_COMMIT, STATUS_INVALID_PARAMETER},
        {"bad handle", reinterpret_cast<HANDLE>(0x7770), PAGE_READONLY, 0, SEC_COMMIT,
         STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        HANDLE s = nullptr;
        EXPECT_EQ(
            Section(c.File, c.Protection, &s, c.MaximumSize, SECTION_ALL_ACCESS, c.Attributes),
            c.Expected)
            << c.What;
        // Section clears the handle before the call, so a null here shows that a refused creation
        // handed nothing out.
        EXPECT_EQ(s, nullptr) << c.What;
    }

    // A larger writable section makes the file longer first.
    HANDLE grown = SectionOrFail(file, PAGE_READWRITE, 150000);
    EXPECT_EQ(testfs::Contents(u"\\c.bin").size(), 150000u);
    HANDLE section = SectionOrFail(readOnly, PAGE_READONLY);
    HANDLE mapOnly = nullptr;
    // The section's protection allows writing but this handle carries only SECTION_MAP_READ, so
    // the writable mapping in the table fails on the handle's access and not on the protection.
    ASSERT_EQ(Section(file, PAGE_READWRITE, &mapOnly, 0, SECTION_MAP_READ), STATUS_SUCCESS);
    // A Length of 0 maps from Offset to the section's end. The 150000 bytes fill 37 pages, 151552
    // bytes, so a view from 65536 of 100000 bytes, ending at 165536, is too long, and offset
    // 196608 lies wholly outside.
    struct MapCase {
        const char* What;
        HANDLE Section;
        ULONG Protection;
        LONGLONG Offset;
        SIZE_T Length;
        NTSTATUS Expected;
    } maps[] = {
        {"writable view of a read-only section", section, PAGE_READWRITE, 0, 0,
         STATUS_SECTION_PROTECTION},
        {"write-copy view of a read-only section", section, PAGE_WRITECOPY, 0, 0,
         STATUS_SECTION_PROTECTION},
        {"offset not on 64 KiB", grown, PAGE_READONLY, 4096, 0, STATUS_MAPPED_ALIGNMENT},
        {"negative offset", grown, PAGE_READONLY, -65536, 0, STATUS_INVALID_PARAMETER},
        {"past the end", grown, PAGE_READONLY, 65536, 100000, STATUS_INVALID_VIEW_SIZE},
        {"offset at the end", grown, PAGE_READONLY, 196608, 0, STATUS_INVALID_VIEW_SIZE},
        {"writable without SECTION_MAP_WRITE", mapOnly, PAGE_READWRITE, 0, 0, STATUS_ACCESS_DENIED},
        {"a file handle", file, PAGE_READONLY, 0, 0, STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (const MapCase& m : maps) {
        UCHAR* base = nullptr;
        EXPECT_EQ(Map(m.Section, m.Protection, &base, nullptr, m.Offset, m.Length), m.Expected)
            << m.What;
        EXPECT_EQ(base, nullptr) << m.What;
    }
    UCHAR* ok = nullptr;
    SIZE_T size = 0;
    ASSERT_EQ(Map(grown, PAGE_READONLY, &ok, &size, 131072), STATUS_SUCCESS);
    // From 131072, two 64 KiB units in, 18928 bytes remain. They reach 2544 bytes into their last
    // page, so 1552 more round the view up to 20480, five pages.
    EXPECT_EQ(size, 150000u - 131072 + 4096 - (150000 - 131072) % 4096);
    EXPECT_EQ(Map(mapOnly, PAGE_READONLY, &ok, &size), STATUS_SUCCESS);
    EXPECT_EQ(Unmap(ok + 17), STATUS_SUCCESS) << "any address in the view names it";
    // The unmap through ok + 17 removed the whole view, so its base no longer names one for an
    // unmap or a flush.
    EXPECT_EQ(Unmap(ok), STATUS_NOT_MAPPED_VIEW);
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(Flush(ok, 1, &iosb), STATUS_NOT_MAPPED_VIEW);
    for (HANDLE h : {grown, section, mapOnly, file, empty, readOnly, directory}) {
        Close(h);
    }
}

TEST_F(MappedFileTest, AMappedFileIsClosedOnlyOnceItsSectionIsGone) {
    HANDLE file = OpenFile(u"l.bin", Pattern(8192));
    HANDLE section = SectionOrFail(file, PAGE_READWRITE);
    UCHAR* view = MapOrFail(section, PAGE_READWRITE);
    PSECTION_OBJECT_POINTERS sections = SectionsOf(u"l.bin");
    // A writable section with a writable view counts as 1; the write-copy test below gets 0 from
    // the same call.
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(sections), 1u);
    LARGE_INTEGER size;
    size.QuadPart = 4096;
    // Cutting the file to 4096 bytes would take page 1 away from under the mapped view, so the
    // answer is no.
    EXPECT_FALSE(MmCanFileBeTruncated(sections, &size));
    EXPECT_FALSE(MmFlushImageSection(sections, MmFlushForDelete));
    // The file's handle closes: cleanup comes, the close waits for the section.
    LONG closes = testfs::TheState().Closes;
    EXPECT_EQ(Close(file), STATUS_SUCCESS);
    EXPECT_EQ(testfs::TheState().Closes, closes);
    // The store comes after the file's only handle has closed: the view keeps working, and the
    // page it dirties has to be written before the close can go through.
    view[3] = 0x42;
    EXPECT_EQ(Close(section), STATUS_SUCCESS);
    EXPECT_EQ(testfs::TheState().Closes, closes) << "the view still maps it";
    // SectionObjects drops to 0 with the handle, while the view alone keeps the mapping and the
    // file open.
    EXPECT_EQ(StateOf(u"l.bin").SectionObjects, 0u);
    EXPECT_EQ(Unmap(view), STATUS_SUCCESS);
    EXPECT_EQ(testfs::TheState().Closes, closes + 1);
    // The file went with its last close; its data was written first.
    testfs::State& s = testfs::TheState();
    // Files is read directly, under its lock, because SectionsOf looks the name up with at() and
    // would throw now that the entry is gone.
    std::lock_guard guard(s.Lock);
    EXPECT_EQ(s.Files.count(u"\\l.bin"), 0u);
}

TEST_F(MappedFileTest, AWriteCopyViewKeepsItsChangesToItself) {
    std::vector<UCHAR> bytes = Pattern(4096);
    HANDLE file = OpenFile(u"cow.bin", bytes);
    HANDLE section = SectionOrFail(file, PAGE_WRITECOPY);
    UCHAR* mine = MapOrFail(section, PAGE_WRITECOPY);
    UCHAR* shared = MapOrFail(section, PAGE_READONLY);
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(SectionsOf(u"cow.bin")), 0u);
    // Adding 1 makes the byte differ from the file's even when it wraps from 255 to 0, so a leak
    // into the shared view or the file would show.
    mine[100] = static_cast<UCHAR>(bytes[100] + 1);
    EXPECT_EQ(mine[101], bytes[101]) << "the copy starts from the file's page";
    EXPECT_EQ(shared[100], bytes[100]);
    EXPECT_EQ(StateOf(u"cow.bin").DirtyPages, 0u);
    // Flushing the private copy succeeds but has nothing to write to the file, which the contents
    // and the empty write list confirm after the unmap.
    EXPECT_EQ(Flush(mine, 0), STATUS_SUCCESS);
    EXPECT_EQ(Unmap(mine), STATUS_SUCCESS);
    EXPECT_EQ(testfs::Contents(u"\\cow.bin"), bytes);
    EXPECT_TRUE(Paging(IRP_MJ_WRITE).empty());
    Unmap(shared);
    Close(section);
    Close(file);
}

TEST_F(MappedFileTest, AProcessThatEndsLosesItsViewsButNotTheirData) {
    HANDLE file = OpenFile(u"x.bin", Pattern(4096));
    HANDLE section = SectionOrFail(file, PAGE_READWRITE);
    UCHAR* view = MapOrFail(section, PAGE_READWRITE);
    view[7] = 0x77;
    LONG closes = testfs::TheState().Closes;
    // The test does no unmapping or closing of its own: ending the process has to write the dirty
    // page, drop the view and close both handles.
    hosted::ps::TerminateProcess(App);
    EXPECT_GT(testfs::TheState().Closes, closes) << "views, section and handle went";
    EXPECT_FALSE(Paging(IRP_MJ_WRITE).empty()) << "the dirty page was written first";
}

TEST_F(MappedFileTest, APagingReadThatFailsFailsTheCallThatNeededThePage) {
    std::vector<UCHAR> bytes = Pattern(4096);
    HANDLE file = OpenFile(u"e.bin", bytes);
    HANDLE other = OpenFile(u"e2.bin", {});
    HANDLE section = SectionOrFail(file, PAGE_READONLY);
    UCHAR* view = MapOrFail(section, PAGE_READONLY);
    // The failure is set after mapping and before the page is touched, so the first need for it
    // arises inside the write. That call returns an error, whereas a direct touch ends the
    // process, as the death test shows.
    testfs::TheState().PagingReadAnswer = STATUS_DEVICE_NOT_READY;
    // The write's buffer is the view: locking it needs the page.
    EXPECT_EQ(Write(other, view, 100, 0), STATUS_IN_PAGE_ERROR);
    EXPECT_EQ(StateOf(u"e.bin").ResidentPages, 0u);
    testfs::TheState().PagingReadAnswer = STATUS_SUCCESS;
    // The same call succeeds once reads work again, so the failed page-in left no broken page
    // behind.
    EXPECT_EQ(Write(other, view, 100, 0), STATUS_SUCCESS);
    EXPECT_EQ(testfs::Contents(u"\\e2.bin"),
              std::vector<UCHAR>(bytes.begin(), bytes.begin() + 100));
    Unmap(view);
    Close(section);
    Close(file);
    Close(other);
}

using MappedFileDeathTest = MappedTest;

TEST_F(MappedFileDeathTest, TouchingAPageThatCannotBeReadEndsTheProcess) {
    // The threadsafe style starts the test program afresh for each death statement and runs this
    // test up to it, instead of forking a process that already has threads. The setup below
    // therefore runs again in each child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HANDLE file = OpenFile(u"d.bin", Pattern(4096));
    HANDLE section = SectionOrFail(file, PAGE_READONLY);
    UCHAR* view = MapOrFail(section, PAGE_READONLY);
    testfs::TheState().PagingReadAnswer = STATUS_DEVICE_NOT_READY;
    // The volatile variable keeps the compiler from dropping a load whose value is not used.
    EXPECT_DEATH(
        {
            volatile UCHAR b = view[1];
            (void)b;
        },
        "");
    // Reads work again from here, so the next death comes from the view's protection and not from
    // a failed page-in.
    testfs::TheState().PagingReadAnswer = STATUS_SUCCESS;
    UCHAR* readOnly = view;
    EXPECT_DEATH({ readOnly[1] = 5; }, "") << "a write to a read-only view";
    Unmap(view);
    EXPECT_DEATH(
        {
            volatile UCHAR b = view[1];
            (void)b;
        },
        "")
        << "an unmapped view";
    Close(section);
    Close(file);
}

} // namespace
