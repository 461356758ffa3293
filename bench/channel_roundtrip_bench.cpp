// Request round trips through the whole channel, on the hosted kernel with
// the real clock: an application process's threads each flush their own
// handle to the volume (NtFlushBuffersFile: handle lookup, IRP allocation,
// the driver's dispatch, the record, parking), the delivery thread hands the
// record to a waiting service thread (IOCTL_EVENT_WAIT completion), the
// service process answers (IOCTL_EVENT_REPLY: matching, the completion
// routine) and the application's call returns. The service hands its
// answers over together with its next wait (IOCTL_EVENT_REPLY_WAIT). Run with 1 application
// thread and 1 service thread (latency), 8 and 8 (throughput, batching off
// and on), and 1 and 1 with 1,000 and 10,000 other requests parked,
// unanswered, on the volume (the cost of a round trip as the parked list
// grows, and of tearing such a volume down). TARVO_EXTRA_CHECKS=0 switches
// the verifier's extra checks off, to measure the kernel without them.
//
// The mount is built by hand (tests/support/hand_made_mount.h) and the
// volume's flush dispatch is a stand-in for the flush operation, which is
// not built yet: it makes the same 176-byte record and queues it the same
// way. The parked requests are reads, which a stand-in read dispatch parks
// the same way and the service never answers.
#include <time.h>

#include <chrono>
#include <memory>

#include "core/dispatch.h"
#include "core/driver.h"
#include "hosted/kernel.h"
#include "hosted/process.h"
#include "hosted/user.h"
#include "hosted/verifier.h"
#include "roundtrip_harness.h"
#include "support/hand_made_mount.h"

namespace {

constexpr const char16_t* VolumeDeviceName = u"\\Device\\TarvoBenchVolume";

// What the flush operation will do: a record for the service, parked until
// its reply. Runs with the thread set-up of the top-level dispatch.
NTSTATUS BenchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    if (Vcb == nullptr) {
        TarvoCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    KeEnterCriticalRegion();
    NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES;
    PEVENT_REQUEST Record = TarvoAllocateRequest(Vcb->Dcb, Irp, TARVO_REQUEST_FIXED_SIZE, nullptr);
    if (Record != nullptr) {
        Status = TarvoQueueRequest(DeviceObject, Irp, Record, 0);
    }
    if (Status != STATUS_PENDING) {
        TarvoCompleteIrp(Irp, Status, 0);
    }
    KeLeaveCriticalRegion();
    return Status;
}

// A read the service never answers: it stays parked until the volume goes.
NTSTATUS BenchParkedRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return BenchFlush(DeviceObject, Irp);
}

HANDLE OpenVolume(ULONG Options) {
    UNICODE_STRING Name;
    RtlInitUnicodeString(&Name, VolumeDeviceName);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK Iosb;
    HANDLE Handle = nullptr;
    NTSTATUS Status = NtCreateFile(&Handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &Attributes,
                                   &Iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                   Options, nullptr, 0);
    return NT_SUCCESS(Status) ? Handle : nullptr;
}

// The driver loaded, one mount, the delivery thread, and the service
// process with its worker threads in the wait/reply loop.
class ChannelRig {
  public:
    ChannelRig(int ServiceThreads, bool Batching) {
        hosted::BootOptions Options;
        Options.TestClock = false;
        hosted::verifier::SetExtraChecksFromEnvironment();
        hosted::Boot(Options);
        hosted::LoadDriver(u"VantorQuillon", DriverEntry, &Driver);
        Global = TarvoGetGlobal(Driver);
        Mount.Create(Driver, Global, VolumeDeviceName);
        Mount.Dcb->BatchingEnabled = Batching;
        // Parked requests outlive the run.
        Mount.Dcb->IrpTimeout = 300000;
        Driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = BenchFlush;
        Driver->MajorFunction[IRP_MJ_READ] = BenchParkedRead;
        TarvoStartDeliveryThread(Mount.Dcb);

        Service = hosted::ps::CreateProcess("service");
        Application = hosted::ps::CreateProcess("application");
        Serving.store(ServiceThreads);
        for (int Index = 0; Index < ServiceThreads; ++Index) {
            Workers.emplace_back([this, Batching] {
                Serve(Batching);
                Serving.fetch_sub(1);
            });
        }
    }

    ~ChannelRig() {
        Stopping.store(true);
        // Ending the service process cancels its waits and closes its
        // handles, as a service that exits does; a wait a worker sent in
        // between is cancelled as the unmount would.
        hosted::ps::TerminateProcess(Service);
        while (Serving.load() != 0) {
            TarvoCancelQueue(&Mount.Dcb->ServiceWaitList);
            std::this_thread::yield();
        }
        for (std::thread& Worker : Workers) {
            Worker.join();
        }
        hosted::ps::ReleaseProcess(Service);
        hosted::ps::TerminateProcess(Application);
        hosted::ps::ReleaseProcess(Application);
        Mount.StopThreads();
        Mount.Drain();
        Mount.Destroy();
        hosted::UnloadDriver(Driver);
        hosted::Shutdown();
        std::string Findings = hosted::verifier::Check();
        if (!Findings.empty()) {
            std::fprintf(stderr, "verifier:\n%s", Findings.c_str());
        }
    }

    // Sends Count reads from the application process on a handle of their
    // own, without waiting: each is parked until the teardown cancels it.
    // Returns once the service has been handed all of them.
    void Park(int Count) {
        if (Count == 0) {
            return;
        }
        hosted::ps::AttachThread(Application);
        ParkHandle = OpenVolume(0);
        ParkIosb.resize(Count);
        for (int I = 0; I < Count; ++I) {
            LARGE_INTEGER Offset{};
            NtReadFile(ParkHandle, nullptr, nullptr, nullptr, &ParkIosb[I], &ParkByte, 1, &Offset,
                       nullptr);
        }
        hosted::ps::AttachThread(nullptr);
        while (Unanswered.load() < Count) {
            std::this_thread::yield();
        }
    }

    PEPROCESS Application = nullptr;

  private:
    // One service worker. It keeps two waits in flight, as a service that
    // wants records while it answers others does: while it handles what one
    // wait brought, the other can already be filled.
    struct PostedWait {
        HANDLE Event = nullptr;
        IO_STATUS_BLOCK Iosb{};
        std::vector<UCHAR> Records;
        // The replies its request carries, kept until it completes.
        std::vector<UCHAR> Replies;
    };

    // Parks Wait again; with Replies, hands them over in the same call
    // (IOCTL_EVENT_REPLY_WAIT), as the service library does.
    static NTSTATUS Post(HANDLE Volume, PostedWait& Wait, const std::vector<UCHAR>& Replies = {}) {
        return NtDeviceIoControlFile(Volume, Wait.Event, nullptr, nullptr, &Wait.Iosb,
                                     Replies.empty() ? IOCTL_EVENT_WAIT : IOCTL_EVENT_REPLY_WAIT,
                                     Replies.empty() ? nullptr : const_cast<UCHAR*>(Replies.data()),
                                     (ULONG)Replies.size(), Wait.Records.data(),
                                     (ULONG)Wait.Records.size());
    }

    void Serve(bool Batching) {
        hosted::ps::Attach Attached(Service);
        HANDLE Volume = OpenVolume(0);
        if (Volume == nullptr) {
            return;
        }
        PostedWait Waits[2];
        bool Posted[2] = {false, false};
        for (PostedWait& Wait : Waits) {
            NtCreateEvent(&Wait.Event, 0x1F0003, nullptr, NotificationEvent, FALSE);
            Wait.Records.resize(Batching ? 65536 : 4096);
        }
        std::vector<ULONG> Serials;
        std::vector<UCHAR> Replies;
        bool Failed = false;
        for (int I = 0; I < 2 && !Failed; ++I) {
            Posted[I] = true;
            Failed = !NT_SUCCESS(Post(Volume, Waits[I]));
        }
        for (int Next = 0; !Failed && !Stopping.load(); Next ^= 1) {
            PostedWait& Wait = Waits[Next];
            NtWaitForSingleObject(Wait.Event, FALSE, nullptr);
            Posted[Next] = false;
            if (Wait.Iosb.Status != STATUS_SUCCESS) {
                break;
            }
            Serials.clear();
            for (size_t At = 0; At + sizeof(EVENT_REQUEST) <= Wait.Iosb.Information;) {
                const EVENT_REQUEST* Record = (const EVENT_REQUEST*)(Wait.Records.data() + At);
                if (Record->MajorFunction == IRP_MJ_READ) {
                    Unanswered.fetch_add(1);
                } else {
                    Serials.push_back(Record->SerialNumber);
                }
                At += Record->Length;
            }
            NtResetEvent(Wait.Event, nullptr);
            // Each record is answered with success (a batch in serial order
            // when the mount batches); the last reply buffer goes with the
            // wait posted again.
            std::sort(Serials.begin(), Serials.end());
            Replies.assign(Serials.size() * sizeof(EVENT_INFORMATION), 0);
            for (size_t I = 0; I < Serials.size(); ++I) {
                EVENT_INFORMATION* Reply = (EVENT_INFORMATION*)(Replies.data() + I * 48);
                Reply->SerialNumber = Serials[I];
                Reply->Status = STATUS_SUCCESS;
            }
            size_t Step = Batching ? Replies.size() : sizeof(EVENT_INFORMATION);
            IO_STATUS_BLOCK Iosb{};
            size_t At = 0;
            for (; Step != 0 && At + Step < Replies.size(); At += Step) {
                NtDeviceIoControlFile(Volume, nullptr, nullptr, nullptr, &Iosb, IOCTL_EVENT_REPLY,
                                      Replies.data() + At, (ULONG)Step, nullptr, 0);
            }
            Wait.Replies.assign(Replies.begin() + (ptrdiff_t)At, Replies.end());
            Posted[Next] = true;
            if (!NT_SUCCESS(Post(Volume, Wait, Wait.Replies))) {
                break;
            }
        }
        // A wait still in flight ends with the process (or the drain).
        for (int I = 0; I < 2; ++I) {
            if (Posted[I]) {
                NtWaitForSingleObject(Waits[I].Event, FALSE, nullptr);
            }
            NtClose(Waits[I].Event);
        }
        NtClose(Volume);
    }

    PDRIVER_OBJECT Driver = nullptr;
    PTARVO_GLOBAL Global = nullptr;
    tarvo_test::HandMadeMount Mount;
    PEPROCESS Service = nullptr;
    std::vector<std::thread> Workers;
    std::atomic<bool> Stopping{false};
    std::atomic<int> Serving{0};
    std::atomic<int> Unanswered{0};
    HANDLE ParkHandle = nullptr;
    std::vector<IO_STATUS_BLOCK> ParkIosb;
    UCHAR ParkByte = 0;
};

// The CPU time the calling thread has used so far, in milliseconds.
double ThreadCpuMs() {
    timespec Now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
    return Now.tv_sec * 1e3 + Now.tv_nsec * 1e-6;
}

void ChannelRoundTrip(benchmark::State& State) {
    int Applications = (int)State.range(1);
    auto Rig = std::make_unique<ChannelRig>((int)State.range(0), State.range(2) != 0);
    Rig->Park((int)State.range(3));
    std::vector<HANDLE> Handles(Applications);
    {
        tarvo_bench::ClosedLoop Loop(
            [&](int Index) {
                hosted::ps::AttachThread(Rig->Application);
                Handles[Index] = OpenVolume(0);
            },
            [&](int Index) {
                IO_STATUS_BLOCK Iosb;
                return NtFlushBuffersFile(Handles[Index], &Iosb) == STATUS_SUCCESS;
            },
            [&](int Index) {
                NtClose(Handles[Index]);
                hosted::ps::AttachThread(nullptr);
            },
            Applications);
        tarvo_bench::RunIterations(State, Loop);
    }
    // The teardown cancels every parked request: its cost should grow with
    // their number, no faster. The cancellations, completions and final
    // stages all run on this thread, so its CPU time is the teardown's work;
    // the wall time adds the waits for the service's threads to end, which
    // on a busy machine can outweigh the work.
    auto Before = std::chrono::steady_clock::now();
    double CpuBefore = ThreadCpuMs();
    Rig.reset();
    State.counters["teardown_cpu_ms"] = ThreadCpuMs() - CpuBefore;
    State.counters["teardown_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Before)
            .count();
}

BENCHMARK(ChannelRoundTrip)
    ->ArgNames({"service_threads", "app_threads", "batching", "parked"})
    ->Args({1, 1, 0, 0})
    ->Args({8, 8, 0, 0})
    ->Args({8, 8, 1, 0})
    ->Args({1, 1, 0, 1000})
    ->Args({1, 1, 0, 10000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
