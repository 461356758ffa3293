// IRQL and critical regions, tracked per thread. Raising and lowering are
// checked (never raise to a lower level, never lower to a higher one);
// critical regions are counted so that an unbalanced leave is reported.
// Dropping to PASSIVE_LEVEL runs the kernel APCs queued to the thread
// meanwhile, as the APC interrupt does. The report of a call made above its
// IRQL lives here too, for every family.
#include "hosted/ke.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::ke::internal;

namespace hosted::ke::internal {

std::string IrqlName(KIRQL Irql) {
    switch (Irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    default:
        return "IRQL " + std::to_string(Irql);
    }
}

std::string RaisedBy(PKTHREAD Thread) {
    std::string text;
    for (ULONG i = 0; i < Thread->FastMutexCount; i++) {
        const auto& held = Thread->FastMutexes[i];
        text += ", with " + DescribeObject("fast mutex", held.Mutex) + " " +
                Hex(reinterpret_cast<uintptr_t>(held.Mutex)) + " held (taken by " +
                DescribeCode(held.Caller) + ")";
    }
    for (ULONG i = 0; i < Thread->HeldCount; i++) {
        text += ", with " + DescribeObject("spin lock", Thread->Held[i]) + " " +
                Hex(reinterpret_cast<uintptr_t>(Thread->Held[i])) + " held";
    }
    return text;
}

} // namespace hosted::ke::internal

void hosted::ke::ReportIrql(const char* Call, const void* Object, const std::string& ObjectKind,
                            KIRQL Highest, const void* Caller) {
    PKTHREAD t = CurrentThread();
    hosted::verifier::Report(Call, Object, ObjectKind.c_str(),
                             "called at " + IrqlName(t->Irql) + " by " + DescribeCode(Caller) +
                                 RaisedBy(t) + "; it runs at " + IrqlName(Highest) +
                                 (Highest == PASSIVE_LEVEL ? " only" : " or below"));
}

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
