// Decoding of the driver's answer to a mount request (EVENT_START_RESULT)
// into the identity of the new volume, or into a failure that says what went
// wrong and what to do. The result is written over the request in one
// buffer, so bytes the driver leaves alone still hold request data; the
// decoder takes the request too to tell the two apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "channel/protocol.h"
#include "service/outcome.h"

namespace tarvo::service {

struct MountedVolume {
    ULONG MountId = 0;
    ULONG DeviceNumber = 0;
    // "\Volume{GUID}"; the volume device is "\Device" + this, its link
    // "\DosDevices\Global" + this.
    std::u16string DeviceName;
    ULONG ResultFlags = 0;
    // The letter the mount manager really assigned, when the driver reports
    // it (a forced drive letter with the mount manager and conflict
    // resolution).
    std::optional<char16_t> ActualDriveLetter;

    std::u16string VolumeDevicePath() const { return u"\\Device" + DeviceName; }
    std::u16string VolumeLinkPath() const { return u"\\DosDevices\\Global" + DeviceName; }
};

// Status and Information are those of the completed IOCTL_EVENT_START;
// Buffer is the 164-byte answer and Request the request that was sent.
Outcome<MountedVolume> DecodeStartResult(NTSTATUS Status, ULONG_PTR Information,
                                         const EVENT_START_RESULT& Result,
                                         const EVENT_START_REQUEST& Request);

// The result flags in words, for logs and the command line.
std::string DescribeResultFlags(ULONG Flags);

} // namespace tarvo::service
