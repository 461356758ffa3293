// The subcommands of `tarvo`. Each takes its arguments (after the
// subcommand's name) and returns the process exit code.
#pragma once

#include <string>
#include <vector>

#include "tarvo/session.h"

namespace tarvo::cli {

using Arguments = std::vector<std::string>;

struct Command {
    const char* Name;
    const char* Usage;
    const char* Summary;
    int (*Run)(const SessionOptions& Options, const Arguments& Args);
};

// The table main() dispatches through, ended by a null Name.
extern const Command Commands[];

} // namespace tarvo::cli
