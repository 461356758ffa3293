// The lock layer's polling acquisition with its stuck and resolved reports,
// its release, and the caller capture used to report bad releases.
#include "core/resource_lock.h"

#include "core/log.h"
#include "platform/dbg.h"
#include "platform/rtl.h"

// A wait is reported once it has lasted this long (100-ns units), and again
// after each further such stretch.
#define TARVO_STUCK_REPORT_INTERVAL 10000000LL
// Between two tries the thread sleeps 10 microseconds (relative time).
#define TARVO_LOCK_POLL_DELAY (-100LL)

namespace {

// The owner fields are written by the owner and read by waiters without a
// lock; single-word atomic accesses keep each value whole. A report may
// still pair an owner with a stale site, which is acceptable.
PVOID ReadDebugPointer(PVOID* Field) {
    return InterlockedCompareExchangePointer(Field, nullptr, nullptr);
}
void WriteDebugPointer(PVOID* Field, PVOID Value) {
    InterlockedExchangePointer(Field, Value);
}

void ReportStuck(PERESOURCE Resource, PRESOURCE_DEBUG_INFO DebugInfo, PTARVO_LOG_CONTEXT LogContext,
                 const CHAR* Site, PCUNICODE_STRING Name, PVOID Object) {
    UNICODE_STRING NoName;
    RtlInitUnicodeString(&NoName, TARVO_WIDE("<no name>"));
    if (Name == nullptr || Name->Length == 0) {
        Name = &NoName;
    }
    ULONGLONG ObjectValue = (ULONG_PTR)Object;
    ULONGLONG ResourceValue = (ULONG_PTR)Resource;
    ULONGLONG ThreadValue = (ULONG_PTR)KeGetCurrentThread();
    // Read once: the owner may change while the report is written.
    PKTHREAD Owner = (PKTHREAD)ReadDebugPointer((PVOID*)&DebugInfo->OwnerThread);
    const CHAR* OwnerSite = (const CHAR*)ReadDebugPointer((PVOID*)&DebugInfo->OutermostSite);

    if (Owner != nullptr) {
        ULONGLONG OwnerValue = (ULONG_PTR)Owner;
        TarvoLogInfo(
            LogContext,
            TARVO_WIDE("Stuck trying to lock %wZ (%I64x with ERESOURCE %I64x) in thread %I64x at "
                       "%S. Current exclusive owner is thread %I64x with outermost lock at %S."),
            Name, ObjectValue, ResourceValue, ThreadValue, Site, OwnerValue, OwnerSite);
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL,
                   "Stuck trying to lock %wZ (%I64x with ERESOURCE %I64x) in thread %I64x at %s. "
                   "Current exclusive owner is thread %I64x with outermost lock at %s.\n",
                   Name, ObjectValue, ResourceValue, ThreadValue, Site, OwnerValue, OwnerSite);
    } else {
        TarvoLogInfo(
            LogContext,
            TARVO_WIDE("Stuck trying to lock %wZ (%I64x with ERESOURCE %I64x) in thread %I64x at "
                       "%S. This resource has an unknown shared lock."),
            Name, ObjectValue, ResourceValue, ThreadValue, Site);
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL,
                   "Stuck trying to lock %wZ (%I64x with ERESOURCE %I64x) in thread %I64x at %s. "
                   "This resource has an unknown shared lock.\n",
                   Name, ObjectValue, ResourceValue, ThreadValue, Site);
    }
}

} // namespace

void TarvoAcquireResource(BOOLEAN Exclusive, PERESOURCE Resource, PRESOURCE_DEBUG_INFO DebugInfo,
                          PTARVO_LOG_CONTEXT LogContext, const CHAR* Site, PCUNICODE_STRING Name,
                          PVOID Object) {
    LONGLONG FirstFailure = 0;
    BOOLEAN Reported = FALSE;
    LARGE_INTEGER Delay;
    Delay.QuadPart = TARVO_LOCK_POLL_DELAY;

    for (;;) {
        KeEnterCriticalRegion();
        BOOLEAN Acquired = Exclusive ? ExAcquireResourceExclusiveLite(Resource, FALSE)
                                     : ExAcquireResourceSharedLite(Resource, FALSE);
        if (Acquired) {
            break;
        }
        KeLeaveCriticalRegion();

        LARGE_INTEGER Now;
        KeQuerySystemTime(&Now);
        if (FirstFailure == 0) {
            FirstFailure = Now.QuadPart;
        } else if (Now.QuadPart - FirstFailure >= TARVO_STUCK_REPORT_INTERVAL) {
            ReportStuck(Resource, DebugInfo, LogContext, Site, Name, Object);
            Reported = TRUE;
            FirstFailure = Now.QuadPart;
        }
        KeDelayExecutionThread(KernelMode, TRUE, &Delay);
    }

    // A shared acquisition by the exclusive owner nests like an exclusive
    // one, so it is counted the same way and released the same way.
    if (ExIsResourceAcquiredExclusiveLite(Resource)) {
        if (DebugInfo->ExclusiveCount == 0) {
            WriteDebugPointer((PVOID*)&DebugInfo->OutermostSite, (PVOID)Site);
            WriteDebugPointer((PVOID*)&DebugInfo->OwnerThread, KeGetCurrentThread());
        }
        DebugInfo->ExclusiveCount++;
    }

    if (Reported) {
        ULONGLONG ResourceValue = (ULONG_PTR)Resource;
        ULONGLONG ThreadValue = (ULONG_PTR)KeGetCurrentThread();
        TarvoLogInfo(LogContext,
                     TARVO_WIDE("Blocking on ERESOURCE %I64x has resolved on thread %I64x"),
                     ResourceValue, ThreadValue);
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL,
                   "Blocking on ERESOURCE %I64x has resolved on thread %I64x", ResourceValue,
                   ThreadValue);
    }
}

void TarvoReleaseResource(PERESOURCE Resource, PRESOURCE_DEBUG_INFO DebugInfo) {
    if (ExIsResourceAcquiredExclusiveLite(Resource)) {
        DebugInfo->ExclusiveCount--;
        if (DebugInfo->ExclusiveCount == 0) {
            WriteDebugPointer((PVOID*)&DebugInfo->OutermostSite, nullptr);
            WriteDebugPointer((PVOID*)&DebugInfo->OwnerThread, nullptr);
        }
    }
    ExReleaseResourceLite(Resource);
    KeLeaveCriticalRegion();
}

void TarvoCaptureCallers(ULONG64 Callers[2]) {
    PVOID Frames[4] = {nullptr, nullptr, nullptr, nullptr};
    USHORT Captured = RtlCaptureStackBackTrace(1, 4, Frames, nullptr);
    for (USHORT i = Captured; i < 4; i++) {
        Frames[i] = nullptr;
    }
    Callers[0] = (ULONG_PTR)Frames[0];
    Callers[1] = (((ULONG64)(ULONG_PTR)Frames[1] & 0xFFFFF) << 40) |
                 (((ULONG64)(ULONG_PTR)Frames[2] & 0xFFFFF) << 20) |
                 ((ULONG64)(ULONG_PTR)Frames[3] & 0xFFFFF);
}
