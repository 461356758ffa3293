// The service's own file-system controls, which TarvoUserFsRequest routes
// here by code: arming the keepalive on the keepalive file's handle (whose
// cleanup then unmounts the volume, files/cleanup.cpp), a change the
// service made behind the volume's back carried to the directory watchers
// (ops/change_report.cpp), and the fixed file-system name. All three are
// buffered controls; the driver does not ask which process sends them.
// Each returns its status for TarvoDispatchFileSystemControl to complete
// the IRP with.
#include "core/dispatch.h"
#include "core/log.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "mount/mount.h"
#include "ops/ops.h"

namespace {

TARVO_LOG_CONTEXT ControlLogContext(PIRP Irp) {
    TARVO_LOG_CONTEXT Log = TarvoLogContextOf(IoGetCurrentIrpStackLocation(Irp)->DeviceObject);
    Log.MajorFunctionCode = IRP_MJ_FILE_SYSTEM_CONTROL;
    return Log;
}

// The handle's CCB and FCB, or the refusal (logged with the control's
// messages) when the file object, the CCB or the FCB is missing.
struct CONTROL_MESSAGES {
    PCWSTR NoFileObject;
    PCWSTR NoCcb;
    PCWSTR NoFcb;
};

NTSTATUS HandleBlocksOf(PIRP Irp, PTARVO_LOG_CONTEXT Log, const CONTROL_MESSAGES* Messages,
                        PCCB* Ccb, PFCB* Fcb) {
    PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (FileObject == nullptr) {
        return TarvoLogError(Log, STATUS_INVALID_PARAMETER, Messages->NoFileObject);
    }
    *Ccb = TarvoCcbFromBlock(FileObject->FsContext2);
    if (*Ccb == nullptr) {
        return TarvoLogError(Log, STATUS_INVALID_PARAMETER, Messages->NoCcb);
    }
    *Fcb = TarvoFcbFromBlock((*Ccb)->Fcb);
    if (*Fcb == nullptr || TarvoVcbFromBlock((*Fcb)->Vcb) == nullptr) {
        return TarvoLogError(Log, STATUS_INVALID_PARAMETER, Messages->NoFcb);
    }
    return STATUS_SUCCESS;
}

const CONTROL_MESSAGES KeepaliveMessages = {
    TARVO_WIDE("Received FSCTL_ACTIVATE_KEEPALIVE with no FileObject."),
    TARVO_WIDE("Received FSCTL_ACTIVATE_KEEPALIVE with no CCB."),
    TARVO_WIDE("Received FSCTL_ACTIVATE_KEEPALIVE with no FCB."),
};

const CONTROL_MESSAGES NotifyPathMessages = {
    TARVO_WIDE("Received FSCTL_NOTIFY_PATH with no FileObject."),
    TARVO_WIDE("Received FSCTL_NOTIFY_PATH with no CCB."),
    TARVO_WIDE("Received FSCTL_NOTIFY_PATH with no FCB."),
};

// A path the notification package can place: a whole number of UTF-16
// characters from the volume root.
BOOLEAN IsReportablePath(PCUNICODE_STRING Path) {
    return Path->Length >= sizeof(WCHAR) && (Path->Length & 1) == 0 && Path->Buffer[0] == u'\\';
}

} // namespace

NTSTATUS TarvoActivateKeepalive(PIRP Irp) {
    TARVO_LOG_CONTEXT Log = ControlLogContext(Irp);
    PCCB Ccb = nullptr;
    PFCB Fcb = nullptr;
    NTSTATUS Status = HandleBlocksOf(Irp, &Log, &KeepaliveMessages, &Ccb, &Fcb);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (!Fcb->IsKeepaliveFile) {
        return TarvoLogError(&Log, STATUS_INVALID_PARAMETER,
                             TARVO_WIDE("Received FSCTL_ACTIVATE_KEEPALIVE for wrong file: %wZ"),
                             &Fcb->FileName);
    }
    PVCB Vcb = Fcb->Vcb;
    // The check of another armed handle is made under the resource that
    // also guards the setting, so two handles armed at once cannot both
    // pass it.
    TarvoAcquireFcbResource(Fcb, TRUE, "TarvoUserFsRequest:398");
    SEH_TRY_FINALLY {
        if (Vcb->IsKeepaliveActive && !Ccb->IsKeepaliveActive) {
            Status = TarvoLogError(&Log, STATUS_INVALID_PARAMETER,
                                   TARVO_WIDE("Received FSCTL_ACTIVATE_KEEPALIVE when a different "
                                              "keepalive handle was already active."));
            SEH_LEAVE;
        }
        TarvoLogInfo(&Log, TARVO_WIDE("Activating keepalive handle from process %lu."),
                     IoGetRequestorProcessId(Irp));
        Ccb->IsKeepaliveActive = TRUE;
        // The time-out thread reads it without the resource.
        InterlockedExchange8((volatile CHAR*)&Vcb->IsKeepaliveActive, TRUE);
    }
    SEH_FINALLY {
        TarvoReleaseFcbResource(Fcb);
    }
    SEH_END_FINALLY;
    return Status;
}

NTSTATUS TarvoNotifyPath(PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    ULONG InputLength = IrpSp->Parameters.FileSystemControl.InputBufferLength;
    const NOTIFY_PATH_RECORD* Record = (const NOTIFY_PATH_RECORD*)Irp->AssociatedIrp.SystemBuffer;
    if (Record == nullptr || InputLength < TARVO_NOTIFY_PATH_MINIMUM_SIZE ||
        InputLength < FIELD_OFFSET(NOTIFY_PATH_RECORD, Path) + (ULONG)Record->Length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    TARVO_LOG_CONTEXT Log = ControlLogContext(Irp);
    PCCB Ccb = nullptr;
    PFCB Fcb = nullptr;
    NTSTATUS Status = HandleBlocksOf(Irp, &Log, &NotifyPathMessages, &Ccb, &Fcb);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    UNICODE_STRING Path;
    Path.Buffer = (PWCH)Record->Path;
    Path.Length = Path.MaximumLength = Record->Length;
    // A record the notification package cannot take is the service's
    // mistake: refused before it reaches the watchers.
    if (!IsReportablePath(&Path)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if ((Record->FilterMatch & ~(ULONG)FILE_NOTIFY_VALID_MASK) != 0 || Record->Action == 0 ||
        Record->Action > FILE_ACTION_MODIFIED_STREAM) {
        return STATUS_INVALID_PARAMETER;
    }
    TarvoAcquireFcbResource(Fcb, FALSE, "TarvoUserFsRequest:439");
    SEH_TRY_FINALLY {
        Status = TarvoNotifyReportChange(Fcb, &Path, Record->FilterMatch, Record->Action);
    }
    SEH_FINALLY {
        TarvoReleaseFcbResource(Fcb);
    }
    SEH_END_FINALLY;
    if (Status == STATUS_OBJECT_NAME_INVALID) {
        // The report faulted part-way: no waiter may stay behind a list in
        // an unknown state.
        TarvoCleanupAllChangeNotificationWaiters(Fcb->Vcb);
    }
    return Status;
}

NTSTATUS TarvoGetFileSystemName(PIRP Irp, PULONG_PTR Information) {
    static const WCHAR Name[] = TARVO_FILE_SYSTEM_NAME;
    static_assert(sizeof(Name) == 28);
    *Information = 0;
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    if (IrpSp->Parameters.FileSystemControl.OutputBufferLength < sizeof(Name) ||
        Irp->AssociatedIrp.SystemBuffer == nullptr) {
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Name, sizeof(Name));
    *Information = sizeof(Name);
    return STATUS_SUCCESS;
}
