// IRQL and critical regions, tracked per thread. Raising and lowering are
// checked (never raise to a lower level, never lower to a higher one);
// critical regions are counted so that an unbalanced leave is reported.
// Dropping to PASSIVE_LEVEL runs the kernel APCs queued to the thread
// meanwhile, as the APC interrupt does.
#include "hosted/ke.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::ke::internal;

KIRQL KeGetCurrentIrql() {
    return CurrentThread()->Irql;
}

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    PKTHREAD t = CurrentThread();
    if (NewIrql < t->Irql) {
        hosted::verifier::Report("KeRaiseIrql", t, DescribeThread(t).c_str(),
                                 "raise from IRQL " + std::to_string(t->Irql) +
                                     " to the lower IRQL " + std::to_string(NewIrql));
    }
    *OldIrql = t->Irql;
    t->Irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
    PKTHREAD t = CurrentThread();
    if (NewIrql > t->Irql) {
        hosted::verifier::Report("KeLowerIrql", t, DescribeThread(t).c_str(),
                                 "lower from IRQL " + std::to_string(t->Irql) +
                                     " to the higher IRQL " + std::to_string(NewIrql));
    }
    t->Irql = NewIrql;
    if (NewIrql == PASSIVE_LEVEL) {
        DeliverApcs(t);
    }
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeEnterCriticalRegion() {
    CurrentThread()->CriticalRegions++;
}

void KeLeaveCriticalRegion() {
    PKTHREAD t = CurrentThread();
    if (t->CriticalRegions <= 0) {
        hosted::verifier::Report("KeLeaveCriticalRegion", t, DescribeThread(t).c_str(),
                                 "leaves a critical region it never entered");
        return;
    }
    t->CriticalRegions--;
}

BOOLEAN KeAreApcsDisabled() {
    PKTHREAD t = CurrentThread();
    return t->CriticalRegions > 0 || t->Irql >= APC_LEVEL;
}

LONG hosted::ke::CriticalRegionDepth() {
    return CurrentThread()->CriticalRegions;
}
