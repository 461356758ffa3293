// A seeded random exerciser of a mapped file: reads and writes of random
// size at random offsets through a handle and through views, flushes,
// lazy-writer passes, maps and unmaps at random offsets, purges, sections
// made anew (larger ones extend the file) and truncations, each result
// checked against a model of the file's bytes. Handle writes and
// truncations run only while no view maps the file: the file system's
// purge before a write is refused under a view, so a view may then keep
// bytes the write replaced (the file system does not cache its data).
// Prints its seed on failure; TARVO_SEED=<seed> replays a run.
#include <algorithm>
#include <string>

#include "hosted/random.h"
#include "mm_fixture.h"
#include "platform/cc.h"

namespace {

using hosted::random::Below;

constexpr LONGLONG Granularity = 0x10000;
constexpr ULONG MaxTransfer = 3 * 4096 + 100;
constexpr int Operations = 600;

struct View {
    UCHAR* Base;
    LONGLONG Offset; // in the file
    LONGLONG Size;   // bytes mapped
    bool Writable;
};

class MappedExerciserTest : public MappedTest {
  protected:
    void Step(int Index) {
        SCOPED_TRACE("operation " + std::to_string(Index));
        switch (Below(10)) {
        case 0:
        case 1:
            ViewWrite();
            break;
        case 2:
            ViewRead();
            break;
        case 3:
            HandleRead();
            break;
        case 4:
            FlushEverything();
            break;
        case 5:
            LazyPass();
            break;
        case 6:
            MapOrUnmap();
            break;
        case 7:
            HandleWrite();
            break;
        case 8:
            Purge();
            break;
        default:
            RemakeOrTruncate();
            break;
        }
    }

    void EndRun() {
        while (!Views.empty()) {
            UnmapOne(Views.size() - 1);
        }
        if (Mapping != nullptr) {
            EXPECT_EQ(Close(Mapping), STATUS_SUCCESS);
            Mapping = nullptr;
        }
        EXPECT_EQ(testfs::Contents(u"\\x.bin"), Model) << "the file after every view went";
    }

    LONGLONG Size() const { return static_cast<LONGLONG>(Model.size()); }
    // The bytes of view V that are the file's: within the section and the
    // file.
    LONGLONG Usable(const View& V) const {
        return std::max<LONGLONG>(0, std::min({V.Size, SectionSize - V.Offset, Size() - V.Offset}));
    }

    void ViewWrite() {
        std::vector<size_t> writable;
        for (size_t i = 0; i < Views.size(); ++i) {
            if (Views[i].Writable && Usable(Views[i]) > 0) {
                writable.push_back(i);
            }
        }
        if (writable.empty()) {
            return MapOrUnmap();
        }
        const View& v = Views[writable[Below(writable.size())]];
        LONGLONG at = static_cast<LONGLONG>(Below(Usable(v)));
        LONGLONG length = std::min<LONGLONG>(1 + Below(MaxTransfer), Usable(v) - at);
        auto fill = static_cast<UCHAR>(1 + Below(255));
        memset(v.Base + at, fill, length);
        std::fill_n(Model.begin() + v.Offset + at, length, fill);
    }

    void ViewRead() {
        if (Views.empty()) {
            return MapOrUnmap();
        }
        const View& v = Views[Below(Views.size())];
        LONGLONG usable = Usable(v);
        if (usable == 0) {
            return;
        }
        LONGLONG at = static_cast<LONGLONG>(Below(usable));
        LONGLONG length = std::min<LONGLONG>(1 + Below(MaxTransfer), usable - at);
        EXPECT_EQ(memcmp(v.Base + at, Model.data() + v.Offset + at, length), 0)
            << "view at " << v.Offset << ", bytes " << at << " + " << length;
    }

    void HandleRead() {
        LONGLONG at = static_cast<LONGLONG>(Below(Size() + 200));
        ULONG length = 1 + static_cast<ULONG>(Below(MaxTransfer));
        std::vector<UCHAR> buffer(length, 0xEE);
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = Read(File, buffer.data(), length, at, &iosb);
        if (at >= Size()) {
            EXPECT_EQ(status, STATUS_END_OF_FILE) << "read at " << at;
            return;
        }
        ASSERT_EQ(status, STATUS_SUCCESS) << "read at " << at;
        LONGLONG expected = std::min<LONGLONG>(length, Size() - at);
        ASSERT_EQ(static_cast<LONGLONG>(iosb.Information), expected);
        EXPECT_EQ(memcmp(buffer.data(), Model.data() + at, expected), 0)
            << "read at " << at << " of " << length << ": a view's writes are flushed first";
    }

    // Flushes every writable view whole: the file then holds the model.
    void FlushEverything() {
        for (const View& v : Views) {
            if (v.Writable) {
                EXPECT_EQ(Flush(v.Base, 0), STATUS_SUCCESS);
            }
        }
        EXPECT_EQ(testfs::Contents(u"\\x.bin"), Model) << "after flushing every view";
    }

    void LazyPass() {
        if (Mapping == nullptr || StateOf(u"x.bin").DirtyPages == 0) {
            return ViewWrite();
        }
        uint64_t passes = hosted::mm::LazyWriterPasses();
        ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
        hosted::clock::AdvanceMs(1000);
        ASSERT_TRUE(hosted::mm::WaitForLazyWriterPasses(passes + 1));
        EXPECT_EQ(StateOf(u"x.bin").DirtyPages, 0u);
        EXPECT_EQ(testfs::Contents(u"\\x.bin"), Model) << "after a lazy-writer pass";
    }

    void UnmapOne(size_t Index) {
        EXPECT_EQ(Unmap(Views[Index].Base + Below(Views[Index].Size)), STATUS_SUCCESS);
        Views.erase(Views.begin() + static_cast<ptrdiff_t>(Index));
    }

    void MapOrUnmap() {
        if (!Views.empty() && (Views.size() == 3 || Below(2) == 0)) {
            return UnmapOne(Below(Views.size()));
        }
        if (Mapping == nullptr) {
            MakeSection(0);
            if (Mapping == nullptr) {
                return;
            }
        }
        LONGLONG offset =
            static_cast<LONGLONG>(Below((SectionSize - 1) / Granularity + 1)) * Granularity;
        LONGLONG ask = Below(2) == 0 ? 0 : 1 + static_cast<LONGLONG>(Below(SectionSize - offset));
        bool writable = Below(3) != 0;
        UCHAR* base = nullptr;
        SIZE_T size = 0;
        ASSERT_EQ(Map(Mapping, writable ? PAGE_READWRITE : PAGE_READONLY, &base, &size, offset,
                      static_cast<SIZE_T>(ask)),
                  STATUS_SUCCESS)
            << "view at " << offset << " of " << ask;
        Views.push_back({base, offset, static_cast<LONGLONG>(size), writable});
    }

    void HandleWrite() {
        if (!Views.empty()) {
            return HandleRead(); // see the top of the file
        }
        LONGLONG at = static_cast<LONGLONG>(Below(Size() + 2 * 4096));
        ULONG length = 1 + static_cast<ULONG>(Below(MaxTransfer));
        std::vector<UCHAR> data(length);
        for (UCHAR& b : data) {
            b = static_cast<UCHAR>(Below(256));
        }
        ASSERT_EQ(Write(File, data.data(), length, at), STATUS_SUCCESS) << "write at " << at;
        if (at + length > Size()) {
            Model.resize(static_cast<size_t>(at + length), 0);
        }
        std::copy(data.begin(), data.end(), Model.begin() + at);
    }

    void Purge() {
        BOOLEAN purged = CcPurgeCacheSection(SectionsOf(u"x.bin"), nullptr, 0, FALSE);
        EXPECT_EQ(purged != FALSE, Views.empty()) << "purges are refused while views map the file";
        if (purged) {
            EXPECT_EQ(StateOf(u"x.bin").ResidentPages, 0u);
        }
    }

    void MakeSection(LONGLONG Larger) {
        LONGLONG maximum = Larger != 0 ? Size() + Larger : 0;
        HANDLE s = nullptr;
        ASSERT_EQ(Section(File, PAGE_READWRITE, &s, maximum), STATUS_SUCCESS);
        Mapping = s;
        if (maximum > Size()) {
            Model.resize(static_cast<size_t>(maximum), 0); // the section made the file longer
        }
        SectionSize = Size();
    }

    // With no view left: the section goes (its pages with it) and either a
    // new one is made, larger than the file or not, or the file is cut.
    void RemakeOrTruncate() {
        if (!Views.empty()) {
            return UnmapOne(Below(Views.size()));
        }
        if (Mapping != nullptr) {
            EXPECT_EQ(Close(Mapping), STATUS_SUCCESS);
            Mapping = nullptr;
        }
        if (Below(2) == 0) {
            MakeSection(Below(2) == 0 ? 0 : 1 + static_cast<LONGLONG>(Below(3 * 4096)));
            return;
        }
        struct {
            LARGE_INTEGER EndOfFile;
        } end;
        end.EndOfFile.QuadPart = 1 + static_cast<LONGLONG>(Below(Size() + 4096));
        IO_STATUS_BLOCK iosb{};
        hosted::ps::Attach as(App);
        ASSERT_EQ(NtSetInformationFile(File, &iosb, &end, sizeof end, FileEndOfFileInformation),
                  STATUS_SUCCESS);
        Model.resize(static_cast<size_t>(end.EndOfFile.QuadPart), 0);
    }

    HANDLE File = nullptr;    // the synchronous handle every handle call uses
    std::vector<UCHAR> Model; // the bytes the file must hold
    HANDLE Mapping = nullptr; // the section object on File, when one is open
    LONGLONG SectionSize = 0; // bytes the open section covers
    std::vector<View> Views;  // the views mapped now
};

TEST_F(MappedExerciserTest, RandomAccessThroughHandlesAndViewsMatchesAModel) {
    uint64_t seed = hosted::random::SeedFromEnvironment();
    hosted::random::Seed(seed);
    SCOPED_TRACE("replay with TARVO_SEED=" + std::to_string(seed));
    Model = Pattern(2 * Granularity + 5000);
    File = OpenFile(u"x.bin", Model);
    for (int i = 0; i < Operations && !HasFailure(); ++i) {
        Step(i);
    }
    EndRun();
    Close(File);
}

} // namespace
