// The small executive services: lists guarded by a caller's spin lock, the
// previous mode, UUIDs from the seeded random source, and the bug check.
// Raising a status lives in exception_dispatch.cpp.
#include <cstdio>
#include <cstdlib>

#include "hosted/fault.h"
#include "hosted/random.h"
#include "hosted/verifier.h"
#include "internal.h"
#include "platform/ex.h"

using namespace hosted::ke::internal;

// Links and unlinks list entries under a lock the caller passes, reads the running thread's
// previous mode, builds random UUIDs, and ends the process on a bug check. The list routines keep
// no lock of their own, so every user of one list must pass the same one. They test for an empty
// list before changing it and return null in that case.
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // Read before the insert, because afterwards Blink is the new entry. Despite its name, this is
    // the old tail.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return entry;
}

KPROCESSOR_MODE ExGetPreviousMode() {
    return CurrentThread()->PreviousMode;
}

NTSTATUS ExUuidCreate(GUID* Uuid) {
    NTSTATUS status = STATUS_SUCCESS;
    // An injected failure returns before this routine draws a number, so Uuid stays unwritten.
    if (hosted::fault::ShouldFail("ExUuidCreate", &status)) {
        return status;
    }
    uint64_t a = hosted::random::Next();
    uint64_t b = hosted::random::Next();
    Uuid->Data1 = ULONG(a);
    Uuid->Data2 = USHORT(a >> 32);
    // Version 4 (random) and the standard variant, as a generated UUID has.
    Uuid->Data3 = USHORT(((a >> 48) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; i++) {
        Uuid->Data4[i] = UCHAR(b >> (8 * i));
    }
    // Only the top two bits change, to binary 10: 0xFF becomes 0xBF.
    Uuid->Data4[0] = UCHAR((Uuid->Data4[0] & 0x3F) | 0x80);
    return STATUS_SUCCESS;
}

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    std::fprintf(stderr, "*** STOP: 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)\n", BugCheckCode,
                 static_cast<unsigned long long>(P1), static_cast<unsigned long long>(P2),
                 static_cast<unsigned long long>(P3), static_cast<unsigned long long>(P4));
    std::fflush(stderr);
    // Control does not come back from here; StopUnhandled, which is declared noreturn, relies on
    // that.
    std::abort();
}
