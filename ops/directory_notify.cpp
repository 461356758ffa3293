// Change notification: a watch request on a directory handle never reaches
// the service. It is parked in the volume's notification list, kept by the
// FsRtl notification package, and completed when a change made through the
// volume (ops/change_report.cpp) or reported by the service matches it,
// when its handle is cleaned up (files/cleanup.cpp), or when the volume
// goes away and every waiter is flushed (below).
#include "core/dispatch.h"
#include "core/log.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "mount/mount.h"
#include "ops/ops.h"

NTSTATUS TarvoNotifyChangeDirectory(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    PCCB Ccb = TarvoCcbFromBlock(IrpSp->FileObject->FsContext2);
    PFCB Fcb = Ccb != nullptr ? TarvoFcbFromBlock(Ccb->Fcb) : nullptr;
    if (Vcb == nullptr || Fcb == nullptr || Vcb->NotifySync == nullptr ||
        !(ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DIRECTORY)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Shared: the package keeps a pointer to the FCB's name, which a
    // rename replaces only under the resource held exclusively.
    TarvoAcquireFcbResource(Fcb, FALSE, "TarvoNotifyChangeDirectory:283");
    SEH_TRY_FINALLY {
        InterlockedOr(&Fcb->Flags, (LONG)TARVO_FLAG_CHANGE_NOTIFY);
        InterlockedOr(&Ccb->Flags, (LONG)TARVO_FLAG_CHANGE_NOTIFY);
        // The package marks the IRP pending or completes it itself.
        FsRtlNotifyFullChangeDirectory(Vcb->NotifySync, &Vcb->DirNotifyList, Ccb,
                                       (PSTRING)&Fcb->FileName, (IrpSp->Flags & SL_WATCH_TREE) != 0,
                                       FALSE, IrpSp->Parameters.NotifyDirectory.CompletionFilter,
                                       Irp, nullptr, nullptr);
    }
    SEH_FINALLY {
        TarvoReleaseFcbResource(Fcb);
    }
    SEH_END_FINALLY;
    return STATUS_PENDING;
}

void TarvoCleanupAllChangeNotificationWaiters(PVCB Vcb) {
    if (Vcb == nullptr || Vcb->NotifySync == nullptr) {
        return;
    }
    TarvoAcquireVcbResource(Vcb, TRUE, "TarvoCleanupAllChangeNotificationWaiters:450");
    SEH_TRY_FINALLY {
        TARVO_LOG_CONTEXT Log = TarvoLogContextOf(Vcb->DeviceObject);
        TarvoLogInfo(&Log, TARVO_WIDE("Cleaning up all change notification waiters."));
        FsRtlNotifyCleanupAll(Vcb->NotifySync, &Vcb->DirNotifyList);
    }
    SEH_FINALLY {
        TarvoReleaseVcbResource(Vcb);
    }
    SEH_END_FINALLY;
}
