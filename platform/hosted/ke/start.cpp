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

// What Stop found left behind, kept for the verifier's check after it.
struct StopRecord {
    std::mutex Lock;
    std::vector<std::string> Leaks;
};

StopRecord& Record() {
    static StopRecord* r = new StopRecord;
    return *r;
}

void KernelLeaks(std::vector<std::string>& Leaks) {
    std::lock_guard guard(Record().Lock);
    Leaks.insert(Leaks.end(), Record().Leaks.begin(), Record().Leaks.end());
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
    {
        std::lock_guard guard(Record().Lock);
        Record().Leaks.clear();
    }
    hosted::verifier::RegisterLeakCheck("kernel", KernelLeaks);
    StartTimerThread();
}

void Stop() {
    using namespace internal;
    std::vector<std::string> leaks;
    StopTimerThread(leaks);
    ReapSystemThreads(leaks);
    hosted::fault::Reset();
    std::lock_guard guard(Record().Lock);
    Record().Leaks.insert(Record().Leaks.end(), leaks.begin(), leaks.end());
}

} // namespace hosted::ke
