// Inner declarations of the system volume C:, started and stopped with the
// mount manager.
#pragma once

#include <string>
#include <vector>

namespace hosted::sysvol {

// Loads the volume's driver, registers its file system, makes the disk
// device "\Device\HarddiskVolume1" with the link "\??\C:" and mounts it.
void Start();
// Takes it all down again; files still open are added to Leftovers.
void Stop(std::vector<std::string>& Leftovers);

} // namespace hosted::sysvol
