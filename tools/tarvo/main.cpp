// `tarvo`: the command-line entry point. Parses the global options, splits
// the rest into commands at ";" and runs them in one session.
#include <cstdio>
#include <string>

#include "tarvo/commands.h"

using namespace tarvo::cli;

namespace {

void PrintHelp(std::FILE* Out) {
    std::fprintf(Out,
                 "usage: tarvo [--windows 6.1|6.2|6.3|10.0] [--verbose] COMMAND [ARGS] [; COMMAND "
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

// The Windows versions the driver supports, as --windows names them, with
// the build each one reports.
struct WindowsVersion {
    const char* Name;
    unsigned Major;
    unsigned Minor;
    unsigned Build;
};
constexpr WindowsVersion Versions[] = {
    {"6.1", 6, 1, 7601},   // Windows 7
    {"6.2", 6, 2, 9200},   // Windows 8
    {"6.3", 6, 3, 9600},   // Windows 8.1
    {"10.0", 10, 0, 19045} // Windows 10
};

bool ParseVersion(const std::string& Text, SessionOptions& Options) {
    for (const auto& V : Versions) {
        if (Text == V.Name) {
            Options.MajorVersion = V.Major;
            Options.MinorVersion = V.Minor;
            Options.BuildNumber = V.Build;
            return true;
        }
    }
    return false;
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
                std::fprintf(stderr,
                             "tarvo: --windows takes 6.1, 6.2, 6.3 or 10.0 (Windows 7, 8, 8.1 or "
                             "10)\n");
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
        // An empty word is an argument too ("--timeout ''").
        if (Word.empty()) {
            Script.back().push_back(Word);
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
