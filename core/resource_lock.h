// The lock layer through which FCB and VCB resources are taken. On a mount
// with lock debugging every acquisition polls instead of sleeping in the
// resource's wait, reports a wait that lasts a second or more (to the event
// log and the debugger), reports when it ends, and records which thread
// holds the resource exclusively and from which site. Without lock debugging
// the plain kernel calls are used and the layer costs nothing.
//
// Site tags name the acquiring place: the routine's name, a colon and a
// number, e.g. "TarvoDispatchRead:179"; each Part's sites are fixed texts.
#pragma once

#include "core/control_blocks.h"

// Acquires Resource shared or exclusively through the layer and returns
// once it is held, inside one critical region (as
// ExEnterCriticalRegionAndAcquireResourceExclusive leaves the caller). Name
// (may be NULL) and Object identify the block in reports; stuck reports go
// to LogContext. Runs at PASSIVE_LEVEL only: it delays the thread.
void TarvoAcquireResource(BOOLEAN Exclusive, PERESOURCE Resource, PRESOURCE_DEBUG_INFO DebugInfo,
                          PTARVO_LOG_CONTEXT LogContext, const CHAR* Site, PCUNICODE_STRING Name,
                          PVOID Object);
// Releases a hold taken through the layer and leaves its critical region.
void TarvoReleaseResource(PERESOURCE Resource, PRESOURCE_DEBUG_INFO DebugInfo);

// The where-from of a caller, packed into two words: the first captured
// return address, then the low 20 bits of the next three.
void TarvoCaptureCallers(ULONG64 Callers[2]);

// ---------------------------------------------------------------------------
// The choice rule, one helper per lock: the layer when the mount asked for
// lock debugging, else the plain calls. A hold's release takes the same road
// as its acquisition because the mount's choice never changes.

inline BOOLEAN TarvoFcbUsesLockLayer(PFCB Fcb) {
    return Fcb->Vcb != nullptr && Fcb->Vcb->Dcb->LockDebugEnabled;
}
inline BOOLEAN TarvoVcbUsesLockLayer(PVCB Vcb) {
    return Vcb->Dcb->LockDebugEnabled;
}

// The plain road: exclusive or shared, inside a critical region.
inline void TarvoAcquirePlain(BOOLEAN Exclusive, PERESOURCE Resource) {
    if (Exclusive) {
        ExEnterCriticalRegionAndAcquireResourceExclusive(Resource);
    } else {
        KeEnterCriticalRegion();
        ExAcquireResourceSharedLite(Resource, TRUE);
    }
}

// The FCB's main resource (Header.Resource).
inline void TarvoAcquireFcbResource(PFCB Fcb, BOOLEAN Exclusive, const CHAR* Site) {
    if (TarvoFcbUsesLockLayer(Fcb)) {
        TarvoAcquireResource(Exclusive, Fcb->Header.Resource, &Fcb->ResourceDebugInfo,
                             &Fcb->Vcb->LogContext, Site, &Fcb->FileName, Fcb);
    } else {
        TarvoAcquirePlain(Exclusive, Fcb->Header.Resource);
    }
}
inline void TarvoReleaseFcbResource(PFCB Fcb) {
    if (TarvoFcbUsesLockLayer(Fcb)) {
        TarvoReleaseResource(Fcb->Header.Resource, &Fcb->ResourceDebugInfo);
    } else {
        ExReleaseResourceAndLeaveCriticalRegion(Fcb->Header.Resource);
    }
}

// The FCB's PagingIoResource.
inline void TarvoAcquireFcbPagingResource(PFCB Fcb, BOOLEAN Exclusive, const CHAR* Site) {
    if (TarvoFcbUsesLockLayer(Fcb)) {
        TarvoAcquireResource(Exclusive, &Fcb->PagingIoResource, &Fcb->PagingIoResourceDebugInfo,
                             &Fcb->Vcb->LogContext, Site, &Fcb->FileName, Fcb);
    } else {
        TarvoAcquirePlain(Exclusive, &Fcb->PagingIoResource);
    }
}
inline void TarvoReleaseFcbPagingResource(PFCB Fcb) {
    if (TarvoFcbUsesLockLayer(Fcb)) {
        TarvoReleaseResource(&Fcb->PagingIoResource, &Fcb->PagingIoResourceDebugInfo);
    } else {
        ExReleaseResourceAndLeaveCriticalRegion(&Fcb->PagingIoResource);
    }
}

// The VCB's resource; reports name the mount point.
inline void TarvoAcquireVcbResource(PVCB Vcb, BOOLEAN Exclusive, const CHAR* Site) {
    if (TarvoVcbUsesLockLayer(Vcb)) {
        TarvoAcquireResource(Exclusive, &Vcb->Resource, &Vcb->ResourceDebugInfo, &Vcb->LogContext,
                             Site, Vcb->Dcb->MountPoint, Vcb);
    } else {
        TarvoAcquirePlain(Exclusive, &Vcb->Resource);
    }
}
inline void TarvoReleaseVcbResource(PVCB Vcb) {
    if (TarvoVcbUsesLockLayer(Vcb)) {
        TarvoReleaseResource(&Vcb->Resource, &Vcb->ResourceDebugInfo);
    } else {
        ExReleaseResourceAndLeaveCriticalRegion(&Vcb->Resource);
    }
}

// ---------------------------------------------------------------------------
// Cache and memory manager callbacks (fast I/O table and filter callbacks).
// They reach the FCB through the file object's CCB and do nothing for a
// file object without one.

NTSTATUS TarvoAcquireForCcFlush(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject);
NTSTATUS TarvoReleaseForCcFlush(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject);
void TarvoAcquireForCreateSection(PFILE_OBJECT FileObject);
void TarvoReleaseForCreateSection(PFILE_OBJECT FileObject);
NTSTATUS TarvoFilterCallbackAcquireForCreateSection(PFS_FILTER_CALLBACK_DATA Data,
                                                    PVOID* CompletionContext);
// Fast I/O is never possible: every request takes the IRP road.
BOOLEAN TarvoFastIoCheckIfPossible(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                   BOOLEAN Wait, ULONG LockKey, BOOLEAN CheckForReadOperation,
                                   PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
