// Start and stop hooks of the pieces of the rtl family, called by
// hosted::rtl::Start and Stop (start.cpp), and their leak checks.
#pragma once

#include <string>
#include <vector>

namespace hosted::rtl {

// Event log: Start forgets entries and packets of the previous boot.
void StartEventLog();
void EventLogLeaks(std::vector<std::string>& Leaks);

// FsRtl: Start forgets filter callbacks and notify syncs of the previous boot.
void StartFsRtl();
void FsRtlLeaks(std::vector<std::string>& Leaks);

// Security: Start forgets process tokens of the previous boot.
void StartSecurity();

} // namespace hosted::rtl
