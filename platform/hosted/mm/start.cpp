// Start and stop of the memory manager (called by Boot and Shutdown, after
// the I/O family starts and before it stops). Start hooks process exit and
// starts the pagers and the lazy writer; Stop ends them and forgets every
// section, view and mapping the boot left, without calling into drivers:
// what was left shows in the pool's and the I/O manager's leak checks.
#include "hosted/kernel.h"
#include "state.h"

namespace hosted::mm {

void Start() {
    HookProcessExit();
    StartPager();
    StartLazyWriter();
}

void Stop() {
    StopLazyWriter();
    StopPager();
    {
        std::lock_guard guard(Lock());
        for (Section* s : AllSections()) {
            for (MappedView* v : s->Views) {
                if (v->Base == nullptr) {
                    delete v;
                }
            }
        }
    }
    ResetArena(); // the user views' mappings and records
    std::lock_guard guard(Lock());
    for (Section* s : AllSections()) {
        FreeMemory(s);
        s->Views.clear();
    }
    AllSections().clear();
}

} // namespace hosted::mm
