// Sections of files: the records behind SECTION_OBJECT_POINTERS'
// DataSectionObject and ImageSectionObject, their lifetime (a section goes
// when no cache map, view, section object or internal use is left, after
// its dirty pages were written), the view records tests map on them, and
// the memory manager's queries a file system makes before it writes,
// truncates or deletes a file (MmFlushImageSection, MmCanFileBeTruncated,
// MmDoesFileHaveUserWritableReferences).
#include <algorithm>
#include <atomic>
#include <new>

#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "state.h"

namespace hosted::mm {

// Keeps the records of data and image sections: finds or creates them from a file's
// SECTION_OBJECT_POINTERS, counts their uses, and frees each one when its last use goes. State is
// guarded by one mutex. Mapping goes through EnsureSection, and giving up a use ends in
// ReleaseIfUnused, which frees the section or queues it on a Deferred. That Deferred's destructor
// then does the writing and dereferencing once the lock is dropped. The Mm queries at the end walk
// the same view lists to allow or refuse a deletion or truncation.
std::mutex& Lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Allocated once and never deleted, so no static destructor can take it from a thread still
// running at process exit.
std::condition_variable& PageChanged() {
    static auto* changed = new std::condition_variable;
    return *changed;
}

namespace {
std::atomic<uint64_t> Waits{0};
} // namespace

// The wait gives up the lock and retakes it before returning. One condition serves every page and
// may wake spuriously, so a caller must look at its page's state again, and must not trust what it
// read before the call.
void WaitForPage(std::unique_lock<std::mutex>& Locked) {
    Waits++;
    PageChanged().wait(Locked);
}

uint64_t TransitionWaits() {
    return Waits.load();
}

std::vector<Section*>& AllSections() {
    static auto* all = new std::vector<Section*>;
    return *all;
}

namespace {

constexpr LONGLONG MaxOffset = 0x7FFFFFFFFFFFFFFFll;

Section* Checked(const char* Call, PVOID Pointer, SectionKind Kind) {
    auto* s = static_cast<Section*>(Pointer);
    if (s == nullptr) {
        return nullptr;
    }
    if (s->Magic != SectionMagic || s->Kind != Kind) {
        hosted::verifier::Report(Call, s, "section",
                                 "section object pointer names no section of the hosted kernel");
        return nullptr;
    }
    return s;
}

// Both ranges are half open, so ranges that merely touch do not overlap: a view at 0x1000 of
// length 0x1000 ends at 0x2000 and misses a range starting there.
bool Overlaps(const MappedView* V, LONGLONG Offset, LONGLONG Length) {
    return V->Offset < Offset + Length && Offset < V->Offset + V->Length;
}

// Dirty pages are not a use; ReleaseIfUnused looks at them separately.
bool InUse(const Section* S) {
    return S->CacheMapUses || !S->Views.empty() || S->Objects != 0 || S->Holds != 0;
}

// Caller holds Lock(); the file object reference goes through After.
void Free_locked(Section* S, Deferred& After) {
    // Reads the file's pointers through S->File, so that structure must outlive the section.
    PVOID& slot =
        S->Kind == SectionKind::Data ? S->File->DataSectionObject : S->File->ImageSectionObject;
    if (slot == S) {
        slot = nullptr;
    }
    auto& all = AllSections();
    all.erase(std::remove(all.begin(), all.end(), S), all.end());
    FreeMemory(S);
    if (S->FileObject != nullptr) {
        After.Dereference.push_back(S->FileObject);
    }
    S->Magic = 0;
    // The section was built by placement new in pool, so its vectors need this explicit destructor
    // call before the pool block goes.
    S->~Section();
    ExFreePoolWithTag(S, SectionTag);
}

} // namespace

Deferred::~Deferred() {
    for (Section* s : Flush) {
        // A failed write loses the data: nothing is left to write it later.
        WriteDirty(s, 0, -1, WriteBack::ModifiedWriter, nullptr);
        Deferred after;
        std::lock_guard guard(Lock());
        // Gives back the hold ReleaseIfUnused took. The lock was free during the write, so the
        // file may have been mapped or cached again; the section then stays.
        s->Holds--;
        if (!InUse(s)) {
            Free_locked(s, after);
        }
    }
    for (PFILE_OBJECT f : Dereference) {
        ObfDereferenceObject(f);
    }
}

Section* DataSectionOf(const char* Call, PSECTION_OBJECT_POINTERS File) {
    return Checked(Call, File->DataSectionObject, SectionKind::Data);
}

Section* ImageSectionOf(const char* Call, PSECTION_OBJECT_POINTERS File) {
    return Checked(Call, File->ImageSectionObject, SectionKind::Image);
}

Section* EnsureSection(PSECTION_OBJECT_POINTERS File, SectionKind Kind) {
    PVOID& slot = Kind == SectionKind::Data ? File->DataSectionObject : File->ImageSectionObject;
    if (Section* s = Checked("section", slot, Kind)) {
        return s;
    }
    // Checked returns NULL both for an empty slot and for a foreign pointer; only the empty one
    // may be filled.
    if (slot != nullptr) {
        return nullptr; // not ours: reported above, never overwritten
    }
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(Section), SectionTag);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* s = new (memory) Section;
    s->Magic = SectionMagic;
    s->Kind = Kind;
    s->File = File;
    s->CacheMapUses = false;
    s->Objects = 0;
    s->Holds = 0;
    s->FileObject = nullptr;
    s->Size = 0;
    s->DirtyPages = 0;
    AllSections().push_back(s);
    slot = s;
    return s;
}

void ReleaseIfUnused(Section* S, Deferred& After) {
    if (S == nullptr || InUse(S)) {
        return;
    }
    // The hold keeps the section alive until the flush and, by making it in use, keeps it from
    // being queued twice. Without a file object there is nothing to write through, so dirty pages
    // go with the section.
    if (S->DirtyPages != 0 && S->FileObject != nullptr) {
        Hold(S);
        After.Flush.push_back(S);
        return;
    }
    Free_locked(S, After);
}

void Hold(Section* S) {
    S->Holds++;
}

// S may already be freed on return, so the caller must not touch it again.
void Drop(Section* S, Deferred& After) {
    S->Holds--;
    ReleaseIfUnused(S, After);
}

NTSTATUS MapView(PSECTION_OBJECT_POINTERS File, SectionKind Kind, LONGLONG Offset, LONGLONG Length,
                 bool User, bool Writable, MappedView** View) {
    // Subtracting avoids overflow in Offset + Length: with Length 0x1000, an Offset of MaxOffset -
    // 0xFFF is refused. Overlaps relies on this when it adds the two.
    if (File == nullptr || View == nullptr || Offset < 0 || Length <= 0 ||
        Offset > MaxOffset - Length) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(Lock());
    Section* s = EnsureSection(File, Kind);
    // Also reached when the slot holds a pointer that is not ours, not just when pool runs out.
    if (s == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* v = new MappedView{s, Offset, Length, User, Writable};
    s->Views.push_back(v);
    *View = v;
    return STATUS_SUCCESS;
}

void UnmapView(MappedView* View) {
    if (View == nullptr) {
        return;
    }
    Deferred after;
    std::lock_guard guard(Lock());
    // Read the owner first: the record is deleted before the section is released.
    Section* s = View->Owner;
    s->Views.erase(std::remove(s->Views.begin(), s->Views.end(), View), s->Views.end());
    delete View;
    ReleaseIfUnused(s, after);
}

FileState Describe(PSECTION_OBJECT_POINTERS File) {
    FileState out;
    std::lock_guard guard(Lock());
    if (Section* d = DataSectionOf("Describe", File)) {
        out.DataSection = true;
        out.DataViews = static_cast<ULONG>(d->Views.size());
        out.SectionObjects = d->Objects;
        out.SectionSize = d->Size;
        out.DirtyPages = d->DirtyPages;
        for (const Page& p : d->Pages) {
            // Pages still being read count as resident too.
            out.ResidentPages += p.State != PageState::Absent ? 1 : 0;
        }
    }
    if (Section* i = ImageSectionOf("Describe", File)) {
        out.ImageSection = true;
        out.ImageViews = static_cast<ULONG>(i->Views.size());
    }
    if (SharedCacheMap* m = SharedMapOf("Describe", File)) {
        out.SharedCacheMap = true;
        out.PrivateCacheMaps = static_cast<ULONG>(m->Files.size());
        out.CachedFileSize = m->Sizes.FileSize.QuadPart;
    }
    return out;
}

} // namespace hosted::mm

using namespace hosted::mm;

namespace {
constexpr LONGLONG LastOffset = 0x7FFFFFFFFFFFFFFFll;
} // namespace

BOOLEAN MmFlushImageSection(PSECTION_OBJECT_POINTERS SectionObjectPointer, MMFLUSH_TYPE FlushType) {
    if (SectionObjectPointer == nullptr) {
        return TRUE;
    }
    Deferred after;
    std::lock_guard guard(Lock());
    // Tested before the image section is touched, so a refused delete leaves it in place.
    if (FlushType == MmFlushForDelete) {
        // A file mapped by a user process cannot go away under the mapping.
        if (Section* d = DataSectionOf("MmFlushImageSection", SectionObjectPointer)) {
            for (const MappedView* v : d->Views) {
                if (v->User) {
                    return FALSE;
                }
            }
        }
    }
    Section* image = ImageSectionOf("MmFlushImageSection", SectionObjectPointer);
    if (image == nullptr) {
        return TRUE;
    }
    if (!image->Views.empty()) {
        return FALSE;
    }
    ReleaseIfUnused(image, after);
    return TRUE;
}

BOOLEAN MmCanFileBeTruncated(PSECTION_OBJECT_POINTERS SectionPointer, PLARGE_INTEGER NewFileSize) {
    if (SectionPointer == nullptr) {
        return TRUE;
    }
    // No size given means truncation to zero, which any user view of the data section blocks.
    LONGLONG size = NewFileSize != nullptr ? NewFileSize->QuadPart : 0;
    Deferred after;
    std::lock_guard guard(Lock());
    if (Section* image = ImageSectionOf("MmCanFileBeTruncated", SectionPointer)) {
        if (!image->Views.empty()) {
            return FALSE;
        }
        ReleaseIfUnused(image, after);
    }
    if (Section* d = DataSectionOf("MmCanFileBeTruncated", SectionPointer)) {
        for (const MappedView* v : d->Views) {
            // The range runs from the new size to the largest offset. A user view of bytes 0 to
            // 0x3000 blocks a new size of 0x2000 but not one of 0x3000.
            if (v->User && Overlaps(v, size, LastOffset - size)) {
                return FALSE;
            }
        }
    }
    return TRUE;
}

ULONG MmDoesFileHaveUserWritableReferences(PSECTION_OBJECT_POINTERS SectionPointer) {
    if (SectionPointer == nullptr) {
        return 0;
    }
    ULONG writable = 0;
    std::lock_guard guard(Lock());
    if (Section* d = DataSectionOf("MmDoesFileHaveUserWritableReferences", SectionPointer)) {
        for (const MappedView* v : d->Views) {
            if (v->User && v->Writable) {
                writable++;
            }
        }
    }
    return writable;
}
