// The hosted memory manager's sections of files, for tests and for the
// other families of the hosted kernel. A file's sections hang off its
// SECTION_OBJECT_POINTERS: the data section (made by the first cache map,
// section object or data view) and the image section (made by the first
// image view). A section lives while a cache map, a view, a section object
// or a paging operation uses it and then goes, which clears its pointer.
// Views are what make purges, image flushes and truncation checks answer
// FALSE.
//
// User views (NtMapViewOfSection) live in one arena of addresses that the
// kernel reserves: an address there that no view of the process maps is
// not valid user memory, so a call given a buffer in an unmapped view fails
// as on Windows.
#pragma once

#include <cstdint>

#include "platform/io.h"

namespace hosted::mm {

struct MappedView;

enum class SectionKind { Data, Image };

// A view record for tests that play the memory manager: maps Length bytes
// at Offset of the file's section of that kind, making the section when the
// file has none (no memory behind it, no paging I/O). User: a user
// process's view (only those block truncation and deletion); Writable: a
// view that may write. STATUS_INVALID_PARAMETER for a negative range;
// STATUS_INSUFFICIENT_RESOURCES when out of pool.
NTSTATUS MapView(PSECTION_OBJECT_POINTERS File, SectionKind Kind, LONGLONG Offset, LONGLONG Length,
                 bool User, bool Writable, MappedView** View);
void UnmapView(MappedView* View);

// What the file's state holds now, for tests.
struct FileState {
    bool DataSection = false;
    bool ImageSection = false;
    bool SharedCacheMap = false;
    ULONG PrivateCacheMaps = 0; // file objects caching the file
    ULONG DataViews = 0;
    ULONG ImageViews = 0;
    LONGLONG CachedFileSize = 0; // the shared cache map's FileSize
    ULONG SectionObjects = 0;    // section objects made with NtCreateSection
    LONGLONG SectionSize = 0;    // bytes of the file the data section covers
    ULONG ResidentPages = 0;     // pages of the data section in memory
    ULONG DirtyPages = 0;        // of those, pages not yet written back
};
FileState Describe(PSECTION_OBJECT_POINTERS File);

// The lazy writer writes every dirty page back once per second of the
// hosted clock while dirty pages exist (it waits untimed otherwise, so it
// is a timed waiter only then). Passes it has finished since boot, and a
// wait (real-time safety limit 20 s) until that count reaches Count.
uint64_t LazyWriterPasses();
bool WaitForLazyWriterPasses(uint64_t Count);

// Times a thread began to wait for a page on its way in or out of memory
// (a paging read or write of it under way in another thread), so that a
// test can hold one party of such a race until the other is waiting.
uint64_t TransitionWaits();

// For the I/O manager: buffers of user calls that lie in the view arena.
//
// TRUE when any byte of the range is in the arena.
bool ArenaHolds(const void* Address, SIZE_T Length);
// TRUE when the whole range lies in one view of Process, and that view can
// be written to when Write (read-write and write-copy views).
bool IsViewRange(PEPROCESS Process, const void* Address, SIZE_T Length, bool Write);

// Locked pages of a view, for MmProbeAndLockPages: the pages are made
// resident (read from the file when absent) and kept so until unlocked;
// Write marks them dirty (the locker may write them through the system
// address) and keeps them dirty until then. The whole range must lie in
// one view of Process: otherwise STATUS_ACCESS_VIOLATION, as for a write to
// a read-only view; STATUS_IN_PAGE_ERROR when a paging read fails.
struct PinnedPages;
NTSTATUS LockViewPages(PEPROCESS Process, const void* Address, SIZE_T Length, bool Write,
                       PinnedPages** Pinned);
void UnlockViewPages(PinnedPages* Pinned);
// The kernel's address of the locked range, which stays valid until the
// pages are unlocked even if the view is unmapped meanwhile.
void* SystemAddressOf(PinnedPages* Pinned);

} // namespace hosted::mm
