// The seeded random exerciser: reads, writes, appends and extends of random
// size at random offsets of one file on a memfs volume, new ends of file
// that cut or extend it, and mapped access
// (a view compared with the file, bytes written into a view flushed or
// unmapped back), each result checked against a model of the file kept
// here. Sizes cross the one-record limit
// so split writes are among them. The run is bounded by its operation
// count (TARVO_EXERCISER_OPERATIONS, 300 by default); a failure prints the
// seed, and TARVO_SEED=<seed> replays it.
#include <cstdlib>
#include <random>

#include "readwrite_fixture.h"

#include "hosted/random.h"

namespace tarvo_readwrite_test {
namespace {

class ExerciserTest : public ReadWriteTest {};

size_t OperationCount() {
    if (const char* Text = std::getenv("TARVO_EXERCISER_OPERATIONS")) {
        return std::strtoul(Text, nullptr, 10);
    }
    return 300;
}

TEST_F(ExerciserTest, RandomReadsAndWritesMatchTheModel) {
    uint64_t Seed = hosted::random::SeedFromEnvironment();
    SCOPED_TRACE("replay with TARVO_SEED=" + std::to_string(Seed));
    std::mt19937_64 Random(Seed);
    auto Below = [&](uint64_t N) { return N == 0 ? 0 : Random() % N; };
    // Mostly small, sometimes past the one-record limit.
    auto Size = [&]() -> ULONG {
        switch (Below(4)) {
        case 0:
            return (ULONG)(1 + Below(16));
        case 1:
            return (ULONG)(1 + Below(4096));
        case 2:
            return (ULONG)(1 + Below(TARVO_WRITE_INLINE_MAXIMUM + 64));
        default:
            return (ULONG)(1 + Below(200000));
        }
    };
    MountMemfs(3);
    HANDLE H = OpenReadWrite(u"\\exercised.bin");
    std::vector<UCHAR> Model;
    const size_t Operations = OperationCount();
    for (size_t Step = 0; Step < Operations; ++Step) {
        SCOPED_TRACE("operation " + std::to_string(Step));
        const uint64_t Reach = Model.size() + 70000;
        switch (Below(6)) {
        case 0:
        case 1: { // read
            ULONG Length = Size();
            LONGLONG Offset = (LONGLONG)Below(Reach);
            std::vector<UCHAR> Buffer(Length, 0xEE);
            Transfer R = Read(H, Buffer, Offset);
            if ((uint64_t)Offset >= Model.size()) {
                ASSERT_EQ(R.Status, STATUS_END_OF_FILE);
                break;
            }
            ASSERT_EQ(R.Status, STATUS_SUCCESS);
            size_t Expected = std::min<size_t>(Length, Model.size() - Offset);
            ASSERT_EQ(R.Information, Expected);
            ASSERT_TRUE(
                std::equal(Buffer.begin(), Buffer.begin() + Expected, Model.begin() + Offset));
            break;
        }
        case 2: { // write, often past the end (an extend)
            ULONG Length = Size();
            LONGLONG Offset = (LONGLONG)Below(Reach);
            std::vector<UCHAR> Data = Pattern(Length, (unsigned)Random());
            Transfer W = Write(H, Data, Offset);
            ASSERT_EQ(W.Status, STATUS_SUCCESS);
            ASSERT_EQ(W.Information, Length);
            if (Offset + Length > (LONGLONG)Model.size()) {
                Model.resize(Offset + Length, 0);
            }
            std::copy(Data.begin(), Data.end(), Model.begin() + Offset);
            break;
        }
        case 3: { // mapped: the view shows the file, bytes written into it go back
            if (Model.empty()) {
                break;
            }
            bool Writes = Below(2) == 0;
            UCHAR* View = MapFile(H, Writes ? PAGE_READWRITE : PAGE_READONLY);
            ASSERT_NE(View, nullptr);
            // A window of it: only the pages touched are read in.
            size_t Window = (size_t)Below(Model.size());
            size_t Shown = std::min<size_t>(Model.size() - Window, 65536);
            ASSERT_TRUE(
                std::equal(Model.begin() + Window, Model.begin() + Window + Shown, View + Window))
                << "the view at " << Window;
            if (Writes) {
                size_t Offset = (size_t)Below(Model.size());
                size_t Length = 1 + (size_t)Below(std::min<size_t>(Model.size() - Offset, 20000));
                std::vector<UCHAR> Data = Pattern(Length, (unsigned)Random());
                std::memcpy(View + Offset, Data.data(), Length);
                std::copy(Data.begin(), Data.end(), Model.begin() + Offset);
                if (Below(2) == 0) {
                    ASSERT_EQ(FlushView(View, 0), STATUS_SUCCESS);
                    ASSERT_EQ(Fs.Contents(u"\\exercised.bin"), Model) << "after the flush";
                }
            }
            ASSERT_EQ(Unmap(View), STATUS_SUCCESS);
            if (Writes) {
                ASSERT_EQ(Fs.Contents(u"\\exercised.bin"), Model) << "after the unmap";
            }
            break;
        }
        case 4: { // a new end of file: cut (often to nothing) or extended with zeros
            LONGLONG Size = Below(4) == 0 ? 0 : (LONGLONG)Below(Reach);
            ASSERT_EQ(SetEndOfFile(H, Size), STATUS_SUCCESS) << "to " << Size;
            Model.resize((size_t)Size, 0);
            ASSERT_EQ(Fs.Contents(u"\\exercised.bin"), Model) << "after the new end " << Size;
            break;
        }
        default: { // append
            ULONG Length = Size();
            std::vector<UCHAR> Data = Pattern(Length, (unsigned)Random());
            LARGE_INTEGER End = Marker(FILE_WRITE_TO_END_OF_FILE);
            Transfer W = WriteAt(H, Data.data(), Length, &End);
            ASSERT_EQ(W.Status, STATUS_SUCCESS);
            ASSERT_EQ(W.Information, Length);
            Model.insert(Model.end(), Data.begin(), Data.end());
            ASSERT_EQ(FileObjectOf(H)->CurrentByteOffset.QuadPart, (LONGLONG)Model.size());
            break;
        }
        }
    }
    EXPECT_EQ(Fs.Contents(u"\\exercised.bin"), Model);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_readwrite_test
