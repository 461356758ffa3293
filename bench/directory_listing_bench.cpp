// Listing a whole directory of 10, 1,000 and 100,000 entries, entries per
// second: memfs through the whole road on the hosted kernel (real clock;
// an application's NtQueryDirectoryFileEx with a 64 KiB buffer, restarted
// at the first query, until STATUS_NO_MORE_FILES: the driver's query, the
// record with the handle's pattern and index, the library laying memfs's
// entries out in the class, the reply, the completion's checks) beside
// Linux FUSE's readdir of a directory of the same size (opendir, readdir to
// the end, closedir; a low-level FUSE file system in this process answers
// from a table, so both sides measure the road, not the file system).
//
//   MemFsListDirectory/entries:N   entries/s, and queries per listing
//   FuseReaddir/entries:N          entries/s, and readdir calls per listing
//
// bench/run_directory_listing.sh builds and runs both and prints a table.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "hosted/user.h"
#include "memfs_rig.h"

#ifdef TARVO_BENCH_FUSE
#include <dirent.h>

#include <atomic>

#include "fuse_rig.h"
#endif

namespace {

namespace native = tarvo::service::native;

const std::vector<int64_t> Sizes = {10, 1000, 100000};

void Skip(benchmark::State& State, const std::string& Why) {
    State.SkipWithError(Why.c_str());
    for (auto _ : State) {
    }
}

std::u16string Wide(const std::string& Text) {
    return std::u16string(Text.begin(), Text.end());
}

// Every entry of an open directory, listed from its start; the entries seen
// and the queries made. Entries is 0 on failure.
void ListOnce(HANDLE Directory, std::vector<UCHAR>& Buffer, uint64_t& Entries, uint64_t& Queries) {
    Entries = 0;
    Queries = 0;
    for (ULONG Flags = SL_RESTART_SCAN;; Flags = 0) {
        IO_STATUS_BLOCK IoStatus{};
        NTSTATUS Status =
            NtQueryDirectoryFileEx(Directory, nullptr, nullptr, nullptr, &IoStatus, Buffer.data(),
                                   (ULONG)Buffer.size(), FileDirectoryInformation, Flags, nullptr);
        ++Queries;
        if (Status == STATUS_NO_MORE_FILES) {
            return;
        }
        if (!NT_SUCCESS(Status)) {
            Entries = 0;
            return;
        }
        for (size_t At = 0; IoStatus.Information != 0;) {
            ++Entries;
            ULONG Next;
            std::memcpy(&Next, Buffer.data() + At, sizeof(Next));
            if (Next == 0) {
                break;
            }
            At += Next;
        }
    }
}

void MemFsListDirectory(benchmark::State& State) {
    const int64_t Size = State.range(0);
    tarvo_bench::MemFsRig Rig(2);
    if (!Rig.Ready()) {
        return Skip(State, Rig.Why);
    }
    Rig.Fs.Add(u"\\d", true);
    for (int64_t N = 0; N < Size; ++N) {
        Rig.Fs.Add(u"\\d\\file" + Wide(std::to_string(N)) + u".txt", false);
    }
    std::shared_ptr<void> Acting = native::ActFor(Rig.Application);
    native::FileOpen Request;
    Request.Path = u"\\??\\M:\\d";
    Request.Access = FILE_LIST_DIRECTORY | SYNCHRONIZE;
    Request.Options = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
    HANDLE Directory = nullptr;
    if (!NT_SUCCESS(native::OpenFile(Request, &Directory).Status)) {
        return Skip(State, "the directory does not open");
    }
    std::vector<UCHAR> Buffer(64 * 1024);
    uint64_t Entries = 0, Queries = 0, Total = 0;
    for (auto _ : State) {
        ListOnce(Directory, Buffer, Entries, Queries);
        if (Entries != (uint64_t)Size) {
            native::Close(Directory);
            State.SkipWithError("a listing did not see every entry");
            return;
        }
        Total += Entries;
    }
    native::Close(Directory);
    State.counters["entries_per_second"] =
        benchmark::Counter((double)Total, benchmark::Counter::kIsRate);
    State.counters["calls_per_listing"] = (double)Queries;
}

BENCHMARK(MemFsListDirectory)
    ->ArgName("entries")
    ->ArgsProduct({Sizes})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#ifdef TARVO_BENCH_FUSE

// The root holds one directory per size ("d10", "d1000", "d100000", inodes
// 2, 3, 4), each with that many regular files named as on memfs.
constexpr fuse_ino_t FirstDirectory = 2;
constexpr double Cached = 86400.0;

int64_t SizeOf(fuse_ino_t Inode) {
    if (Inode < FirstDirectory || Inode >= FirstDirectory + Sizes.size()) {
        return -1;
    }
    return Sizes[Inode - FirstDirectory];
}

struct stat AttributesOf(fuse_ino_t Inode) {
    struct stat A {};
    A.st_ino = Inode;
    A.st_mode = S_IFDIR | 0755;
    A.st_nlink = 2;
    return A;
}

void Lookup(fuse_req_t Request, fuse_ino_t Parent, const char* Name) {
    for (size_t I = 0; Parent == FUSE_ROOT_ID && I < Sizes.size(); ++I) {
        if (("d" + std::to_string(Sizes[I])) == Name) {
            fuse_entry_param Entry{};
            Entry.ino = FirstDirectory + I;
            Entry.attr = AttributesOf(Entry.ino);
            Entry.attr_timeout = Cached;
            Entry.entry_timeout = Cached;
            fuse_reply_entry(Request, &Entry);
            return;
        }
    }
    fuse_reply_err(Request, ENOENT);
}

void Getattr(fuse_req_t Request, fuse_ino_t Inode, fuse_file_info*) {
    struct stat A = AttributesOf(Inode);
    fuse_reply_attr(Request, &A, Cached);
}

std::atomic<uint64_t> ReaddirCalls{0};

// Entries from Offset on, as many as fit in Size bytes; each entry's offset
// is the next one's number.
void Readdir(fuse_req_t Request, fuse_ino_t Inode, size_t Size, off_t Offset, fuse_file_info*) {
    ReaddirCalls.fetch_add(1, std::memory_order_relaxed);
    int64_t Count = SizeOf(Inode);
    if (Count < 0) {
        fuse_reply_err(Request, ENOTDIR);
        return;
    }
    std::vector<char> Buffer(Size);
    size_t Used = 0;
    struct stat A {};
    A.st_mode = S_IFREG;
    for (int64_t N = Offset; N < Count; ++N) {
        std::string Name = "file" + std::to_string(N) + ".txt";
        A.st_ino = 100 + (ino_t)N;
        size_t Need =
            fuse_add_direntry(Request, Buffer.data() + Used, Size - Used, Name.c_str(), &A, N + 1);
        if (Need > Size - Used) {
            break;
        }
        Used += Need;
    }
    fuse_reply_buf(Request, Buffer.data(), Used);
}

void Opendir(fuse_req_t Request, fuse_ino_t, fuse_file_info* Info) {
    fuse_reply_open(Request, Info);
}

void Releasedir(fuse_req_t Request, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(Request, 0);
}

void FuseReaddir(benchmark::State& State) {
    const int64_t Size = State.range(0);
    fuse_lowlevel_ops Ops{};
    Ops.lookup = Lookup;
    Ops.getattr = Getattr;
    Ops.opendir = Opendir;
    Ops.readdir = Readdir;
    Ops.releasedir = Releasedir;
    tarvo_bench::FuseRig Rig(2, Ops);
    if (!Rig.Ready()) {
        return Skip(State, "FUSE not available: " + Rig.Why);
    }
    std::string Path = Rig.Dir + "/d" + std::to_string(Size);
    uint64_t Total = 0;
    uint64_t CallsBefore = ReaddirCalls.load();
    for (auto _ : State) {
        DIR* Directory = opendir(Path.c_str());
        if (Directory == nullptr) {
            State.SkipWithError("opendir failed");
            return;
        }
        uint64_t Entries = 0;
        while (dirent* Entry = readdir(Directory)) {
            Entries += Entry->d_name[0] != '.';
        }
        closedir(Directory);
        if (Entries != (uint64_t)Size) {
            State.SkipWithError("a listing did not see every entry");
            return;
        }
        Total += Entries;
    }
    State.counters["entries_per_second"] =
        benchmark::Counter((double)Total, benchmark::Counter::kIsRate);
    State.counters["calls_per_listing"] =
        (double)(ReaddirCalls.load() - CallsBefore) / (double)State.iterations();
}

BENCHMARK(FuseReaddir)
    ->ArgName("entries")
    ->ArgsProduct({Sizes})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#endif

} // namespace

BENCHMARK_MAIN();
