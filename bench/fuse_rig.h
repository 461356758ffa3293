// A minimal low-level FUSE file system mounted in this process for the
// benchmarks that compare Tarvo with Linux FUSE on the same machine: a
// fresh directory under /tmp, a session with the operations the benchmark
// gives, and its multi-threaded loop with one cloned /dev/fuse descriptor
// per worker. When FUSE cannot be mounted here, Ready() is false and Why
// says why.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "roundtrip_harness.h"

namespace tarvo_bench {

// What the FUSE peers answer for an inode: the root is a directory, every
// other inode a file of Size bytes.
inline struct stat FuseAttributes(fuse_ino_t Inode, off_t Size = 0) {
    struct stat A {};
    A.st_ino = Inode;
    if (Inode == FUSE_ROOT_ID) {
        A.st_mode = S_IFDIR | 0755;
        A.st_nlink = 2;
    } else {
        A.st_mode = S_IFREG | 0644;
        A.st_nlink = 1;
        A.st_size = Size;
    }
    return A;
}

// A mounted session and the thread running its loop.
class FuseRig {
  public:
    FuseRig(int Workers, const fuse_lowlevel_ops& Ops) {
        char Template[] = "/tmp/tarvo-fuse-XXXXXX";
        if (mkdtemp(Template) == nullptr) {
            Why = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        Dir = Template;
        const char* Argv[] = {"tarvo_fuse_bench", "-o", "fsname=tarvobench,noatime"};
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

// Mounts a FUSE file system with Ops and State.range(0) workers and runs
// the closed loop of Call on it with Applications threads; returns the
// calls made (0 when FUSE could not be mounted, and the benchmark is then
// skipped saying why).
inline uint64_t RunOnFuse(benchmark::State& State, const fuse_lowlevel_ops& Ops,
                          const std::function<bool(const std::string& Dir, int Index)>& Call,
                          int Applications = ApplicationThreads) {
    FuseRig Rig((int)State.range(0), Ops);
    if (!Rig.Ready()) {
        State.SkipWithError(("FUSE not available: " + Rig.Why).c_str());
        for (auto _ : State) {
        }
        return 0;
    }
    ClosedLoop Loop([](int) {}, [&](int Index) { return Call(Rig.Dir, Index); }, [](int) {},
                    Applications);
    RunIterations(State, Loop);
    return State.iterations() * Applications * CallsPerIteration;
}

} // namespace tarvo_bench
