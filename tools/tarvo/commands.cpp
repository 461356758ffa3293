// Subcommands. Every one runs a whole scenario in one hosted-kernel session
// and ends with the verifier's verdict, so an operator sees both what the
// driver did and that it left nothing behind.
#include "tarvo/commands.h"

#include <cstdio>

#include "tarvo/show.h"

namespace tarvo::cli {
namespace {

// Prints the verifier's findings; returns the exit code they mean.
int Verdict(const std::vector<std::string>& Findings) {
    if (Findings.empty()) {
        std::printf("Verifier: clean (nothing leaked, every request completed once).\n");
        return 0;
    }
    std::printf("Verifier: %zu finding(s):\n", Findings.size());
    for (const auto& F : Findings) {
        std::printf("  %s\n", F.c_str());
    }
    return 3;
}

bool StartOrReport(Session& S) {
    if (S.Start()) {
        return true;
    }
    std::fprintf(stderr, "tarvo: %s\n", S.Error().c_str());
    std::fprintf(stderr, "tarvo: run with --verbose to see the kernel debugger output.\n");
    return false;
}

int RunDevices(const SessionOptions& Options, const Arguments&) {
    Session S(Options);
    if (!StartOrReport(S)) {
        return 2;
    }
    std::printf("Driver objects, devices and links:\n");
    ShowNames(stdout, u"VantorQuillon");
    return Verdict(S.Stop());
}

int RunEventLog(const SessionOptions& Options, const Arguments&) {
    Session S(Options);
    if (!StartOrReport(S)) {
        return 2;
    }
    std::printf("System event log:\n");
    ShowEventLog(stdout);
    std::printf("Kernel debugger output:\n");
    ShowDebuggerOutput(stdout);
    return Verdict(S.Stop());
}

int RunDemo(const SessionOptions& Options, const Arguments&) {
    std::printf("Booting the hosted kernel (reporting Windows %u.%u) and loading the driver...\n",
                Options.MajorVersion, Options.MinorVersion);
    Session S(Options);
    if (!StartOrReport(S)) {
        return 2;
    }
    std::printf("Loaded.\n\nDriver objects, devices and links:\n");
    ShowNames(stdout, u"VantorQuillon");
    std::printf("\nSystem event log:\n");
    ShowEventLog(stdout);
    std::printf("\nKernel debugger output:\n");
    ShowDebuggerOutput(stdout);
    std::printf("\nUnloading the driver and shutting the kernel down...\n");
    return Verdict(S.Stop());
}

} // namespace

const Command Commands[] = {
    {"demo", "demo", "load the driver, show its devices, links and event log, unload", RunDemo},
    {"devices", "devices", "load the driver and list its driver object, devices and links",
     RunDevices},
    {"eventlog", "eventlog", "load the driver and show the event log and debugger output",
     RunEventLog},
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace tarvo::cli
