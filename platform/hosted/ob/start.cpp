// Start and stop of the object manager (called by Boot and Shutdown). Start
// gives a fresh namespace and an empty kernel handle table; Stop records
// what was left (kernel handles, symbolic links, processes never released,
// thread objects of ended system threads still referenced) for the
// verifier's check, then forgets it without calling into drivers that are
// already unloaded.
#include "../ke/internal.h"
#include "hosted/kernel.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::ob::internal;

namespace {

void ThreadObjectLeaks(std::vector<std::string>& Leaks) {
    hosted::ke::internal::ForEachEndedSystemThread([&](PKTHREAD t) {
        ObjectHeader* h = HeaderOf(t);
        LONG_PTR extra = h->PointerCount.load() - h->HandleCount.load();
        if (extra > 0) {
            Leaks.push_back(Describe(t) + " (system thread " + std::to_string(t->Id) +
                            ", ended) still has " + std::to_string(extra) +
                            " reference(s): ObReferenceObjectByHandle without "
                            "ObDereferenceObject");
        }
    });
}

void CurrentLeaks(std::vector<std::string>& Leaks) {
    HandleLeaks(TableOf(nullptr), Leaks);
    LinkLeaks(Leaks);
    ProcessLeaks(Leaks);
    ThreadObjectLeaks(Leaks);
}

hosted::verifier::LeakSnapshot& Snapshot() {
    static auto* S = new hosted::verifier::LeakSnapshot(CurrentLeaks);
    return *S;
}

} // namespace

namespace hosted::ob {

void Start() {
    ForgetHandleTable(TableOf(nullptr));
    ResetProcesses();
    ResetNamespace();
    Snapshot().Start("object");
}

void Stop() {
    std::vector<std::string> leaks;
    CurrentLeaks(leaks);
    ForgetHandleTable(TableOf(nullptr));
    Snapshot().Stop(leaks);
}

} // namespace hosted::ob
