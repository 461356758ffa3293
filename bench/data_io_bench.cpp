// Data through the whole road beside its peers on the same machine, in the
// same run: reads and writes of one 64 MiB file by an application's
// threads on memfs through the driver and the service library (hosted
// kernel, real clock), on a minimal Linux FUSE file system holding its
// file in memory and opened with direct_io (so every call reaches it), and
// plain memcpy between two buffers of the same size as the bound.
//
//   Random4K/<peer>/<read|write>/threads:N  4 KiB at random 4 KiB-aligned
//                                           offsets: ops/s, p50 and p99 (us)
//   Sequential1M/<peer>/<read|write>        1 MiB pieces one after the other
//                                           by one thread: GB/s
//
// FUSE is built only when libfuse3 is found; a FUSE run that cannot mount
// says why and is skipped. bench/run_data_io.sh builds and runs it all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "memfs_rig.h"

#ifdef TARVO_BENCH_FUSE
#include <fcntl.h>

#include "fuse_rig.h"
#endif

namespace {

namespace native = tarvo::service::native;
using Clock = std::chrono::steady_clock;

// The size must stay a multiple of both Small and Large: 64 MiB is 16,384 blocks of 4 KiB or 64
// pieces of 1 MiB, so no random or sequential transfer runs past the end of the file.
constexpr size_t FileBytes = 64u << 20;
constexpr size_t Small = 4096;
constexpr size_t Large = 1u << 20;
constexpr size_t RandomOpsPerThread = 4000;
constexpr size_t SequentialPasses = 2; // over the whole file

// One peer's way of moving bytes: Setup for a thread, then Transfer calls.
struct Peer {
    // Does nothing unless replaced, so a peer with no per-thread state, such as memcpy, sets
    // Transfer alone.
    std::function<void(int Thread)> Setup = [](int) {};
    // Returns true only if all Length bytes were moved. It has no default, so each AsPeer must set
    // it. RunRandom calls it from several threads at once, and Thread is the index under which a
    // peer finds that thread's own handle.
    std::function<bool(int Thread, bool Write, void* Buffer, size_t Length, uint64_t Offset)>
        Transfer;
    std::function<void(int Thread)> Teardown = [](int) {};
};

// Once SkipWithError has been called the state loop yields no iterations, so its empty body never
// runs and the benchmark is reported with Why instead of a time.
void Skip(benchmark::State& State, const std::string& Why) {
    State.SkipWithError(Why.c_str());
    for (auto _ : State) {
    }
}

// Threads × OpsPerThread calls; manual time is the wall time of the whole
// batch, latencies are per call.
void RunRandom(benchmark::State& State, Peer& P, int Threads, bool Write) {
    // Latencies, failures, seconds and operations gather over all iterations, so the counters set
    // at the end describe the whole run and not the last batch.
    std::vector<double> Latencies;
    std::atomic<uint64_t> Failures{0};
    double Seconds = 0;
    uint64_t Ops = 0;
    for (auto _ : State) {
        // Sized before the workers start and not resized while they run, so each thread can append
        // to its own element without a lock.
        std::vector<std::vector<double>> PerThread(Threads);
        std::vector<std::thread> Workers;
        // The batch clock starts before the threads are created and stops after the last join, so
        // ops_per_s includes thread start, Setup and Teardown. The per-call latencies leave these
        // out.
        auto Start = Clock::now();
        for (int T = 0; T < Threads; ++T) {
            Workers.emplace_back([&, T] {
                P.Setup(T);
                // The fixed seed gives thread T the same offsets in each iteration and for each
                // peer, while different threads get different sequences.
                std::mt19937_64 Random(T + 1);
                std::vector<UCHAR> Buffer(Small, (UCHAR)T);
                PerThread[T].reserve(RandomOpsPerThread);
                for (size_t I = 0; I < RandomOpsPerThread; ++I) {
                    // Picks one of 16,384 blocks. A draw of 20,000 leaves 3,616, which is offset
                    // 14,811,136; the last block, 16,383, ends exactly at the end of the file.
                    uint64_t Offset = (Random() % (FileBytes / Small)) * Small;
                    auto Before = Clock::now();
                    if (!P.Transfer(T, Write, Buffer.data(), Small, Offset)) {
                        // A failed call still adds its latency and counts as an operation, so the
                        // rates and percentiles must be read together with the "failed" counter.
                        Failures++;
                    }
                    PerThread[T].push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - Before).count());
                }
                P.Teardown(T);
            });
        }
        for (auto& W : Workers) {
            W.join();
        }
        double Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
        State.SetIterationTime(Elapsed);
        Seconds += Elapsed;
        Ops += Threads * RandomOpsPerThread;
        for (auto& L : PerThread) {
            Latencies.insert(Latencies.end(), L.begin(), L.end());
        }
    }
    std::sort(Latencies.begin(), Latencies.end());
    auto At = [&](double Q) {
        // Takes a sample at a truncated rank, without interpolation; the samples must already be
        // sorted. With 8 threads and 3 iterations there are 96,000 samples, and Q = 0.99 gives
        // 0.99 * 95,999 = 95,039.01, so index 95,039.
        return Latencies.empty() ? 0.0 : Latencies[(size_t)(Q * (double)(Latencies.size() - 1))];
    };
    State.counters["ops_per_s"] = Seconds > 0 ? (double)Ops / Seconds : 0;
    State.counters["p50_us"] = At(0.50);
    State.counters["p99_us"] = At(0.99);
    State.counters["GB_per_s"] = 0; // every run carries every counter
    State.counters["failed"] = (double)Failures.load();
}

// Runs on the benchmark's own thread as thread 0. Unlike RunRandom, Setup and Teardown lie outside
// the timed part, so only the transfers and the loop around them are measured.
void RunSequential(benchmark::State& State, Peer& P, bool Write) {
    std::vector<UCHAR> Buffer(Large, 0x5A);
    uint64_t Bytes = 0;
    uint64_t Failures = 0;
    double Seconds = 0;
    P.Setup(0);
    for (auto _ : State) {
        auto Start = Clock::now();
        // One iteration makes 2 * 64 = 128 transfers, or 134,217,728 bytes.
        for (size_t Pass = 0; Pass < SequentialPasses; ++Pass) {
            for (uint64_t Offset = 0; Offset < FileBytes; Offset += Large) {
                if (!P.Transfer(0, Write, Buffer.data(), Large, Offset)) {
                    Failures++;
                }
                Bytes += Large;
            }
        }
        double Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
        State.SetIterationTime(Elapsed);
        Seconds += Elapsed;
    }
    P.Teardown(0);
    // GB here is 10^9 bytes, not GiB: one iteration taking 0.05 s gives about 2.68 GB/s and 2,560
    // ops/s.
    State.counters["GB_per_s"] = Seconds > 0 ? (double)Bytes / Seconds / 1e9 : 0;
    State.counters["ops_per_s"] = Seconds > 0 ? (double)(Bytes / Large) / Seconds : 0;
    State.counters["p50_us"] = 0;
    State.counters["p99_us"] = 0;
    State.counters["failed"] = (double)Failures;
}

// ---------------------------------------------------------------------------
// Tarvo: memfs on M: through the driver.

class TarvoRig {
  public:
    // An empty Why is the sign of success. After an early return Handles may still be empty, so
    // callers must check Why before they use AsPeer.
    TarvoRig() : Rig(8) {
        if (!Rig.Ready()) {
            Why = Rig.Why;
            return;
        }
        // The file, written once through the volume.
        Handles.resize(8);
        // Held in a local so that it lasts through the open, the writes and the close below.
        std::shared_ptr<void> Acting = native::ActFor(Rig.Application);
        HANDLE H = OpenFile();
        if (H == nullptr) {
            Why = "the benchmark file cannot be opened";
            return;
        }
        std::vector<UCHAR> Piece(Large, 0xA5);
        for (uint64_t Offset = 0; Offset < FileBytes; Offset += Large) {
            // A short write counts as a failure too. The loop is left with break, not return, so
            // that the handle is still closed.
            if (native::WriteFile(H, Piece.data(), Large, (LONGLONG)Offset).Information != Large) {
                Why = "the benchmark file cannot be written";
                break;
            }
        }
        native::Close(H);
    }

    // FILE_OPEN_IF lets one function serve both uses: the constructor's call creates the file if
    // it is absent, and the calls from Setup open the existing one. Opening for synchronous I/O
    // means a read or write returns with its final byte count, which Transfer compares with
    // Length.
    static HANDLE OpenFile() {
        native::FileOpen Request;
        Request.Path = u"\\??\\M:\\bench.bin";
        Request.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        Request.Disposition = FILE_OPEN_IF;
        Request.Options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
        HANDLE Handle = nullptr;
        return NT_SUCCESS(native::OpenFile(Request, &Handle).Status) ? Handle : nullptr;
    }

    // The callbacks capture this, so the Peer must not outlive the rig.
    Peer AsPeer() {
        Peer P;
        P.Setup = [this](int T) {
            // The thread joins the application process before it opens its handle, and Teardown
            // closes the handle before it detaches. That order keeps the open, the transfers and
            // the close in the same process.
            hosted::ps::AttachThread(Rig.Application);
            Handles[T] = OpenFile();
        };
        P.Transfer = [this](int T, bool Write, void* Buffer, size_t Length, uint64_t Offset) {
            native::IoResult R =
                Write ? native::WriteFile(Handles[T], Buffer, (ULONG)Length, (LONGLONG)Offset)
                      : native::ReadFile(Handles[T], Buffer, (ULONG)Length, (LONGLONG)Offset);
            return NT_SUCCESS(R.Status) && R.Information == Length;
        };
        P.Teardown = [this](int T) {
            // Setup has no way to report a failed open, so the handle can be null here.
            if (Handles[T] != nullptr) {
                native::Close(Handles[T]);
            }
            hosted::ps::AttachThread(nullptr);
        };
        return P;
    }

    std::string Why;

  private:
    tarvo_bench::MemFsRig Rig;
    std::vector<HANDLE> Handles;
};

// One rig for the whole run: booting the kernel per benchmark would time
// the boot, not the data.
TarvoRig& Tarvo() {
    // Built on the first call, which the benchmark functions make before their state loop, so the
    // boot and the 64 MiB fill are not timed. A run that selects no Tarvo benchmark never builds
    // it.
    static TarvoRig Rig;
    return Rig;
}

void TarvoRandom4K(benchmark::State& State) {
    if (!Tarvo().Why.empty()) {
        return Skip(State, Tarvo().Why);
    }
    Peer P = Tarvo().AsPeer();
    RunRandom(State, P, (int)State.range(1), State.range(0) != 0);
}

void TarvoSequential1M(benchmark::State& State) {
    if (!Tarvo().Why.empty()) {
        return Skip(State, Tarvo().Why);
    }
    Peer P = Tarvo().AsPeer();
    RunSequential(State, P, State.range(0) != 0);
}

// ---------------------------------------------------------------------------
// memcpy: the same transfers between two buffers of the file's size.

struct MemcpyRig {
    // Filling the buffer touches its pages up front, so first-touch page faults do not fall into
    // the timed copies.
    std::vector<UCHAR> File = std::vector<UCHAR>(FileBytes, 0xA5);
    Peer AsPeer() {
        Peer P;
        P.Transfer = [this](int, bool Write, void* Buffer, size_t Length, uint64_t Offset) {
            if (Write) {
                std::memcpy(File.data() + Offset, Buffer, Length);
            } else {
                std::memcpy(Buffer, File.data() + Offset, Length);
            }
            // Makes the compiler treat memory as observed, so it cannot drop copies whose result
            // is never read.
            benchmark::ClobberMemory();
            return true;
        };
        return P;
    }
};

void MemcpyRandom4K(benchmark::State& State) {
    static MemcpyRig Rig;
    Peer P = Rig.AsPeer();
    RunRandom(State, P, (int)State.range(1), State.range(0) != 0);
}

void MemcpySequential1M(benchmark::State& State) {
    static MemcpyRig Rig;
    Peer P = Rig.AsPeer();
    RunSequential(State, P, State.range(0) != 0);
}

// ---------------------------------------------------------------------------
// Linux FUSE: one file in memory, opened with direct_io.

#ifdef TARVO_BENCH_FUSE

constexpr fuse_ino_t FileInode = 2;
std::vector<char> FuseFile(FileBytes, (char)0xA5);

// Asks for write requests of up to 1 MiB, the size of one sequential piece. FuseWrite works from
// the offset and size of each request, so smaller ones are handled as well.
void FuseInit(void*, fuse_conn_info* Connection) {
    Connection->max_write = Large;
}

struct stat AttributesOf(fuse_ino_t Inode) {
    return tarvo_bench::FuseAttributes(Inode, (off_t)FileBytes);
}

// Knows a single name in the root and answers ENOENT for the rest. Both timeouts in Entry stay
// zero, so the kernel does not keep the name or the attributes for later calls.
void FuseLookup(fuse_req_t Request, fuse_ino_t Parent, const char* Name) {
    if (Parent != FUSE_ROOT_ID || std::strcmp(Name, "bench.bin") != 0) {
        fuse_reply_err(Request, ENOENT);
        return;
    }
    fuse_entry_param Entry{};
    Entry.ino = FileInode;
    Entry.attr = AttributesOf(FileInode);
    fuse_reply_entry(Request, &Entry);
}

void FuseGetattr(fuse_req_t Request, fuse_ino_t Inode, fuse_file_info*) {
    struct stat A = AttributesOf(Inode);
    fuse_reply_attr(Request, &A, 0.0);
}

void FuseOpen(fuse_req_t Request, fuse_ino_t, fuse_file_info* Info) {
    Info->direct_io = 1;
    fuse_reply_open(Request, Info);
}

void FuseRead(fuse_req_t Request, fuse_ino_t, size_t Size, off_t Offset, fuse_file_info*) {
    // Clamping the offset first keeps the subtraction below from wrapping. A 4,096-byte read
    // starting 2,048 bytes before the end returns 2,048 bytes, and one at or past the end returns
    // none, which means end of file.
    size_t At = std::min<size_t>((size_t)Offset, FileBytes);
    size_t Count = std::min(Size, FileBytes - At);
    fuse_reply_buf(Request, FuseFile.data() + At, Count);
}

void FuseWrite(fuse_req_t Request, fuse_ino_t, const char* Buffer, size_t Size, off_t Offset,
               fuse_file_info*) {
    // The file has a fixed size: bytes past its end are not stored, and the reply gives the
    // shortened count, which Transfer then reports as a failure.
    size_t At = std::min<size_t>((size_t)Offset, FileBytes);
    size_t Count = std::min(Size, FileBytes - At);
    std::memcpy(FuseFile.data() + At, Buffer, Count);
    fuse_reply_write(Request, Count);
}

// The FUSE session with the data operations, and one descriptor of the
// file per thread.
class FuseDataRig {
  public:
    // The 8 slots match the largest thread count in RandomArguments, so raising that count means
    // enlarging this vector and TarvoRig's Handles. The value -1 marks a slot with no open
    // descriptor.
    explicit FuseDataRig(int Workers) : Rig(Workers, Operations()), Fds(8, -1) {}
    static fuse_lowlevel_ops Operations() {
        fuse_lowlevel_ops Ops{};
        Ops.init = FuseInit;
        Ops.lookup = FuseLookup;
        Ops.getattr = FuseGetattr;
        Ops.open = FuseOpen;
        Ops.read = FuseRead;
        Ops.write = FuseWrite;
        return Ops;
    }
    Peer AsPeer() {
        Peer P;
        P.Setup = [this](int T) { Fds[T] = open((Rig.Dir + "/bench.bin").c_str(), O_RDWR); };
        P.Transfer = [this](int T, bool Write, void* Buffer, size_t Length, uint64_t Offset) {
            // pread and pwrite take the offset with the call, so no seek is needed. If open
            // failed, the descriptor is -1, the call returns -1 and the transfer counts as failed.
            ssize_t Done = Write ? pwrite(Fds[T], Buffer, Length, (off_t)Offset)
                                 : pread(Fds[T], Buffer, Length, (off_t)Offset);
            return Done == (ssize_t)Length;
        };
        P.Teardown = [this](int T) {
            if (Fds[T] >= 0) {
                close(Fds[T]);
            }
        };
        return P;
    }
    bool Ready() const { return Rig.Ready(); }
    const std::string& Why() const { return Rig.Why; }

  private:
    tarvo_bench::FuseRig Rig;
    std::vector<int> Fds;
};

FuseDataRig& Fuse() {
    static FuseDataRig Rig(8);
    return Rig;
}

void FuseRandom4K(benchmark::State& State) {
    if (!Fuse().Ready()) {
        return Skip(State, "FUSE not available: " + Fuse().Why());
    }
    Peer P = Fuse().AsPeer();
    RunRandom(State, P, (int)State.range(1), State.range(0) != 0);
}

void FuseSequential1M(benchmark::State& State) {
    if (!Fuse().Ready()) {
        return Skip(State, "FUSE not available: " + Fuse().Why());
    }
    Peer P = Fuse().AsPeer();
    RunSequential(State, P, State.range(0) != 0);
}

#endif

// The order of the arguments is a contract with the Random4K functions: range(0) is the write flag
// and range(1) the thread count.
void RandomArguments(benchmark::internal::Benchmark* B) {
    B->ArgNames({"write", "threads"});
    for (int Write : {0, 1}) {
        for (int Threads : {1, 8}) {
            B->Args({Write, Threads});
        }
    }
    // Manual time is needed because the run functions report their own wall time through
    // SetIterationTime. The fixed 3 iterations give each peer the same number of operations:
    // 12,000 with one thread and 96,000 with eight.
    B->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

void SequentialArguments(benchmark::internal::Benchmark* B) {
    B->ArgName("write")->Arg(0)->Arg(1);
    B->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(TarvoRandom4K)->Apply(RandomArguments);
#ifdef TARVO_BENCH_FUSE
BENCHMARK(FuseRandom4K)->Apply(RandomArguments);
#endif
BENCHMARK(MemcpyRandom4K)->Apply(RandomArguments);
BENCHMARK(TarvoSequential1M)->Apply(SequentialArguments);
#ifdef TARVO_BENCH_FUSE
BENCHMARK(FuseSequential1M)->Apply(SequentialArguments);
#endif
BENCHMARK(MemcpySequential1M)->Apply(SequentialArguments);

} // namespace

BENCHMARK_MAIN();
