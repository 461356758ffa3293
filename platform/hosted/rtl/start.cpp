// hosted::rtl::Start and Stop (hosted/kernel.h): reset the rtl family's
// state at each boot and register its leak checks with the verifier. State
// is kept through Stop so that tests can read the event log and the leak
// checks can speak after Shutdown.
#include "family.h"
#include "hosted/debugger.h"
#include "hosted/kernel.h"
#include "hosted/verifier.h"

namespace hosted::rtl {

void Start() {
    hosted::debugger::Clear();
    StartEventLog();
    StartFsRtl();
    StartSecurity();
    hosted::verifier::RegisterLeakCheck("eventlog", EventLogLeaks);
    hosted::verifier::RegisterLeakCheck("fsrtl", FsRtlLeaks);
}

void Stop() {}

} // namespace hosted::rtl
