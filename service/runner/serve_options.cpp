// The command line of an author's file-system program, read into
// tarvo::ServeOptions with the same strict rules as `tarvo mount`.
#include <algorithm>

#include "service/mount_arguments.h"
#include "tarvo/serve.h"

namespace tarvo {

ServeOptions ParseServeOptions(int argc, const char* const* argv) {
    ServeOptions Options;
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        std::string Path = argv[0];
        // With no slash in the path, find_last_of gives npos and npos + 1 wraps to 0, so the whole
        // name is kept; "/opt/bin/demo" gives "demo".
        Options.Program = Path.substr(Path.find_last_of('/') + 1);
    }
    std::vector<std::string> Args;
    for (int i = 1; i < argc; ++i) {
        std::string A = argv[i];
        if (A == "--help" || A == "-h") {
            Options.Help = true;
        } else if (A == "--verbose") {
            Options.Verbose = true;
        } else if (A == "--no-keepalive") {
            Options.Keepalive = false;
        } else {
            Args.push_back(std::move(A));
        }
    }
    // The mount point may be left out: when nothing remains, or an option comes first, "M:" takes
    // its place. A line holding just --verbose leaves Args empty and so gets "M:".
    if (Args.empty() || Args[0].starts_with("--")) {
        Args.insert(Args.begin(), "M:");
    }
    auto Read = service::ParseMountArguments(Args);
    // Program, Help, Verbose and Keepalive are already set on this path, so a caller can still
    // honour --help beside a refused argument.
    if (!Read) {
        Options.Error = Read.Error().Message;
        return Options;
    }
    Options.MountPoint = Read->MountPoint;
    Options.Flags = Read->Flags;
    Options.TimeoutMs = Read->TimeoutMs;
    Options.Threads = Read->Threads;
    Options.GcIntervalMs = Read->GcIntervalMs;
    return Options;
}

} // namespace tarvo
