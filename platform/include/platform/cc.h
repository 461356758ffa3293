// Cache manager calls the driver makes on its files. The hosted kernel has
// no cache yet: these keep no data and report that nothing is cached.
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

// Writes cached data of the range (the whole file when FileOffset is NULL)
// to the file; IoStatus gets the result.
void CcFlushCache(struct _SECTION_OBJECT_POINTERS* SectionObjectPointer, PLARGE_INTEGER FileOffset,
                  ULONG Length, struct _IO_STATUS_BLOCK* IoStatus);
// Drops cached data of the range; FALSE when a mapped view prevents it.
BOOLEAN CcPurgeCacheSection(struct _SECTION_OBJECT_POINTERS* SectionObjectPointer,
                            PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN UninitializeCacheMaps);
BOOLEAN CcUninitializeCacheMap(struct _FILE_OBJECT* FileObject, PLARGE_INTEGER TruncateSize,
                               PCACHE_UNINITIALIZE_EVENT UninitializeCompleteEvent);
void CcSetFileSizes(struct _FILE_OBJECT* FileObject, PCC_FILE_SIZES FileSizes);
// TRUE while any file of the volume has data not yet written.
BOOLEAN CcIsThereDirtyData(struct _VPB* Vpb);
