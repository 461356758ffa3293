// The hosted mount manager and the system volume C:, as tests and tools see
// them. Boot starts both (after the I/O manager): the mount manager's device
// "\Device\MountPointManager" answers the controls of platform/mountmgr.h,
// and C: is a small in-memory directory tree on its own disk and volume
// devices whose directories accept mount-point reparse points. A volume
// whose device is deleted loses its links at the mount manager's next
// control or listing, as when a volume leaves. Shutdown stops both; what is
// still held then for a device that still exists (mount points, directory
// mount points, mount points on C:, files open on C:, UNC providers) is
// reported to the verifier as never deleted, and removed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace hosted::mountmgr {

// Called by Boot and Shutdown.
void Start();
void Stop();
bool IsStarted();

// One link the mount manager made and still holds: a drive letter
// ("\DosDevices\E:") or a volume name ("\??\Volume{...}") of a device.
struct MountPoint {
    std::u16string LinkName;
    std::u16string DeviceName;
};
std::vector<MountPoint> MountPoints();

// A directory of one volume that holds a mount point of another, as told by
// IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED.
struct DirectoryMountPoint {
    std::u16string Directory;    // e.g. "\DosDevices\C:\mnt\x"
    std::u16string TargetVolume; // e.g. "\??\Volume{...}"
};
std::vector<DirectoryMountPoint> DirectoryMountPoints();

// The drive letter ('E') the mount manager gave a device, 0 for none.
char16_t DriveLetterOf(const std::u16string& DeviceName);
// The volume name ("\??\Volume{...}") of a device, empty for none.
std::u16string VolumeNameOf(const std::u16string& DeviceName);
// Automatic drive letters for arriving volumes (IOCTL_MOUNTMGR_SET_AUTO_MOUNT).
bool AutoMount();
// Devices registered as UNC providers (FsRtlRegisterUncProvider) and not
// yet withdrawn.
std::vector<std::u16string> UncProviders();

// Hands the input of the next control of Code the mount manager receives to
// Watcher, before the mount manager acts on it; once. Lets a test see what
// a driver really sent. Start and Stop drop watchers that never ran.
void WatchNextControl(ULONG Code, std::function<void(const std::vector<UCHAR>& Input)> Watcher);

} // namespace hosted::mountmgr

namespace hosted::sysvol {

// Names of the system volume's devices.
inline constexpr char16_t DiskDeviceName[] = u"\\Device\\HarddiskVolume1";
inline constexpr char16_t DriveLink[] = u"\\??\\C:";

// Paths are relative to the volume's root, with a leading backslash
// ("\mnt\x"); names compare case-insensitively.

// Creates a directory and the missing directories above it. Fails with
// STATUS_OBJECT_NAME_COLLISION when a file of that name exists, and with the
// statuses an open would give for a bad name.
NTSTATUS CreateDirectory(const std::u16string& Path);
bool Exists(const std::u16string& Path);
bool IsDirectory(const std::u16string& Path);

// Every path of the tree, parents before children; directories end with a
// backslash, and a path that holds a reparse point is followed by " -> " and
// its substitute name ("\mnt\x\ -> \??\Volume{...}\").
std::vector<std::u16string> Tree();

// The reparse data set on Path (the whole REPARSE_DATA_BUFFER as set), or
// nothing when it holds none.
std::optional<std::vector<UCHAR>> ReparseData(const std::u16string& Path);

// Opens of the volume's files not yet closed (leak checks in tests).
unsigned OpenFiles();

} // namespace hosted::sysvol
