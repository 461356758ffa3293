// Buffers in mapped views handed to reads and writes, and byte-range locks
// held through the file system's lock package: a read into a read-only
// view, an unmapped view or another process's view fails its probe; a read
// into a writable view lands in the view's pages and dirties them; a write
// from a view whose pages are absent reads them in first. A lock taken on
// one handle makes overlapping reads and writes of another fail; paging
// I/O is never checked; a waiting lock is granted when the range frees,
// and cancelled when its caller asks or its process ends.
#include "mm_fixture.h"

namespace {

using MappedBufferTest = MappedTest;

TEST_F(MappedBufferTest, BuffersInViewsAreProbedAsTheCallersMemory) {
    std::vector<UCHAR> source = Pattern(8192, 3);
    std::vector<UCHAR> target = Pattern(8192, 50);
    HANDLE from = OpenFile(u"from.bin", source);
    HANDLE to = OpenFile(u"to.bin", target);
    HANDLE roSection = SectionOrFail(to, PAGE_READONLY);
    HANDLE rwSection = SectionOrFail(to, PAGE_READWRITE);
    UCHAR* ro = MapOrFail(roSection, PAGE_READONLY);
    UCHAR* rw = MapOrFail(rwSection, PAGE_READWRITE);
    PEPROCESS other = hosted::ps::CreateProcess("other");
    UCHAR* theirs = nullptr;
    {
        // The other process maps the same file: its view is not the app's memory.
        hosted::ps::Attach as(other);
        HANDLE section = nullptr;
        OpenArgs a;
        a.Name = u"\\Device\\TestFs\\to.bin";
        UNICODE_STRING name = Counted(a.Name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE h = nullptr;
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                  STATUS_SUCCESS);
        ASSERT_EQ(NtCreateSection(&section, SECTION_ALL_ACCESS, nullptr, nullptr, PAGE_READONLY,
                                  SEC_COMMIT, h),
                  STATUS_SUCCESS);
        PVOID base = nullptr;
        SIZE_T size = 0;
        ASSERT_EQ(NtMapViewOfSection(section, NtCurrentProcess(), &base, 0, 0, nullptr, &size,
                                     ViewUnmap, 0, PAGE_READONLY),
                  STATUS_SUCCESS);
        theirs = static_cast<UCHAR*>(base);
        NtClose(section);
        NtClose(h);
    }
    UCHAR* gone = MapOrFail(roSection, PAGE_READONLY);
    ASSERT_EQ(Unmap(gone), STATUS_SUCCESS);

    struct Case {
        const char* What;
        UCHAR* Buffer;
        NTSTATUS Expected;
    } cases[] = {
        {"read-only view", ro + 16, STATUS_ACCESS_VIOLATION},
        {"unmapped view", gone, STATUS_ACCESS_VIOLATION},
        {"another process's view", theirs, STATUS_ACCESS_VIOLATION},
        {"past the view's end", rw + 8192 - 10, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Read(from, c.Buffer, 100, 0), c.Expected) << c.What;
    }
    testfs::ClearIos();
    // Into a writable view: the page is read in, then overwritten and dirty.
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(Read(from, rw + 4096 + 10, 100, 0, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 100u);
    EXPECT_EQ(memcmp(rw + 4096 + 10, source.data(), 100), 0);
    EXPECT_EQ(ro[4096 + 10], source[0]) << "both views map the one page";
    EXPECT_EQ(rw[4096 + 9], target[4096 + 9]);
    EXPECT_EQ(Paging(IRP_MJ_READ).size(), 1u);
    EXPECT_EQ(StateOf(u"to.bin").DirtyPages, 1u);
    ASSERT_EQ(Flush(rw, 0), STATUS_SUCCESS);
    EXPECT_EQ(testfs::Contents(u"\\to.bin")[4096 + 10], source[0]);
    // From a view whose pages are absent: read in by the probe.
    HANDLE fromSection = SectionOrFail(from, PAGE_READONLY);
    UCHAR* fromView = MapOrFail(fromSection, PAGE_READONLY);
    ASSERT_EQ(Write(to, fromView + 5000, 50, 0), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(testfs::Contents(u"\\to.bin").data(), source.data() + 5000, 50), 0);
    EXPECT_EQ(rw[0], source[5000]) << "the write purged the range; the view reads it again";

    Unmap(fromView);
    Close(fromSection);
    Unmap(ro);
    Unmap(rw);
    Close(roSection);
    Close(rwSection);
    Close(from);
    Close(to);
    hosted::ps::TerminateProcess(other);
    hosted::ps::ReleaseProcess(other);
}

TEST_F(MappedBufferTest, LocksHeldOnOneHandleStopOverlappingIoOfAnother) {
    HANDLE owner = OpenFile(u"k.bin", Pattern(3 * 4096));
    HANDLE reader = Reopen(u"k.bin", GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
    LARGE_INTEGER offset, length;
    offset.QuadPart = 4096;
    length.QuadPart = 100;
    IO_STATUS_BLOCK iosb{};
    {
        hosted::ps::Attach as(App);
        ASSERT_EQ(
            NtLockFile(owner, nullptr, nullptr, nullptr, &iosb, &offset, &length, 0, TRUE, TRUE),
            STATUS_SUCCESS);
    }
    UCHAR buffer[200];
    EXPECT_EQ(Read(reader, buffer, 10, 4096 + 99), STATUS_FILE_LOCK_CONFLICT);
    EXPECT_EQ(Read(reader, buffer, 10, 4096 + 100), STATUS_SUCCESS);
    EXPECT_EQ(Write(reader, buffer, 1, 4096), STATUS_FILE_LOCK_CONFLICT);
    EXPECT_EQ(Read(owner, buffer, 100, 4096), STATUS_SUCCESS);
    // Paging reads are never checked: the locked page maps and reads.
    HANDLE section = SectionOrFail(reader, PAGE_READONLY);
    UCHAR* view = MapOrFail(section, PAGE_READONLY);
    EXPECT_EQ(view[4096 + 50], Pattern(3 * 4096)[4096 + 50]);
    Unmap(view);
    Close(section);
    // Closing the owner's handle releases its locks.
    Close(owner);
    EXPECT_EQ(Read(reader, buffer, 10, 4096 + 99), STATUS_SUCCESS);
    Close(reader);
}

TEST_F(MappedBufferTest, AWaitingLockIsGrantedCancelledOrEndedWithItsProcess) {
    HANDLE owner = OpenFile(u"q.bin", Pattern(4096));
    HANDLE waiter = Reopen(u"q.bin", GENERIC_READ | SYNCHRONIZE, 0); // asynchronous
    LARGE_INTEGER offset, length;
    offset.QuadPart = 0;
    length.QuadPart = 10;
    IO_STATUS_BLOCK held{}, waited{STATUS_PENDING, 0}, cancelled{STATUS_PENDING, 0};
    hosted::ps::Attach as(App);
    ASSERT_EQ(NtLockFile(owner, nullptr, nullptr, nullptr, &held, &offset, &length, 0, TRUE, TRUE),
              STATUS_SUCCESS);
    EXPECT_EQ(
        NtLockFile(waiter, nullptr, nullptr, nullptr, &waited, &offset, &length, 0, TRUE, FALSE),
        STATUS_LOCK_NOT_GRANTED);
    EXPECT_EQ(
        NtLockFile(waiter, nullptr, nullptr, nullptr, &waited, &offset, &length, 0, FALSE, FALSE),
        STATUS_PENDING);
    LARGE_INTEGER other;
    other.QuadPart = 5;
    EXPECT_EQ(
        NtLockFile(waiter, nullptr, nullptr, nullptr, &cancelled, &other, &length, 1, FALSE, TRUE),
        STATUS_PENDING);
    EXPECT_EQ(NtUnlockFile(owner, &held, &offset, &length, 0), STATUS_SUCCESS);
    EXPECT_EQ(NtWaitForSingleObject(waiter, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(__atomic_load_n(&waited.Status, __ATOMIC_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(__atomic_load_n(&cancelled.Status, __ATOMIC_ACQUIRE), STATUS_PENDING)
        << "the shared lock granted first still overlaps it";
    IO_STATUS_BLOCK cancel{};
    EXPECT_EQ(NtCancelIoFile(waiter, &cancel), STATUS_SUCCESS);
    EXPECT_EQ(__atomic_load_n(&cancelled.Status, __ATOMIC_ACQUIRE), STATUS_CANCELLED);
    // One more left waiting goes when the process ends (the fixture ends
    // it, and its verifier check sees the request completed). Its status
    // block is written then, after this body returned: it must outlive it.
    static IO_STATUS_BLOCK orphan;
    orphan = {STATUS_PENDING, 0};
    EXPECT_EQ(
        NtLockFile(waiter, nullptr, nullptr, nullptr, &orphan, &offset, &length, 2, FALSE, TRUE),
        STATUS_PENDING);
    NtClose(owner);
}

} // namespace
