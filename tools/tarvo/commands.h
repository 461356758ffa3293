// The subcommands of `tarvo`. A run is a list of commands separated by ";"
// that all run in one hosted-kernel session (the kernel lives in the tool's
// process), so `tarvo mount M: \; list \; metrics M: \; unmount M:` mounts,
// lists, reads the metrics and unmounts in one go. Every command's
// arguments are checked before the session starts, so a wrong command line
// runs nothing. Whatever is still mounted when the list ends is unmounted,
// and the verifier speaks last.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/mounts.h"
#include "service/runner/kernel_session.h"

namespace tarvo::cli {

using Arguments = std::vector<std::string>;
using runner::Session;
using runner::SessionOptions;

struct Context {
    Session& Kernel;
    Mounts& Volumes;
};

struct Command {
    const char* Name;
    const char* Usage;   // the synopsis after "tarvo "
    const char* Summary; // one line for `tarvo --help`
    const char* Details; // the rest of `tarvo NAME --help`
    // Adds to `tarvo NAME --help` what only the running tool knows (the
    // known mount flags, the demo's steps); null for nothing.
    void (*MoreHelp)(std::FILE* Out);
    // Checks the arguments before anything runs: empty when they are
    // right, otherwise the sentence that says what is wrong.
    std::string (*Check)(const Arguments& Args);
    // Returns ExitSuccess, or ExitFailure once it has said why.
    int (*Run)(Context& Ctx, const Arguments& Args);
};

// The table main() dispatches through, ended by a null Name.
extern const Command Commands[];
const Command* FindCommand(const std::string& Name);

// `tarvo NAME --help`.
void PrintCommandHelp(std::FILE* Out, const Command& C);

// Runs one command line of the session, echoed on standard error as the
// operator would type it; returns its exit code.
int RunStep(Context& Ctx, const Arguments& Step);

// Checks every command, then runs them all in one session; returns the
// exit code (see exit_codes.h).
int RunScript(const SessionOptions& Options, const std::vector<Arguments>& Script);

// Argument checks shared by several commands.
std::string CheckNoArguments(const Arguments& Args);
std::string CheckOneMountPoint(const Arguments& Args);

// The routines behind the table, one file per family of commands.
std::string CheckMount(const Arguments& Args);
// TRUE when mount's arguments ask for the FUSE bridge.
bool MountsWithFuse(const Arguments& Args);
void ShowMountFlags(std::FILE* Out);
int RunMount(Context& Ctx, const Arguments& Args);
int RunUnmount(Context& Ctx, const Arguments& Args);
int RunKeepalive(Context& Ctx, const Arguments& Args);
int RunList(Context& Ctx, const Arguments& Args);
int RunMetrics(Context& Ctx, const Arguments& Args);
int RunUse(Context& Ctx, const Arguments& Args);
int RunFiles(Context& Ctx, const Arguments& Args);
int RunData(Context& Ctx, const Arguments& Args);
std::string CheckDirectoryArguments(const Arguments& Args);
int RunDir(Context& Ctx, const Arguments& Args);
int RunWatch(Context& Ctx, const Arguments& Args);
int RunLocks(Context& Ctx, const Arguments& Args);
int RunOplocks(Context& Ctx, const Arguments& Args);
int RunChanges(Context& Ctx, const Arguments& Args);
// Renames the file of Handle (opened with DELETE) to Name in its directory,
// without replacing a file of that name (change_commands.cpp).
NTSTATUS RenameTo(HANDLE Handle, std::u16string_view Name);
int RunDevices(Context& Ctx, const Arguments& Args);
int RunEventLog(Context& Ctx, const Arguments& Args);
int RunDebugger(Context& Ctx, const Arguments& Args);
int RunDemo(Context& Ctx, const Arguments& Args);
// Volume information and security (volume_info_commands.cpp).
std::string CheckVolume(const Arguments& Args);
std::string CheckSecurity(const Arguments& Args);
int RunVolume(Context& Ctx, const Arguments& Args);
int RunSecurity(Context& Ctx, const Arguments& Args);
void ShowDemoSteps(std::FILE* Out);

} // namespace tarvo::cli
