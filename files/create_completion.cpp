// The end of an open that went to the service: the reply dispatcher hands
// over the service's answer, the time-out handling a made-up one for an open
// that was cancelled, timed out or whose oplock wait failed. A success opens
// the handle (the service's context in the CCB, what it said of the file in
// the FCB, watchers told of a new file); a failure undoes everything the
// open dispatch built. Either way the IRP is completed here.
#include "core/dispatch.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "ops/ops.h"

void TarvoCompleteCreate(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply) {
    PIRP Irp = Entry->Irp;
    PIO_STACK_LOCATION IrpSp = Entry->IrpSp;
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PCCB Ccb = TarvoCcbFromFileObject(FileObject);
    PFCB Fcb = Ccb != nullptr ? TarvoFcbFromBlock(Ccb->Fcb) : nullptr;
    PVCB Vcb = TarvoVcbFromDevice(IrpSp->DeviceObject);
    ULONG ReplyFlags = TarvoCreateReplyFlags(Reply->Result);
    ULONG_PTR Information = TarvoCreateReplyInformation(Reply->Result);
    if (Fcb == nullptr || Vcb == nullptr) {
        // Not an open the dispatch sent: nothing of it is touched.
        TarvoCompleteIrp(Irp, NT_SUCCESS(Reply->Status) ? STATUS_INVALID_PARAMETER : Reply->Status,
                         0);
        return;
    }
    ULONG Options = IrpSp->Parameters.Create.Options;

    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoCompleteCreate:1292");
    Ccb->UserContext = Reply->Context;
    NTSTATUS Status = Reply->Status;
    if (Information == FILE_DOES_NOT_EXIST &&
        (Vcb->DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) &&
        TarvoCreateDisposition(Options) == FILE_OPEN_IF) {
        // The service was asked a plain open on a read-only volume; the
        // file it did not find could not have been created.
        Status = STATUS_MEDIA_WRITE_PROTECTED;
    }
    if (Status == STATUS_REPARSE) {
        // The protocol carries no reparse data: an open answered so cannot
        // be followed, and the handle is not opened.
        Status = STATUS_IO_REPARSE_TAG_NOT_HANDLED;
    }

    if (NT_SUCCESS(Status)) {
        if ((Options & FILE_DIRECTORY_FILE) || (ReplyFlags & TARVO_FLAG_DIRECTORY)) {
            InterlockedOr(&Fcb->Flags, TARVO_FLAG_DIRECTORY);
        }
        InterlockedOr(&Ccb->Flags, TARVO_FLAG_OPENED);
        if (Options & FILE_DELETE_ON_CLOSE) {
            InterlockedOr(&Fcb->Flags, TARVO_FLAG_DELETE_ON_CLOSE);
            InterlockedOr(&Ccb->Flags, TARVO_FLAG_DELETE_ON_CLOSE);
        }
        if (Information == FILE_CREATED) {
            TarvoNotifyReportFcbChange(Fcb,
                                       (ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DIRECTORY)
                                           ? FILE_NOTIFY_CHANGE_DIR_NAME
                                           : FILE_NOTIFY_CHANGE_FILE_NAME,
                                       FILE_ACTION_ADDED);
        }
        // A granted oplock stays with the handle now.
        Ccb->AtomicOplockRequestPending = FALSE;
        TarvoReleaseFcbResource(Fcb);
        TarvoCompleteIrp(Irp, Status, Information);
        return;
    }

    TarvoBackOutAtomicOplockRequest(Irp, Fcb, Ccb);
    BOOLEAN ShareAccessRecorded = Ccb->ShareAccessRecorded;
    TarvoFreeCCB(Ccb);
    if (ShareAccessRecorded) {
        IoRemoveShareAccess(FileObject, &Fcb->ShareAccess);
    }
    TarvoReleaseFcbResource(Fcb);
    TarvoFreeFCB(Vcb, Fcb);
    // A failed open leaves nothing on the file object, which goes without
    // cleanup or close.
    FileObject->FsContext2 = nullptr;
    FileObject->FsContext = nullptr;
    TarvoCompleteIrp(Irp, Status, Information);
}
