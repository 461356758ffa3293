// `tarvo list`, `tarvo metrics` and `tarvo use`: what the session's volumes
// look like from outside, to the mount manager, to the driver's metrics
// control and to an application that opens one.
#include "channel/protocol.h"
#include "hosted/mountmgr.h"
#include "hosted/process.h"
#include "platform/disk.h"
#include "platform/io.h"
#include "service/native_calls.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "service/runner/mount_point.h"
#include "tarvo/output.h"
#include "tarvo/show.h"

namespace tarvo::cli {
namespace {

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

int NothingMounted(const std::string& Point) {
    return Fail("nothing is mounted at %s in this session (see: tarvo list)", Point.c_str());
}

} // namespace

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
    auto Directories = hosted::mountmgr::DirectoryMountPoints();
    if (Points.empty() && Directories.empty()) {
        std::printf("  (none)\n");
    }
    for (const auto& P : Points) {
        std::printf("  %s -> %s\n", Narrow(P.LinkName).c_str(), Narrow(P.DeviceName).c_str());
    }
    for (const auto& D : Directories) {
        std::printf("  %s -> %s (directory)\n", Narrow(D.Directory).c_str(),
                    Narrow(D.TargetVolume).c_str());
    }
    return ExitSuccess;
}

int RunMetrics(Context& Ctx, const Arguments& Args) {
    Mount* M = Ctx.Volumes.Find(Widen(Args[0]));
    if (M == nullptr) {
        return NothingMounted(Args[0]);
    }
    auto Acting = service::native::ActFor(Ctx.Volumes.ServiceProcess());
    HANDLE Volume = nullptr;
    NTSTATUS Status = service::native::Open(M->Service->Volume().VolumeDevicePath(), &Volume);
    if (!NT_SUCCESS(Status)) {
        return Fail("opening the volume failed with status 0x%08X", static_cast<unsigned>(Status));
    }
    VOLUME_METRICS_RESULT Metrics{};
    auto Result = service::native::DeviceControl(Volume, IOCTL_GET_VOLUME_METRICS, nullptr, 0,
                                                 &Metrics, sizeof(Metrics));
    service::native::Close(Volume);
    if (!NT_SUCCESS(Result.Status)) {
        return Fail("reading the metrics failed with status 0x%08X",
                    static_cast<unsigned>(Result.Status));
    }
    std::printf("Metrics of the volume at %s\n", Args[0].c_str());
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
    return ExitSuccess;
}

// An application's use of the volume: it opens the mount point the way a
// program opens a drive and asks the storage stack which device it is.
int RunUse(Context& Ctx, const Arguments& Args) {
    Mount* M = Ctx.Volumes.Find(Widen(Args[0]));
    if (M == nullptr) {
        return NothingMounted(Args[0]);
    }
    // Through a directory mount point the open reaches memfs's root, and
    // its close reaches memfs after this command has returned unless the
    // command waits for it.
    const uint64_t OpensBefore = M->Fs ? M->Fs->Stats().Opens : 0;
    const uint64_t ClosesBefore = M->Fs ? M->Fs->Stats().Closes : 0;
    PEPROCESS App = hosted::ps::CreateProcess("app");
    int Code = ExitSuccess;
    {
        auto Acting = service::native::ActFor(App);
        std::u16string Path = ApplicationPath(Widen(Args[0]));
        HANDLE Handle = nullptr;
        service::native::FileOpen Request;
        Request.Path = Path;
        Request.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        service::native::IoResult Opened = service::native::OpenFile(Request, &Handle);
        if (!NT_SUCCESS(Opened.Status)) {
            Code = Fail("an application's open of %s failed with 0x%08X", Narrow(Path).c_str(),
                        static_cast<unsigned>(Opened.Status));
        } else {
            STORAGE_DEVICE_NUMBER Number{};
            auto Result = service::native::DeviceControl(Handle, IOCTL_STORAGE_GET_DEVICE_NUMBER,
                                                         nullptr, 0, &Number, sizeof(Number));
            if (NT_SUCCESS(Result.Status)) {
                std::printf("An application opened %s (device type 0x%X, device number %u)\n",
                            Narrow(Path).c_str(), static_cast<unsigned>(Number.DeviceType),
                            static_cast<unsigned>(Number.DeviceNumber));
            } else if (runner::ParseMountPoint(Widen(Args[0])).Kind ==
                       runner::MountPointKind::Directory) {
                // Through a directory mount point an application reaches the
                // volume's root directory, a file memfs opened, not the
                // storage device.
                std::printf("An application opened %s: the root directory of the volume\n",
                            Narrow(Path).c_str());
            } else {
                std::printf("An application opened %s; the storage query answered 0x%08X\n",
                            Narrow(Path).c_str(), static_cast<unsigned>(Result.Status));
            }
            service::native::Close(Handle);
        }
    }
    hosted::ps::TerminateProcess(App);
    hosted::ps::ReleaseProcess(App);
    if (M->Fs) {
        recording::Counters Seen = M->Fs->Stats();
        const bool Served = Seen.Opens > OpensBefore && Code == ExitSuccess;
        if (Served && !WaitForCloses(*M->Fs, ClosesBefore + 1)) {
            Code = Fail("memfs did not see the application's close within 5 seconds; see: tarvo "
                        "eventlog");
        }
    }
    return Code;
}

} // namespace tarvo::cli
