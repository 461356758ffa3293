// The same closed-loop round trip measured against Linux FUSE on the same
// machine: a minimal low-level FUSE file system in this process answers
// getattr for its root with an attribute time-out of 0, so every stat() of
// the mount point is one kernel-to-user round trip. Run with 1, 2, 4 and 8
// FUSE worker threads (each with its own cloned /dev/fuse descriptor).
// When FUSE cannot be mounted here, the benchmark says why and is skipped.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "roundtrip_harness.h"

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

// A mounted session and the thread running its loop.
class FuseRig {
  public:
    explicit FuseRig(int Workers) {
        char Template[] = "/tmp/tarvo-fuse-XXXXXX";
        if (mkdtemp(Template) == nullptr) {
            Why = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        Dir = Template;
        fuse_lowlevel_ops Ops{};
        Ops.getattr = Getattr;
        const char* Argv[] = {"fuse_roundtrip_bench", "-o", "fsname=tarvobench,noatime"};
        fuse_args Args = FUSE_ARGS_INIT(3, const_cast<char**>(Argv));
        Session = fuse_session_new(&Args, &Ops, sizeof(Ops), nullptr);
        if (Session == nullptr) {
            Why = "fuse_session_new failed";
            return;
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            Why = std::string("/dev/fuse: ") + std::strerror(errno);
            return;
        }
        if (fuse_session_mount(Session, Dir.c_str()) != 0) {
            Why = "fuse_session_mount failed (is /dev/fuse usable and mounting allowed here?)";
            return;
        }
        Mounted = true;
        Config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(Config, 1);
        fuse_loop_cfg_set_max_threads(Config, (unsigned)Workers);
        fuse_loop_cfg_set_idle_threads(Config, (unsigned)Workers);
        Loop = std::thread([this] { fuse_session_loop_mt(Session, Config); });
    }

    ~FuseRig() {
        if (Mounted) {
            fuse_session_exit(Session);
            fuse_session_unmount(Session);
            Loop.join();
            fuse_loop_cfg_destroy(Config);
        }
        if (Session != nullptr) {
            fuse_session_destroy(Session);
        }
        if (!Dir.empty()) {
            rmdir(Dir.c_str());
        }
    }

    bool Ready() const { return Mounted; }
    std::string Why;
    std::string Dir;

  private:
    fuse_session* Session = nullptr;
    fuse_loop_config* Config = nullptr;
    std::thread Loop;
    bool Mounted = false;
};

void FuseRoundTrip(benchmark::State& State) {
    FuseRig Rig((int)State.range(0));
    if (!Rig.Ready()) {
        State.SkipWithError(("FUSE not available: " + Rig.Why).c_str());
        for (auto _ : State) {
        }
        return;
    }
    uint64_t Before = GetattrCalls.load();
    uint64_t Calls = 0;
    {
        tarvo_bench::ClosedLoop Loop([](int) {},
                                     [&](int) {
                                         struct stat Attributes;
                                         return stat(Rig.Dir.c_str(), &Attributes) == 0;
                                     },
                                     [](int) {});
        tarvo_bench::RunIterations(State, Loop);
        Calls =
            State.iterations() * tarvo_bench::ApplicationThreads * tarvo_bench::CallsPerIteration;
    }
    // One getattr per stat() shows that nothing was cached.
    State.counters["getattr_per_stat"] =
        Calls == 0 ? 0.0 : (double)(GetattrCalls.load() - Before) / (double)Calls;
}

BENCHMARK(FuseRoundTrip)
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
