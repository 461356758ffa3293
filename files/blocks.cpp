// The FCB and CCB as blocks: filling a new FCB, telling the special files
// by name, the checks a release of an FCB makes before it touches anything,
// and the CCB's allocation, release and validity test. The FCB table
// (files/fcb_table.cpp) decides when FCBs come and go; the open, cleanup and
// close roads decide when CCBs do.
#include "channel/protocol.h"
#include "core/dispatch.h"
#include "core/driver.h"
#include "core/log.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "platform/rtl.h"

// Sizes of a new FCB as the cache manager first sees them: one page
// allocated and in use, every byte valid.
#define TARVO_FCB_INITIAL_SIZE 4096
#define TARVO_FCB_INITIAL_VALID_DATA_LENGTH 0x7FFFFFFFFFFFFFFFLL

void TarvoInitializeFcb(PVCB Vcb, PFCB Fcb, PERESOURCE Main, PWCHAR FileNameBuffer,
                        USHORT FileNameLength) {
    RtlZeroMemory(Fcb, sizeof(FCB));
    Fcb->Identifier.Type = TARVO_TAG_FCB;
    Fcb->Identifier.Size = sizeof(FCB);
    Fcb->Vcb = Vcb;
    ExInitializeResourceLite(&Fcb->PagingIoResource);
    ExInitializeResourceLite(Main);
    ExInitializeFastMutex(&Fcb->HeaderMutex);
    KeInitializeSpinLock(&Fcb->NameLock);

    FsRtlSetupAdvancedHeader(&Fcb->Header, &Fcb->HeaderMutex);
    Fcb->Header.IsFastIoPossible = FastIoIsNotPossible;
    Fcb->Header.AllocationSize.QuadPart = TARVO_FCB_INITIAL_SIZE;
    Fcb->Header.FileSize.QuadPart = TARVO_FCB_INITIAL_SIZE;
    Fcb->Header.ValidDataLength.QuadPart = TARVO_FCB_INITIAL_VALID_DATA_LENGTH;
    Fcb->Header.Resource = Main;
    Fcb->Header.PagingIoResource = &Fcb->PagingIoResource;

    FsRtlInitializeOplock(&Fcb->Oplock);

    Fcb->FileName.Buffer = FileNameBuffer;
    Fcb->FileName.Length = FileNameLength;
    Fcb->FileName.MaximumLength = FileNameLength;
    InitializeListHead(&Fcb->CcbList);
    InitializeListHead(&Fcb->NameIndexLink);
}

void TarvoMarkSpecialFile(PFCB Fcb) {
    UNICODE_STRING Keepalive;
    UNICODE_STRING Notification;
    RtlInitUnicodeString(&Keepalive, TARVO_KEEPALIVE_FILE_NAME);
    RtlInitUnicodeString(&Notification, TARVO_NOTIFICATION_FILE_NAME);
    if (RtlEqualUnicodeString(&Fcb->FileName, &Keepalive, FALSE)) {
        Fcb->IsKeepaliveFile = TRUE;
        Fcb->BlockUserModeDispatch = TRUE;
    } else if (RtlEqualUnicodeString(&Fcb->FileName, &Notification, FALSE)) {
        Fcb->BlockUserModeDispatch = TRUE;
    }
}

BOOLEAN TarvoIsFcbReleasable(PVCB Vcb, PFCB Fcb) {
    // Where the release came from, captured only when it is refused.
    ULONG64 Callers[2] = {0, 0};
    TARVO_LOG_CONTEXT Log = TarvoLogContextOf(nullptr);
    if (TarvoBlockTag(Vcb) != TARVO_TAG_VCB) {
        // The entry needs the driver object: a real FCB still knows its own
        // volume.
        PFCB Known = TarvoFcbFromBlock(Fcb);
        if (Known != nullptr && TarvoVcbFromBlock(Known->Vcb) != nullptr) {
            Log = Known->Vcb->LogContext;
        }
        TarvoCaptureCallers(Callers);
        TarvoLogError(&Log, STATUS_INVALID_PARAMETER,
                      TARVO_WIDE("Freeing an FCB with an invalid VCB at %I64x:%I64x, identifier ")
                          TARVO_WIDE("type: %x"),
                      Callers[0], Callers[1], TarvoBlockTag(Vcb));
        return FALSE;
    }
    Log = Vcb->LogContext;
    // Every FCB of the volume has all the mask's bits set in its address: a
    // pointer lacking one cannot be one of its FCBs, whatever it points at.
    ULONGLONG Mask = (ULONGLONG)ReadAcquire64((volatile LONGLONG*)&Vcb->FcbAddressMask);
    if ((Mask & ~(ULONGLONG)(ULONG_PTR)Fcb) != 0) {
        TarvoCaptureCallers(Callers);
        TarvoLogError(&Log, STATUS_INVALID_PARAMETER,
                      TARVO_WIDE("Freeing invalid FCB at %I64x:%I64x: %I64x, which does not ")
                          TARVO_WIDE("match mask: %I64x"),
                      Callers[0], Callers[1], (ULONG64)(ULONG_PTR)Fcb, Mask);
        return FALSE;
    }
    if (TarvoBlockTag(Fcb) != TARVO_TAG_FCB) {
        TarvoCaptureCallers(Callers);
        TarvoLogError(&Log, STATUS_INVALID_PARAMETER,
                      TARVO_WIDE("Freeing FCB that has wrong identifier type at %I64x:%I64x: %x"),
                      Callers[0], Callers[1], TarvoBlockTag(Fcb));
        return FALSE;
    }
    return TRUE;
}

PCCB TarvoAllocateCCB(PDCB Dcb, PFCB Fcb) {
    PCCB Ccb = (PCCB)ExAllocateFromLookasideListEx(&TarvoCcbLookasideList);
    if (Ccb == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(Ccb, sizeof(CCB));
    Ccb->Identifier.Type = TARVO_TAG_CCB;
    Ccb->Identifier.Size = sizeof(CCB);
    Ccb->Fcb = Fcb;
    ExInitializeResourceLite(&Ccb->Resource);
    InsertTailList(&Fcb->CcbList, &Ccb->FcbLink);
    Ccb->MountId = Dcb->MountId;
    Ccb->ProcessId = PsGetCurrentProcessId();
    InterlockedIncrement(&Fcb->Vcb->CcbAllocatedCount);
    return Ccb;
}

NTSTATUS TarvoFreeCCB(PCCB Ccb) {
    PFCB Fcb = Ccb->Fcb;
    if (Fcb == nullptr) {
        return 0;
    }
    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoFreeCCB:90");
    if (IsListEmpty(&Ccb->FcbLink)) {
        // Not on the FCB's list: not a CCB this call may free.
        TarvoReleaseFcbResource(Fcb);
        return 0;
    }
    RemoveEntryList(&Ccb->FcbLink);
    InitializeListHead(&Ccb->FcbLink);
    TarvoReleaseFcbResource(Fcb);

    PVCB Vcb = Fcb->Vcb;
    // A watch whose cleanup never completed (the service was not reached)
    // would keep this CCB and the FCB's name in the notification package
    // after they are gone.
    if ((ReadAcquire(&Ccb->Flags) & TARVO_FLAG_CHANGE_NOTIFY) && Vcb->NotifySync != nullptr) {
        FsRtlNotifyCleanup(Vcb->NotifySync, &Vcb->DirNotifyList, Ccb);
    }
    ExDeleteResourceLite(&Ccb->Resource);
    if (Ccb->SearchPattern != nullptr) {
        ExFreePoolWithTag(Ccb->SearchPattern, TARVO_POOL_TAG);
        Ccb->SearchPattern = nullptr;
    }
    ExFreeToLookasideListEx(&TarvoCcbLookasideList, Ccb);
    InterlockedIncrement(&Vcb->CcbFreedCount);
    return 0;
}

BOOLEAN TarvoCheckCCB(PDCB Dcb, PCCB Ccb) {
    if (TarvoBlockTag(Dcb) != TARVO_TAG_DCB || TarvoBlockTag(Ccb) != TARVO_TAG_CCB ||
        Ccb->MountId != Dcb->MountId || Dcb->Vcb == nullptr) {
        return FALSE;
    }
    return !TarvoIsVolumeUnusable(Dcb->Vcb);
}
