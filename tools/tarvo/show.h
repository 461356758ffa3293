// What `tarvo` prints about a running hosted kernel: the object names the
// driver created, the system event log as the event viewer renders it (a
// message the driver cut into several entries shown whole), and the kernel
// debugger's output.
#pragma once

#include <cstdio>
#include <string>

#include "service/text.h"

namespace tarvo::cli {

using service::Narrow;
using service::Widen;

// Devices, drivers and symbolic links of the namespace whose path contains
// Filter (all when empty).
void ShowNames(std::FILE* Out, const std::u16string& Filter);
void ShowEventLog(std::FILE* Out);
void ShowDebuggerOutput(std::FILE* Out);

} // namespace tarvo::cli
