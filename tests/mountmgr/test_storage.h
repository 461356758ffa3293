// A small storage driver for the mount manager's and the system volume's
// tests, "\Driver\MountTest". It makes disks that answer the mount
// manager's questions (device name, unique ID, an optional suggested link)
// and record every question and link report, and a file system that mounts
// those disks and records the name of every open that reaches their
// volume, so a test can see where a mount point led. A disk can be told to
// misanswer, or to call back into the mount manager from a link report.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/io.h"

namespace mounttest {

struct Report {
    ULONG Code; // IOCTL_MOUNTDEV_LINK_CREATED or _DELETED
    std::u16string Link;
    bool operator==(const Report&) const = default;
};

struct Disk {
    std::u16string Name; // "\Device\TestDisk1"
    std::vector<UCHAR> UniqueId;
    std::optional<std::u16string> Suggested;
    bool UseOnlyIfNoOtherLinks = false;
    // Answers the name question with a length beyond what it writes.
    bool LieAboutNameLength = false;
    // Called, outside the driver's lock, after a link report was recorded.
    std::function<void(const Report&)> OnReport;

    // Written by the driver; read through Driver's accessors.
    PDEVICE_OBJECT Device = nullptr;
    std::vector<ULONG> Questions;
    std::vector<Report> Reports;
    std::vector<std::u16string> Opens; // names the mounted volume was opened with
};

class Driver {
  public:
    Driver();
    ~Driver();
    NTSTATUS Load();
    void Unload();

    // Creates a disk (FILE_DEVICE_DISK, so it has a VPB) from Shape.
    Disk* AddDisk(const Disk& Shape);
    // Deletes a disk's device (the volume's too, when mounted).
    void RemoveDisk(Disk* D);

    std::vector<ULONG> Questions(Disk* D);
    std::vector<Report> Reports(Disk* D);
    std::vector<std::u16string> Opens(Disk* D);
    void ClearRecords(Disk* D);
};

} // namespace mounttest
