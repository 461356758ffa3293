// `tarvo`: the command-line entry point. Parses the global options, splits
// the rest into commands at ";", answers `tarvo CMD --help`, and runs the
// commands in one session.
#include <cstdio>
#include <string>

#include "channel/protocol.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"

using namespace tarvo::cli;

namespace {

void PrintHelp(std::FILE* Out) {
    std::fprintf(Out,
                 "usage: tarvo [--windows 6.1|6.2|6.3|10.0] [--verbose] COMMAND [ARGS] [; COMMAND "
                 "[ARGS]]...\n"
                 "       tarvo COMMAND --help | --help | --version\n\n");
    std::fprintf(Out, "Runs the driver on the hosted kernel inside this process; the commands of\n"
                      "one invocation share one session (quote or escape the ';'). Command output\n"
                      "goes to standard output; the boot banner, the echoed commands, notes,\n"
                      "errors and the verifier's verdict go to standard error.\n\ncommands:\n");
    // The table ends at an entry whose Name is null, so a new command must go before that entry to
    // be listed here.
    for (const Command* C = Commands; C->Name != nullptr; ++C) {
        std::fprintf(Out, "  %s\n      %s\n", C->Usage, C->Summary);
    }
    std::fprintf(Out, "\noptions:\n");
    std::fprintf(Out, "  --windows V  the Windows version the kernel reports: 6.1 (Windows 7),\n"
                      "               6.2 (8), 6.3 (8.1) or 10.0 (10, the default)\n");
    std::fprintf(Out, "  --verbose    echo kernel debugger output as it is printed\n");
    std::fprintf(Out, "  --help       show this text (tarvo COMMAND --help: that command's)\n");
    std::fprintf(Out,
                 "  --version    show the tool's version and the driver interface it speaks\n");
    std::fprintf(Out, "\nexit codes:\n");
    std::fprintf(Out, "  %-3d every command succeeded and the verifier found nothing\n",
                 ExitSuccess);
    std::fprintf(Out, "  %-3d a command failed (it says why), or the driver did not load\n",
                 ExitFailure);
    std::fprintf(Out,
                 "  %-3d the commands ran, but the verifier found leaks or requests not\n"
                 "      completed exactly once\n",
                 ExitVerifier);
    std::fprintf(Out, "  %-3d the command line was wrong; nothing ran\n", ExitUsage);
    // The backslash is printed so that the example can be pasted into a shell, which would
    // otherwise end the command at a bare ';'.
    std::fprintf(Out, "\nexample: tarvo mount M: \\; use M: \\; metrics M: \\; unmount M:\n");
}

void PrintVersion() {
    const GUID& G = TARVO_INTERFACE_VERSION;
    std::printf("tarvo %s\n", TARVO_VERSION);
    // The usual GUID text form: the first two bytes of Data4 make the fourth group and the other
    // six make the fifth.
    std::printf("driver interface {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\n",
                static_cast<unsigned>(G.Data1), G.Data2, G.Data3, G.Data4[0], G.Data4[1],
                G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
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

// The match is on the exact text, so "10" is refused although "10.0" is known. Options is written
// only on a match; a repeated --windows therefore leaves the last value in force.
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

// Splits the words after the global options into command lines at ";".
std::vector<Arguments> SplitCommands(int argc, char** argv, int First) {
    // One empty command line to begin with, so that back() is valid from the first word on.
    std::vector<Arguments> Script(1);
    for (int i = First; i < argc; ++i) {
        std::string Word = argv[i];
        // An empty word is an argument too ("--timeout ''").
        if (Word.empty()) {
            Script.back().push_back(Word);
            continue;
        }
        // "list;" and ";list" separate as well.
        size_t Start = 0, Semi;
        // Each ';' closes the current command line, wherever it stands in the word, so no argument
        // can contain one. For ";list", Semi is 0 and nothing is pushed, a new line begins, and
        // "list" is added after the loop. For "list;", Start ends up at the word's size and no
        // empty word is added.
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
    // Drops the lines left by a leading, trailing or doubled ';'. What remains has at least one
    // word, which ShowCommandHelp needs to read Step[0]. A line holding just an empty word is
    // kept.
    std::erase_if(Script, [](const Arguments& A) { return A.empty(); });
    return Script;
}

// `tarvo CMD --help` (or -h anywhere in a command's arguments) shows that
// command's help instead of running anything. Returns true when it did.
bool ShowCommandHelp(const std::vector<Arguments>& Script, int& Code) {
    bool Asked = false;
    for (const auto& Step : Script) {
        // Starts at 1 because word 0 is the command's own name.
        for (size_t i = 1; i < Step.size(); ++i) {
            if (Step[i] != "--help" && Step[i] != "-h") {
                continue;
            }
            // The name is looked up only for a step that asks for help. An unknown one also
            // returns true, with ExitUsage in Code, so main stops there as well.
            const Command* C = FindCommand(Step[0]);
            if (C == nullptr) {
                std::fprintf(stderr, "tarvo: unknown command '%s' (see: tarvo --help)\n",
                             Step[0].c_str());
                Code = ExitUsage;
                return true;
            }
            if (Asked) {
                std::printf("\n");
            }
            PrintCommandHelp(stdout, *C);
            Asked = true;
            // One help text per step, even when the step has both --help and -h.
            break;
        }
    }
    Code = ExitSuccess;
    // When any step asked, the steps that did not are skipped too: "mount M: ; list --help" shows
    // the help of list and mounts nothing.
    return Asked;
}

} // namespace

int main(int argc, char** argv) {
    SessionOptions Options;
    int i = 1;
    // Global options end at the first word without a leading '-'; an empty word ends them too, its
    // first character being the terminator. Later options belong to the commands. Words are
    // handled in order, so an unknown option before --help is still an error.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string Arg = argv[i];
        if (Arg == "--help" || Arg == "-h") {
            PrintHelp(stdout);
            return ExitSuccess;
        } else if (Arg == "--version") {
            PrintVersion();
            return ExitSuccess;
        } else if (Arg == "--verbose") {
            Options.Verbose = true;
        } else if (Arg == "--windows") {
            // The bound is tested first, so that ParseVersion never gets the null pointer at
            // argv[argc].
            if (i + 1 >= argc || !ParseVersion(argv[i + 1], Options)) {
                std::fprintf(stderr, "tarvo: --windows takes 6.1, 6.2, 6.3 or 10.0 (Windows 7, 8, "
                                     "8.1 or 10)\n");
                return ExitUsage;
            }
            // Steps over the value: in "--windows 6.1 list", i goes from 1 to 2 here and the loop
            // moves it to 3, "list".
            ++i;
        } else {
            std::fprintf(stderr, "tarvo: unknown option '%s' (see: tarvo --help)\n", argv[i]);
            return ExitUsage;
        }
    }
    std::vector<Arguments> Script = SplitCommands(argc, argv, i);
    if (Script.empty()) {
        PrintHelp(stderr);
        return ExitUsage;
    }
    int Code = ExitSuccess;
    // Answered before RunScript, so that asking for help starts no session.
    if (ShowCommandHelp(Script, Code)) {
        return Code;
    }
    return RunScript(Options, Script);
}
