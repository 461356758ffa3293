// IRP_MJ_QUERY_INFORMATION: what a file is. The name classes and the
// position are answered here from the FCB and the file object; every other
// class goes to the service in a 176-byte record (with the file's name
// added for FileAllInformation), and TarvoCompleteQueryInformation copies
// the record the service laid out into the caller's buffer. The memory
// manager's own query of a file's size (FileStandardInformation, sent as
// paging I/O when a file is mapped) takes the same road: no lock is taken
// for it here. The special files answer every service-bound class with no
// data.
#include "channel/buffer_access.h"
#include "core/dispatch.h"
#include "core/resource_lock.h"
#include "core/routes.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/rtl.h"

namespace {

// Where the caller's buffer holds FILE_ALL_INFORMATION's position, which
// always comes from the file object, whatever the service put there.
constexpr ULONG AllInformationPositionEnd =
    offsetof(FILE_ALL_INFORMATION, PositionInformation) + sizeof(FILE_POSITION_INFORMATION);

// FILE_NAME_INFORMATION's fixed part: the length and the first character.
constexpr ULONG NameInformationFixed = sizeof(FILE_NAME_INFORMATION);

// The name classes: FileNameLength, then as much of the name as the caller
// allows (Partial) or all of it or nothing. TooSmall is the status of a
// buffer without room for the fixed part. Reads the name under the main
// resource, which a rename holds exclusively while it replaces it.
NTSTATUS AnswerName(PIRP Irp, PFCB Fcb, BOOLEAN Partial, NTSTATUS TooSmall, const CHAR* Site) {
    PFILE_NAME_INFORMATION Name =
        (PFILE_NAME_INFORMATION)TarvoPrepareOutput(Irp, NameInformationFixed, FALSE);
    if (Name == nullptr) {
        return TooSmall;
    }
    NTSTATUS Status = STATUS_SUCCESS;
    TarvoAcquireFcbResource(Fcb, FALSE, Site);
    SEH_TRY_FINALLY {
        Name->FileNameLength = Fcb->FileName.Length;
        if (!TarvoAppendString(Irp, Name->FileName, &Fcb->FileName, FALSE, Partial)) {
            Status = STATUS_BUFFER_OVERFLOW;
        }
    }
    SEH_FINALLY {
        TarvoReleaseFcbResource(Fcb);
    }
    SEH_END_FINALLY;
    return Status;
}

NTSTATUS AnswerPosition(PIRP Irp, PFILE_OBJECT FileObject) {
    PFILE_POSITION_INFORMATION Position = (PFILE_POSITION_INFORMATION)TarvoPrepareOutput(
        Irp, sizeof(FILE_POSITION_INFORMATION), FALSE);
    if (Position == nullptr) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (FileObject->CurrentByteOffset.QuadPart < 0) {
        Irp->IoStatus.Information = 0;
        return STATUS_INVALID_PARAMETER;
    }
    Position->CurrentByteOffset = FileObject->CurrentByteOffset;
    return STATUS_SUCCESS;
}

// The record for the service: the handle's context, the class and the
// caller's buffer size, and for FileAllInformation the name (the caller
// holds the main resource shared, so the name cannot change meanwhile).
NTSTATUS BuildQueryRequest(PDCB Dcb, PIRP Irp, PCCB Ccb, FILE_INFORMATION_CLASS Class, ULONG Length,
                           PEVENT_REQUEST* Built) {
    PFCB Fcb = Ccb->Fcb;
    ULONG NameLength = Class == FileAllInformation ? Fcb->FileName.Length : 0;
    PEVENT_REQUEST Request =
        TarvoAllocateRequest(Dcb, Irp, TARVO_REQUEST_FIXED_SIZE + NameLength, Ccb);
    if (Request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Request->Context = Ccb->UserContext;
    PQUERY_INFORMATION_REQUEST_PAYLOAD Payload =
        (PQUERY_INFORMATION_REQUEST_PAYLOAD)Request->Payload;
    Payload->FileInformationClass = (ULONG)Class;
    Payload->BufferLength = Length;
    Payload->FileNameLength = NameLength;
    RtlCopyMemory(Payload->FileName, Fcb->FileName.Buffer, NameLength);
    *Built = Request;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS TarvoDispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    FILE_INFORMATION_CLASS Class = IrpSp->Parameters.QueryFile.FileInformationClass;
    ULONG Length = IrpSp->Parameters.QueryFile.Length;
    NTSTATUS Status = STATUS_INVALID_PARAMETER;
    PFCB Fcb = nullptr;
    BOOLEAN Held = FALSE;
    Irp->IoStatus.Information = 0;

    SEH_TRY_FINALLY {
        PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
        PCCB Ccb = FileObject != nullptr ? (PCCB)FileObject->FsContext2 : nullptr;
        if (FileObject == nullptr || Vcb == nullptr || !TarvoCheckCCB(Vcb->Dcb, Ccb) ||
            TarvoFcbFromBlock(Ccb->Fcb) == nullptr) {
            SEH_LEAVE;
        }
        PDCB Dcb = Vcb->Dcb;
        Fcb = Ccb->Fcb;
        TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_QUERY_INFORMATION);

        // (An if chain, not a switch: SEH_LEAVE must leave the guarded body.)
        if (Class == FileNameInformation || Class == FileNormalizedNameInformation) {
            Status = AnswerName(Irp, Fcb, TRUE, STATUS_BUFFER_TOO_SMALL,
                                "TarvoDispatchQueryInformation:116");
            SEH_LEAVE;
        }
        if (Class == FileNetworkPhysicalNameInformation) {
            Status = AnswerName(Irp, Fcb, FALSE, STATUS_BUFFER_OVERFLOW,
                                "TarvoDispatchQueryInformation:196");
            SEH_LEAVE;
        }
        if (Class == FilePositionInformation) {
            Status = AnswerPosition(Irp, FileObject);
            SEH_LEAVE;
        }
        if (Class == FileAllInformation) {
            // The position is patched into the caller's buffer at the
            // completion: a buffer without room for the whole fixed record
            // is refused before anything is asked.
            if (Length < sizeof(FILE_ALL_INFORMATION)) {
                Status = STATUS_INFO_LENGTH_MISMATCH;
                SEH_LEAVE;
            }
            TarvoAcquireFcbResource(Fcb, FALSE, "TarvoDispatchQueryInformation:91");
            Held = TRUE;
        }
        if (Class == FileStreamInformation && Dcb->StreamNamesEnabled == 0) {
            Status = STATUS_NOT_IMPLEMENTED;
            SEH_LEAVE;
        }

        if (Fcb->BlockUserModeDispatch) {
            Status = STATUS_SUCCESS;
            SEH_LEAVE;
        }
        PEVENT_REQUEST Request = nullptr;
        Status = BuildQueryRequest(Dcb, Irp, Ccb, Class, Length, &Request);
        if (!NT_SUCCESS(Status)) {
            SEH_LEAVE;
        }
        Status = TarvoQueueRequest(DeviceObject, Irp, Request, 0);
    }
    SEH_FINALLY {
        if (Held) {
            TarvoReleaseFcbResource(Fcb);
        }
        // An exception unwinding through here is completed by the top-level
        // dispatch. The Information the answers above set stays.
        if (!AbnormalTermination()) {
            TarvoCompleteIrpStatus(Irp, Status);
        }
    }
    SEH_END_FINALLY;
    return Status;
}

void TarvoCompleteQueryInformation(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply) {
    PIRP Irp = Entry->Irp;
    PIO_STACK_LOCATION IrpSp = Entry->IrpSp;
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PCCB Ccb = TarvoCcbFromFileObject(FileObject);
    if (Ccb != nullptr) {
        Ccb->UserContext = Reply->Context;
    }

    ULONG Length = IrpSp->Parameters.QueryFile.Length;
    PUCHAR Buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR Information = 0;
    // An answer longer than the caller's buffer is refused, never cut. The
    // reply's data lies within the reply buffer: the channel has checked
    // that the record covers its BufferLength.
    if (Length != 0 && Buffer != nullptr && Length >= Reply->BufferLength) {
        RtlZeroMemory(Buffer, Length);
        RtlCopyMemory(Buffer, Reply->Buffer, Reply->BufferLength);
        Status = Reply->Status;
        Information = Reply->BufferLength;
        if (NT_SUCCESS(Status) &&
            IrpSp->Parameters.QueryFile.FileInformationClass == FileAllInformation &&
            Length >= AllInformationPositionEnd && FileObject != nullptr) {
            RtlCopyMemory(Buffer + offsetof(FILE_ALL_INFORMATION, PositionInformation),
                          &FileObject->CurrentByteOffset, sizeof(LARGE_INTEGER));
        }
    }
    TarvoCompleteIrp(Irp, Status, Information);
}
