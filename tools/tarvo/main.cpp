// `tarvo`: the command-line entry point. Parses the global options, splits
// the rest into commands at ";" and runs them in one session.
#include <cstdio>
#include <string>

#include "tarvo/commands.h"

using namespace tarvo::cli;

namespace {

void PrintHelp(std::FILE* Out) {
    std::fprintf(Out, "usage: tarvo [--windows 6.1|10.0] [--verbose] COMMAND [ARGS] [; COMMAND "
                      "[ARGS]]...\n\n");
    std::fprintf(Out, "Runs the driver on the hosted kernel inside this process; the commands of\n"
                      "one invocation share one session (quote or escape the ';').\n\ncommands:\n");
    for (const Command* C = Commands; C->Name != nullptr; ++C) {
        std::fprintf(Out, "  %s\n      %s\n", C->Usage, C->Summary);
    }
    std::fprintf(Out, "\noptions:\n");
    std::fprintf(Out, "  --windows V  the Windows version the kernel reports (default 10.0)\n");
    std::fprintf(Out, "  --verbose    echo kernel debugger output as it is printed\n");
    std::fprintf(Out, "  --help       show this text\n");
    std::fprintf(Out, "\nexample: tarvo mount M: \\; use M: \\; metrics M: \\; unmount M:\n");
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

    std::vector<Arguments> Script(1);
    for (; i < argc; ++i) {
        std::string Word = argv[i];
        if (Word == ";") {
            Script.emplace_back();
            continue;
        }
        // "list;" and ";list" separate as well.
        size_t Start = 0, Semi;
        while ((Semi = Word.find(';', Start)) != std::string::npos) {
            if (Semi > Start) {
                Script.back().push_back(Word.substr(Start, Semi - Start));
            }
            Script.emplace_back();
            Start = Semi + 1;
        }
        if (Start < Word.size()) {
            Script.back().push_back(Word.substr(Start));
        }
    }
    std::erase_if(Script, [](const Arguments& A) { return A.empty(); });
    if (Script.size() == 1 && Script[0].size() == 1 && Script[0][0] == "demo") {
        Script = DemoScript();
    }
    return RunScript(Options, Script);
}
