// Writing a file's cached data back and emptying its cache: at the cleanup
// of every handle of a file (so that a later open finds no stale data) and,
// for every cached file below a directory, when set-information changes the
// directory. The FCB's main resource and then its PagingIoResource are held
// around the cache calls, in the lock order of core/control_blocks.h.
#include "core/resource_lock.h"
#include "files/files.h"
#include "platform/cc.h"
#include "platform/rtl.h"
#include "platform/mm.h"

void FlushFcb(PFCB Fcb, PFILE_OBJECT FileObject) {
    if (Fcb == nullptr) {
        return;
    }
    PSECTION_OBJECT_POINTERS Sections = &Fcb->SectionObjectPointers;
    // The memory manager sets and clears the section pointers.
    if (ReadPointerAcquire(&Sections->ImageSectionObject) != nullptr) {
        MmFlushImageSection(Sections, MmFlushForWrite);
    }
    if (ReadPointerAcquire(&Sections->DataSectionObject) == nullptr) {
        return;
    }
    TarvoAcquireFcbResource(Fcb, TRUE, "FlushFcb:351");
    TarvoAcquireFcbPagingResource(Fcb, TRUE, "FlushFcb:352");
    CcFlushCache(Sections, nullptr, 0, nullptr);
    CcPurgeCacheSection(Sections, nullptr, 0, FALSE);
    if (FileObject != nullptr) {
        CcUninitializeCacheMap(FileObject, nullptr, nullptr);
    }
    TarvoReleaseFcbPagingResource(Fcb);
    TarvoReleaseFcbResource(Fcb);
}

void FlushAllCachedFcb(PFCB Fcb, PFILE_OBJECT FileObject) {
    if (Fcb == nullptr) {
        return;
    }
    if (!(ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DIRECTORY)) {
        FlushFcb(Fcb, FileObject);
        return;
    }
    // Every file whose name starts with the directory's, FCBs waiting for
    // collection included; the prefix needs no separator after it.
    PVCB Vcb = Fcb->Vcb;
    TarvoAcquireVcbResource(Vcb, TRUE, "FlushAllCachedFcb:383");
    for (PLIST_ENTRY Link = Vcb->FcbTable.Flink; Link != &Vcb->FcbTable; Link = Link->Flink) {
        PFCB Other = CONTAINING_RECORD(Link, FCB, VcbLink);
        if ((ReadAcquire(&Other->Flags) & TARVO_FLAG_DIRECTORY) ||
            Other->FileName.Length < Fcb->FileName.Length ||
            RtlCompareMemory(Other->FileName.Buffer, Fcb->FileName.Buffer, Fcb->FileName.Length) !=
                Fcb->FileName.Length) {
            continue;
        }
        FlushFcb(Other, nullptr);
    }
    TarvoReleaseVcbResource(Vcb);
}
