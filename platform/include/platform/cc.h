// Cache manager calls the driver makes on its files. A file is cached once
// a file object of it has called CcInitializeCacheMap: the file's
// SECTION_OBJECT_POINTERS then name its shared cache map and the data
// section behind it, and each caching file object has a private cache map.
// The hosted kernel keeps no file data in the cache yet (no dirty data, no
// lazy writer): flushes write nothing, purges succeed unless a mapped view
// is in the way.
#pragma once

#include "platform/ke.h"
#include "platform/ntstatus.h"
#include "platform/types.h"

struct _FILE_OBJECT;
struct _SECTION_OBJECT_POINTERS;
struct _IO_STATUS_BLOCK;
struct _VPB;

typedef struct _CC_FILE_SIZES {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER FileSize;
    LARGE_INTEGER ValidDataLength;
} CC_FILE_SIZES, *PCC_FILE_SIZES;
static_assert(sizeof(CC_FILE_SIZES) == 24, "CC_FILE_SIZES is 24 bytes");

typedef struct _CACHE_UNINITIALIZE_EVENT {
    struct _CACHE_UNINITIALIZE_EVENT* Next;
    KEVENT Event;
} CACHE_UNINITIALIZE_EVENT, *PCACHE_UNINITIALIZE_EVENT;

typedef BOOLEAN ACQUIRE_FOR_LAZY_WRITE(PVOID Context, BOOLEAN Wait);
typedef ACQUIRE_FOR_LAZY_WRITE* PACQUIRE_FOR_LAZY_WRITE;
typedef void RELEASE_FROM_LAZY_WRITE(PVOID Context);
typedef RELEASE_FROM_LAZY_WRITE* PRELEASE_FROM_LAZY_WRITE;
typedef BOOLEAN ACQUIRE_FOR_READ_AHEAD(PVOID Context, BOOLEAN Wait);
typedef ACQUIRE_FOR_READ_AHEAD* PACQUIRE_FOR_READ_AHEAD;
typedef void RELEASE_FROM_READ_AHEAD(PVOID Context);
typedef RELEASE_FROM_READ_AHEAD* PRELEASE_FROM_READ_AHEAD;

// The file system's locking for the cache manager's own threads.
typedef struct _CACHE_MANAGER_CALLBACKS {
    PACQUIRE_FOR_LAZY_WRITE AcquireForLazyWrite;
    PRELEASE_FROM_LAZY_WRITE ReleaseFromLazyWrite;
    PACQUIRE_FOR_READ_AHEAD AcquireForReadAhead;
    PRELEASE_FROM_READ_AHEAD ReleaseFromReadAhead;
} CACHE_MANAGER_CALLBACKS, *PCACHE_MANAGER_CALLBACKS;

// Starts caching the file through FileObject: makes the shared cache map
// (and data section) when the file has none, and the file object's private
// cache map (FileObject->PrivateCacheMap). FileObject->SectionObjectPointer
// must be set. Raises STATUS_INSUFFICIENT_RESOURCES when out of memory.
void CcInitializeCacheMap(struct _FILE_OBJECT* FileObject, PCC_FILE_SIZES FileSizes,
                          BOOLEAN PinAccess, PCACHE_MANAGER_CALLBACKS Callbacks,
                          PVOID LazyWriteContext);

// Writes cached data of the range (the whole file when FileOffset is NULL)
// to the file; IoStatus gets the result.
void CcFlushCache(struct _SECTION_OBJECT_POINTERS* SectionObjectPointer, PLARGE_INTEGER FileOffset,
                  ULONG Length, struct _IO_STATUS_BLOCK* IoStatus);
// Drops cached data of the range (the whole file when FileOffset is NULL or
// Length 0); FALSE when a mapped view of the range prevents it. With
// UninitializeCacheMaps every private cache map of the file goes too, and
// with them the shared cache map. TRUE for a file with no data section.
BOOLEAN CcPurgeCacheSection(struct _SECTION_OBJECT_POINTERS* SectionObjectPointer,
                            PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN UninitializeCacheMaps);
// Ends FileObject's caching (its private cache map); the shared cache map
// goes with the last one. TruncateSize (if given) becomes the cached size.
// TRUE when FileObject was caching the file. UninitializeCompleteEvent (if
// given) is signalled when the shared cache map is gone: at once when the
// file has none left, later when other file objects still cache it.
BOOLEAN CcUninitializeCacheMap(struct _FILE_OBJECT* FileObject, PLARGE_INTEGER TruncateSize,
                               PCACHE_UNINITIALIZE_EVENT UninitializeCompleteEvent);
// New sizes of a cached file (nothing for a file that is not cached).
void CcSetFileSizes(struct _FILE_OBJECT* FileObject, PCC_FILE_SIZES FileSizes);
// TRUE when the file object's file has a shared cache map.
#define CcIsFileCached(FO)                                                                         \
    (((FO)->SectionObjectPointer != NULL) &&                                                       \
     (((struct _SECTION_OBJECT_POINTERS*)(FO)->SectionObjectPointer)->SharedCacheMap != NULL))
// TRUE while any file of the volume has data not yet written.
BOOLEAN CcIsThereDirtyData(struct _VPB* Vpb);
