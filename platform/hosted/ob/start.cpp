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

struct StopRecord {
    std::mutex Lock;
    bool Running = false;
    std::vector<std::string> Leaks;
};

StopRecord& Record() {
    static StopRecord* r = new StopRecord;
    return *r;
}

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

void ObjectManagerLeaks(std::vector<std::string>& Leaks) {
    StopRecord& r = Record();
    std::lock_guard guard(r.Lock);
    if (r.Running) {
        CurrentLeaks(Leaks);
    } else {
        Leaks.insert(Leaks.end(), r.Leaks.begin(), r.Leaks.end());
    }
}

} // namespace

namespace hosted::ob {

void Start() {
    StopRecord& r = Record();
    {
        std::lock_guard guard(r.Lock);
        r.Leaks.clear();
        r.Running = true;
    }
    ForgetHandleTable(TableOf(nullptr));
    ResetProcesses();
    ResetNamespace();
    hosted::verifier::RegisterLeakCheck("object", ObjectManagerLeaks);
}

void Stop() {
    StopRecord& r = Record();
    std::vector<std::string> leaks;
    CurrentLeaks(leaks);
    ForgetHandleTable(TableOf(nullptr));
    std::lock_guard guard(r.Lock);
    r.Leaks = leaks;
    r.Running = false;
}

} // namespace hosted::ob
