// What `tarvo` prints about a running hosted kernel: the object names the
// driver created, the system event log as the event viewer renders it (a
// message the driver cut into several entries shown whole), and the kernel
// debugger's output.
#pragma once

#include <cstdio>
#include <string>

namespace tarvo::cli {

std::string Narrow(const std::u16string& Text);
// UTF-8 to UTF-16; a byte that starts no valid character becomes U+FFFD.
std::u16string Widen(const std::string& Text);

// Devices, drivers and symbolic links of the namespace whose path contains
// Filter (all when empty).
void ShowNames(std::FILE* Out, const std::u16string& Filter);
void ShowEventLog(std::FILE* Out);
void ShowDebuggerOutput(std::FILE* Out);

} // namespace tarvo::cli
