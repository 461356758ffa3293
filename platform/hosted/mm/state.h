// The records behind a file's SECTION_OBJECT_POINTERS, shared by the
// memory manager's section calls (sections.cpp) and the cache manager's
// (cache_map.cpp). All of it is guarded by one lock (Lock()): these calls
// are rare and short. Records live in pool under their own tags, so a file
// system that frees an FCB whose file is still cached or mapped shows as a
// pool leak.
//
// Growth: the shared cache map is where cached pages, dirty ranges and the
// lazy writer's queue go; the section is where paging I/O finds the file.
#pragma once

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

struct Section {
    uint64_t Magic;
    SectionKind Kind;
    PSECTION_OBJECT_POINTERS File;  // whose pointer names this section
    std::vector<MappedView*> Views; // mapped views, under Lock()
    bool CacheMapUses;              // a shared cache map is built on it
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

struct MappedView {
    Section* Owner;
    LONGLONG Offset;
    LONGLONG Length;
    bool User;
    bool Writable;
};

std::mutex& Lock();

// The file's sections and map, checked: NULL when absent; a pointer that is
// not ours is reported and read as absent. Caller holds Lock().
Section* DataSectionOf(const char* Call, PSECTION_OBJECT_POINTERS File);
Section* ImageSectionOf(const char* Call, PSECTION_OBJECT_POINTERS File);
SharedCacheMap* SharedMapOf(const char* Call, PSECTION_OBJECT_POINTERS File);

// The file's section of that kind, made when absent (NULL when out of
// pool). Caller holds Lock().
Section* EnsureSection(PSECTION_OBJECT_POINTERS File, SectionKind Kind);
// Frees the section when nothing uses it any more and clears the file's
// pointer to it. Caller holds Lock().
void ReleaseIfUnused(Section* S);

} // namespace hosted::mm
