// Subcommands. Each runs inside the session RunScript opened, so a whole
// scenario (load, mount, use, unmount) is one invocation, and every run
// ends with the verifier's verdict: the operator sees both what the driver
// did and that it left nothing behind.
#include "tarvo/commands.h"

#include <cstring>

#include "channel/protocol.h"
#include "hosted/mountmgr.h"
#include "hosted/process.h"
#include "mount/mount.h"
#include "platform/disk.h"
#include "service/native_calls.h"
#include "tarvo/mount_point.h"
#include "tarvo/option_values.h"
#include "tarvo/show.h"

namespace tarvo::cli {
namespace {

std::u16string Widen(const std::string& Text) {
    return std::u16string(Text.begin(), Text.end());
}

// Prints the verifier's findings; returns the exit code they mean.
int Verdict(const std::vector<std::string>& Findings) {
    if (Findings.empty()) {
        std::printf("Verifier: clean (nothing leaked, every request completed once).\n");
        return 0;
    }
    std::printf("Verifier: %zu finding(s):\n", Findings.size());
    for (const auto& F : Findings) {
        std::printf("  %s\n", F.c_str());
    }
    return 3;
}

int Usage(const char* Name) {
    const Command* C = FindCommand(Name);
    std::fprintf(stderr, "tarvo: usage: %s\n", C != nullptr ? C->Usage : Name);
    return 64;
}

// The path an application opens to reach a mount point: a drive letter
// ("M:") is "\??\M:"; a directory ("C:\mnt\x") is "\??\C:\mnt\x".
std::u16string ApplicationPath(const std::u16string& MountPoint) {
    std::u16string Point = MountPoint;
    while (Point.size() > 2 && Point.back() == u'\\') {
        Point.pop_back();
    }
    if (Point.size() == 1) {
        Point += u':';
    }
    return u"\\??\\" + Point;
}

int RunDevices(Context&, const Arguments&) {
    std::printf("Driver objects, devices and links:\n");
    ShowNames(stdout, u"VantorQuillon");
    ShowNames(stdout, u"\\Device\\Volume{");
    return 0;
}

int RunEventLog(Context&, const Arguments&) {
    std::printf("System event log:\n");
    ShowEventLog(stdout);
    return 0;
}

int RunDebugger(Context&, const Arguments&) {
    std::printf("Kernel debugger output:\n");
    ShowDebuggerOutput(stdout);
    return 0;
}

// Reads the value of a numeric mount option: a number from Minimum to
// Maximum, or 0 when Zero allows it (the option's "none" or default).
bool MountNumber(const std::string& Option, const std::string& Text, uint64_t Minimum,
                 uint64_t Maximum, bool Zero, const char* Takes, uint64_t& Value) {
    if (ParseNumber(Text, 0, Maximum, Value) && ((Zero && Value == 0) || Value >= Minimum)) {
        return true;
    }
    std::fprintf(stderr, "tarvo: mount: %s takes %s; not '%s'\n", Option.c_str(), Takes,
                 Text.c_str());
    return false;
}

int RunMount(Context& Ctx, const Arguments& Args) {
    if (Args.empty()) {
        return Usage("mount");
    }
    service::MountOptions Options;
    Options.MountPoint = Widen(Args[0]);
    for (size_t i = 1; i < Args.size(); ++i) {
        const std::string& A = Args[i];
        bool HasValue = i + 1 < Args.size();
        uint64_t Value = 0;
        if (A == "--flag" && HasValue) {
            Options.Flags.push_back(Args[++i]);
        } else if (A == "--timeout" && HasValue) {
            if (!MountNumber(
                    A, Args[++i], TARVO_IRP_TIMEOUT_MINIMUM_MS, TARVO_IRP_TIMEOUT_MAXIMUM_MS, true,
                    "milliseconds from 15000 to 300000, or 0 for the driver's default", Value)) {
                return Usage("mount");
            }
            Options.TimeoutMs = static_cast<uint32_t>(Value);
        } else if (A == "--threads" && HasValue) {
            if (!MountNumber(A, Args[++i], 1, service::MaximumThreads, false,
                             "a count from 1 to 64", Value)) {
                return Usage("mount");
            }
            Options.Threads = static_cast<unsigned>(Value);
        } else if (A == "--gc-interval" && HasValue) {
            if (!MountNumber(A, Args[++i], TARVO_FCB_GC_MINIMUM_INTERVAL_MS, UINT32_MAX, true,
                             "milliseconds, 500 or more, or 0 for no collector", Value)) {
                return Usage("mount");
            }
            Options.GcIntervalMs = static_cast<uint32_t>(Value);
        } else {
            std::fprintf(stderr, "tarvo: mount: unknown or incomplete option '%s'\n", A.c_str());
            return Usage("mount");
        }
    }
    MountPointName Point = ParseMountPoint(Options.MountPoint);
    if (Ctx.Volumes.Find(Options.MountPoint) != nullptr) {
        std::fprintf(stderr,
                     "tarvo: mount %s refused: a memfs volume is already mounted there in this "
                     "session; unmount it first\n",
                     Args[0].c_str());
        return 1;
    }
    bool Made = false;
    if (std::string Refused = PrepareMountPoint(Point, Made); !Refused.empty()) {
        std::fprintf(stderr, "tarvo: mount %s refused: %s\n", Args[0].c_str(), Refused.c_str());
        return 1;
    }
    if (Made) {
        std::printf("Made the directory %s for the mount point.\n", Narrow(Point.Display).c_str());
    }
    // A directory mount point is a reparse point on an empty directory of
    // C:, made through the mount manager only.
    if (Point.Kind == MountPointKind::Directory) {
        Options.MountPoint = Point.Display;
        bool HasFlag = false;
        for (const auto& F : Options.Flags) {
            HasFlag = HasFlag || F == "use-mount-manager" || F == "TARVO_EVENT_USE_MOUNT_MANAGER";
        }
        if (!HasFlag) {
            Options.Flags.push_back("use-mount-manager");
            std::printf("A directory mount point goes through the mount manager: adding the flag "
                        "use-mount-manager.\n");
        }
    }
    std::string Error;
    if (!Ctx.Volumes.Add(Options, Error)) {
        std::fprintf(stderr, "tarvo: mount %s failed: %s\n", Args[0].c_str(), Error.c_str());
        return 1;
    }
    const Mount* M = Ctx.Volumes.Find(Options.MountPoint);
    const auto& Volume = M->Service->Volume();
    if (std::string Missing = CheckMountedAt(Point, Volume.VolumeDevicePath()); !Missing.empty()) {
        NTSTATUS Status = STATUS_SUCCESS;
        Ctx.Volumes.Remove(Options.MountPoint, Status);
        std::fprintf(stderr, "tarvo: mount %s failed: %s; the volume was unmounted again\n",
                     Args[0].c_str(), Missing.c_str());
        return 1;
    }
    std::printf("Mounted memfs at %s: volume %s, mount id %u%s\n", Args[0].c_str(),
                Narrow(Volume.VolumeDevicePath()).c_str(), static_cast<unsigned>(Volume.MountId),
                M->Service->Batching() ? ", batching" : "");
    return 0;
}

int RunUnmount(Context& Ctx, const Arguments& Args) {
    if (Args.size() != 1) {
        return Usage("unmount");
    }
    NTSTATUS Status = STATUS_SUCCESS;
    if (!Ctx.Volumes.Remove(Widen(Args[0]), Status)) {
        std::fprintf(stderr, "tarvo: nothing is mounted at %s in this session (see: tarvo list)\n",
                     Args[0].c_str());
        return 1;
    }
    if (!NT_SUCCESS(Status)) {
        std::fprintf(stderr, "tarvo: unmounting %s failed with status 0x%08X\n", Args[0].c_str(),
                     static_cast<unsigned>(Status));
        return 1;
    }
    std::printf("Unmounted %s.\n", Args[0].c_str());
    return 0;
}

int RunList(Context& Ctx, const Arguments&) {
    std::printf("Mounted volumes:\n");
    if (Ctx.Volumes.All().empty()) {
        std::printf("  (none)\n");
    }
    for (const auto& M : Ctx.Volumes.All()) {
        const auto& V = M->Service->Volume();
        std::printf("  %-12s %s  mount id %u\n", Narrow(M->MountPoint).c_str(),
                    Narrow(V.VolumeDevicePath()).c_str(), static_cast<unsigned>(V.MountId));
    }
    std::printf("Mount manager links:\n");
    auto Points = hosted::mountmgr::MountPoints();
    if (Points.empty()) {
        std::printf("  (none)\n");
    }
    for (const auto& P : Points) {
        std::printf("  %s -> %s\n", Narrow(P.LinkName).c_str(), Narrow(P.DeviceName).c_str());
    }
    for (const auto& D : hosted::mountmgr::DirectoryMountPoints()) {
        std::printf("  %s -> %s (directory)\n", Narrow(D.Directory).c_str(),
                    Narrow(D.TargetVolume).c_str());
    }
    return 0;
}

int RunMetrics(Context& Ctx, const Arguments& Args) {
    if (Args.size() != 1) {
        return Usage("metrics");
    }
    Mount* M = Ctx.Volumes.Find(Widen(Args[0]));
    if (M == nullptr) {
        std::fprintf(stderr, "tarvo: nothing is mounted at %s in this session (see: tarvo list)\n",
                     Args[0].c_str());
        return 1;
    }
    auto Acting = service::native::ActFor(Ctx.Volumes.ServiceProcess());
    HANDLE Volume = nullptr;
    NTSTATUS Status = service::native::Open(M->Service->Volume().VolumeDevicePath(), &Volume);
    if (!NT_SUCCESS(Status)) {
        std::fprintf(stderr, "tarvo: opening the volume failed with status 0x%08X\n",
                     static_cast<unsigned>(Status));
        return 1;
    }
    VOLUME_METRICS_RESULT Metrics{};
    auto Result = service::native::DeviceControl(Volume, IOCTL_GET_VOLUME_METRICS, nullptr, 0,
                                                 &Metrics, sizeof(Metrics));
    service::native::Close(Volume);
    if (!NT_SUCCESS(Result.Status)) {
        std::fprintf(stderr, "tarvo: reading the metrics failed with status 0x%08X\n",
                     static_cast<unsigned>(Result.Status));
        return 1;
    }
    std::printf("Metrics of %s:\n", Args[0].c_str());
    const struct {
        const char* Name;
        ULONGLONG Value;
    } Rows[] = {
        {"aging runs", Metrics.AgingRunsMetric},
        {"garbage passes", Metrics.GarbagePassesMetric},
        {"forced collections", Metrics.ForcedCollectionsMetric},
        {"FCBs allocated", Metrics.FcbsAllocatedMetric},
        {"FCBs deleted", Metrics.FcbsDeletedMetric},
        {"FCBs reused", Metrics.FcbsReusedMetric},
        {"oversized requests", Metrics.OversizedRequestsMetric},
    };
    for (const auto& R : Rows) {
        std::printf("  %-20s %llu\n", R.Name, static_cast<unsigned long long>(R.Value));
    }
    return 0;
}

// An application's use of the volume: it opens the mount point the way a
// program opens a drive and asks the storage stack which device it is.
int RunUse(Context& Ctx, const Arguments& Args) {
    if (Args.size() != 1) {
        return Usage("use");
    }
    if (Ctx.Volumes.Find(Widen(Args[0])) == nullptr) {
        std::fprintf(stderr, "tarvo: nothing is mounted at %s in this session (see: tarvo list)\n",
                     Args[0].c_str());
        return 1;
    }
    PEPROCESS App = hosted::ps::CreateProcess("app");
    int Code = 0;
    {
        auto Acting = service::native::ActFor(App);
        std::u16string Path = ApplicationPath(Widen(Args[0]));
        HANDLE Handle = nullptr;
        NTSTATUS Status = service::native::Open(Path, &Handle);
        if (!NT_SUCCESS(Status)) {
            std::fprintf(stderr, "tarvo: an application's open of %s failed with 0x%08X%s\n",
                         Narrow(Path).c_str(), static_cast<unsigned>(Status),
                         Status == STATUS_INVALID_DEVICE_REQUEST
                             ? " (the volume opens only itself so far: use a drive letter)"
                             : "");
            Code = 1;
        } else {
            STORAGE_DEVICE_NUMBER Number{};
            auto Result = service::native::DeviceControl(Handle, IOCTL_STORAGE_GET_DEVICE_NUMBER,
                                                         nullptr, 0, &Number, sizeof(Number));
            std::printf("An application opened %s", Narrow(Path).c_str());
            if (NT_SUCCESS(Result.Status)) {
                std::printf(": device type 0x%X, device number %u\n",
                            static_cast<unsigned>(Number.DeviceType),
                            static_cast<unsigned>(Number.DeviceNumber));
            } else {
                std::printf("; the storage query answered 0x%08X\n",
                            static_cast<unsigned>(Result.Status));
            }
            service::native::Close(Handle);
        }
    }
    hosted::ps::TerminateProcess(App);
    hosted::ps::ReleaseProcess(App);
    return Code;
}

} // namespace

const Command Commands[] = {
    {"demo", "demo", "mount memfs at M:, use it, list, show metrics and the log, unmount", nullptr},
    {"mount", "mount POINT [--flag NAME]... [--timeout MS] [--threads N] [--gc-interval MS]",
     "mount a memfs volume at a drive letter (M:) or a directory (C:\\mnt\\x)", RunMount},
    {"unmount", "unmount POINT", "unmount the volume at POINT", RunUnmount},
    {"list", "list", "list this session's volumes and the mount manager's links", RunList},
    {"metrics", "metrics POINT", "show the volume's metrics", RunMetrics},
    {"use", "use POINT", "open the mount point as an application and query it", RunUse},
    {"devices", "devices", "list the driver's devices and links", RunDevices},
    {"eventlog", "eventlog", "show the system event log", RunEventLog},
    {"debugger", "debugger", "show the kernel debugger output", RunDebugger},
    {nullptr, nullptr, nullptr, nullptr},
};

const Command* FindCommand(const std::string& Name) {
    for (const Command* C = Commands; C->Name != nullptr; ++C) {
        if (Name == C->Name) {
            return C;
        }
    }
    return nullptr;
}

std::vector<Arguments> DemoScript() {
    return {{"devices"},       {"mount", "M:"},   {"devices"}, {"list"},    {"use", "M:"},
            {"metrics", "M:"}, {"unmount", "M:"}, {"list"},    {"eventlog"}};
}

int RunScript(const SessionOptions& Options, const std::vector<Arguments>& Script) {
    for (const auto& Step : Script) {
        const Command* C = FindCommand(Step[0]);
        if (C == nullptr || C->Run == nullptr) {
            std::fprintf(stderr, "tarvo: unknown command '%s' (see tarvo --help)\n",
                         Step[0].c_str());
            return 64;
        }
    }
    std::printf("Booting the hosted kernel (reporting Windows %u.%u) and loading the driver...\n",
                Options.MajorVersion, Options.MinorVersion);
    Session Kernel(Options);
    if (!Kernel.Start()) {
        std::fprintf(stderr, "tarvo: %s\n", Kernel.Error().c_str());
        std::fprintf(stderr, "tarvo: run with --verbose to see the kernel debugger output.\n");
        return 2;
    }
    int Code = 0;
    {
        Mounts Volumes;
        Context Ctx{Kernel, Volumes};
        for (const auto& Step : Script) {
            std::printf("\n$ tarvo");
            for (const auto& A : Step) {
                std::printf(" %s", A.c_str());
            }
            std::printf("\n");
            Code = FindCommand(Step[0])->Run(Ctx, Arguments(Step.begin() + 1, Step.end()));
            if (Code != 0) {
                break;
            }
        }
        if (!Volumes.All().empty()) {
            std::printf("\nUnmounting what is still mounted...\n");
        }
    }
    std::printf("\nUnloading the driver and shutting the kernel down...\n");
    int Verdicts = Verdict(Kernel.Stop());
    return Code != 0 ? Code : Verdicts;
}

} // namespace tarvo::cli
