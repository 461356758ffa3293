// The hosted kernel debugger: every DbgPrint and DbgPrintEx line as printed,
// for tests and the command-line tools.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace hosted::debugger {

struct Line {
    ULONG ComponentId; // DPFLTR_DEFAULT_ID for DbgPrint
    ULONG Level;       // 0 for DbgPrint
    std::string Text;  // as formatted, newline included when printed
};

std::vector<Line> Output();
void Clear();
// Also echo every line to standard error (tools).
void SetEcho(bool Echo);

} // namespace hosted::debugger
