// Callbacks of the cache manager and memory manager: they take an FCB's
// locks around a cache flush or a section creation, in the file paths' own
// order (main resource before PagingIoResource), through the lock layer's
// choice rule. The callers hold no critical region across the pair, so each
// acquisition leaves its region at once and each release re-enters one.
#include "core/resource_lock.h"

namespace {

// The FCB of a file object, found through its CCB; NULL when the file
// object has no CCB or either block fails its tag check.
PFCB FcbOfFileObject(PFILE_OBJECT FileObject) {
    if (FileObject == nullptr) {
        return nullptr;
    }
    PCCB Ccb = TarvoCcbFromBlock(FileObject->FsContext2);
    if (Ccb == nullptr) {
        return nullptr;
    }
    return TarvoFcbFromBlock(Ccb->Fcb);
}

} // namespace

NTSTATUS TarvoAcquireForCcFlush(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject) {
    PFCB Fcb = FcbOfFileObject(FileObject);
    if (Fcb == nullptr) {
        return STATUS_SUCCESS;
    }
    PERESOURCE Main = Fcb->Header.Resource;
    // A thread that already reads the file flushes under its shared hold;
    // asking for exclusive there would wait for itself.
    if (ExIsResourceAcquiredSharedLite(Main) && !ExIsResourceAcquiredExclusiveLite(Main)) {
        TarvoAcquireFcbResource(Fcb, FALSE, "TarvoAcquireForCcFlush:118");
    } else {
        TarvoAcquireFcbResource(Fcb, TRUE, "TarvoAcquireForCcFlush:120");
    }
    TarvoAcquireFcbPagingResource(Fcb, FALSE, "TarvoAcquireForCcFlush:122");
    KeLeaveCriticalRegion();
    KeLeaveCriticalRegion();
    return STATUS_SUCCESS;
}

NTSTATUS TarvoReleaseForCcFlush(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject) {
    PFCB Fcb = FcbOfFileObject(FileObject);
    if (Fcb == nullptr) {
        return STATUS_SUCCESS;
    }
    KeEnterCriticalRegion();
    KeEnterCriticalRegion();
    TarvoReleaseFcbPagingResource(Fcb);
    TarvoReleaseFcbResource(Fcb);
    return STATUS_SUCCESS;
}

void TarvoAcquireForCreateSection(PFILE_OBJECT FileObject) {
    PFCB Fcb = FcbOfFileObject(FileObject);
    if (Fcb == nullptr) {
        return;
    }
    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoAcquireForCreateSection:88");
    KeLeaveCriticalRegion();
}

void TarvoReleaseForCreateSection(PFILE_OBJECT FileObject) {
    PFCB Fcb = FcbOfFileObject(FileObject);
    if (Fcb == nullptr) {
        return;
    }
    KeEnterCriticalRegion();
    TarvoReleaseFcbResource(Fcb);
}

NTSTATUS TarvoFilterCallbackAcquireForCreateSection(PFS_FILTER_CALLBACK_DATA Data,
                                                    PVOID* CompletionContext) {
    PFCB Fcb = FcbOfFileObject(Data->FileObject);
    if (Fcb == nullptr) {
        return STATUS_FSFILTER_OP_COMPLETED_SUCCESSFULLY;
    }
    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoFilterCallbackAcquireForCreateSection:161");
    KeLeaveCriticalRegion();
    // The lock stays held; TarvoReleaseForCreateSection drops it.
    if (Data->Parameters.AcquireForSectionSynchronization.SyncType == SyncTypeCreateSection) {
        return Fcb->ShareAccess.Writers != 0 ? STATUS_FILE_LOCKED_WITH_WRITERS
                                             : STATUS_FILE_LOCKED_WITH_ONLY_READERS;
    }
    return STATUS_FSFILTER_OP_COMPLETED_SUCCESSFULLY;
}

BOOLEAN TarvoFastIoCheckIfPossible(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                   BOOLEAN Wait, ULONG LockKey, BOOLEAN CheckForReadOperation,
                                   PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    return FALSE;
}
