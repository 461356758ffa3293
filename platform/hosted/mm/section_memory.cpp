// The memory behind sections and their views. A section's pages live in a
// memfd; the kernel reads and writes them through its own mapping (the
// alias), which paging IRPs describe with MDLs, and user views map the
// same memfd at addresses of one arena the kernel reserves at first use.
// A view page's protection follows the section page's state (absent:
// none; clean: read; dirty: read and write for a read-write view), so that
// the hardware tells the memory manager when a page is first touched and
// first written. Unmapping puts the reservation back, so a stale pointer
// into an unmapped view faults instead of reaching other memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "hosted/verifier.h"
#include "state.h"

namespace hosted::mm {
namespace {

// Keeps three things in step: a section's memfd with its alias, the arena addresses of its views,
// and the access those views have to its pages. PlaceView_locked and RemoveView_locked move
// address ranges between FreeStretches and PlacedViews, while Protect_locked turns page states
// into mprotect calls through ProtectionOf. Code that changes a page's State or Redirty must see
// that Protect_locked runs afterwards, or views keep their old access. Lock() guards the maps and
// the page states.
constexpr size_t ArenaSize = size_t(16) << 30;

// Read by the fault handler, so atomic; set once per process.
std::atomic<uintptr_t> ArenaBase{0};

// Free stretches of the arena (start to length) and the views placed in it
// (base to view), under Lock().
std::map<uintptr_t, size_t>& FreeStretches() {
    // Never destroyed, so the map can still be used while other statics are torn down at exit.
    static auto* free = new std::map<uintptr_t, size_t>;
    return *free;
}
std::map<uintptr_t, MappedView*>& PlacedViews() {
    static auto* placed = new std::map<uintptr_t, MappedView*>;
    return *placed;
}

bool EnsureArena_locked() {
    if (ArenaBase.load() != 0) {
        return true;
    }
    void* base =
        mmap(nullptr, ArenaSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    // The first stretch starts on a boundary of the allocation granularity.
    uintptr_t start = (reinterpret_cast<uintptr_t>(base) + AllocationGranularity - 1) &
                      ~uintptr_t(AllocationGranularity - 1);
    // The bytes skipped to reach the boundary come off the length: a base ending in 0x3000 with a
    // granularity of 0x10000 loses 0xD000.
    FreeStretches()[start] = ArenaSize - (start - reinterpret_cast<uintptr_t>(base));
    ArenaBase.store(reinterpret_cast<uintptr_t>(base));
    return true;
}

// The address space a view takes, in whole granules, so that what follows it starts on a boundary
// again. Placing and removing must get the same result, so Length may not change while the view is
// placed.
size_t Reserved(const MappedView* V) {
    return (static_cast<size_t>(V->Length) + AllocationGranularity - 1) &
           ~size_t(AllocationGranularity - 1);
}

// Merges the stretch with free neighbours that touch it, so large views can fit again. Giving back
// 0x10000 bytes at 0x20000, with 0x10000 bytes free at both 0x10000 and 0x30000, leaves one
// stretch at 0x10000 of length 0x30000.
void GiveBack_locked(uintptr_t Start, size_t Length) {
    auto& free = FreeStretches();
    auto next = free.lower_bound(Start);
    if (next != free.end() && Start + Length == next->first) {
        Length += next->second;
        next = free.erase(next);
    }
    if (next != free.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == Start) {
            previous->second += Length;
            return;
        }
    }
    free[Start] = Length;
}

int ProtectionOf(const Section* S, const MappedView* V, LONGLONG Page) {
    LONGLONG first = V->Offset / PAGE_SIZE;
    // Once the view has its own copy, the section page's state no longer matters to it. Private is
    // indexed from the view's first page, not the section's.
    if (V->Protection == ViewProtection::WriteCopy && V->Private[Page - first]) {
        return PROT_READ | PROT_WRITE;
    }
    const hosted::mm::Page& p = S->Pages[Page];
    switch (p.State) {
    case PageState::Absent:
    case PageState::Reading:
        return PROT_NONE;
    case PageState::Clean:
        // Not writable even for a read-write view, so the first write faults and MarkDirty_locked
        // can count the page.
        return PROT_READ;
    case PageState::Dirty:
        return V->Protection == ViewProtection::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    case PageState::Writing:
        // A write during write-back must fault once to set Redirty; after that the page may stay
        // writable.
        return V->Protection == ViewProtection::ReadWrite && p.Redirty ? PROT_READ | PROT_WRITE
                                                                       : PROT_READ;
    }
    return PROT_NONE;
}

} // namespace

// Grows the memory and never shrinks it. Capacity and Pages change only after the new alias is
// mapped, so a failure leaves the old ones in use.
NTSTATUS EnsureMemory(Section* S, LONGLONG Bytes) {
    LONGLONG needed = (Bytes + AllocationGranularity - 1) & ~(AllocationGranularity - 1);
    Memory& m = S->Mem;
    if (needed <= m.Capacity) {
        return STATUS_SUCCESS;
    }
    if (m.Fd < 0) {
        m.Fd = memfd_create("hosted-section", MFD_CLOEXEC);
        if (m.Fd < 0) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (ftruncate(m.Fd, needed) != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    void* alias =
        mmap(nullptr, static_cast<size_t>(needed), PROT_READ | PROT_WRITE, MAP_SHARED, m.Fd, 0);
    if (alias == MAP_FAILED) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The old alias stays mapped until FreeMemory, because ResolvePage and WriteDirty use an alias
    // address after releasing Lock(). Both aliases share the memfd, so a transfer through either
    // reaches the same bytes.
    if (m.Alias != nullptr) {
        m.OldAliases.push_back(m.Alias);
        m.OldLengths.push_back(m.Capacity);
    }
    m.Alias = static_cast<char*>(alias);
    m.Capacity = needed;
    S->Pages.resize(static_cast<size_t>(needed / PAGE_SIZE));
    return STATUS_SUCCESS;
}

void FreeMemory(Section* S) {
    Memory& m = S->Mem;
    for (size_t i = 0; i < m.OldAliases.size(); ++i) {
        munmap(m.OldAliases[i], static_cast<size_t>(m.OldLengths[i]));
    }
    if (m.Alias != nullptr) {
        munmap(m.Alias, static_cast<size_t>(m.Capacity));
    }
    if (m.Fd >= 0) {
        close(m.Fd);
    }
    m = Memory{};
    S->Pages.clear();
    S->DirtyPages = 0;
}

void Protect_locked(Section* S, LONGLONG First, LONGLONG Count) {
    for (MappedView* v : S->Views) {
        if (v->Base == nullptr) {
            continue;
        }
        LONGLONG viewFirst = v->Offset / PAGE_SIZE;
        LONGLONG viewEnd = viewFirst + v->Length / PAGE_SIZE;
        // Just the overlap counts: for a view of pages 32 to 34, First 30 and Count 4 give from 32
        // and to 34, which is exclusive.
        LONGLONG from = std::max(First, viewFirst);
        LONGLONG to = std::min(First + Count, viewEnd);
        // Runs of one protection take one call each.
        for (LONGLONG p = from; p < to;) {
            int protection = ProtectionOf(S, v, p);
            LONGLONG run = p + 1;
            while (run < to && ProtectionOf(S, v, run) == protection) {
                ++run;
            }
            if (mprotect(v->Base + (p - viewFirst) * PAGE_SIZE,
                         static_cast<size_t>((run - p) * PAGE_SIZE), protection) != 0) {
                hosted::verifier::Report("mm", v->Base, "view",
                                         "the view's protection cannot change");
            }
            p = run;
        }
    }
}

// Takes the first free stretch long enough, lowest address first, and maps the memfd over it. The
// view starts with no access; the caller adds it to Views and calls Protect_locked.
NTSTATUS PlaceView_locked(MappedView* V) {
    Section* s = V->Owner;
    if (!EnsureArena_locked()) {
        return STATUS_NO_MEMORY;
    }
    size_t reserve = Reserved(V);
    auto& free = FreeStretches();
    auto fit = free.begin();
    while (fit != free.end() && fit->second < reserve) {
        ++fit;
    }
    if (fit == free.end()) {
        return STATUS_NO_MEMORY;
    }
    uintptr_t base = fit->first;
    size_t left = fit->second - reserve;
    free.erase(fit);
    if (left != 0) {
        free[base + reserve] = left;
    }
    // With MAP_PRIVATE a write copies the page, so a write-copy view's changes do not reach the
    // memfd or other views.
    int share = V->Protection == ViewProtection::WriteCopy ? MAP_PRIVATE : MAP_SHARED;
    void* mapped = mmap(reinterpret_cast<void*>(base), static_cast<size_t>(V->Length), PROT_NONE,
                        share | MAP_FIXED, s->Mem.Fd, V->Offset);
    if (mapped == MAP_FAILED) {
        GiveBack_locked(base, reserve);
        return STATUS_NO_MEMORY;
    }
    V->Base = static_cast<char*>(mapped);
    if (V->Protection == ViewProtection::WriteCopy) {
        V->Private.assign(static_cast<size_t>(V->Length / PAGE_SIZE), false);
    }
    PlacedViews()[base] = V;
    return STATUS_SUCCESS;
}

void RemoveView_locked(MappedView* V) {
    uintptr_t base = reinterpret_cast<uintptr_t>(V->Base);
    size_t reserve = Reserved(V);
    // The reservation comes back over the view, inaccessible.
    mmap(V->Base, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1,
         0);
    PlacedViews().erase(base);
    GiveBack_locked(base, reserve);
    // Protect_locked skips a view without a Base, so the view may stay in Views until the caller
    // erases it.
    V->Base = nullptr;
}

// A null Process matches a view of any process; the pager, which knows just an address, asks that
// way.
MappedView* ViewAt_locked(PEPROCESS Process, const void* Address) {
    auto a = reinterpret_cast<uintptr_t>(Address);
    auto& placed = PlacedViews();
    // This is the first view that starts above the address, so the one before it is the only
    // candidate. With views at 0x10000 and 0x40000, address 0x12000 tests the first.
    auto it = placed.upper_bound(a);
    if (it == placed.begin()) {
        return nullptr;
    }
    MappedView* v = std::prev(it)->second;
    if (a >= reinterpret_cast<uintptr_t>(v->Base) + static_cast<uintptr_t>(v->Length)) {
        return nullptr;
    }
    return Process == nullptr || v->Process == Process ? v : nullptr;
}

void DiscardPages_locked(Section* S, LONGLONG First, LONGLONG Count) {
    LONGLONG end = std::min<LONGLONG>(First + Count, static_cast<LONGLONG>(S->Pages.size()));
    for (LONGLONG p = First; p < end; ++p) {
        Page& page = S->Pages[p];
        if (page.State != PageState::Clean && page.State != PageState::Dirty) {
            continue; // in transition: the caller waited for none
        }
        if (CountsDirty(page)) {
            S->DirtyPages--;
        }
        page.State = PageState::Absent;
        page.Redirty = false;
        // The hole makes the page read as zeros and frees its memory, while the memfd keeps its
        // length.
        fallocate(S->Mem.Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, p * PAGE_SIZE, PAGE_SIZE);
    }
    if (First < end) {
        Protect_locked(S, First, end - First);
    }
}

// DirtyPages counts Dirty pages and Writing pages with Redirty set. WriteDirty takes its run off
// the count before writing, so a page written meanwhile is counted again here, but once. The
// caller adjusts the protection.
void MarkDirty_locked(Section* S, LONGLONG P) {
    Page& page = S->Pages[P];
    if (page.State == PageState::Clean) {
        page.State = PageState::Dirty;
        S->DirtyPages++;
    } else if (page.State == PageState::Writing && !page.Redirty) {
        page.Redirty = true;
        S->DirtyPages++;
    } else {
        return;
    }
    WakeLazyWriter();
}

// True when any part of the range touches the arena; a zero Length is tested as one byte. It takes
// no lock because OnFault calls it from a signal handler.
bool ArenaContains(const void* Address, SIZE_T Length) {
    uintptr_t base = ArenaBase.load();
    if (base == 0) {
        return false;
    }
    auto a = reinterpret_cast<uintptr_t>(Address);
    return a < base + ArenaSize && base < a + (Length != 0 ? Length : 1);
}

void ResetArena() {
    std::lock_guard guard(Lock());
    for (auto& [base, view] : PlacedViews()) {
        mmap(view->Base, Reserved(view), PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        delete view;
    }
    PlacedViews().clear();
    // The reservation is kept and ArenaBase does not change; the free map is rebuilt as the single
    // stretch EnsureArena_locked began with.
    uintptr_t base = ArenaBase.load();
    if (base != 0) {
        FreeStretches().clear();
        uintptr_t start =
            (base + AllocationGranularity - 1) & ~uintptr_t(AllocationGranularity - 1);
        FreeStretches()[start] = ArenaSize - (start - base);
    }
}

bool ArenaHolds(const void* Address, SIZE_T Length) {
    return ArenaContains(Address, Length);
}

} // namespace hosted::mm
