// The exit codes of `tarvo`, one per kind of outcome, as `tarvo --help`
// lists them: scripts can tell a wrong command line from a failed command
// and both from a run the verifier faulted.
#pragma once

namespace tarvo::cli {

enum ExitCode : int {
    ExitSuccess = 0,  // every command succeeded and the verifier found nothing
    ExitFailure = 1,  // a command failed, or the driver did not load
    ExitVerifier = 2, // the commands ran, but the verifier reported findings
    ExitUsage = 64,   // the command line was wrong; nothing ran
};

} // namespace tarvo::cli
