// The same closed-loop round trip measured against Linux FUSE on the same
// machine: a minimal low-level FUSE file system in this process answers
// getattr for its root with an attribute time-out of 0, so every stat() of
// the mount point is one kernel-to-user round trip. Run with 1, 2, 4 and 8
// FUSE worker threads (each with its own cloned /dev/fuse descriptor).
// When FUSE cannot be mounted here, the benchmark says why and is skipped.
#include "fuse_rig.h"

namespace {

std::atomic<uint64_t> GetattrCalls{0};

void Getattr(fuse_req_t Request, fuse_ino_t Inode, fuse_file_info*) {
    GetattrCalls.fetch_add(1, std::memory_order_relaxed);
    struct stat Attributes {};
    Attributes.st_ino = Inode;
    Attributes.st_mode = S_IFDIR | 0755;
    Attributes.st_nlink = 2;
    // No caching: the next stat() asks again.
    fuse_reply_attr(Request, &Attributes, 0.0);
}

void FuseRoundTrip(benchmark::State& State) {
    fuse_lowlevel_ops Ops{};
    Ops.getattr = Getattr;
    uint64_t Before = GetattrCalls.load();
    uint64_t Calls = tarvo_bench::RunOnFuse(
        State, Ops,
        [](const std::string& Dir, int) {
            struct stat Attributes;
            return stat(Dir.c_str(), &Attributes) == 0;
        },
        (int)State.range(1));
    // One getattr per stat() shows that nothing was cached.
    State.counters["getattr_per_stat"] =
        Calls == 0 ? 0.0 : (double)(GetattrCalls.load() - Before) / (double)Calls;
}

BENCHMARK(FuseRoundTrip)
    ->ArgNames({"worker_threads", "app_threads"})
    ->Args({1, 1})
    ->Args({8, 8})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
