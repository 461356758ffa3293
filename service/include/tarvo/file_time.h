// File times as a volume gives them: 100-nanosecond units since
// 1601-01-01 (UTC), and the way to and from the host's timespec.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace tarvo {

// The file time of 1970-01-01, where the host's times start.
inline constexpr uint64_t UnixEpochFileTime = 116444736000000000ull;

// Now, by the system clock.
uint64_t FileTimeNow();
// A host time as a file time; a time before 1970 is clamped to 1970.
uint64_t FileTimeFromUnix(const std::timespec& Time);
// A file time as a host time; empty for a time before 1970, which the
// host cannot hold.
std::optional<std::timespec> UnixFromFileTime(uint64_t Time);

} // namespace tarvo
