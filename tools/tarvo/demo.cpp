// `tarvo demo`: the README's tour of the driver. Each step is one command
// line of the tool, run by that command's routine and echoed as if the
// operator had typed it, in the same session as whatever else the command
// line holds. To show something new, give it a command of its own (its
// routine in the table of commands.cpp) and add its line here.
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"

namespace tarvo::cli {
namespace {

const std::vector<Arguments>& DemoSteps() {
    static const std::vector<Arguments> Steps = {
        {"devices"},                          // what the driver made when it loaded
        {"mount", "M:"},                      // memfs from a service process of its own
        {"devices"},                          // the volume's devices and links
        {"list"},                             // the session's volumes and the mount manager's links
        {"use", "M:"},                        // an application opens the drive
        {"files", "M:"},                      // an application's files and directories on it
        {"data", "M:"},                       // it writes a file, reads it back and checks it
        {"locks", "M:"},                      // a byte-range lock refuses another handle's read
        {"mount", "O:", "--flag", "oplocks"}, // a second volume, with oplocks
        {"oplocks", "O:"},                    // an oplock broken by a conflicting open
        {"unmount", "O:"},
        {"dir", "M:", "d*"},     // it lists the root with a pattern
        {"watch", "M:", "docs"}, // it watches a directory while a file is made and renamed in it
        {"changes", "M:"},       // it renames, cuts, extends and deletes a file
        {"volume", "M:", "--label", "DEMO"}, // its size and free space; a label set
        {"security", "M:", "\\demo.txt"},    // a file's security descriptor
        {"metrics", "M:"},                   // the driver's counters for the volume
        {"unmount", "M:"},                   // the service unmounts
        {"mount", "K:"},                     // one more volume
        {"keepalive", "K:"},                 // its service dies; the keepalive unmounts it
        {"list"},                            // nothing left behind
        {"eventlog"},                        // what the driver logged on the way
    };
    return Steps;
}

} // namespace

void ShowDemoSteps(std::FILE* Out) {
    std::fprintf(Out, "steps:\n");
    for (const auto& Step : DemoSteps()) {
        std::fprintf(Out, "  tarvo");
        for (const auto& A : Step) {
            std::fprintf(Out, " %s", A.c_str());
        }
        std::fprintf(Out, "\n");
    }
}

int RunDemo(Context& Ctx, const Arguments&) {
    for (const auto& Step : DemoSteps()) {
        int Code = RunStep(Ctx, Step);
        if (Code != ExitSuccess) {
            return Code;
        }
    }
    return ExitSuccess;
}

} // namespace tarvo::cli
