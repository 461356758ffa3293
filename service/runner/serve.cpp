// tarvo::Serve: one hosted-kernel session around one mounted volume. The
// service runs in a hosted process of its own, as a real service would, so
// the driver sees its requests come from another process than the
// applications'. The wait for SIGINT or SIGTERM also watches the volume, so
// that a volume the driver unmounted by itself ends the run too.
#include <csignal>
#include <cstdio>
#include <ctime>

#include "hosted/process.h"
#include "service/file_system.h"
#include "service/mount_arguments.h"
#include "service/runner/kernel_session.h"
#include "service/runner/mount_point.h"
#include "service/service.h"
#include "service/text.h"
#include "tarvo/serve.h"

namespace tarvo {
namespace {

using service::Narrow;

void PrintUsage(const ServeOptions& Options) {
    std::printf("usage: %s [POINT] [--flag NAME]... [--timeout MS] [--threads N] "
                "[--gc-interval MS] [--no-keepalive] [--verbose]\n\n"
                "Serves this file system at POINT until SIGINT (Ctrl-C) or SIGTERM, then\n"
                "unmounts it and reports whether anything leaked.\n\n"
                "  POINT             a free drive letter (M: by default, not C:, the system\n"
                "                    volume) or an empty directory of C: (C:\\mnt\\x), made\n"
                "                    when missing\n" TARVO_MOUNT_ARGUMENTS_HELP
                "  --no-keepalive    leave the volume mounted if this program dies without\n"
                "                    unmounting (until a request times out)\n"
                "  --verbose         echo the kernel debugger's output\n\n"
                "exit codes: 0 served and clean, 1 failed, 2 the verifier found faults,\n"
                "64 a wrong command line\n",
                Options.Program.c_str());
}

// Waits for one of Signals while the volume is served; returns the signal,
// or 0 once no worker serves the volume any more.
int WaitForStop(const sigset_t& Signals, service::Service& Served) {
    // A worker that ends wakes nobody, so the wait looks at the workers
    // between short waits for a signal.
    const timespec Interval{0, 200 * 1000 * 1000};
    while (Served.Serving()) {
        int Got = sigtimedwait(&Signals, nullptr, &Interval);
        if (Got > 0) {
            return Got;
        }
    }
    return 0;
}

// Mounts, serves until told to stop, unmounts; the kernel session is up.
int ServeVolume(const FileSystem& Fs, const ServeOptions& Options, const sigset_t& Signals) {
    const char* Name = Options.Program.c_str();
    service::MountOptions Mount;
    Mount.MountPoint = Options.MountPoint;
    Mount.Flags = Options.Flags;
    Mount.TimeoutMs = Options.TimeoutMs;
    Mount.Threads = Options.Threads;
    Mount.GcIntervalMs = Options.GcIntervalMs;
    const std::string Given = Narrow(Options.MountPoint);

    runner::MountPointName Point;
    std::vector<std::string> Done;
    std::string Refused = runner::PrepareMount(Mount, Point, Done);
    for (const auto& Line : Done) {
        std::fprintf(stderr, "%s: %s\n", Name, Line.c_str());
    }
    if (!Refused.empty()) {
        std::fprintf(stderr, "%s: mount %s refused: %s\n", Name, Given.c_str(), Refused.c_str());
        return ServeFailure;
    }

    service::FileSystemHandler Handler(Fs, [Name](const std::string& Line) {
        std::fprintf(stderr, "%s: %s\n", Name, Line.c_str());
    });
    service::ServiceSettings Settings;
    Settings.Log = [Name](const std::string& Line) {
        std::fprintf(stderr, "%s: %s\n", Name, Line.c_str());
    };
    PEPROCESS Process = hosted::ps::CreateProcess(Name);
    Settings.Process = Process;
    Settings.Keepalive = Options.Keepalive;
    int Code = ServeSuccess;
    auto Mounted = service::Service::Mount(Mount, Handler, Settings);
    if (!Mounted) {
        std::fprintf(stderr, "%s: mount %s failed: %s\n", Name, Given.c_str(),
                     Mounted.Error().Message.c_str());
        Code = ServeFailure;
    } else {
        service::Service& Served = **Mounted;
        std::string Missing;
        if (!Served.WaitUntilWaiting()) {
            Missing = "the volume went away before the service's first wait; see the event log";
        } else {
            Missing = runner::CheckMountedAt(Point, Served.Volume().VolumeDevicePath());
        }
        if (!Missing.empty()) {
            std::fprintf(stderr, "%s: mount %s failed: %s\n", Name, Given.c_str(), Missing.c_str());
            Code = ServeFailure;
        } else {
            std::fprintf(stderr, "%s: serving at %s (volume %s); SIGINT or SIGTERM unmounts.\n",
                         Name, Given.c_str(), Narrow(Served.Volume().VolumeDevicePath()).c_str());
            if (Options.Serving) {
                Options.Serving(Mount.MountPoint);
            }
            if (int Signal = WaitForStop(Signals, Served); Signal != 0) {
                std::fprintf(stderr, "%s: %s: unmounting %s.\n", Name,
                             Signal == SIGINT ? "SIGINT" : "SIGTERM", Given.c_str());
            } else {
                std::fprintf(stderr,
                             "%s: the volume at %s went away without being asked (a request "
                             "timed out or the driver unmounted it); see the event log\n",
                             Name, Given.c_str());
                Code = ServeFailure;
            }
        }
        NTSTATUS Released = Served.Unmount();
        if (Code == ServeSuccess && !NT_SUCCESS(Released)) {
            std::fprintf(stderr, "%s: unmounting %s failed with status %s\n", Name, Given.c_str(),
                         service::StatusText(Released).c_str());
            Code = ServeFailure;
        } else if (Code == ServeSuccess) {
            std::fprintf(stderr, "%s: unmounted %s.\n", Name, Given.c_str());
        }
    }
    hosted::ps::TerminateProcess(Process);
    hosted::ps::ReleaseProcess(Process);
    return Code;
}

} // namespace

int Serve(const FileSystem& Fs, const ServeOptions& Options) {
    if (Options.Help) {
        PrintUsage(Options);
        return ServeSuccess;
    }
    if (!Options.Error.empty()) {
        std::fprintf(stderr, "%s: %s (see: %s --help)\n", Options.Program.c_str(),
                     Options.Error.c_str(), Options.Program.c_str());
        return ServeUsage;
    }
    // Blocked before the kernel starts a thread, so that all of them
    // inherit the block and only the wait below takes these signals.
    sigset_t Signals, Before;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGINT);
    sigaddset(&Signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Signals, &Before);

    runner::SessionOptions Kernel;
    Kernel.Verbose = Options.Verbose;
    runner::Session Session(Kernel);
    int Code = ServeFailure;
    if (!Session.Start()) {
        std::fprintf(stderr, "%s: %s\n", Options.Program.c_str(), Session.Error().c_str());
    } else {
        Code = ServeVolume(Fs, Options, Signals);
    }
    std::vector<std::string> Findings = Session.Stop();
    if (Findings.empty()) {
        std::fprintf(stderr,
                     "%s: verifier: clean (nothing leaked, every request completed once).\n",
                     Options.Program.c_str());
    } else {
        std::fprintf(stderr, "%s: verifier: %zu finding(s):\n", Options.Program.c_str(),
                     Findings.size());
        for (const auto& F : Findings) {
            std::fprintf(stderr, "  %s\n", F.c_str());
        }
        if (Code == ServeSuccess) {
            Code = ServeVerifier;
        }
    }
    pthread_sigmask(SIG_SETMASK, &Before, nullptr);
    return Code;
}

} // namespace tarvo
