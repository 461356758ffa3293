// Mount options in the form a person or a command line gives them (a mount
// point, flag names, a time-out in milliseconds...) and their encoding into
// the EVENT_START_REQUEST the driver reads. Everything the driver will refuse
// or silently cut is caught here first with a sentence that says what to
// change, so a mount fails before it reaches the kernel when it can.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/protocol.h"
#include "service/outcome.h"

namespace tarvo::service {

struct MountOptions {
    // A drive letter ("M", "M:", "M:\") or a directory ("C:\mnt\x").
    std::u16string MountPoint;
    // Flag names, each either the short form ("batching", "read-only-volume")
    // or the full constant name ("TARVO_EVENT_BATCHING").
    std::vector<std::string> Flags;
    // Request time-out in milliseconds; 0 lets the driver use its default.
    uint32_t TimeoutMs = 0;
    // UNC name for a network volume ("\server\share"); empty for none.
    std::u16string UncName;
    // Mounts a network file system instead of a disk file system.
    bool Network = false;
    // Security descriptor for the volume in descriptor language
    // ("D:P(A;;GA;;;SY)..."); empty for the driver's default.
    std::u16string SecurityDescriptor;
    // FCB garbage-collection interval in milliseconds; 0 for none.
    uint32_t GcIntervalMs = 0;
    // Worker threads in the wait/reply loop.
    unsigned Threads = 2;
    // The GUID the driver derives the volume GUID from; the library's
    // default keeps volume names stable from run to run.
    std::optional<GUID> BaseGuid;
};

// One mount flag: its bit, its full name and its short name.
struct MountFlag {
    ULONG Bit;
    std::string_view Name;
    std::string_view ShortName;
};

// Every flag the driver knows, in bit order.
const std::vector<MountFlag>& KnownMountFlags();

// Flag names to bits. An unknown name fails with a message that lists the
// known ones.
Outcome<ULONG> ParseMountFlags(const std::vector<std::string>& Names);
// Bits to short names, for display; unknown bits come out as hex.
std::string DescribeMountFlags(ULONG Bits);

// The base GUID used when the options name none.
extern const GUID DefaultBaseGuid;

// A checked request, ready to send. The security descriptor has already
// been turned into its self-relative binary form.
struct StartRequest {
    EVENT_START_REQUEST Record;
    ULONG Flags;
    unsigned Threads;
    bool Batching() const { return (Flags & TARVO_EVENT_BATCHING) != 0; }
};

// Turns a descriptor string into a self-relative descriptor; supplied by
// the caller so that this file stays free of platform calls (the service
// passes the hosted kernel's parser, tests may pass their own).
using DescriptorParser = Outcome<std::vector<UCHAR>> (*)(const std::u16string& Text);

// Checks Options and builds the request. Fails, saying what to change, for
// an empty or over-long mount point, an over-long UNC name, an unknown flag,
// a descriptor the parser refuses or that does not fit, and a thread count
// of 0 or above MaximumThreads.
Outcome<StartRequest> BuildStartRequest(const MountOptions& Options, DescriptorParser Parser);

inline constexpr unsigned MaximumThreads = 64;

} // namespace tarvo::service
