// The time values of the clock service (hosted/clock.h): interrupt time and
// system time in real and test mode. The due queue that Advance walks (timed
// waits and timers) lives with the timers in timer.cpp.
#include "hosted/clock.h"

#include <atomic>
#include <chrono>

#include "internal.h"

namespace hosted::clock {
namespace {

// The test clock starts an hour after boot on 1 January 2024, 00:00 UTC, so
// that tick counts and file times are ordinary non-zero values.
constexpr uint64_t TestInterruptStart = 36'000'000'000ull;
constexpr int64_t TestSystemStart = 133'485'408'000'000'000ll;
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t UnixEpochIn1601 = 116'444'736'000'000'000ll;

std::atomic<bool> TestMode{false};
std::atomic<uint64_t> TestInterrupt{TestInterruptStart};
std::atomic<int64_t> SystemJump{0};

} // namespace

void UseRealClock() {
    TestMode.store(false);
}

void UseTestClock() {
    hosted::ke::internal::ResetTestClock();
    TestMode.store(true);
}

bool IsTestClock() {
    return TestMode.load(std::memory_order_relaxed);
}

uint64_t InterruptTime() {
    if (IsTestClock()) {
        return TestInterrupt.load(std::memory_order_acquire);
    }
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

int64_t SystemTime() {
    if (IsTestClock()) {
        return TestSystemStart + int64_t(InterruptTime() - TestInterruptStart) +
               SystemJump.load(std::memory_order_acquire);
    }
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return UnixEpochIn1601 +
           std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 +
           SystemJump.load(std::memory_order_acquire);
}

uint32_t TimeIncrement() {
    return 156250;
}

void JumpSystemTime(int64_t Units100ns) {
    SystemJump.fetch_add(Units100ns);
}

} // namespace hosted::clock

namespace hosted::ke::internal {

void ResetTestClock() {
    hosted::clock::TestInterrupt.store(hosted::clock::TestInterruptStart);
    hosted::clock::SystemJump.store(0);
}

void SetTestInterruptTime(uint64_t Now) {
    if (Now > hosted::clock::TestInterrupt.load()) {
        hosted::clock::TestInterrupt.store(Now, std::memory_order_release);
    }
}

uint64_t DeadlineFromTimeout(LONGLONG Timeout) {
    uint64_t now = hosted::clock::InterruptTime();
    if (Timeout < 0) {
        uint64_t delta = Timeout == INT64_MIN ? uint64_t(INT64_MAX) : uint64_t(-Timeout);
        return now + delta > now ? now + delta : UINT64_MAX;
    }
    int64_t ahead = Timeout - hosted::clock::SystemTime();
    if (ahead <= 0) {
        return now;
    }
    return now + uint64_t(ahead);
}

} // namespace hosted::ke::internal
