// Runs the `tarvo` tool as an operator would, in a process of its own, and
// keeps what it printed on each stream and how it exited.
#pragma once

#include <string>
#include <vector>

namespace tarvo_test {

struct ToolRun {
    int ExitCode = -1; // the exit status; 128 + N when signal N ended it
    std::string Out;   // standard output
    std::string Err;   // standard error
};

// Runs the tool built with the tests (TARVO_TOOL_PATH) with Arguments.
ToolRun RunTool(const std::vector<std::string>& Arguments);

} // namespace tarvo_test
