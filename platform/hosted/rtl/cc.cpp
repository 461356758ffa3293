// Cache manager calls of cc.h. The hosted kernel caches no file data yet:
// flushes succeed with nothing written, purges succeed, and no volume has
// dirty data. The uninitialise event is signalled at once, as Windows does
// when no cache map was set up.
#include "platform/cc.h"
#include "platform/io.h"

void CcFlushCache(PSECTION_OBJECT_POINTERS, PLARGE_INTEGER, ULONG, PIO_STATUS_BLOCK IoStatus) {
    if (IoStatus != nullptr) {
        IoStatus->Status = STATUS_SUCCESS;
        IoStatus->Information = 0;
    }
}

BOOLEAN CcPurgeCacheSection(PSECTION_OBJECT_POINTERS, PLARGE_INTEGER, ULONG, BOOLEAN) {
    return TRUE;
}

BOOLEAN CcUninitializeCacheMap(PFILE_OBJECT, PLARGE_INTEGER,
                               PCACHE_UNINITIALIZE_EVENT UninitializeCompleteEvent) {
    if (UninitializeCompleteEvent != nullptr) {
        KeSetEvent(&UninitializeCompleteEvent->Event, 0, FALSE);
    }
    return FALSE;
}

void CcSetFileSizes(PFILE_OBJECT, PCC_FILE_SIZES) {}

BOOLEAN CcIsThereDirtyData(PVPB) {
    return FALSE;
}
