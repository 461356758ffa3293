// The oplock controls of IRP_MJ_FILE_SYSTEM_CONTROL on a mount that enables
// oplocks: requests (the older level 1, level 2, batch and filter
// controls, and FSCTL_REQUEST_OPLOCK with its cache levels) and
// acknowledgements of breaks, handed to the oplock package on the FCB's
// Oplock. Nothing of them reaches the service. The package owns the IRP
// from then on: it completes a refusal, keeps a granted oplock pending
// until it breaks, and completes the breaking operations' waits through
// the callbacks of ops/oplock_check.cpp.
//
// A request holds the VCB's resource shared and the FCB's main resource
// exclusively around the package, so that the open count and the byte-range
// locks it is given cannot change meanwhile; an acknowledgement takes only
// the FCB's resource, shared.
#include "core/dispatch.h"
#include "core/log.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/fsrtl.h"

namespace {

struct OPLOCK_CONTROL {
    ULONG Code;
    ULONG HistoryBit; // its bit in the FCB's OplockFsctlHistory
    PCWSTR Name;      // for the log
};

const OPLOCK_CONTROL TarvoOplockControls[] = {
    {FSCTL_REQUEST_OPLOCK_LEVEL_1, 0x1, TARVO_WIDE("FSCTL_REQUEST_OPLOCK_LEVEL_1")},
    {FSCTL_REQUEST_OPLOCK_LEVEL_2, 0x2, TARVO_WIDE("FSCTL_REQUEST_OPLOCK_LEVEL_2")},
    {FSCTL_REQUEST_BATCH_OPLOCK, 0x4, TARVO_WIDE("FSCTL_REQUEST_BATCH_OPLOCK")},
    {FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, 0x8, TARVO_WIDE("FSCTL_OPLOCK_BREAK_ACKNOWLEDGE")},
    {FSCTL_OPBATCH_ACK_CLOSE_PENDING, 0x10, TARVO_WIDE("FSCTL_OPBATCH_ACK_CLOSE_PENDING")},
    {FSCTL_OPLOCK_BREAK_NOTIFY, 0x20, TARVO_WIDE("FSCTL_OPLOCK_BREAK_NOTIFY")},
    {FSCTL_OPLOCK_BREAK_ACK_NO_2, 0x40, TARVO_WIDE("FSCTL_OPLOCK_BREAK_ACK_NO_2")},
    {FSCTL_REQUEST_FILTER_OPLOCK, 0x80, TARVO_WIDE("FSCTL_REQUEST_FILTER_OPLOCK")},
    {FSCTL_REQUEST_OPLOCK, 0x100, TARVO_WIDE("FSCTL_REQUEST_OPLOCK")},
};

// Bit of OplockFsctlHistory for a code none of the above.
#define TARVO_OPLOCK_HISTORY_OTHER 0x10000u
// OplockEventHistory: an acknowledgement of the request/acknowledge model.
#define TARVO_OPLOCK_EVENT_ACKNOWLEDGED 0x8

const OPLOCK_CONTROL* OplockControlOf(ULONG Code) {
    for (const OPLOCK_CONTROL& Control : TarvoOplockControls) {
        if (Control.Code == Code) {
            return &Control;
        }
    }
    return nullptr;
}

} // namespace

BOOLEAN TarvoIsOplockControl(ULONG Code) {
    return OplockControlOf(Code) != nullptr;
}

PCWSTR TarvoOplockControlName(ULONG Code) {
    const OPLOCK_CONTROL* Control = OplockControlOf(Code);
    return Control != nullptr ? Control->Name : TARVO_WIDE("<unknown>");
}

NTSTATUS TarvoOplockRequest(PIRP* IrpPointer) {
    PIRP Irp = *IrpPointer;
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    ULONG Code = IrpSp->Parameters.FileSystemControl.FsControlCode;
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PCCB Ccb = TarvoCcbFromFileObject(FileObject);
    PFCB Fcb = Ccb != nullptr ? TarvoFcbFromBlock(Ccb->Fcb) : nullptr;
    if (Fcb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_FILE_SYSTEM_CONTROL);
    PVCB Vcb = TarvoVcbFromBlock(Fcb->Vcb);
    PDCB Dcb = Vcb != nullptr ? TarvoDcbFromBlock(Vcb->Dcb) : nullptr;
    if (Dcb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!Dcb->OplocksEnabled) {
        return STATUS_NOT_SUPPORTED;
    }

    // FSCTL_REQUEST_OPLOCK's records; its level and flags.
    const REQUEST_OPLOCK_INPUT_BUFFER* Input = nullptr;
    if (Code == FSCTL_REQUEST_OPLOCK) {
        if (IrpSp->Parameters.FileSystemControl.InputBufferLength <
                sizeof(REQUEST_OPLOCK_INPUT_BUFFER) ||
            IrpSp->Parameters.FileSystemControl.OutputBufferLength <
                sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) ||
            Irp->AssociatedIrp.SystemBuffer == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        Input = (const REQUEST_OPLOCK_INPUT_BUFFER*)Irp->AssociatedIrp.SystemBuffer;
    }
    ULONG Level = Input != nullptr ? Input->RequestedOplockLevel : 0;
    ULONG Flags = Input != nullptr ? Input->Flags : 0;

    BOOLEAN IsRequest =
        Code == FSCTL_REQUEST_OPLOCK_LEVEL_1 || Code == FSCTL_REQUEST_OPLOCK_LEVEL_2 ||
        Code == FSCTL_REQUEST_BATCH_OPLOCK || Code == FSCTL_REQUEST_FILTER_OPLOCK ||
        (Code == FSCTL_REQUEST_OPLOCK && (Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST));
    BOOLEAN IsAcknowledgement =
        !IsRequest &&
        (Code == FSCTL_OPLOCK_BREAK_ACKNOWLEDGE || Code == FSCTL_OPBATCH_ACK_CLOSE_PENDING ||
         Code == FSCTL_OPLOCK_BREAK_NOTIFY || Code == FSCTL_OPLOCK_BREAK_ACK_NO_2 ||
         (Code == FSCTL_REQUEST_OPLOCK && (Flags & REQUEST_OPLOCK_INPUT_FLAG_ACK)));
    BOOLEAN Directory = (ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DIRECTORY) != 0;
    // A directory takes only the shared cache levels, and acknowledges
    // their breaks: without its acknowledgement a broken directory oplock
    // would hold the breaking operation until the handle closes.
    if (Directory && !(Code == FSCTL_REQUEST_OPLOCK &&
                       (FsRtlOplockIsSharedRequest(Irp) ||
                        (IsAcknowledgement && !(Level & OPLOCK_LEVEL_CACHE_WRITE))))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsRequest && !IsAcknowledgement) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS Status = STATUS_SUCCESS;
    BOOLEAN VcbHeld = FALSE;
    ULONG OpenCount = 0;
    if (IsRequest) {
        TarvoAcquireVcbResource(Vcb, FALSE, "TarvoOplockRequest:219");
        VcbHeld = TRUE;
        TarvoAcquireFcbResource(Fcb, TRUE, "TarvoOplockRequest:221");
        if (Dcb->LocksInService) {
            OpenCount = 0;
        } else if (FsRtlOplockIsSharedRequest(Irp)) {
            OpenCount =
                Directory ? 0 : (FsRtlAreThereCurrentOrInProgressFileLocks(&Fcb->FileLock) ? 1 : 0);
        } else {
            OpenCount = (ULONG)ReadAcquire(&Fcb->ReferenceCount);
        }
    } else {
        TarvoAcquireFcbResource(Fcb, FALSE, "TarvoOplockRequest:257");
    }
    SEH_TRY_FINALLY {
        BOOLEAN CachesHandle =
            Code == FSCTL_REQUEST_FILTER_OPLOCK || Code == FSCTL_REQUEST_BATCH_OPLOCK ||
            (Code == FSCTL_REQUEST_OPLOCK && IsRequest && (Level & OPLOCK_LEVEL_CACHE_HANDLE));
        if (IsRequest && CachesHandle && (ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DELETE_ON_CLOSE)) {
            Status = STATUS_DELETE_PENDING;
            SEH_LEAVE;
        }
        const OPLOCK_CONTROL* Control = OplockControlOf(Code);
        InterlockedOr(
            &Fcb->OplockFsctlHistory,
            (LONG)(Control != nullptr ? Control->HistoryBit : TARVO_OPLOCK_HISTORY_OTHER));
        InterlockedOr(&Fcb->OplockLevelHistory, (LONG)Level);
        InterlockedIncrement(&Fcb->OplockFsctlCount);
        InterlockedOr64(&Fcb->OplockProcessHistory, (LONGLONG)(ULONG_PTR)PsGetCurrentProcess());
        if (Flags & REQUEST_OPLOCK_INPUT_FLAG_ACK) {
            InterlockedOr(&Fcb->OplockEventHistory, TARVO_OPLOCK_EVENT_ACKNOWLEDGED);
        }

        if (Dcb->LogOplocks) {
            if (Code == FSCTL_REQUEST_OPLOCK) {
                TarvoLogInfo(&Vcb->LogContext,
                             TARVO_WIDE("Oplock request FSCTL_REQUEST_OPLOCK for file %wZ; oplock "
                                        "count %d; acquired FCB %d; acquired VCB %d; level = "
                                        "%I32x; flags = %I32x"),
                             &Fcb->FileName, (LONG)OpenCount, 1, (LONG)VcbHeld, Level, Flags);
            } else {
                TarvoLogInfo(&Vcb->LogContext,
                             TARVO_WIDE("Oplock request %s for file %wZ; oplock count %d; "
                                        "acquired FCB %d; acquired VCB %d"),
                             TarvoOplockControlName(Code), &Fcb->FileName, (LONG)OpenCount, 1,
                             (LONG)VcbHeld);
            }
        }
        // Read before the package may complete (and free) the IRP.
        UNICODE_STRING Name = Fcb->FileName;
        Status = FsRtlOplockFsctrl(&Fcb->Oplock, Irp, OpenCount);
        // The package owns the IRP now: it completed it or keeps it.
        *IrpPointer = nullptr;
        if (Dcb->LogOplocks) {
            if (Code == FSCTL_REQUEST_OPLOCK) {
                TarvoLogInfo(&Vcb->LogContext,
                             TARVO_WIDE("Oplock result for FSCTL_REQUEST_OPLOCK for file %wZ; "
                                        "level = %I32x; flags = %I32x; status = 0x%I32x"),
                             &Name, Level, Flags, (ULONG)Status);
            } else {
                TarvoLogInfo(&Vcb->LogContext,
                             TARVO_WIDE("Oplock result for %s for file %wZ; status = 0x%I32x"),
                             TarvoOplockControlName(Code), &Name, (ULONG)Status);
            }
        }
    }
    SEH_FINALLY {
        TarvoReleaseFcbResource(Fcb);
        if (VcbHeld) {
            TarvoReleaseVcbResource(Vcb);
        }
    }
    SEH_END_FINALLY;
    return Status;
}
