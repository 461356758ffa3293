// The cache manager's calls on a file: CcInitializeCacheMap makes the
// file's shared cache map (over its data section) and the file object's
// private one; CcUninitializeCacheMap, a purge that uninitialises, and the
// last private map's end tear them down again. The file's pages are its
// data section's, shared with mapped views: CcFlushCache writes the dirty
// ones back as paging writes (in the caller's thread, acquiring nothing:
// the file system calls it under its own locks), CcPurgeCacheSection drops
// them unless a view maps the range, and a smaller size drops those past
// the new end.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "state.h"

namespace hosted::mm {

// A null result has two meanings: the file has no shared cache map, or the pointer failed the
// Magic test and was reported. A caller that must tell these apart looks at File->SharedCacheMap
// again, as CcInitializeCacheMap does. Callers hold Lock(), since the map can be freed by
// EndPrivateMap under that lock.
SharedCacheMap* SharedMapOf(const char* Call, PSECTION_OBJECT_POINTERS File) {
    auto* m = static_cast<SharedCacheMap*>(File->SharedCacheMap);
    if (m != nullptr && m->Magic != SharedMapMagic) {
        hosted::verifier::Report(Call, m, "shared cache map",
                                 "SharedCacheMap names no cache map of the hosted kernel");
        return nullptr;
    }
    return m;
}

} // namespace hosted::mm

using namespace hosted::mm;

namespace {

// Works as SharedMapOf does, for the file object's own map: null is either "not caching through
// this file object" or "reported as foreign", and FileObject->PrivateCacheMap tells which.
PrivateCacheMap* PrivateMapOf(const char* Call, PFILE_OBJECT FileObject) {
    auto* p = static_cast<PrivateCacheMap*>(FileObject->PrivateCacheMap);
    if (p != nullptr && p->Magic != PrivateMapMagic) {
        hosted::verifier::Report(Call, p, "private cache map",
                                 "PrivateCacheMap names no cache map of the hosted kernel");
        return nullptr;
    }
    return p;
}

// Ends one file object's caching; the shared map goes with the last one.
// Caller holds Lock(). Adds the events to signal to Signal.
void EndPrivateMap(PrivateCacheMap* P, std::vector<PKEVENT>& Signal, Deferred& After) {
    SharedCacheMap* m = P->Shared;
    m->Files.erase(std::remove(m->Files.begin(), m->Files.end(), P->FileObject), m->Files.end());
    P->FileObject->PrivateCacheMap = nullptr;
    // The mark is wiped before the memory goes back to the pool, so a stale pointer that still
    // finds these bytes fails the Magic test in PrivateMapOf instead of passing as a live map.
    P->Magic = 0;
    ExFreePoolWithTag(P, PrivateMapTag);
    if (!m->Files.empty()) {
        return;
    }
    // The waiters are copied out before the shared map is destroyed, because the list lives inside
    // it. They are not signalled here, since the caller still holds Lock(); the public calls pass
    // them to SignalAll once it is released.
    Signal.insert(Signal.end(), m->UninitializeWaiters.begin(), m->UninitializeWaiters.end());
    m->File->SharedCacheMap = nullptr;
    // The section pointer is saved because m is gone by the time ReleaseIfUnused needs it.
    // CacheMapUses must be cleared before that call, or the section would still count the cache
    // map as a user.
    Section* data = m->Data;
    data->CacheMapUses = false;
    m->Magic = 0;
    // The map was built with placement new in pool memory, so its destructor has to be run by hand
    // to free what its vectors own before the block itself is returned.
    m->~SharedCacheMap();
    ExFreePoolWithTag(m, SharedMapTag);
    ReleaseIfUnused(data, After);
}

// Run without Lock(): a woken thread can go straight back into the cache manager, and the events
// were collected by value, so nothing here touches a cache map.
void SignalAll(const std::vector<PKEVENT>& Events) {
    for (PKEVENT e : Events) {
        KeSetEvent(e, IO_NO_INCREMENT, FALSE);
    }
}

} // namespace

// Failure is raised as a status, not returned. The first file object to cache a file creates the
// shared map and fixes its PinAccess, callbacks and context; a later file object joins that map,
// and its own values for these three are ignored while its sizes replace the stored ones.
void CcInitializeCacheMap(PFILE_OBJECT FileObject, PCC_FILE_SIZES FileSizes, BOOLEAN PinAccess,
                          PCACHE_MANAGER_CALLBACKS Callbacks, PVOID LazyWriteContext) {
    if (FileObject == nullptr || FileObject->SectionObjectPointer == nullptr ||
        FileSizes == nullptr || Callbacks == nullptr) {
        hosted::verifier::Report("CcInitializeCacheMap", FileObject, "file object",
                                 "needs a file object with section object pointers, sizes and "
                                 "callbacks");
        ExRaiseStatus(STATUS_INVALID_PARAMETER);
    }
    NTSTATUS status;
    if (hosted::fault::ShouldFail("CcInitializeCacheMap", &status)) {
        ExRaiseStatus(status);
    }
    PSECTION_OBJECT_POINTERS file = FileObject->SectionObjectPointer;
    std::lock_guard guard(Lock());
    SharedCacheMap* m = SharedMapOf("CcInitializeCacheMap", file);
    // SharedMapOf gave null although the field is set, so the pointer is foreign. Going on would
    // overwrite it with a new map.
    if (m == nullptr && file->SharedCacheMap != nullptr) {
        ExRaiseStatus(STATUS_INVALID_PARAMETER); // reported: not ours
    }
    PrivateCacheMap* p = PrivateMapOf("CcInitializeCacheMap", FileObject);
    if (p == nullptr && FileObject->PrivateCacheMap != nullptr) {
        ExRaiseStatus(STATUS_INVALID_PARAMETER); // reported: not ours
    }
    if (p != nullptr) {
        // Already caching through this file object: only the sizes change.
        p->Shared->Sizes = *FileSizes;
        return;
    }
    // Everything is allocated before anything is linked, so a failure
    // leaves the file as it was.
    p = static_cast<PrivateCacheMap*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PrivateCacheMap), PrivateMapTag));
    if (p == nullptr) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    if (m == nullptr) {
        void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(SharedCacheMap), SharedMapTag);
        Section* data = memory != nullptr ? EnsureSection(file, SectionKind::Data) : nullptr;
        // Reached when either the map's memory or the data section could not be had. The private
        // map allocated above is given back too, and neither the file nor the file object has been
        // changed yet.
        if (data == nullptr) {
            if (memory != nullptr) {
                ExFreePoolWithTag(memory, SharedMapTag);
            }
            ExFreePoolWithTag(p, PrivateMapTag);
            ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        }
        m = new (memory) SharedCacheMap;
        m->Magic = SharedMapMagic;
        m->File = file;
        m->Data = data;
        m->PinAccess = PinAccess;
        m->Callbacks = *Callbacks;
        m->LazyWriteContext = LazyWriteContext;
        data->CacheMapUses = true;
        file->SharedCacheMap = m;
    }
    m->Sizes = *FileSizes;
    // The section can grow here but not shrink: with a section of 8192 bytes and a FileSize of
    // 4096, Size stays 8192. Shrinking, with its discarding of pages, is done in CcSetFileSizes.
    m->Data->Size = std::max(m->Data->Size, FileSizes->FileSize.QuadPart);
    p->Magic = PrivateMapMagic;
    p->Shared = m;
    p->FileObject = FileObject;
    m->Files.push_back(FileObject);
    FileObject->PrivateCacheMap = p;
}

// Returns TRUE if this file object had a private map to end. A file object that was not caching
// may still pass sizes and an event; both are handled before the private map is ended, because
// ending the last one frees the shared map they refer to.
BOOLEAN CcUninitializeCacheMap(PFILE_OBJECT FileObject, PLARGE_INTEGER TruncateSize,
                               PCACHE_UNINITIALIZE_EVENT UninitializeCompleteEvent) {
    std::vector<PKEVENT> signal;
    BOOLEAN wasCached = FALSE;
    {
        // Declared before the guard so that it is destroyed after it: what EndPrivateMap puts into
        // it is still there when Lock() is released.
        Deferred after;
        std::lock_guard guard(Lock());
        PSECTION_OBJECT_POINTERS file = FileObject->SectionObjectPointer;
        SharedCacheMap* m = file != nullptr ? SharedMapOf("CcUninitializeCacheMap", file) : nullptr;
        if (m != nullptr && TruncateSize != nullptr) {
            m->Sizes.FileSize = *TruncateSize;
            // Keeps the valid data length from lying beyond the file size. Truncating to 1000 with
            // 4096 valid bytes gives 1000 for both; truncating to 8192 leaves the valid length at
            // 4096.
            if (m->Sizes.ValidDataLength.QuadPart > TruncateSize->QuadPart) {
                m->Sizes.ValidDataLength = *TruncateSize;
            }
        }
        PrivateCacheMap* p = PrivateMapOf("CcUninitializeCacheMap", FileObject);
        if (p != nullptr && m != nullptr && p->Shared != m) {
            hosted::verifier::Report("CcUninitializeCacheMap", FileObject, "file object",
                                     "its private cache map belongs to another file");
            p = nullptr;
        }
        if (UninitializeCompleteEvent != nullptr) {
            // The event waits on the shared map while that map will outlive this call: other file
            // objects still cache the file, or this one was not caching. If this is the last
            // private map, or there is no shared map, nothing remains to wait for and the event is
            // signalled on the way out.
            if (m != nullptr && !(p != nullptr && m->Files.size() == 1)) {
                m->UninitializeWaiters.push_back(&UninitializeCompleteEvent->Event);
            } else {
                signal.push_back(&UninitializeCompleteEvent->Event);
            }
        }
        if (p != nullptr) {
            wasCached = TRUE;
            EndPrivateMap(p, signal, after);
        }
    }
    SignalAll(signal);
    return wasCached;
}

// Outcome is reported through IoStatus alone, which is filled in on each path: a file without a
// data section, or a negative offset, gives STATUS_SUCCESS and 0 bytes.
void CcFlushCache(PSECTION_OBJECT_POINTERS SectionObjectPointer, PLARGE_INTEGER FileOffset,
                  ULONG Length, PIO_STATUS_BLOCK IoStatus) {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR written = 0;
    Section* data = nullptr;
    if (SectionObjectPointer != nullptr) {
        std::lock_guard guard(Lock());
        // Called just for its report of a foreign pointer. The result is not needed, since the
        // pages belong to the data section and can be dirty through a mapped view without any
        // cache map.
        SharedMapOf("CcFlushCache", SectionObjectPointer);
        data = DataSectionOf("CcFlushCache", SectionObjectPointer);
        if (data != nullptr) {
            // The write-back below runs without Lock(), so the section is held to keep it alive
            // until the matching Drop, which takes the lock again.
            Hold(data);
        }
    }
    if (data != nullptr) {
        LONGLONG offset = FileOffset != nullptr ? FileOffset->QuadPart : 0;
        // Without a FileOffset the whole file is meant and Length is ignored; -1 is how WriteDirty
        // is asked for everything from the offset on, as in the lazy writer's pass.
        LONGLONG length = FileOffset != nullptr ? static_cast<LONGLONG>(Length) : -1;
        if (offset >= 0) {
            status = WriteDirty(data, offset, length, WriteBack::FileSystemFlush, &written);
        }
        Deferred after;
        std::lock_guard guard(Lock());
        Drop(data, after);
    }
    if (IoStatus != nullptr) {
        IoStatus->Status = status;
        IoStatus->Information = written;
    }
}

// Returns FALSE if a mapped view overlaps the range, and then no page is dropped, not even those
// outside the view. UninitializeCacheMaps is carried out regardless of that answer, but not when
// the file has no data section, where the call ends early with TRUE.
BOOLEAN CcPurgeCacheSection(PSECTION_OBJECT_POINTERS SectionObjectPointer,
                            PLARGE_INTEGER FileOffset, ULONG Length,
                            BOOLEAN UninitializeCacheMaps) {
    if (SectionObjectPointer == nullptr) {
        return TRUE;
    }
    std::vector<PKEVENT> signal;
    BOOLEAN purged = TRUE;
    {
        Deferred after;
        std::unique_lock lock(Lock());
        Section* data = DataSectionOf("CcPurgeCacheSection", SectionObjectPointer);
        if (data == nullptr) {
            return TRUE;
        }
        LONGLONG offset = FileOffset != nullptr ? FileOffset->QuadPart : 0;
        bool whole = FileOffset == nullptr || Length == 0;
        // The range's end, held at the largest offset rather than wrapping.
        LONGLONG last = offset > LLONG_MAX - static_cast<LONGLONG>(Length)
                            ? LLONG_MAX
                            : offset + static_cast<LONGLONG>(Length);
        for (const MappedView* v : data->Views) {
            // Ranges are half open, so touching is not overlapping: a view of bytes 0 to 4096 does
            // not block a purge that starts at 4096. For a purge of the whole rest of the file, a
            // view counts if it ends past the offset.
            bool hit = whole ? v->Offset + v->Length > offset
                             : v->Offset < last && offset < v->Offset + v->Length;
            if (hit) {
                purged = FALSE;
            }
        }
        if (purged && !data->Pages.empty() && offset >= 0) {
            LONGLONG first = offset / PAGE_SIZE;
            // The start rounds down and the end rounds up to pages. With 4096-byte pages, offset
            // 6144 and length 4096 give last 10240, first 1 and end 3, so pages 1 and 2 are
            // covered.
            LONGLONG end = whole ? static_cast<LONGLONG>(data->Pages.size())
                                 : last / PAGE_SIZE + (last % PAGE_SIZE != 0 ? 1 : 0);
            end = std::min(end, static_cast<LONGLONG>(data->Pages.size()));
            // Pages on their way in or out finish first.
            for (LONGLONG p = first; p < end;) {
                PageState state = data->Pages[p].State;
                if (state == PageState::Reading || state == PageState::Writing) {
                    WaitForPage(lock);
                    // The index stays put, so the same page is tested again after the wait; its
                    // state may have changed to another busy one meanwhile.
                    continue;
                }
                ++p;
            }
            DiscardPages_locked(data, first, end - first);
        }
        SharedCacheMap* m = SharedMapOf("CcPurgeCacheSection", SectionObjectPointer);
        if (UninitializeCacheMaps && m != nullptr) {
            // The order of the two tests matters. Ending the last private map frees m and clears
            // SharedCacheMap, so the field is read first and the loop stops without touching the
            // freed map.
            while (SectionObjectPointer->SharedCacheMap != nullptr && !m->Files.empty()) {
                auto* p = static_cast<PrivateCacheMap*>(m->Files.back()->PrivateCacheMap);
                EndPrivateMap(p, signal, after);
            }
        }
        lock.unlock();
    }
    SignalAll(signal);
    return purged;
}

// Changes the shared map and the section together. A file without a valid shared cache map is left
// alone, even if it has a data section through a mapped view.
void CcSetFileSizes(PFILE_OBJECT FileObject, PCC_FILE_SIZES FileSizes) {
    if (FileObject == nullptr || FileSizes == nullptr ||
        FileObject->SectionObjectPointer == nullptr) {
        return;
    }
    std::unique_lock lock(Lock());
    PSECTION_OBJECT_POINTERS file = FileObject->SectionObjectPointer;
    SharedCacheMap* m = SharedMapOf("CcSetFileSizes", file);
    if (m == nullptr) {
        return; // a file that is not cached
    }
    m->Sizes = *FileSizes;
    Section* data = m->Data;
    LONGLONG size = FileSizes->FileSize.QuadPart;
    // Growing needs no work on pages. A negative size also ends here and leaves the section's size
    // as it was, because the larger value is kept.
    if (size < 0 || size >= data->Size) {
        data->Size = std::max(data->Size, size);
        return;
    }
    // Shrinking: pages wholly past the new end go, the tail of the last
    // one reads as zeros.
    data->Size = size;
    if (data->Pages.empty()) {
        return;
    }
    // Rounds up, so the page holding the new end is kept. With 4096-byte pages a size of 5000
    // keeps 2 pages, and the 3192 bytes from 5000 up to 8192 are zeroed below; a size of exactly
    // 8192 keeps 2 pages and zeroes nothing.
    LONGLONG keep = (size + PAGE_SIZE - 1) / PAGE_SIZE;
    for (LONGLONG p = keep; p < static_cast<LONGLONG>(data->Pages.size());) {
        PageState state = data->Pages[p].State;
        if (state == PageState::Reading || state == PageState::Writing) {
            WaitForPage(lock);
            continue;
        }
        ++p;
    }
    DiscardPages_locked(data, keep, static_cast<LONGLONG>(data->Pages.size()) - keep);
    if (size % PAGE_SIZE != 0) {
        memset(AliasOf(data, size), 0, static_cast<size_t>(PAGE_SIZE - size % PAGE_SIZE));
    }
}

// Looks at sections rather than cache maps, so pages dirtied through a mapped view count too.
// Sections without a file object cannot be tied to a volume and are passed over.
BOOLEAN CcIsThereDirtyData(PVPB Vpb) {
    std::lock_guard guard(Lock());
    for (Section* s : AllSections()) {
        if (s->DirtyPages != 0 && s->FileObject != nullptr && s->FileObject->Vpb == Vpb) {
            return TRUE;
        }
    }
    return FALSE;
}
