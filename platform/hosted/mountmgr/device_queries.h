// How the mount manager talks to a storage device: it opens the device by
// name (a direct device open, which never mounts anything), sends buffered
// device controls and waits for them. After a volume arrival it asks the
// device for its name, its unique ID and the link it would like; later it
// reports each link it made or removed for the device. Answers are checked
// before use: a device that answers with lengths beyond its output gets a
// refusal, never a read past the buffer.
#pragma once

#include <optional>
#include <string>

#include "mount_database.h"
#include "platform/io.h"

namespace hosted::mountmgr {

// A device opened for questions; closed when the value goes.
class DeviceHandle {
  public:
    DeviceHandle() = default;
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    NTSTATUS Open(const std::u16string& Name);
    // Sends Code with Input and an output of OutputLength bytes; Output gets
    // the bytes the device reported (Information, bounded by OutputLength).
    NTSTATUS Send(ULONG Code, const Bytes& Input, ULONG OutputLength, Bytes* Output);

  private:
    PFILE_OBJECT File_ = nullptr;
    PDEVICE_OBJECT Device_ = nullptr;
};

// The three questions after an arrival.
struct DeviceIdentity {
    std::u16string DeviceName;
    Bytes UniqueId;
    std::optional<Suggestion> Suggested;
};
NTSTATUS QueryIdentity(DeviceHandle& Device, DeviceIdentity* Identity);

// IOCTL_MOUNTDEV_LINK_CREATED or IOCTL_MOUNTDEV_LINK_DELETED for LinkName,
// sent to the device DeviceName. The device's answer is not used; a device
// that is gone is not told.
void ReportLink(const std::u16string& DeviceName, ULONG Code, const std::u16string& LinkName);

} // namespace hosted::mountmgr
