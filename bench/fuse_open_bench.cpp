// Linux FUSE's counterpart of the memfs open+close benchmark, on the same
// machine: a low-level FUSE file system in this process with eight files in
// its root answers open, flush and release, and each application thread
// opens and closes its own file in a closed loop. close() waits for the
// flush (as a handle's close waits for its cleanup on Tarvo); the release
// follows without anyone waiting (as Tarvo's close record does). Names are
// looked up once and then cached by the kernel (entry time-out of a day),
// so each open+close is two round trips to the file system, as on Tarvo.
// Run with 1, 2, 4 and 8 FUSE worker threads.
#include <fcntl.h>

#include <atomic>

#include "fuse_rig.h"

namespace {

constexpr fuse_ino_t FirstFile = 2; // the files' inodes follow the root's (1)
constexpr double Cached = 86400.0;
std::atomic<uint64_t> Opens{0};

// "f0" ... "f7" in the root.
void Lookup(fuse_req_t Request, fuse_ino_t Parent, const char* Name) {
    if (Parent != FUSE_ROOT_ID || Name[0] != 'f' || Name[1] < '0' ||
        Name[1] >= '0' + tarvo_bench::ApplicationThreads || Name[2] != 0) {
        fuse_reply_err(Request, ENOENT);
        return;
    }
    fuse_entry_param Entry{};
    Entry.ino = FirstFile + (fuse_ino_t)(Name[1] - '0');
    Entry.attr = tarvo_bench::FuseAttributes(Entry.ino);
    Entry.attr_timeout = Cached;
    Entry.entry_timeout = Cached;
    fuse_reply_entry(Request, &Entry);
}

void Getattr(fuse_req_t Request, fuse_ino_t Inode, fuse_file_info*) {
    struct stat A = tarvo_bench::FuseAttributes(Inode);
    fuse_reply_attr(Request, &A, Cached);
}

void Open(fuse_req_t Request, fuse_ino_t, fuse_file_info* Info) {
    Opens.fetch_add(1, std::memory_order_relaxed);
    Info->fh = 1;
    fuse_reply_open(Request, Info);
}

void Flush(fuse_req_t Request, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(Request, 0);
}

void Release(fuse_req_t Request, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(Request, 0);
}

void FuseOpenRelease(benchmark::State& State) {
    fuse_lowlevel_ops Ops{};
    Ops.lookup = Lookup;
    Ops.getattr = Getattr;
    Ops.open = Open;
    Ops.flush = Flush;
    Ops.release = Release;
    uint64_t Before = Opens.load();
    uint64_t Calls = tarvo_bench::RunOnFuse(State, Ops, [](const std::string& Dir, int Index) {
        std::string Path = Dir + "/f" + std::to_string(Index);
        int Fd = open(Path.c_str(), O_RDONLY);
        return Fd >= 0 && close(Fd) == 0;
    });
    // One FUSE open per open() shows that nothing was skipped.
    State.counters["opens_per_call"] =
        Calls == 0 ? 0.0 : (double)(Opens.load() - Before) / (double)Calls;
}

BENCHMARK(FuseOpenRelease)
    ->ArgName("worker_threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
