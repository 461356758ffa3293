// `tarvo devices`, `tarvo eventlog` and `tarvo debugger`: what the driver
// left in the kernel's namespace, event log and debugger output.
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "tarvo/show.h"

namespace tarvo::cli {

int RunDevices(Context&, const Arguments&) {
    std::printf("Driver objects, devices and links:\n");
    ShowNames(stdout, u"VantorQuillon");
    ShowNames(stdout, u"\\Device\\Volume{");
    return ExitSuccess;
}

int RunEventLog(Context&, const Arguments&) {
    std::printf("System event log:\n");
    ShowEventLog(stdout);
    return ExitSuccess;
}

int RunDebugger(Context&, const Arguments&) {
    std::printf("Kernel debugger output:\n");
    ShowDebuggerOutput(stdout);
    return ExitSuccess;
}

} // namespace tarvo::cli
