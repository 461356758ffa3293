// The open request the service receives for an open that reached it: the
// caller's access state (with the security descriptor the new file would
// get), the open's parameters and the name, in the record layout of
// channel/protocol.h (CREATE_REQUEST_PAYLOAD and its variable part).
#include "core/driver.h"
#include "files/files.h"
#include "platform/rtl.h"
#include "platform/se.h"

namespace {

// Writes a string record of Text at Record (which has the room the record
// size gives).
void WriteStringRecord(PUCHAR Record, PCUNICODE_STRING Text, ULONG RecordSize) {
    PSTRING_RECORD Out = (PSTRING_RECORD)Record;
    // Length counts the text's bytes without the terminator; RecordSize is the room the caller
    // reserved, the same figure that places whatever follows the record.
    Out->Length = Text->Length;
    Out->RecordSize = (USHORT)RecordSize;
    PUCHAR At = Record + offsetof(STRING_RECORD, Text);
    if (Text->Length != 0) {
        RtlCopyMemory(At, Text->Buffer, Text->Length);
    }
    *(PWCHAR)(At + Text->Length) = 0;
}

// The null test on AccessState has to come first: without an access state the caller passes a null
// Text as well. Room for an empty record is reserved even then, so the offsets are computed the
// same way for every open.
ULONG StringRecordSize(PACCESS_STATE AccessState, PCUNICODE_STRING Text) {
    if (AccessState == nullptr || Text->Length == 0) {
        return TarvoStringRecordSize(0);
    }
    return TarvoStringRecordSize(Text->Length);
}

} // namespace

// Sizes every variable part first, because the record is allocated once, then fills it in this
// order: descriptor, object name record, object type record, file name. On success the caller gets
// the record through Request; on failure Request stays null and the temporary descriptor has been
// released.
NTSTATUS TarvoBuildCreateRequest(PDCB Dcb, PIRP Irp, PFCB Fcb, PCCB Ccb,
                                 PCUNICODE_STRING NameToSend, PEVENT_REQUEST* Request) {
    *Request = nullptr;
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PIO_SECURITY_CONTEXT SecurityContext = IrpSp->Parameters.Create.SecurityContext;
    PACCESS_STATE AccessState = SecurityContext != nullptr ? SecurityContext->AccessState : nullptr;
    ULONG Options = IrpSp->Parameters.Create.Options;

    // The descriptor the new file would carry, as the service is to store
    // it; an open whose descriptor cannot be built goes on without one.
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
    // Stays 0 when there is no descriptor to send, and the room is then computed from 0.
    ULONG DescriptorBytes = 0;
    if (AccessState != nullptr && AccessState->SecurityDescriptor != nullptr) {
        BOOLEAN IsDirectory =
            (Options & FILE_DIRECTORY_FILE) || (IrpSp->Flags & SL_OPEN_TARGET_DIRECTORY);
        // Merges the caller's descriptor with defaults from its security context; no parent
        // descriptor takes part. The result is a new paged pool block that must go back through
        // SeDeassignSecurity on every path.
        if (NT_SUCCESS(SeAssignSecurity(nullptr, AccessState->SecurityDescriptor, &Descriptor,
                                        IsDirectory, &AccessState->SubjectSecurityContext,
                                        IoGetFileObjectGenericMapping(), PagedPool))) {
            DescriptorBytes = RtlLengthSecurityDescriptor(Descriptor);
        } else {
            Descriptor = nullptr;
        }
    }
    ULONG DescriptorRoom = TarvoSecurityDescriptorRoom(DescriptorBytes);
    ULONG NameRecord =
        StringRecordSize(AccessState, AccessState != nullptr ? &AccessState->ObjectName : nullptr);
    ULONG TypeRecord = StringRecordSize(
        AccessState, AccessState != nullptr ? &AccessState->ObjectTypeName : nullptr);
    // A name given by the caller takes precedence over the FCB's own name.
    PCUNICODE_STRING Name = NameToSend != nullptr ? NameToSend : &Fcb->FileName;

    // The file name is followed by a NUL that its length does not count: a name of 5 characters
    // has Length 10 and takes 12 bytes.
    ULONG Total = TARVO_REQUEST_FIXED_SIZE + DescriptorRoom + NameRecord + TypeRecord +
                  Name->Length + sizeof(WCHAR);
    PEVENT_REQUEST Record = TarvoAllocateRequest(Dcb, Irp, Total, Ccb);
    if (Record == nullptr) {
        if (Descriptor != nullptr) {
            SeDeassignSecurity(&Descriptor);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Offsets stored in the payload count from Base, just past the request header, not from the
    // start of the record.
    PUCHAR Base = (PUCHAR)Record + TARVO_REQUEST_HEADER_SIZE;
    PCREATE_REQUEST_PAYLOAD Payload = (PCREATE_REQUEST_PAYLOAD)Base;
    ULONG NameRecordOffset = TARVO_CREATE_VARIABLE_OFFSET + DescriptorRoom;
    ULONG TypeRecordOffset = NameRecordOffset + NameRecord;
    if (AccessState != nullptr) {
        Payload->SecurityEvaluated = AccessState->SecurityEvaluated;
        Payload->GenerateAudit = AccessState->GenerateAudit;
        Payload->GenerateOnClose = AccessState->GenerateOnClose;
        Payload->AuditPrivileges = AccessState->AuditPrivileges;
        Payload->AccessStateFlags = AccessState->Flags;
        Payload->RemainingDesiredAccess = AccessState->RemainingDesiredAccess;
        Payload->PreviouslyGrantedAccess = AccessState->PreviouslyGrantedAccess;
        Payload->OriginalDesiredAccess = AccessState->OriginalDesiredAccess;
        if (Descriptor != nullptr) {
            Payload->SecurityDescriptorOffset = TARVO_CREATE_VARIABLE_OFFSET;
        }
        Payload->ObjectNameOffset = NameRecordOffset;
        Payload->ObjectTypeNameOffset = TypeRecordOffset;
    }

    ACCESS_MASK DesiredAccess = SecurityContext != nullptr ? SecurityContext->DesiredAccess : 0;
    ULONG ShareAccess = IrpSp->Parameters.Create.ShareAccess;
    // The histories gather the bits of successive opens of this FCB, hence the interlocked OR.
    // They are updated after the allocation, so a request that could not be allocated leaves no
    // trace in them.
    InterlockedOr(&Fcb->DesiredAccessHistory, (LONG)DesiredAccess);
    InterlockedOr(&Fcb->ShareAccessHistory, (LONG)ShareAccess);
    TarvoNoteMajorFunction(&Fcb->MajorFunctionHistory, IRP_MJ_CREATE);

    // On a read-only volume an open that may create is asked as a plain
    // open; its completion refuses the creation the service reports.
    ULONG SentOptions = Options;
    if ((Dcb->Vcb->DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) &&
        TarvoCreateDisposition(Options) == FILE_OPEN_IF) {
        // FILE_OPEN_IF is 3 and FILE_CREATE is 2, so clearing that bit leaves 1, FILE_OPEN. Other
        // dispositions are sent unchanged.
        SentOptions &= ~(FILE_CREATE << TARVO_CREATE_DISPOSITION_SHIFT);
    }
    Payload->DesiredAccess = DesiredAccess;
    Payload->FileAttributes = IrpSp->Parameters.Create.FileAttributes;
    Payload->CreateOptions = SentOptions;
    Payload->ShareAccess = ShareAccess;
    Payload->FileNameLength = Name->Length;
    // The name comes last, after the room of both string records, which is reserved even if they
    // are not written.
    Payload->FileNameOffset = TypeRecordOffset + TypeRecord;

    if (Descriptor != nullptr) {
        RtlCopyMemory(Base + TARVO_CREATE_VARIABLE_OFFSET, Descriptor, DescriptorBytes);
        // The record now holds its own copy, so the temporary descriptor can go.
        SeDeassignSecurity(&Descriptor);
    }
    if (AccessState != nullptr) {
        WriteStringRecord(Base + NameRecordOffset, &AccessState->ObjectName, NameRecord);
        WriteStringRecord(Base + TypeRecordOffset, &AccessState->ObjectTypeName, TypeRecord);
    }
    Record->Context = 0;
    // ORed in, so that flags already set in the record are kept.
    Record->FileFlags |= (ULONG)ReadAcquire(&Fcb->Flags);
    PUCHAR NameAt = Base + Payload->FileNameOffset;
    if (Name->Length != 0) {
        RtlCopyMemory(NameAt, Name->Buffer, Name->Length);
    }
    *(PWCHAR)(NameAt + Name->Length) = 0;
    *Request = Record;
    return STATUS_SUCCESS;
}
