// IRP_MJ_QUERY_SECURITY and IRP_MJ_SET_SECURITY. The driver keeps no
// descriptor of a file: a query asks the service for the parts the caller
// names and copies the answer into the caller's buffer (locked behind an
// MDL at dispatch, so the service's thread can fill it) only once it is a
// well-formed self-relative descriptor lying wholly inside the reply; a
// set sends the caller's descriptor (already captured and checked by the
// I/O manager) byte for byte, and a successful one is reported to the
// directory watchers of the file. Neither dispatch takes a lock; the set
// completion holds the FCB's main resource shared around the report, so
// that the name it reports is stable. The read-only refusal of sets is the
// dispatch's.
#include "core/dispatch.h"
#include "core/resource_lock.h"
#include "core/routes.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/dbg.h"
#include "platform/fsrtl.h"
#include "platform/rtl.h"
#include "platform/se.h"

namespace {

// The checks both dispatches make, in this order; the handle's CCB on
// success.
NTSTATUS CheckSecurityRequest(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, PCCB* Ccb) {
    if (FileObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (TarvoVcbFromDevice(DeviceObject) == nullptr) {
        DbgPrint("    DeviceExtension != VCB\n");
        return STATUS_INVALID_PARAMETER;
    }
    *Ccb = TarvoCcbFromBlock(FileObject->FsContext2);
    if (*Ccb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((*Ccb)->Fcb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

PDCB DcbOfVolume(PDEVICE_OBJECT DeviceObject) {
    return TarvoVcbFromDevice(DeviceObject)->Dcb;
}

} // namespace

NTSTATUS TarvoDispatchQuerySecurity(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    ULONG Length = IrpSp->Parameters.QuerySecurity.Length;
    PCCB Ccb = nullptr;
    NTSTATUS Status = CheckSecurityRequest(DeviceObject, IrpSp->FileObject, &Ccb);
    if (NT_SUCCESS(Status)) {
        PEVENT_REQUEST Request =
            TarvoAllocateRequest(DcbOfVolume(DeviceObject), Irp, TARVO_REQUEST_FIXED_SIZE, Ccb);
        ULONG Flags = 0;
        if (Request == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (Irp->UserBuffer != nullptr && Length != 0 && Irp->MdlAddress == nullptr) {
            Status = TarvoLockUserBuffer(Irp, Length);
            Flags = TARVO_BUFFER_LOCKED;
        }
        if (Request != nullptr && !NT_SUCCESS(Status)) {
            TarvoFreeEventRequest(Request);
        } else if (Request != nullptr) {
            Request->Context = Ccb->UserContext;
            QUERY_SECURITY_REQUEST_PAYLOAD Payload{};
            Payload.SecurityInformation = IrpSp->Parameters.QuerySecurity.SecurityInformation;
            Payload.BufferLength = Length;
            RtlCopyMemory(Request->Payload, &Payload, sizeof(Payload));
            Status = TarvoQueueRequest(DeviceObject, Irp, Request, Flags);
            if (Status != STATUS_PENDING && (Flags & TARVO_BUFFER_LOCKED)) {
                TarvoUnlockUserBuffer(Irp);
            }
        }
    }
    TarvoCompleteIrp(Irp, Status, 0);
    return Status;
}

void TarvoCompleteQuerySecurity(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply) {
    PIRP Irp = Entry->Irp;
    PIO_STACK_LOCATION IrpSp = Entry->IrpSp;
    ULONG Length = IrpSp->Parameters.QuerySecurity.Length;
    SECURITY_INFORMATION Asked = IrpSp->Parameters.QuerySecurity.SecurityInformation;
    BOOLEAN HasBuffer = Irp->MdlAddress != nullptr;
    PVOID Buffer = HasBuffer ? TarvoIrpBuffer(Irp) : nullptr;
    NTSTATUS Status = Reply->Status;
    ULONG_PTR Information = 0;

    if (Status == STATUS_SUCCESS) {
        if (Length < Reply->BufferLength) {
            Status = STATUS_BUFFER_OVERFLOW;
            Information = Reply->BufferLength;
        } else if (HasBuffer && Buffer == nullptr) {
            // The caller's buffer cannot be mapped: the answer cannot reach
            // it, which must not pass for an empty success.
            Status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (Buffer != nullptr) {
            // The reply record covers BufferLength bytes (the channel's
            // check); every part of the descriptor must lie inside them.
            if (RtlValidRelativeSecurityDescriptor(Reply->Buffer, Reply->BufferLength, Asked)) {
                RtlCopyMemory(Buffer, Reply->Buffer, Reply->BufferLength);
                Information = Reply->BufferLength;
            } else {
                Status = STATUS_INVALID_PARAMETER;
            }
        }
    } else if (Status == STATUS_BUFFER_OVERFLOW) {
        Information = Reply->BufferLength;
    }
    if (Entry->BufferLocked & TARVO_BUFFER_LOCKED) {
        TarvoUnlockUserBuffer(Irp);
        Entry->BufferLocked &= ~TARVO_BUFFER_LOCKED;
    }
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PCCB Ccb = TarvoCcbFromFileObject(FileObject);
    if (Ccb != nullptr) {
        Ccb->UserContext = Reply->Context;
    }
    TarvoCompleteIrp(Irp, Status, Information);
}

NTSTATUS TarvoDispatchSetSecurity(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PSECURITY_DESCRIPTOR Descriptor = IrpSp->Parameters.SetSecurity.SecurityDescriptor;
    PCCB Ccb = nullptr;
    NTSTATUS Status = CheckSecurityRequest(DeviceObject, IrpSp->FileObject, &Ccb);
    if (NT_SUCCESS(Status) && Descriptor == nullptr) {
        Status = STATUS_INVALID_SECURITY_DESCR;
    }
    if (NT_SUCCESS(Status)) {
        ULONG DescriptorLength = RtlLengthSecurityDescriptor(Descriptor);
        ULONGLONG RecordLength = (ULONGLONG)TARVO_SET_SECURITY_RECORD_EXTRA + DescriptorLength;
        PEVENT_REQUEST Request = nullptr;
        if (RecordLength <= TARVO_REQUEST_LIMIT) {
            Request =
                TarvoAllocateRequest(DcbOfVolume(DeviceObject), Irp, (ULONG)RecordLength, Ccb);
        }
        if (Request == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            Request->Context = Ccb->UserContext;
            SET_SECURITY_REQUEST_PAYLOAD Payload{};
            Payload.SecurityInformation = IrpSp->Parameters.SetSecurity.SecurityInformation;
            Payload.SecurityDescriptorLength = DescriptorLength;
            Payload.SecurityDescriptorOffset = TARVO_SET_SECURITY_DESCRIPTOR_OFFSET;
            RtlCopyMemory(Request->Payload, &Payload, sizeof(Payload));
            RtlCopyMemory((PUCHAR)Request + TARVO_SET_SECURITY_DESCRIPTOR_OFFSET, Descriptor,
                          DescriptorLength);
            Status = TarvoQueueRequest(DeviceObject, Irp, Request, 0);
        }
    }
    TarvoCompleteIrp(Irp, Status, 0);
    return Status;
}

void TarvoCompleteSetSecurity(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply) {
    PIRP Irp = Entry->Irp;
    PFILE_OBJECT FileObject = Entry->IrpSp->FileObject;
    PCCB Ccb = TarvoCcbFromFileObject(FileObject);
    if (Ccb != nullptr) {
        Ccb->UserContext = Reply->Context;
        PFCB Fcb = Ccb->Fcb;
        if (Fcb != nullptr && NT_SUCCESS(Reply->Status)) {
            TarvoAcquireFcbResource(Fcb, FALSE, "TarvoCompleteSetSecurity:339");
            SEH_TRY_FINALLY {
                TarvoNotifyReportFcbChange(Fcb, FILE_NOTIFY_CHANGE_SECURITY, FILE_ACTION_MODIFIED);
            }
            SEH_FINALLY {
                TarvoReleaseFcbResource(Fcb);
            }
            SEH_END_FINALLY;
        }
    }
    TarvoCompleteIrp(Irp, Reply->Status, 0);
}
