// Probes of user buffers, as drivers call them before touching a buffer a
// user-mode caller passed by pointer: a zero length always passes, a
// misaligned address raises STATUS_DATATYPE_MISALIGNMENT, and a range that
// is not registered user memory of the current process raises
// STATUS_ACCESS_VIOLATION (see user_memory.cpp), as does a write probe of
// a mapped view that cannot be written.
#include "hosted/sections.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

void Probe(const volatile void* Address, SIZE_T Length, ULONG Alignment, bool Write) {
    if (Length == 0) {
        return;
    }
    if (Alignment != 1 && Alignment != 2 && Alignment != 4 && Alignment != 8 && Alignment != 16) {
        hosted::verifier::Report("ProbeForRead", const_cast<void*>(Address), "buffer",
                                 "alignment is not 1, 2, 4, 8 or 16");
    } else if ((reinterpret_cast<uintptr_t>(Address) & (Alignment - 1)) != 0) {
        ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    }
    const void* address = const_cast<const void*>(Address);
    if (!IsUserRange(PsGetCurrentProcess(), address, Length)) {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    if (Write && hosted::mm::ArenaHolds(address, Length) &&
        !hosted::mm::IsViewRange(PsGetCurrentProcess(), address, Length, true)) {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
}

} // namespace

void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment) {
    Probe(Address, Length, Alignment, false);
}

void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment) {
    Probe(Address, Length, Alignment, true);
}
