// Start and stop of the kernel family (called by Boot and Shutdown): a clean
// verifier record, the clock in the mode the boot options ask for, fresh
// pool, lookaside and resource accounting, and the timer thread; at stop the
// timer thread is joined and threads or timers left behind are recorded for
// the verifier's check.
#include "hosted/clock.h"
#include "hosted/fault.h"
#include "hosted/kernel.h"
#include "hosted/verifier.h"
#include "internal.h"

// Boot lives with the I/O family; a kernel family started on its own (unit
// tests of this family) runs on the test clock.
namespace hosted {
const BootOptions& CurrentBootOptions() __attribute__((weak));
}

namespace {

// What Stop finds left behind (threads, timers), kept for the verifier's
// check after it; nothing is listed while the family runs.
hosted::verifier::LeakSnapshot& Snapshot() {
    static auto* S = new hosted::verifier::LeakSnapshot(nullptr);
    return *S;
}

} // namespace

namespace hosted::ke {

void Start() {
    using namespace internal;
    hosted::verifier::ClearViolations();
    bool test = true;
    if (&hosted::CurrentBootOptions != nullptr) {
        test = hosted::CurrentBootOptions().TestClock;
    }
    if (test) {
        hosted::clock::UseTestClock();
    } else {
        hosted::clock::UseRealClock();
    }
    ResetTestClock();
    ClearSpinLockOrders();
    ForgetPool();
    ForgetLookasideLists();
    ForgetResources();
    ForgetSystemThreads();
    Snapshot().Start("kernel");
    StartTimerThread();
}

void Stop() {
    using namespace internal;
    std::vector<std::string> leaks;
    StopTimerThread(leaks);
    ReapSystemThreads(leaks);
    hosted::fault::Reset();
    Snapshot().Stop(leaks);
}

} // namespace hosted::ke
