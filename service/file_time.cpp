// File times: 100-nanosecond units since 1601, and the host's seconds and
// nanoseconds since 1970.
#include "tarvo/file_time.h"

#include <chrono>

namespace tarvo {

namespace {
constexpr uint64_t PerSecond = 10000000ull;
}

uint64_t FileTimeNow() {
    // The clock's tick length varies by platform, so the count goes through nanoseconds before the
    // division into 100 ns units.
    const auto Since1970 = std::chrono::system_clock::now().time_since_epoch();
    return UnixEpochFileTime +
           static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(Since1970).count() / 100);
}

uint64_t FileTimeFromUnix(const std::timespec& Time) {
    // A negative second count would wrap in the unsigned cast, so times before 1970 clamp to the
    // epoch.
    if (Time.tv_sec < 0) {
        return UnixEpochFileTime;
    }
    return UnixEpochFileTime + static_cast<uint64_t>(Time.tv_sec) * PerSecond +
           static_cast<uint64_t>(Time.tv_nsec) / 100;
}

std::optional<std::timespec> UnixFromFileTime(uint64_t Time) {
    // An earlier time would wrap the unsigned subtractions below.
    if (Time < UnixEpochFileTime) {
        return std::nullopt;
    }
    std::timespec T{};
    T.tv_sec = static_cast<time_t>((Time - UnixEpochFileTime) / PerSecond);
    // The remainder stays below one second: 15,000,001 units past 1970 give 1 s and 500,000,100
    // ns.
    T.tv_nsec = static_cast<long>((Time - UnixEpochFileTime) % PerSecond) * 100;
    return T;
}

} // namespace tarvo
