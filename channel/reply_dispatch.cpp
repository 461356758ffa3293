// The one place a matched reply meets its request: the completion routine
// of the request's major function. Every major function that reaches the
// service through TarvoQueueRequest has a row; the completions themselves
// live with their operations.
#include "channel/channel.h"
#include "core/dispatch.h"
#include "core/log.h"

// What an IRP is completed with when the service answered STATUS_PENDING:
// completing with that status would leave the IRP pending with nobody
// holding it.
#define TARVO_PENDING_REPLY_STATUS STATUS_INTERNAL_ERROR

void TarvoDispatchReply(PDEVICE_OBJECT DeviceObject, PPENDING_ENTRY Entry,
                        PEVENT_INFORMATION Reply) {
    TarvoDispatchReplyData(DeviceObject, Entry, Reply, Reply->Buffer);
}

void TarvoDispatchReplyData(PDEVICE_OBJECT DeviceObject, PPENDING_ENTRY Entry,
                            PEVENT_INFORMATION Reply, const UCHAR* ReadData) {
    PIRP Irp = Entry->Irp;
    TarvoSetIrpEntry(Irp, nullptr);
    UCHAR MajorFunction = Entry->IrpSp->MajorFunction;
    TARVO_LOG_CONTEXT Context = TarvoLogContextOf(DeviceObject);

    if (Reply->Status == STATUS_PENDING) {
        TarvoLogError(
            &Context, 0,
            TARVO_WIDE("DLL returned STATUS_PENDING for IRP of type %d. It should never return "
                       "STATUS_PENDING for any IRP."),
            (LONG)MajorFunction);
        Reply->Status = TARVO_PENDING_REPLY_STATUS;
    }

    // A split write answered without its record ever being fetched: the
    // record goes now, since nobody can fetch it any more.
    TarvoDiscardWriteRecord(Irp);

    switch (MajorFunction) {
    case IRP_MJ_CREATE:
        TarvoWaitOpenCancel();
        TarvoCompleteCreate(Entry, Reply);
        break;
    case IRP_MJ_READ:
        TarvoCompleteRead(Entry, Reply, ReadData);
        break;
    case IRP_MJ_WRITE:
        TarvoCompleteWrite(Entry, Reply);
        break;
    case IRP_MJ_QUERY_INFORMATION:
        TarvoCompleteQueryInformation(Entry, Reply);
        break;
    case IRP_MJ_SET_INFORMATION:
        TarvoCompleteSetInformation(Entry, Reply);
        break;
    case IRP_MJ_FLUSH_BUFFERS:
        TarvoCompleteFlush(Entry, Reply);
        break;
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
        TarvoCompleteQueryVolumeInformation(Entry, Reply, DeviceObject);
        break;
    case IRP_MJ_DIRECTORY_CONTROL:
        TarvoCompleteDirectoryControl(Entry, Reply);
        break;
    case IRP_MJ_LOCK_CONTROL:
        TarvoCompleteLock(Entry, Reply);
        break;
    case IRP_MJ_CLEANUP:
        TarvoCompleteCleanup(Entry, Reply);
        break;
    case IRP_MJ_QUERY_SECURITY:
        TarvoCompleteQuerySecurity(Entry, Reply);
        break;
    case IRP_MJ_SET_SECURITY:
        TarvoCompleteSetSecurity(Entry, Reply);
        break;
    default:
        // No operation parks such a request; completing it here keeps it
        // from hanging with nobody holding it.
        TarvoCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        break;
    }
}
