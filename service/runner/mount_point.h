// What a mount point the operator gives names in a session, and the
// checks around a mount that keep it from landing where the operator did
// not mean: a drive letter must be free (C: is the system volume), and a
// directory mount point must be a directory of the system volume C: that
// is not inside another mount point. After the mount, the link or reparse
// point must really be there; a mount that could not make it is undone.
#pragma once

#include <string>
#include <vector>

#include "service/mount_options.h"

namespace tarvo::runner {

enum class MountPointKind {
    DriveLetter, // "M", "M:" or "M:\"
    Directory,   // "C:\mnt\x"
    Other,       // anything else: the service library explains what it takes
};

struct MountPointName {
    MountPointKind Kind = MountPointKind::Other;
    char16_t Drive = 0;     // the upper-case drive letter, 0 for Other
    std::u16string Path;    // for a directory: its path on the drive ("\mnt\x")
    std::u16string Display; // for messages: "M:" or "C:\mnt\x"
};

MountPointName ParseMountPoint(const std::u16string& MountPoint);

// Checks the mount point before a mount; for a directory, makes it when it
// does not exist yet (Made tells). Returns an empty string when the mount
// may go ahead, otherwise the sentence that says why not and what to do.
std::string PrepareMountPoint(const MountPointName& Point, bool& Made);

// PrepareMountPoint for the mount point of Options, which a directory mount
// point leaves in its canonical form ("C:\mnt\x") and with the flag
// use-mount-manager, since such a mount point is a reparse point made
// through the mount manager only. Done receives a sentence for each thing
// it did for the operator; the result is PrepareMountPoint's.
std::string PrepareMount(service::MountOptions& Options, MountPointName& Point,
                         std::vector<std::string>& Done);

// Checks, after the mount, that the volume is reachable at the mount point:
// the drive letter's link leads to VolumeDevice, or the directory holds a
// mount point. Returns an empty string when it is, otherwise what is wrong.
std::string CheckMountedAt(const MountPointName& Point, const std::u16string& VolumeDevice);

} // namespace tarvo::runner
