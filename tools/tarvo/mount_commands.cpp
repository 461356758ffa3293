// `tarvo mount` and `tarvo unmount`: the mount options as an operator
// types them, read strictly (and checked before the session starts), the
// mount point checked before and after the mount, and the volume handed to
// the session's list of mounts.
#include <cstdint>

#include "mount/mount.h"
#include "service/mount_options.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "tarvo/mount_point.h"
#include "tarvo/option_values.h"
#include "tarvo/output.h"
#include "tarvo/show.h"

namespace tarvo::cli {
namespace {

// A numeric mount option: the numbers it takes, 0 too when Zero allows it
// (the option's "none" or "default"), and how --help and errors say so.
struct NumberOption {
    const char* Name;
    uint64_t Minimum;
    uint64_t Maximum;
    bool Zero;
    const char* Takes;
};

constexpr NumberOption TimeoutOption{"--timeout", TARVO_IRP_TIMEOUT_MINIMUM_MS,
                                     TARVO_IRP_TIMEOUT_MAXIMUM_MS, true,
                                     "milliseconds from 15000 to 300000, or 0 for the driver's "
                                     "default"};
constexpr NumberOption ThreadsOption{"--threads", 1, service::MaximumThreads, false,
                                     "a count from 1 to 64"};
constexpr NumberOption GcIntervalOption{"--gc-interval", TARVO_FCB_GC_MINIMUM_INTERVAL_MS,
                                        UINT32_MAX, true,
                                        "milliseconds, 500 or more, or 0 for no collector"};

bool ReadNumber(const NumberOption& Option, const std::string& Text, uint64_t& Value,
                std::string& Error) {
    if (ParseNumber(Text, 0, Option.Maximum, Value) &&
        ((Option.Zero && Value == 0) || Value >= Option.Minimum)) {
        return true;
    }
    Error = std::string(Option.Name) + " takes " + Option.Takes + "; not '" + Text + "'";
    return false;
}

// Reads mount's arguments into Options; on a wrong one, Error says why.
bool ReadMountArguments(const Arguments& Args, service::MountOptions& Options, std::string& Error) {
    if (Args.empty() || Args[0].starts_with("--")) {
        Error = "missing the mount point (M: or C:\\mnt\\x)";
        return false;
    }
    Options.MountPoint = Widen(Args[0]);
    for (size_t i = 1; i < Args.size(); ++i) {
        const std::string& A = Args[i];
        bool HasValue = i + 1 < Args.size();
        uint64_t Value = 0;
        if (A == "--flag" && HasValue) {
            Options.Flags.push_back(Args[++i]);
        } else if (A == TimeoutOption.Name && HasValue) {
            if (!ReadNumber(TimeoutOption, Args[++i], Value, Error)) {
                return false;
            }
            Options.TimeoutMs = static_cast<uint32_t>(Value);
        } else if (A == ThreadsOption.Name && HasValue) {
            if (!ReadNumber(ThreadsOption, Args[++i], Value, Error)) {
                return false;
            }
            Options.Threads = static_cast<unsigned>(Value);
        } else if (A == GcIntervalOption.Name && HasValue) {
            if (!ReadNumber(GcIntervalOption, Args[++i], Value, Error)) {
                return false;
            }
            Options.GcIntervalMs = static_cast<uint32_t>(Value);
        } else if (A.starts_with("--")) {
            Error = "unknown or incomplete option '" + A + "'";
            return false;
        } else {
            Error = "unexpected argument '" + A + "'";
            return false;
        }
    }
    if (auto Flags = service::ParseMountFlags(Options.Flags); !Flags) {
        Error = Flags.Error().Message;
        return false;
    }
    return true;
}

bool HasMountManagerFlag(const service::MountOptions& Options) {
    for (const auto& F : Options.Flags) {
        if (F == "use-mount-manager" || F == "TARVO_EVENT_USE_MOUNT_MANAGER") {
            return true;
        }
    }
    return false;
}

} // namespace

std::string CheckMount(const Arguments& Args) {
    service::MountOptions Options;
    std::string Error;
    ReadMountArguments(Args, Options, Error);
    return Error;
}

void ShowMountFlags(std::FILE* Out) {
    std::fprintf(Out, "flags:");
    size_t Column = 6;
    for (const auto& F : service::KnownMountFlags()) {
        if (Column + F.ShortName.size() + 2 > 78) {
            std::fprintf(Out, "\n      ");
            Column = 6;
        }
        std::fprintf(Out, " %.*s", static_cast<int>(F.ShortName.size()), F.ShortName.data());
        Column += F.ShortName.size() + 1;
    }
    std::fprintf(Out, "\n");
}

int RunMount(Context& Ctx, const Arguments& Args) {
    service::MountOptions Options;
    std::string Error;
    if (!ReadMountArguments(Args, Options, Error)) {
        return Fail("mount: %s", Error.c_str());
    }
    const char* Given = Args[0].c_str();
    if (Ctx.Volumes.Find(Options.MountPoint) != nullptr) {
        return Fail("mount %s refused: a memfs volume is already mounted there in this session; "
                    "unmount it first",
                    Given);
    }
    MountPointName Point = ParseMountPoint(Options.MountPoint);
    bool Made = false;
    if (std::string Refused = PrepareMountPoint(Point, Made); !Refused.empty()) {
        return Fail("mount %s refused: %s", Given, Refused.c_str());
    }
    if (Made) {
        Note("Made the directory %s for the mount point.", Narrow(Point.Display).c_str());
    }
    // A directory mount point is a reparse point on an empty directory of
    // C:, made through the mount manager only.
    if (Point.Kind == MountPointKind::Directory) {
        Options.MountPoint = Point.Display;
        if (!HasMountManagerFlag(Options)) {
            Options.Flags.push_back("use-mount-manager");
            Note("A directory mount point goes through the mount manager: adding the flag "
                 "use-mount-manager.");
        }
    }
    if (!Ctx.Volumes.Add(Options, Error)) {
        return Fail("mount %s failed: %s", Given, Error.c_str());
    }
    const Mount* M = Ctx.Volumes.Find(Options.MountPoint);
    const auto& Volume = M->Service->Volume();
    if (std::string Missing = CheckMountedAt(Point, Volume.VolumeDevicePath()); !Missing.empty()) {
        NTSTATUS Status = STATUS_SUCCESS;
        Ctx.Volumes.Remove(Options.MountPoint, Status);
        return Fail("mount %s failed: %s; the volume was unmounted again", Given, Missing.c_str());
    }
    std::printf("Mounted memfs at %s (volume %s, mount id %u%s)\n", Given,
                Narrow(Volume.VolumeDevicePath()).c_str(), static_cast<unsigned>(Volume.MountId),
                M->Service->Batching() ? ", batching" : "");
    return ExitSuccess;
}

int RunUnmount(Context& Ctx, const Arguments& Args) {
    NTSTATUS Status = STATUS_SUCCESS;
    if (!Ctx.Volumes.Remove(Widen(Args[0]), Status)) {
        return Fail("nothing is mounted at %s in this session (see: tarvo list)", Args[0].c_str());
    }
    if (!NT_SUCCESS(Status)) {
        return Fail("unmounting %s failed with status 0x%08X", Args[0].c_str(),
                    static_cast<unsigned>(Status));
    }
    std::printf("Unmounted %s.\n", Args[0].c_str());
    return ExitSuccess;
}

} // namespace tarvo::cli
