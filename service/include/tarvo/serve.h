// Serving a file system from an author's main, in three lines:
//
//     int main(int argc, char** argv) {
//         return tarvo::Serve(MyFileSystem(), tarvo::ParseServeOptions(argc, argv));
//     }
//
// Serve boots the hosted kernel in this process, loads the driver, mounts
// the volume, runs the worker threads that call the table, and serves
// until SIGINT or SIGTERM, which unmount cleanly; then it unloads the
// driver and prints the verifier's verdict. Everything it says goes to
// standard error.
//
// Signals: Serve blocks SIGINT and SIGTERM in its thread while it runs, so
// every thread it starts inherits the block and the signal reaches Serve's
// wait; threads the program started before Serve should block them too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarvo/file_system.h"

namespace tarvo {

// Serve's exit codes, the same as the `tarvo` tool's.
enum ServeExit : int {
    ServeSuccess = 0,  // served, unmounted, and the verifier found nothing
    ServeFailure = 1,  // the driver did not load, the mount failed or the volume went away
    ServeVerifier = 2, // served, but the verifier reported leaks or faults
    ServeUsage = 64,   // the command line was wrong; nothing ran
};

struct ServeOptions {
    // A free drive letter ("M:") or an empty directory of the system volume
    // ("C:\mnt\x"), made when missing.
    std::u16string MountPoint = u"M:";
    // Mount flags by short or full name ("batching").
    std::vector<std::string> Flags;
    // Request time-out in milliseconds (15000 to 300000); 0 for the driver's.
    uint32_t TimeoutMs = 0;
    // Worker threads calling the table (1 to 64).
    unsigned Threads = 2;
    // FCB garbage-collection interval in milliseconds (500 or more); 0 for none.
    uint32_t GcIntervalMs = 0;
    // Echo the kernel debugger's output as it is printed.
    bool Verbose = false;
    // Arm the keepalive once the volume is served, so that a program that
    // dies without unmounting (a crash, SIGKILL) takes its volume with it
    // instead of leaving applications to wait out every request's time-out.
    // Off (--no-keepalive): the volume outlives the program until a request
    // times out.
    bool Keepalive = true;

    // Set by ParseServeOptions: the program's name for messages, whether
    // --help was asked (Serve then prints the usage and serves nothing),
    // and what was wrong with the command line (Serve then says so and
    // returns ServeUsage).
    std::string Program = "tarvo-fs";
    bool Help = false;
    std::string Error;

    // Called on Serve's thread once the volume is served, with the mount
    // point, for programs that embed a volume and for tests; Serve keeps
    // serving when it returns.
    std::function<void(const std::u16string& MountPoint)> Serving;
};

// Reads `PROGRAM [POINT] [--flag NAME]... [--timeout MS] [--threads N]
// [--gc-interval MS] [--no-keepalive] [--verbose] [--help]`; POINT is M:
// when left out.
ServeOptions ParseServeOptions(int argc, const char* const* argv);

// Serves Fs as described above; returns a ServeExit.
int Serve(const FileSystem& Fs, const ServeOptions& Options);

} // namespace tarvo
