// `tarvo mount`, `tarvo unmount` and `tarvo keepalive`: the mount options
// as an operator types them, read strictly (and checked before the session
// starts), the mount point checked before and after the mount, the volume
// handed to the session's list of mounts; and a service that stops without
// releasing its volume, which its armed keepalive handle takes down.
#include "channel/protocol.h"
#include "service/mount_arguments.h"
#include "service/native_calls.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "tarvo/fuse_bridge.h"
#include "service/runner/mount_point.h"
#include "tarvo/output.h"
#include "tarvo/show.h"

namespace tarvo::cli {
namespace {

// What mount takes besides the library's mount options.
struct ToolOptions {
    std::string FuseDir;              // --fuse DIR: the FUSE bridge's directory
    std::string FileSystem = "memfs"; // --file-system NAME: what the volume serves
};

// Takes `--fuse DIR` and `--file-system NAME` out of mount's arguments,
// leaving the library's mount options. FALSE when one has no value, comes
// twice or names no file system the tool has.
bool TakeToolOptions(Arguments& Args, ToolOptions& Tool, std::string& Error) {
    bool SawFuse = false, SawFileSystem = false;
    // Word 0, the mount point, is never taken for an option.
    for (size_t i = 1; i < Args.size(); ++i) {
        const bool Fuse = Args[i] == "--fuse";
        if (!Fuse && Args[i] != "--file-system") {
            continue;
        }
        bool& Saw = Fuse ? SawFuse : SawFileSystem;
        // A following word that starts with "--" counts as a missing value, so "--fuse
        // --file-system hello" is refused instead of exporting at a directory named
        // "--file-system".
        if (i + 1 >= Args.size() || Args[i + 1].empty() || Args[i + 1].starts_with("--")) {
            Error = Fuse ? "--fuse takes the Linux directory to export the volume at"
                         : "--file-system takes memfs[:SIZE], hello or passthrough:PATH";
            return false;
        }
        if (Saw) {
            Error = Args[i] + " is given twice";
            return false;
        }
        Saw = true;
        (Fuse ? Tool.FuseDir : Tool.FileSystem) = Args[i + 1];
        // Removes the option and its value together, so that ParseMountArguments never sees
        // either. Error texts that need Args[i] have to be built before this.
        Args.erase(Args.begin() + static_cast<long>(i), Args.begin() + static_cast<long>(i) + 2);
        // The next word has moved into slot i, and the loop's increment would skip it. With "M:
        // --fuse /mnt --file-system hello", the erase at i = 1 puts --file-system at 1; i drops to
        // 0 and comes back to 1. As i is at least 1 here, it cannot wrap.
        --i;
    }
    // Checked after the loop, so it covers the default name as well as a typed one.
    if (!KnownFileSystem(Tool.FileSystem)) {
        Error = "--file-system takes memfs[:SIZE], hello or passthrough:PATH; not '" +
                Tool.FileSystem + "'";
        return false;
    }
    return true;
}

} // namespace

// Returns an empty string when the arguments are good, otherwise the message to show. It mounts
// nothing and works on a copy, because TakeToolOptions erases what it takes.
std::string CheckMount(const Arguments& Given) {
    Arguments Args = Given;
    ToolOptions Tool;
    std::string Error;
    if (!TakeToolOptions(Args, Tool, Error)) {
        return Error;
    }
    if (!Tool.FuseDir.empty() && !FuseBridgeBuilt()) {
        return "--fuse: this tarvo was built without libfuse 3 (install libfuse3-dev and fuse3, "
               "then configure again)";
    }
    auto Read = service::ParseMountArguments(Args);
    return Read ? std::string() : Read.Error().Message;
}

// Arguments that do not parse answer false here; CheckMount is what gives their error text.
bool MountsWithFuse(const Arguments& Given) {
    Arguments Args = Given;
    ToolOptions Tool;
    std::string Error;
    return TakeToolOptions(Args, Tool, Error) && !Tool.FuseDir.empty();
}

void ShowMountFlags(std::FILE* Out) {
    std::fprintf(Out, "flags:");
    // The width of "flags:", and of the six spaces that begin each further line, so the names line
    // up.
    size_t Column = 6;
    for (const auto& F : service::KnownMountFlags()) {
        // Each name takes its length plus one space. At column 60 a name of 16 letters still fits
        // (60 + 16 + 2 = 78), while one of 17 gives 79 and moves to the next line.
        if (Column + F.ShortName.size() + 2 > 78) {
            std::fprintf(Out, "\n      ");
            Column = 6;
        }
        // Printed with an explicit length, so the name needs no terminator.
        std::fprintf(Out, " %.*s", static_cast<int>(F.ShortName.size()), F.ShortName.data());
        Column += F.ShortName.size() + 1;
    }
    std::fprintf(Out, "\n");
}

// The steps run from cheap to costly: parse, look for a mount of this session at the same point,
// prepare the point, add the volume, then check that the point leads to it. With --fuse the
// command goes on until the bridge ends and then unmounts, so the volume does not outlast it.
int RunMount(Context& Ctx, const Arguments& Typed) {
    Arguments Args = Typed;
    ToolOptions Tool;
    std::string Error;
    if (!TakeToolOptions(Args, Tool, Error)) {
        return Fail("mount: %s", Error.c_str());
    }
    const std::string& FuseDir = Tool.FuseDir;
    auto Read = service::ParseMountArguments(Args);
    if (!Read) {
        return Fail("mount: %s", Read.Error().Message.c_str());
    }
    // A reference into Read, which must stay alive as long as Options is used.
    service::MountOptions& Options = *Read;
    const char* Given = Args[0].c_str();
    if (Ctx.Volumes.Find(Options.MountPoint) != nullptr) {
        return Fail("mount %s refused: a volume is already mounted there in this session; "
                    "unmount it first",
                    Given);
    }
    runner::MountPointName Point;
    std::vector<std::string> Done;
    std::string Refused = runner::PrepareMount(Options, Point, Done);
    // The notes come before the test of Refused, so the operator sees what was done even when the
    // mount is then refused.
    for (const auto& Line : Done) {
        Note("%s", Line.c_str());
    }
    if (!Refused.empty()) {
        return Fail("mount %s refused: %s", Given, Refused.c_str());
    }
    if (!Ctx.Volumes.Add(Options, Tool.FileSystem, Error)) {
        return Fail("mount %s failed: %s", Given, Error.c_str());
    }
    const Mount* M = Ctx.Volumes.Find(Options.MountPoint);
    const auto& Volume = M->Service->Volume();
    // CheckMountedAt returns an empty string when the point leads to this device, otherwise what
    // is missing. A volume that was added but cannot be reached at its point is removed again, so
    // a failed mount leaves no entry in the session.
    if (std::string Missing = runner::CheckMountedAt(Point, Volume.VolumeDevicePath());
        !Missing.empty()) {
        NTSTATUS Status = STATUS_SUCCESS;
        Ctx.Volumes.Remove(Options.MountPoint, Status);
        return Fail("mount %s failed: %s; the volume was unmounted again", Given, Missing.c_str());
    }
    std::printf("Mounted %s at %s (volume %s, mount id %u%s)\n", Tool.FileSystem.c_str(), Given,
                Narrow(Volume.VolumeDevicePath()).c_str(), static_cast<unsigned>(Volume.MountId),
                M->Service->Batching() ? ", batching" : "");
    if (FuseDir.empty()) {
        return ExitSuccess;
    }
    // RunFuseBridge returns only when the bridge has ended; without the flush, the "Mounted" line
    // could sit in the buffer until then if stdout is a pipe or file.
    std::fflush(stdout);
    const std::u16string Root = u"\\??\\" + Point.Display;
    bool Bridged = RunFuseBridge(Root, FuseDir, Error);
    NTSTATUS Status = STATUS_SUCCESS;
    // Done whether or not the bridge worked, and before either result is reported. The bridge's
    // own error comes first; the unmount's status is reported only when the bridge succeeded.
    Ctx.Volumes.Remove(Options.MountPoint, Status);
    if (!Bridged) {
        return Fail("mount %s --fuse %s failed: %s; the volume was unmounted again", Given,
                    FuseDir.c_str(), Error.c_str());
    }
    if (!NT_SUCCESS(Status)) {
        return Fail("unmounting %s after the bridge failed with status 0x%08X", Given,
                    static_cast<unsigned>(Status));
    }
    std::printf("The bridge at %s ended; unmounted %s.\n", FuseDir.c_str(), Given);
    return ExitSuccess;
}

int RunUnmount(Context& Ctx, const Arguments& Args) {
    NTSTATUS Status = STATUS_SUCCESS;
    // Two separate results: false means that no volume is mounted at the point, while Status tells
    // how the unmount of a known one went.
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

int RunKeepalive(Context& Ctx, const Arguments& Args) {
    const char* Given = Args[0].c_str();
    Mount* M = Ctx.Volumes.Find(Widen(Args[0]));
    if (M == nullptr) {
        return Fail("nothing is mounted at %s in this session (see: tarvo list)", Given);
    }
    service::Service& Served = *M->Service;
    // A handle that is armed already is used as it is; otherwise one is armed here, so the stop
    // below has an armed handle to close in both cases.
    if (Served.Channel().KeepaliveArmed()) {
        std::printf("The service's keepalive handle on %s is armed.\n", Given);
    } else {
        // Arming is done as the service's process, so the handle is opened on its behalf and not
        // on the tool's. Acting lasts to the end of this block.
        auto Acting = service::native::ActFor(Ctx.Volumes.ServiceProcess());
        if (service::Status Armed = Served.Channel().ArmKeepalive(); !Armed) {
            return Fail("keepalive %s: %s", Given, Armed.Error().Message.c_str());
        }
        std::printf("The service opened %s on %s and armed it (FSCTL_ACTIVATE_KEEPALIVE).\n",
                    Narrow(TARVO_KEEPALIVE_FILE_NAME).c_str(), Given);
    }
    // Held in a string of its own, because the check at the end needs the path after the service
    // has stopped and the session has forgotten the mount.
    const std::u16string VolumeDevice = Served.Volume().VolumeDevicePath();
    std::printf("The service stops without releasing %s (its workers end, its handles close).\n",
                Given);
    Served.Stop();
    // The armed handle's cleanup unmounted the volume; the session only
    // forgets it.
    Ctx.Volumes.Forget(M->MountPoint);
    // The sense is the reverse of RunMount's check: an empty answer means that the point still
    // leads to the old device, which is the failure here. The point is parsed again from the typed
    // argument, with no use of M after Forget.
    if (std::string Missing =
            runner::CheckMountedAt(runner::ParseMountPoint(Widen(Args[0])), VolumeDevice);
        Missing.empty()) {
        return Fail("%s is still mounted after its keepalive handle closed; see: tarvo eventlog",
                    Given);
    }
    std::printf("The driver unmounted %s when the armed keepalive handle closed.\n", Given);
    return ExitSuccess;
}

} // namespace tarvo::cli
