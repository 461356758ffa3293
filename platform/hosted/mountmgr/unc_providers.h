// Inner declarations of the hosted UNC provider registry (the FsRtl calls
// that make a network file system answer \\server\share names), started
// and stopped with the mount manager.
#pragma once

#include <string>
#include <vector>

namespace hosted::unc {

void Start();
// Registrations never withdrawn are added to Leftovers and dropped.
void Stop(std::vector<std::string>& Leftovers);

} // namespace hosted::unc
