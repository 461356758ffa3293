// User buffers that lie in mapped views, as the I/O manager's probes see
// them: valid only inside a view of the requesting process (and writable
// only in a view that can be written), and lockable: MmProbeAndLockPages
// reads absent pages in, pins them for the life of the MDL and hands the
// kernel an address of its own for them, which a completion in another
// thread can use and which outlives an unmap. A pin that may write keeps
// the pages dirty and out of every write-back until it goes, so the data
// the I/O brings is never half written.
#include <algorithm>

#include "state.h"

namespace hosted::mm {

struct PinnedPages {
    Section* S;
    LONGLONG First; // section page
    LONGLONG Count;
    bool Write;
    bool Private; // a write-copy view: the pages are the view's own copies
    char* System;
};

namespace {

// The view that holds the whole range, NULL when none does. Caller holds
// Lock().
MappedView* HoldingView_locked(PEPROCESS Process, const void* Address, SIZE_T Length) {
    MappedView* v = ViewAt_locked(Process, Address);
    if (v == nullptr || Length == 0) {
        return v;
    }
    auto end = reinterpret_cast<uintptr_t>(Address) + Length;
    if (end < reinterpret_cast<uintptr_t>(Address) ||
        end > reinterpret_cast<uintptr_t>(v->Base) + static_cast<uintptr_t>(v->Length)) {
        return nullptr;
    }
    return v;
}

} // namespace

bool IsViewRange(PEPROCESS Process, const void* Address, SIZE_T Length, bool Write) {
    std::lock_guard guard(Lock());
    MappedView* v = HoldingView_locked(Process, Address, Length);
    return v != nullptr && (!Write || v->Protection != ViewProtection::ReadOnly);
}

NTSTATUS LockViewPages(PEPROCESS Process, const void* Address, SIZE_T Length, bool Write,
                       PinnedPages** Pinned) {
    *Pinned = nullptr;
    MappedView* v;
    auto* pin = new PinnedPages{};
    {
        std::lock_guard guard(Lock());
        v = HoldingView_locked(Process, Address, Length);
        if (v == nullptr || (Write && v->Protection == ViewProtection::ReadOnly)) {
            delete pin;
            return STATUS_ACCESS_VIOLATION;
        }
        LONGLONG offset = v->Offset + (static_cast<const char*>(Address) - v->Base);
        LONGLONG end = offset + static_cast<LONGLONG>(Length);
        pin->S = v->Owner;
        pin->First = offset / PAGE_SIZE;
        pin->Count = (end + PAGE_SIZE - 1) / PAGE_SIZE - pin->First;
        pin->Write = Write;
        pin->Private = v->Protection == ViewProtection::WriteCopy;
        // What the kernel writes into a write-copy view goes to the view's
        // own copies, which only the view's addresses reach.
        pin->System = pin->Private ? const_cast<char*>(static_cast<const char*>(Address))
                                   : AliasOf(pin->S, offset);
        Hold(pin->S);
    }
    for (LONGLONG p = pin->First; p < pin->First + pin->Count;) {
        NTSTATUS status = ResolvePage(pin->S, v, p, Write);
        if (!NT_SUCCESS(status)) {
            Deferred after;
            std::lock_guard guard(Lock());
            // Undo the pins taken so far.
            for (LONGLONG q = pin->First; q < p; ++q) {
                if (Write && !pin->Private) {
                    pin->S->Pages[q].WritePins--;
                }
            }
            Drop(pin->S, after);
            delete pin;
            return STATUS_IN_PAGE_ERROR;
        }
        std::lock_guard guard(Lock());
        Page& page = pin->S->Pages[p];
        if (page.State == PageState::Absent || page.State == PageState::Reading) {
            continue; // dropped again before the pin: read it once more
        }
        if (Write && !pin->Private) {
            page.WritePins++;
            MarkDirty_locked(pin->S, p);
        }
        ++p;
    }
    *Pinned = pin;
    return STATUS_SUCCESS;
}

void UnlockViewPages(PinnedPages* Pinned) {
    if (Pinned == nullptr) {
        return;
    }
    {
        Deferred after;
        std::lock_guard guard(Lock());
        if (Pinned->Write && !Pinned->Private) {
            for (LONGLONG p = Pinned->First; p < Pinned->First + Pinned->Count; ++p) {
                Pinned->S->Pages[p].WritePins--;
                MarkDirty_locked(Pinned->S, p);
            }
        }
        Drop(Pinned->S, after);
    }
    delete Pinned;
}

void* SystemAddressOf(PinnedPages* Pinned) {
    return Pinned->System;
}

} // namespace hosted::mm
