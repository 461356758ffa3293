// The subcommands of `tarvo`. A run is a list of commands separated by ";"
// that all run in one hosted-kernel session (the kernel lives in the tool's
// process), so `tarvo mount M: \; list \; metrics M: \; unmount M:` mounts,
// lists, reads the metrics and unmounts in one go. Whatever is still
// mounted when the list ends is unmounted, and the verifier speaks last.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tarvo/mounts.h"
#include "tarvo/session.h"

namespace tarvo::cli {

using Arguments = std::vector<std::string>;

struct Context {
    Session& Kernel;
    Mounts& Volumes;
};

struct Command {
    const char* Name;
    const char* Usage;
    const char* Summary;
    // Returns 0 on success; any other value ends the run with that code.
    int (*Run)(Context& Ctx, const Arguments& Args);
};

// The table main() dispatches through, ended by a null Name.
extern const Command Commands[];
const Command* FindCommand(const std::string& Name);

// The commands `tarvo demo` runs.
std::vector<Arguments> DemoScript();

// Runs the commands in one session; returns the exit code.
int RunScript(const SessionOptions& Options, const std::vector<Arguments>& Script);

} // namespace tarvo::cli
