// Probes of user buffers, as drivers call them before touching a buffer a
// user-mode caller passed by pointer: a zero length always passes, a
// misaligned address raises STATUS_DATATYPE_MISALIGNMENT, and a range that
// is not registered user memory of the current process raises
// STATUS_ACCESS_VIOLATION (see user_memory.cpp), as does a write probe of
// a mapped view that cannot be written. A probe of another process's user
// buffer, or of its own from DISPATCH_LEVEL, is also reported: the driver
// reaches a user address out of its context.
#include "hosted/sections.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

void Probe(const char* Call, const volatile void* Address, SIZE_T Length, ULONG Alignment,
           bool Write) {
    if (Length == 0) {
        return;
    }
    if (Alignment != 1 && Alignment != 2 && Alignment != 4 && Alignment != 8 && Alignment != 16) {
        hosted::verifier::Report(Call, const_cast<void*>(Address), "buffer",
                                 "alignment is not 1, 2, 4, 8 or 16");
    } else if ((reinterpret_cast<uintptr_t>(Address) & (Alignment - 1)) != 0) {
        ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    }
    const void* Range = const_cast<const void*>(Address);
    CheckUserContext(Call, Range, Length);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL ||
        !IsUserRange(PsGetCurrentProcess(), Range, Length)) {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    if (Write && hosted::mm::ArenaHolds(Range, Length) &&
        !hosted::mm::IsViewRange(PsGetCurrentProcess(), Range, Length, true)) {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
}

} // namespace

void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment) {
    Probe("ProbeForRead", Address, Length, Alignment, false);
}

void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment) {
    Probe("ProbeForWrite", Address, Length, Alignment, true);
}
