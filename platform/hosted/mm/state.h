// The records behind a file's SECTION_OBJECT_POINTERS and the views of
// them, shared by the files of the hosted memory and cache managers.
//
// A file has at most one data Section (what the kernel calls its control
// area): every section object made on the file, every cache map and every
// view uses it. Once something maps it into memory it owns the file's
// pages: a memfd whose pages a kernel mapping (the alias) reads and writes,
// and which user views map at addresses of their process. Each page is
// absent, being read, clean, dirty or being written; a view's protection of
// a page follows that state, so that the first touch of an absent page and
// the first write of a clean one fault, and the fault handler (page_fault.cpp)
// turns the fault into a paging read or a dirty mark.
//
// Everything here is guarded by one lock (Lock()); paging I/O never runs
// under it. A page in transition is waited for on PageChanged(). Records
// live in pool under their own tags, so a file system that frees an FCB
// whose file is still cached or mapped shows as a pool leak.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hosted/sections.h"
#include "platform/cc.h"
#include "platform/io.h"

namespace hosted::mm {

constexpr ULONG SectionTag = POOL_TAG('M', 'm', 'S', 'e');
constexpr ULONG SharedMapTag = POOL_TAG('C', 'c', 'S', 'c');
constexpr ULONG PrivateMapTag = POOL_TAG('C', 'c', 'P', 'c');
constexpr uint64_t SectionMagic = 0x4E4F495443455345ull;    // "ESECTION"
constexpr uint64_t SharedMapMagic = 0x50414D4445524148ull;  // "HAREDMAP"
constexpr uint64_t PrivateMapMagic = 0x50414D5456495250ull; // "PRIVTMAP"

// Views start at multiples of this, as on Windows.
constexpr LONGLONG AllocationGranularity = 0x10000;
// Pages read or written by one paging IRP at most.
constexpr ULONG ClusterPages = 16;

enum class PageState : uint8_t {
    Absent,  // not in memory: touching it reads it
    Reading, // a paging read is filling it
    Clean,   // in memory, as the file has it
    Dirty,   // in memory, changed since it was last written
    Writing, // a paging write is taking it to the file
};

struct Page {
    PageState State = PageState::Absent;
    bool Redirty = false;   // written to while Writing: still dirty afterwards
    uint16_t WritePins = 0; // locked MDLs that may write it: never taken clean
};

// The memory of a section: the memfd and the kernel's mappings of it. A
// mapping made when the section grows is added, never moved: a paging IRP
// in flight may still use an older one.
struct Memory {
    int Fd = -1;
    LONGLONG Capacity = 0;            // bytes of the memfd, whole pages
    char* Alias = nullptr;            // the newest kernel mapping, Capacity bytes
    std::vector<char*> OldAliases;    // earlier, smaller mappings, unmapped with the section
    std::vector<LONGLONG> OldLengths; // their lengths
};

struct MappedView;

struct Section {
    uint64_t Magic;
    SectionKind Kind;
    PSECTION_OBJECT_POINTERS File;  // whose pointer names this section
    std::vector<MappedView*> Views; // mapped views, test records and user views alike
    bool CacheMapUses;              // a shared cache map is built on it
    ULONG Objects;                  // section objects (NtCreateSection) on it
    ULONG Holds;                    // internal uses: paging I/O, locked pages, a teardown flush
    PFILE_OBJECT FileObject;        // referenced; what paging I/O goes through (NULL: none yet)
    LONGLONG Size;                  // bytes of the file the section covers
    Memory Mem;                     // no memfd until something maps the section
    std::vector<Page> Pages;        // one per page of Mem.Capacity
    ULONG DirtyPages;               // pages Dirty, or Writing and redirtied
};

struct SharedCacheMap {
    uint64_t Magic;
    PSECTION_OBJECT_POINTERS File;
    Section* Data; // the data section the cache reads through
    CC_FILE_SIZES Sizes;
    BOOLEAN PinAccess;
    CACHE_MANAGER_CALLBACKS Callbacks;
    PVOID LazyWriteContext;
    std::vector<PFILE_OBJECT> Files;          // file objects with a private cache map
    std::vector<PKEVENT> UninitializeWaiters; // signalled when this map goes
};

struct PrivateCacheMap {
    uint64_t Magic;
    SharedCacheMap* Shared;
    PFILE_OBJECT FileObject;
};

enum class ViewProtection { ReadOnly, ReadWrite, WriteCopy };

struct MappedView {
    Section* Owner;
    LONGLONG Offset; // in the section
    LONGLONG Length; // bytes (whole pages for user views)
    bool User;       // a user process's view: blocks truncation and deletion
    bool Writable;   // writes reach the file
    // User views only (Base NULL for the test records of MapView).
    char* Base = nullptr;
    PEPROCESS Process = nullptr;
    ViewProtection Protection = ViewProtection::ReadOnly;
    std::vector<bool> Private; // write-copy views: pages copied for the view alone
};

std::mutex& Lock();
// Signalled (under Lock()) whenever a page leaves Reading or Writing.
std::condition_variable& PageChanged();
// Waits on PageChanged() for a page in transition, counted for tests.
void WaitForPage(std::unique_lock<std::mutex>& Locked);

// The file's sections and map, checked: NULL when absent; a pointer that is
// not ours is reported and read as absent. Caller holds Lock().
Section* DataSectionOf(const char* Call, PSECTION_OBJECT_POINTERS File);
Section* ImageSectionOf(const char* Call, PSECTION_OBJECT_POINTERS File);
SharedCacheMap* SharedMapOf(const char* Call, PSECTION_OBJECT_POINTERS File);

// Work a call finds under Lock() but must do after dropping it: writing a
// section's dirty pages before it goes, dropping file object references
// (which may send a close to the file system). Declare it before the lock
// guard, so that it runs once the guard is gone.
struct Deferred {
    Deferred() = default;
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
    ~Deferred();
    std::vector<Section*> Flush;           // held once each for the flush
    std::vector<PFILE_OBJECT> Dereference; // one reference each
};

// The file's section of that kind, made when absent (NULL when out of
// pool). Caller holds Lock().
Section* EnsureSection(PSECTION_OBJECT_POINTERS File, SectionKind Kind);
// When nothing uses the section any more: frees it at once when it has no
// dirty page, else has After write them back first. Clears the file's
// pointer to it as it goes. Caller holds Lock().
void ReleaseIfUnused(Section* S, Deferred& After);
// An internal use of the section across a call that drops Lock().
void Hold(Section* S);
void Drop(Section* S, Deferred& After);

// Memory (section_memory.cpp). Caller holds Lock().
// Grows the section's memory to hold Bytes; a failure status when the
// memfd or a mapping cannot be made.
NTSTATUS EnsureMemory(Section* S, LONGLONG Bytes);
void FreeMemory(Section* S);
// The kernel's address of the section's byte Offset.
inline char* AliasOf(Section* S, LONGLONG Offset) {
    return S->Mem.Alias + Offset;
}
// Gives the pages [First, First + Count) the protection their state calls
// for in every user view that maps them.
void Protect_locked(Section* S, LONGLONG First, LONGLONG Count);
// Places a user view in the view arena: maps the section's memory at a
// free address, every page inaccessible until Protect_locked. STATUS_NO_MEMORY
// when the arena is full.
NTSTATUS PlaceView_locked(MappedView* V);
void RemoveView_locked(MappedView* V);
// The user view of Process that holds Address (any process when Process is
// NULL), NULL when none.
MappedView* ViewAt_locked(PEPROCESS Process, const void* Address);
// Drops the pages [First, First + Count) (absent again, their memory
// zeroed); dirty data among them is lost, as a purge documents.
void DiscardPages_locked(Section* S, LONGLONG First, LONGLONG Count);
void MarkDirty_locked(Section* S, LONGLONG Page);
inline bool CountsDirty(const Page& P) {
    return P.State == PageState::Dirty || (P.State == PageState::Writing && P.Redirty);
}
bool ArenaContains(const void* Address, SIZE_T Length);
void ResetArena();

// Paging I/O (paging_io.cpp). Caller does not hold Lock() and holds S.
// Makes the page resident (a paging read of it and the absent pages after
// it in View, when View is given); Write also marks it dirty. The status of
// the read when it failed.
NTSTATUS ResolvePage(Section* S, MappedView* View, LONGLONG Page, bool Write);
// Why a write-back runs, which decides how the file is acquired for it.
enum class WriteBack {
    FileSystemFlush, // CcFlushCache: the file system holds its own locks
    ViewFlush,       // NtFlushVirtualMemory: the cache-flush callbacks
    ModifiedWriter,  // unmap, teardown: the modified-page-writer callbacks
    LazyWriter,      // the lazy writer: a cache map's lazy-write callbacks, else as above
};
// Writes the dirty pages of [Offset, Offset + Length) (Length -1: to the
// end) as paging writes; *Written gets the bytes written. The first failure
// status, or STATUS_SUCCESS (also when nothing was dirty).
NTSTATUS WriteDirty(Section* S, LONGLONG Offset, LONGLONG Length, WriteBack Why,
                    ULONG_PTR* Written);
// The file's size, from the file system (a standard-information query).
NTSTATUS QueryFileSize(PFILE_OBJECT FileObject, LONGLONG* Size, bool* Directory);
// Sets the file's end of file (a paging set-information request).
NTSTATUS ExtendFile(PFILE_OBJECT FileObject, LONGLONG Size);

// Acquiring the file around what the memory and cache managers do to it
// (file_acquire.cpp), as the kernel does: the file system's filter
// callbacks first, then its fast I/O routines, else the resources of its
// common FCB header.
NTSTATUS AcquireForCreateSection(PFILE_OBJECT FileObject, ULONG PageProtection);
void ReleaseForCreateSection(PFILE_OBJECT FileObject);
struct AcquiredFile {
    bool Held = false;
    bool Region = false;                   // a critical region was entered for it
    PERESOURCE ModWriteResource = nullptr; // what a modified-page write releases
    PVOID LazyWriteContext = nullptr;      // a lazy write through the cache map's callbacks
    PRELEASE_FROM_LAZY_WRITE ReleaseFromLazyWrite = nullptr;
};
// STATUS_CANT_WAIT when a modified-page write cannot have the file now.
NTSTATUS AcquireForWriteBack(PFILE_OBJECT FileObject, WriteBack Why, LONGLONG EndingOffset,
                             AcquiredFile* Held);
void ReleaseAfterWriteBack(PFILE_OBJECT FileObject, WriteBack Why, AcquiredFile* Held);

// Lazy writer (lazy_writer.cpp): tells it that dirty pages exist.
void WakeLazyWriter();
void StartLazyWriter();
void StopLazyWriter();

// Views of a process go when it ends (nt_section.cpp).
void HookProcessExit();

// Page faults (page_fault.cpp).
void StartPager();
void StopPager();

// Every section that exists, for the lazy writer, leak checks and reset.
// Caller holds Lock().
std::vector<Section*>& AllSections();

} // namespace hosted::mm
