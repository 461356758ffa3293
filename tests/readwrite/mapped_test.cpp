// Files of the volume mapped by an application, served by memfs: the view
// shows the file (its pages read in by paging reads through the driver),
// bytes written into it go back as paging writes that never make the file
// longer, a read through a handle first writes back the dirty pages of its
// own range (also for a read at the current position), and a read into a
// view the application may not write fails before anything reaches the
// service. The concurrency cases (also under ThreadSanitizer): a view
// written while the same range is read through a handle, and a view's
// flush racing the paging writes of those reads; a handle's flush racing
// the paging writes of a view's flushes. Each test ends with the
// verifier check.
#include <atomic>
#include <thread>

#include "readwrite_fixture.h"

namespace tarvo_readwrite_test {
namespace {

class MappedFileTest : public ReadWriteTest {
  protected:
    // A file of Size bytes of the pattern, written through a handle.
    HANDLE FileOf(const std::u16string& Path, size_t Size, unsigned Seed = 1) {
        HANDLE H = OpenReadWrite(Path);
        Written = Pattern(Size, Seed);
        EXPECT_EQ(Write(H, Written, 0).Status, STATUS_SUCCESS);
        return H;
    }
    size_t PagingWrites() {
        size_t Count = 0;
        for (const tarvo::recording::Event& E : Fs.Journal()) {
            Count += E.What == tarvo::recording::Event::Kind::Write && E.PagingIo;
        }
        return Count;
    }
    std::vector<UCHAR> Written;
};

TEST_F(MappedFileTest, AViewShowsTheFileAndWhatIsWrittenIntoItGoesBack) {
    MountMemfs();
    Fs.KeepJournal(256);
    const size_t Size = 3 * 4096 + 100; // the last page is partly past the end
    HANDLE H = FileOf(u"\\mapped.bin", Size);

    SIZE_T ViewSize = 0;
    UCHAR* View = MapFile(H, PAGE_READWRITE, &ViewSize);
    ASSERT_NE(View, nullptr);
    EXPECT_GE(ViewSize, Size);
    EXPECT_TRUE(std::equal(Written.begin(), Written.end(), View));
    EXPECT_EQ(View[Size], 0) << "past the end, the last page reads as zeros";
    EXPECT_EQ(MappedState(H).DirtyPages, 0u);

    View[10] = 0x11;
    View[Size - 1] = 0x22;
    View[Size + 5] = 0x33; // within the page, beyond the file: never stored
    EXPECT_EQ(MappedState(H).DirtyPages, 2u);
    ASSERT_EQ(FlushView(View, 0), STATUS_SUCCESS);
    EXPECT_EQ(MappedState(H).DirtyPages, 0u);
    EXPECT_GE(PagingWrites(), 1u);
    std::vector<UCHAR> Expected = Written;
    Expected[10] = 0x11;
    Expected[Size - 1] = 0x22;
    EXPECT_EQ(Fs.Contents(u"\\mapped.bin"), Expected) << "the file keeps its size";

    // Written again and unmapped: the unmap writes the page back.
    View[4096] = 0x44;
    ASSERT_EQ(Unmap(View), STATUS_SUCCESS);
    Expected[4096] = 0x44;
    EXPECT_EQ(Fs.Contents(u"\\mapped.bin"), Expected);
    std::vector<UCHAR> Back(Size);
    EXPECT_EQ(Read(H, Back, 0).Information, Size);
    EXPECT_EQ(Back, Expected);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

struct CoherentReadCase {
    const char* What;
    bool AtCurrentPosition; // the read names the handle's position
    LONGLONG ReadAt;        // the range read (one page)
    bool SeesTheView;       // the dirty page lies in the range read
};

TEST_F(MappedFileTest, AReadWritesBackTheDirtyPagesOfItsRangeFirst) {
    MountMemfs();
    HANDLE H = FileOf(u"\\coherent.bin", 4 * 4096);
    UCHAR* View = MapFile(H, PAGE_READWRITE);
    ASSERT_NE(View, nullptr);
    const CoherentReadCase Cases[] = {
        {"at an offset", false, 4096, true},
        {"at the current position", true, 4096, true},
        {"elsewhere", false, 3 * 4096, false},
    };
    UCHAR Value = 0x50;
    for (const CoherentReadCase& C : Cases) {
        SCOPED_TRACE(C.What);
        ++Value;
        std::memset(View + 4096 + 100, Value, 50);
        ASSERT_EQ(MappedState(H).DirtyPages, 1u);
        std::vector<UCHAR> Back(4096, 0xEE);
        Transfer R;
        if (C.AtCurrentPosition) {
            FileObjectOf(H)->CurrentByteOffset.QuadPart = C.ReadAt;
            R = ReadAt(H, Back.data(), (ULONG)Back.size(), nullptr);
        } else {
            R = Read(H, Back, C.ReadAt);
        }
        ASSERT_EQ(R.Status, STATUS_SUCCESS);
        ASSERT_EQ(R.Information, Back.size());
        std::vector<UCHAR> Stored = Fs.Contents(u"\\coherent.bin");
        if (C.SeesTheView) {
            EXPECT_EQ(Back[100], Value) << "the read sees the bytes written into the view";
            EXPECT_EQ(Back[149], Value);
            EXPECT_EQ(Stored[4096 + 100], Value);
            EXPECT_EQ(MappedState(H).DirtyPages, 0u);
        } else {
            EXPECT_TRUE(std::equal(Back.begin(), Back.end(), Written.begin() + C.ReadAt));
            EXPECT_NE(Stored[4096 + 100], Value) << "a page outside the range stays in memory";
            EXPECT_EQ(MappedState(H).DirtyPages, 1u);
            ASSERT_EQ(FlushView(View, 0), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(MappedFileTest, AReadIntoMemoryTheApplicationMayNotWriteFailsBeforeTheService) {
    MountMemfs();
    Fs.KeepJournal(256);
    HANDLE Source = FileOf(u"\\source.bin", 8192, 1);
    HANDLE Target = FileOf(u"\\target.bin", 8192, 2);
    UCHAR* ReadOnly = MapFile(Target, PAGE_READONLY);
    UCHAR* Gone = MapFile(Target, PAGE_READONLY);
    ASSERT_NE(ReadOnly, nullptr);
    ASSERT_NE(Gone, nullptr);
    ASSERT_EQ(Unmap(Gone), STATUS_SUCCESS);
    struct Case {
        const char* What;
        UCHAR* Buffer;
        ULONG Length;
    } Cases[] = {
        {"a read-only view", ReadOnly + 16, 100},
        {"an unmapped view", Gone, 100},
        {"past the view's end", ReadOnly + 8192 - 10, 100},
    };
    size_t ReadsBefore = 0;
    for (const tarvo::recording::Event& E : Fs.Journal()) {
        ReadsBefore += E.What == tarvo::recording::Event::Kind::Read && !E.PagingIo;
    }
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        LARGE_INTEGER Zero{};
        Transfer R = ReadAt(Source, C.Buffer, C.Length, &Zero);
        EXPECT_EQ(R.Status, STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(R.Information, 0u);
    }
    size_t ReadsAfter = 0;
    for (const tarvo::recording::Event& E : Fs.Journal()) {
        ReadsAfter += E.What == tarvo::recording::Event::Kind::Read && !E.PagingIo;
    }
    EXPECT_EQ(ReadsAfter, ReadsBefore) << "no read reached the service";
    EXPECT_TRUE(std::equal(Written.begin(), Written.end(), ReadOnly)) << "nothing was written";
    EXPECT_EQ(Fs.Contents(u"\\target.bin"), Written);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

class MappedConcurrencyTest : public MappedFileTest {};

// Bytes written into a view while other threads read the same range
// through a handle (each read first writing the dirty pages back) and
// flush the view: every read succeeds whole, and once all have stopped the
// file holds what the view shows.
TEST_F(MappedConcurrencyTest, AViewWrittenWhileItsRangeIsReadAndFlushed) {
    MountMemfs(4);
    const size_t Size = 8 * 4096;
    HANDLE H = FileOf(u"\\raced.bin", Size);
    std::vector<HANDLE> Readers = {OpenReadWrite(u"\\raced.bin"), OpenReadWrite(u"\\raced.bin")};
    UCHAR* View = MapFile(H, PAGE_READWRITE);
    ASSERT_NE(View, nullptr);
    std::atomic<bool> Writing{true};
    std::atomic<int> Failures{0};
    std::thread Writer([&] {
        hosted::ps::Attach As(App);
        for (int Round = 0; Round < 200; ++Round) {
            size_t Page = (size_t)Round % 8;
            std::memset(View + Page * 4096 + 8, Round, 64);
        }
        Writing = false;
    });
    std::vector<std::thread> Others;
    for (HANDLE Reader : Readers) {
        Others.emplace_back([&, Reader] {
            std::vector<UCHAR> Back(2 * 4096);
            int Rounds = 0;
            while (Writing.load() || Rounds < 5) {
                Transfer R = Read(Reader, Back, (LONGLONG)(Rounds % 7) * 4096);
                if (R.Status != STATUS_SUCCESS || R.Information != Back.size()) {
                    Failures++;
                }
                ++Rounds;
            }
        });
    }
    Others.emplace_back([&] {
        int Rounds = 0;
        while (Writing.load() || Rounds < 5) {
            if (FlushView(View, 0) != STATUS_SUCCESS) {
                Failures++;
            }
            ++Rounds;
        }
    });
    Writer.join();
    for (std::thread& T : Others) {
        T.join();
    }
    EXPECT_EQ(Failures.load(), 0);
    ASSERT_EQ(FlushView(View, 0), STATUS_SUCCESS);
    std::vector<UCHAR> Stored = Fs.Contents(u"\\raced.bin");
    ASSERT_EQ(Stored.size(), Size);
    EXPECT_TRUE(std::equal(Stored.begin(), Stored.end(), View));
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

// A handle's flush (which gives up that handle's cache map and asks the
// service to flush) while another thread writes into a view of the same
// file and flushes the view, its dirty pages going back as paging writes:
// every call succeeds and, once all have stopped, the file holds what the
// view shows.
TEST_F(MappedConcurrencyTest, AHandlesFlushRacingTheViewsPagingWritesLosesNothing) {
    MountMemfs(4);
    Fs.KeepJournal(4096);
    const size_t Size = 8 * 4096;
    HANDLE H = FileOf(u"\\flushed.bin", Size);
    HANDLE Flusher = OpenReadWrite(u"\\flushed.bin");
    UCHAR* View = MapFile(H, PAGE_READWRITE);
    ASSERT_NE(View, nullptr);
    uint64_t FlushesBefore = Fs.Stats().Flushes;
    std::atomic<bool> Writing{true};
    std::atomic<int> Failures{0};
    std::thread Writer([&] {
        hosted::ps::Attach As(App);
        for (int Round = 0; Round < 160; ++Round) {
            std::memset(View + (size_t)(Round % 8) * 4096 + 16, Round, 128);
            if (Round % 4 == 3 && FlushView(View, 0) != STATUS_SUCCESS) {
                Failures++;
            }
        }
        Writing = false;
    });
    std::thread Flushing([&] {
        hosted::ps::Attach As(App);
        int Rounds = 0;
        while (Writing.load() || Rounds < 5) {
            IO_STATUS_BLOCK IoStatus{};
            if (NtFlushBuffersFile(Flusher, &IoStatus) != STATUS_SUCCESS) {
                Failures++;
            }
            ++Rounds;
        }
    });
    Writer.join();
    Flushing.join();
    EXPECT_EQ(Failures.load(), 0);
    EXPECT_GE(Fs.Stats().Flushes, FlushesBefore + 5);
    EXPECT_GT(PagingWrites(), 0u) << "the view's pages went back while the flushes ran";
    ASSERT_EQ(FlushView(View, 0), STATUS_SUCCESS);
    std::vector<UCHAR> Stored = Fs.Contents(u"\\flushed.bin");
    ASSERT_EQ(Stored.size(), Size);
    EXPECT_TRUE(std::equal(Stored.begin(), Stored.end(), View));
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_readwrite_test
