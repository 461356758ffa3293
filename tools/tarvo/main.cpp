// `tarvo`: the command-line entry point. Parses the global options, picks
// the subcommand from the table in commands.cpp and runs it.
#include <cstdio>
#include <cstring>
#include <string>

#include "tarvo/commands.h"

using namespace tarvo::cli;

namespace {

void PrintHelp(std::FILE* Out) {
    std::fprintf(Out, "usage: tarvo [--windows 6.1|10.0] [--verbose] <command> [arguments]\n\n");
    std::fprintf(Out, "Runs the driver on the hosted kernel inside this process.\n\ncommands:\n");
    for (const Command* C = Commands; C->Name != nullptr; ++C) {
        std::fprintf(Out, "  %-12s %s\n", C->Usage, C->Summary);
    }
    std::fprintf(Out, "\noptions:\n");
    std::fprintf(Out, "  --windows V  the Windows version the kernel reports (default 10.0)\n");
    std::fprintf(Out, "  --verbose    echo kernel debugger output as it is printed\n");
    std::fprintf(Out, "  --help       show this text\n");
}

bool ParseVersion(const std::string& Text, SessionOptions& Options) {
    unsigned Major = 0, Minor = 0;
    char Extra = 0;
    if (std::sscanf(Text.c_str(), "%u.%u%c", &Major, &Minor, &Extra) != 2) {
        return false;
    }
    Options.MajorVersion = Major;
    Options.MinorVersion = Minor;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    SessionOptions Options;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string Arg = argv[i];
        if (Arg == "--help" || Arg == "-h") {
            PrintHelp(stdout);
            return 0;
        } else if (Arg == "--verbose") {
            Options.Verbose = true;
        } else if (Arg == "--windows") {
            if (i + 1 >= argc || !ParseVersion(argv[i + 1], Options)) {
                std::fprintf(stderr, "tarvo: --windows takes a version such as 6.1 or 10.0\n");
                return 64;
            }
            ++i;
        } else {
            std::fprintf(stderr, "tarvo: unknown option '%s' (see tarvo --help)\n", argv[i]);
            return 64;
        }
    }
    if (i >= argc) {
        PrintHelp(stderr);
        return 64;
    }
    for (const Command* C = Commands; C->Name != nullptr; ++C) {
        if (std::strcmp(C->Name, argv[i]) == 0) {
            return C->Run(Options, Arguments(argv + i + 1, argv + argc));
        }
    }
    std::fprintf(stderr, "tarvo: unknown command '%s' (see tarvo --help)\n", argv[i]);
    return 64;
}
