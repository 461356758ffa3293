// The command table and the session runner. Each command runs inside the
// session RunScript opened, so a whole scenario (load, mount, use, unmount)
// is one invocation, and every run ends with the verifier's verdict: the
// operator sees both what the driver did and that it left nothing behind.
#include "tarvo/commands.h"

#include "hosted/verifier.h"
#include "service/mount_arguments.h"
#include "tarvo/exit_codes.h"
#include "tarvo/fuse_bridge.h"
#include "tarvo/output.h"

namespace tarvo::cli {
namespace {

// Prints the verifier's findings; returns the exit code they mean.
int Verdict(const std::vector<std::string>& Findings) {
    // Stop's findings decide the code alone: none means ExitSuccess, one or more means
    // ExitVerifier, however many there are.
    if (Findings.empty()) {
        Note("Verifier: clean (nothing leaked, every request completed once).");
        return ExitSuccess;
    }
    Note("Verifier: %zu finding(s):", Findings.size());
    for (const auto& F : Findings) {
        Note("  %s", F.c_str());
    }
    return ExitVerifier;
}

// Builds the line echoed before a step, as if it had been typed. It is for reading only: an
// argument with spaces is not quoted, so the line does not always split back into the same
// arguments.
std::string Joined(const Arguments& Step) {
    std::string Line = "tarvo";
    for (const auto& A : Step) {
        Line += ' ';
        // An empty argument would vanish from the line, so it is shown as two quotes: volume, M:,
        // --label and an empty text give tarvo volume M: --label ''.
        Line += A.empty() ? "''" : A;
    }
    return Line;
}

} // namespace

// Each row holds the name, the usage line, a one-line summary, the details, an optional printer of
// further help, the argument check and the function that runs the command. The check runs before
// the session exists and so can judge only the arguments; the run function may rely on it having
// passed. The row of nulls ends the table for FindCommand, so new commands go before it. Help
// macros placed among the texts must be string literals, since they are joined at compile time.
const Command Commands[] = {
    {"demo", "demo",
     "a tour: mount memfs at M:, use it, make files, list, show metrics and the log, unmount",
     "Runs, in this session, the steps below, each echoed as if typed. It combines\n"
     "with other commands (tarvo demo \\; debugger); M:, O: and K: must be free when it\n"
     "starts.\n",
     ShowDemoSteps, CheckNoArguments, RunDemo},
    {"mount",
     "mount POINT [--file-system FS] [--fuse DIR] [--flag NAME]... [--timeout MS] [--threads N] "
     "[--gc-interval MS]",
     "mount a memfs volume at a drive letter (M:) or a directory (C:\\mnt\\x)",
     "Mounts a fresh memfs volume (or another file system), served from a service\n"
     "process of this session.\n\n"
     "  POINT             a free drive letter (M, M: or M:\\), not C:, the system\n"
     "                    volume; or an empty directory of C: (C:\\mnt\\x), made when\n"
     "                    missing and mounted through the mount manager\n"
     "  --file-system FS  what the volume serves: memfs (the default, in memory;\n"
     "                    memfs:SIZE holds at most SIZE bytes of file data, K, M or G\n"
     "                    allowed, 1G by default), hello (one read-only file,\n"
     "                    \\hello.txt) or passthrough:PATH (the host directory PATH)\n"
     "  --fuse DIR        also export the volume at the Linux directory DIR through\n"
     "                    FUSE, in the foreground, until fusermount3 -u DIR, SIGINT\n"
     "                    or SIGTERM; then the volume is unmounted\n" TARVO_MOUNT_ARGUMENTS_HELP
     "\n"
     "A mount whose drive letter or mount point could not be made is undone and\n"
     "fails.\n",
     ShowMountFlags, CheckMount, RunMount},
    {"unmount", "unmount POINT", "unmount the volume at POINT",
     "Unmounts the volume this session mounted at POINT (case and a final\n"
     "backslash do not matter: m:\\ names M:).\n",
     nullptr, CheckOneMountPoint, RunUnmount},
    {"keepalive", "keepalive POINT",
     "stop the service of POINT without a release and show its keepalive unmount the volume",
     "Arms the keepalive of the volume at POINT when its service has not (the service\n"
     "opens the keepalive file and sends FSCTL_ACTIVATE_KEEPALIVE on it), then stops\n"
     "the service without releasing the volume, as a service that dies would: the\n"
     "cleanup of the armed handle makes the driver unmount the volume.\n",
     nullptr, CheckOneMountPoint, RunKeepalive},
    {"list", "list", "list this session's volumes and the mount manager's links",
     "Lists the volumes this session mounted (mount point, volume device, mount\n"
     "id), then the links and directory mount points the mount manager holds.\n",
     nullptr, CheckNoArguments, RunList},
    {"metrics", "metrics POINT", "show the volume's metrics",
     "Shows the counters the driver keeps for the volume at POINT: FCB garbage\n"
     "collection and oversized requests.\n",
     nullptr, CheckOneMountPoint, RunMetrics},
    {"use", "use POINT", "open the mount point as an application and query it",
     "Opens POINT from an application process of its own, as a program opens a\n"
     "drive, and asks the storage stack which device it reached.\n",
     nullptr, CheckOneMountPoint, RunUse},
    {"files", "files POINT",
     "create, open again and close a file and a directory on POINT as an application",
     "From an application process of its own: creates the file demo.txt and the\n"
     "directory docs on POINT, opens both again by name and relative to the root\n"
     "directory, creates docs\\notes.txt relative to docs, then closes every handle.\n"
     "Shows each open's outcome and then what memfs received.\n",
     nullptr, CheckOneMountPoint, RunFiles},
    {"data", "data POINT", "write a file on POINT as an application, read it back and check it",
     "From an application process of its own: writes data.bin on POINT in three\n"
     "pieces (one too large for one request record), reads it back and checks every\n"
     "byte, then shows what memfs holds and the reads and writes it received.\n",
     nullptr, CheckOneMountPoint, RunData},
    {"volume", "volume POINT [--label TEXT]",
     "show the size, free space, label and file system of POINT as an application sees them",
     "From an application process of its own: opens POINT and asks its size, free\n"
     "space, label and file system. With --label, first sets the label, which the\n"
     "driver keeps and shows over the file system's own until the volume goes.\n",
     nullptr, CheckVolume, RunVolume},
    {"security", "security POINT FILE", "read the security descriptor of FILE on POINT",
     "From an application process of its own: opens FILE on POINT and reads its\n"
     "owner, group and DACL, asking first with a buffer too small, as programs do.\n",
     nullptr, CheckSecurity, RunSecurity},
    {"dir", "dir POINT PATTERN", "list the root of POINT with a search pattern as an application",
     "From an application process of its own: lists the root directory of POINT with\n"
     "the search pattern (wildcards * ? < > \"), which memfs's listings apply, and\n"
     "shows each entry with its size.\n",
     nullptr, CheckDirectoryArguments, RunDir},
    {"watch", "watch POINT DIRECTORY",
     "watch a directory on POINT while a file is made and renamed",
     "From an application process of its own: parks a change notification on\n"
     "DIRECTORY of POINT, creates watched.txt in it through the volume, renames it to\n"
     "renamed.txt, and shows the changes the driver reported to the watcher.\n",
     nullptr, CheckDirectoryArguments, RunWatch},
    {"locks", "locks POINT",
     "lock a range of a file on POINT and show another handle's read refused",
     "From an application process of its own: opens locks.bin on POINT twice, locks\n"
     "its first 4 KiB exclusively through one handle, shows the other handle's read\n"
     "refused with STATUS_FILE_LOCK_CONFLICT and its lock refused, unlocks, reads\n"
     "again and flushes.\n",
     nullptr, CheckOneMountPoint, RunLocks},
    {"oplocks", "oplocks POINT",
     "hold an oplock on a file of POINT and break it with a conflicting open",
     "From an application process of its own, on a volume mounted with the oplocks\n"
     "flag: opens oplock.bin, holds a level 1 oplock on it, opens it again from a\n"
     "second thread, which breaks the oplock to level 2 and waits until the holder\n"
     "acknowledges, then closes the holder, which ends its level 2 oplock.\n",
     nullptr, CheckOneMountPoint, RunOplocks},
    {"changes", "changes POINT", "rename, cut, extend and delete a file on POINT as an application",
     "From an application process of its own: creates draft.txt on POINT, renames\n"
     "it final.txt, cuts it to 4096 bytes and extends it to 65536 (reading back what\n"
     "each size leaves), marks it for deletion and closes it. Shows that memfs no\n"
     "longer holds it and the changes memfs received.\n",
     nullptr, CheckOneMountPoint, RunChanges},
    {"devices", "devices", "list the driver's devices and links",
     "Lists the driver's objects, its devices and symbolic links, and the devices\n"
     "and links of the mounted volumes.\n",
     nullptr, CheckNoArguments, RunDevices},
    {"eventlog", "eventlog", "show the system event log",
     "Shows the system event log as the event viewer renders it. The driver writes\n"
     "a long message as several entries; they are shown joined, as one message.\n",
     nullptr, CheckNoArguments, RunEventLog},
    {"debugger", "debugger", "show the kernel debugger output",
     "Shows what was printed to the kernel debugger in this session (--verbose\n"
     "echoes it as it is printed).\n",
     nullptr, CheckNoArguments, RunDebugger},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Matches the whole name with case counting, so Mount or mou finds nothing. The pointer leads into
// the static table and stays good for the whole run; null means there is no such command.
const Command* FindCommand(const std::string& Name) {
    // Stops at the row whose Name is null, which must therefore stay last.
    for (const Command* C = Commands; C->Name != nullptr; ++C) {
        if (Name == C->Name) {
            return C;
        }
    }
    return nullptr;
}

void PrintCommandHelp(std::FILE* Out, const Command& C) {
    // Details is printed as it stands, so each text brings its own line breaks, the final one
    // included.
    std::fprintf(Out, "usage: tarvo %s\n\n%s", C.Usage, C.Details);
    // Most commands have nothing to add and leave this null; demo prints its steps here and mount
    // its flags.
    if (C.MoreHelp != nullptr) {
        std::fputc('\n', Out);
        C.MoreHelp(Out);
    }
}

// All the checks answer alike: an empty string accepts the arguments, and other text is the
// complaint RunScript prints after the command's name. Only the first surplus argument is named.
std::string CheckNoArguments(const Arguments& Args) {
    return Args.empty() ? "" : "unexpected argument '" + Args[0] + "'; it takes none";
}

// Checks the number of arguments, not whether the one given looks like a mount point or has a
// volume on it; that is left to the command. What it does ensure is that Args[0] exists, which
// RunChanges reads without asking. For M: followed by x, the complaint names x.
std::string CheckOneMountPoint(const Arguments& Args) {
    if (Args.empty()) {
        return "missing the mount point (M: or C:\\mnt\\x)";
    }
    return Args.size() == 1 ? "" : "unexpected argument '" + Args[1] + "' after the mount point";
}

// Step must not be empty and its first word must be a known command, because the result of
// FindCommand is used without a test. RunScript makes sure of this by checking the whole script
// before it runs the first step.
int RunStep(Context& Ctx, const Arguments& Step) {
    Note("\n$ %s", Joined(Step).c_str());
    // The command gets its arguments without its own name, in the same form its check saw them.
    int Code = FindCommand(Step[0])->Run(Ctx, Arguments(Step.begin() + 1, Step.end()));
    // Pushes out what the command printed before anything else is written, so the output of one
    // step stays ahead of the next step's even when stdout is a buffered file or pipe.
    std::fflush(stdout);
    return Code;
}

// Works in two phases: first the whole script is checked, then the session is started and the
// steps run in order. Each step needs at least its command name, as Step[0] is read straight away.
// An empty script still starts the session, shuts it down and reports the verdict.
int RunScript(const SessionOptions& Options, const std::vector<Arguments>& Script) {
    // A mistake in the last step is found before the first one runs, so a bad script costs no
    // start of the kernel and leaves no scenario half done. Both kinds of mistake end with
    // ExitUsage.
    for (const auto& Step : Script) {
        const Command* C = FindCommand(Step[0]);
        if (C == nullptr) {
            std::fprintf(stderr, "tarvo: unknown command '%s' (see: tarvo --help)\n",
                         Step[0].c_str());
            return ExitUsage;
        }
        std::string Wrong = C->Check(Arguments(Step.begin() + 1, Step.end()));
        if (!Wrong.empty()) {
            std::fprintf(stderr, "tarvo: %s: %s\nusage: tarvo %s (more: tarvo %s --help)\n",
                         C->Name, Wrong.c_str(), C->Usage, C->Name);
            return ExitUsage;
        }
    }
    // One mount with FUSE anywhere in the script is enough, hence the break. The script has to be
    // searched ahead of time because a new thread inherits the signal mask of the thread that
    // creates it: blocking only when the mount step is reached would not affect threads already
    // running. The arguments looked at here have passed their check.
    for (const auto& Step : Script) {
        if (Step[0] == "mount" && MountsWithFuse(Arguments(Step.begin() + 1, Step.end()))) {
            BlockBridgeSignals(); // before the kernel starts its threads
            break;
        }
    }
    // As for the benchmarks: TARVO_EXTRA_CHECKS=0 measures a bridge without
    // the verifier's expensive checks.
    hosted::verifier::SetExtraChecksFromEnvironment();
    Note("Booting the hosted kernel (reporting Windows %u.%u, build %u) and loading the driver...",
         Options.MajorVersion, Options.MinorVersion, Options.BuildNumber);
    if (!hosted::verifier::ExtraChecks()) {
        Note("The verifier's extra checks are off (TARVO_EXTRA_CHECKS=0).");
    }
    Session Kernel(Options);
    // When the start fails no step runs and no verdict is given; the reason and a hint are printed
    // and the result is ExitFailure.
    if (!Kernel.Start()) {
        Fail("%s", Kernel.Error().c_str());
        Fail("run with --verbose to see the kernel debugger output.");
        return ExitFailure;
    }
    int Code = ExitSuccess;
    {
        // The block sets the order of the ending: Volumes is destroyed at its closing brace, while
        // the kernel still runs, and Kernel.Stop comes after it. Without the block, the volumes
        // would outlive the driver that serves them, and Stop would look for leaks while they were
        // still mounted.
        Mounts Volumes;
        Context Ctx{Kernel, Volumes};
        for (const auto& Step : Script) {
            Code = RunStep(Ctx, Step);
            // A failed step ends the script, since later steps usually build on earlier ones:
            // after a failed mount there is nothing to use or unmount. The unmounting, the
            // shutdown and the verdict still follow.
            if (Code != ExitSuccess) {
                break;
            }
        }
        // Only announces the work; the volumes left over go when Volumes is destroyed at the end
        // of the block.
        if (!Volumes.All().empty()) {
            Note("\nUnmounting what is still mounted...");
        }
    }
    Note("\nUnloading the driver and shutting the kernel down...");
    // Stopped and judged even after a failed step, so the findings are printed in every case.
    int Verdicts = Verdict(Kernel.Stop());
    // A step's failure takes precedence over the verdict: if a step returns ExitFailure and the
    // verifier also has findings, both are printed but ExitFailure is returned. ExitVerifier comes
    // from here only when every step succeeded.
    return Code != ExitSuccess ? Code : Verdicts;
}

} // namespace tarvo::cli
