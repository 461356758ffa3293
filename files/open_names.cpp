// The names of an open: what the I/O manager hands the open dispatch (the
// file object's name, relative to the related file object when there is
// one) turned into one full path from the volume root, the parent of that
// path for an open of a rename's target directory, and, on systems that
// lose it, the letter case of the name's tail restored from the extra
// create parameter that carries it. Pure work on strings, apart from the
// shared hold of the related FCB while its name is copied.
#include "core/driver.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "platform/rtl.h"

namespace {

// The extra create parameter that carries the name of an open as the
// caller spelled it.
const GUID TarvoNameCaseEcpGuid = {
    0x73D5118A, 0x88BA, 0x439F, {0x92, 0xF4, 0x46, 0xD3, 0x89, 0x52, 0xD2, 0x50}};

// Its context: how many bytes at the end of the name to restore, whether
// to, and the name as spelled.
typedef struct _TARVO_NAME_CASE_ECP {
    USHORT RestoreLength; // bytes at the end of the name
    USHORT Flags;         // bit 0: restore
    ULONG Reserved[3];
    UNICODE_STRING Name; // the caller's spelling
} TARVO_NAME_CASE_ECP, *PTARVO_NAME_CASE_ECP;
static_assert(offsetof(TARVO_NAME_CASE_ECP, Flags) == 2);
static_assert(offsetof(TARVO_NAME_CASE_ECP, Name) == 16);

#define TARVO_NAME_CASE_RESTORE 0x1

WCHAR LastChar(PCUNICODE_STRING Name) {
    return Name->Buffer[Name->Length / sizeof(WCHAR) - 1];
}

// The last Bytes bytes of Name, as a counted string.
UNICODE_STRING Tail(PCUNICODE_STRING Name, USHORT Bytes) {
    UNICODE_STRING Result;
    Result.Buffer = (PWCHAR)((PUCHAR)Name->Buffer + (Name->Length - Bytes));
    Result.Length = Bytes;
    Result.MaximumLength = Bytes;
    return Result;
}

} // namespace

BOOLEAN TarvoNameHasStream(PCUNICODE_STRING Name) {
    for (USHORT i = 0; i < Name->Length / sizeof(WCHAR); i++) {
        if (Name->Buffer[i] == u':') {
            return TRUE;
        }
    }
    return FALSE;
}

void TarvoPreserveFileNameCase(PCUNICODE_STRING MountPoint, PIRP Irp) {
    PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    PECP_LIST List = nullptr;
    if (!NT_SUCCESS(FsRtlGetEcpListFromIrp(Irp, &List)) || List == nullptr) {
        return;
    }
    PVOID Context = nullptr;
    ULONG ContextSize = 0;
    if (!NT_SUCCESS(
            FsRtlFindExtraCreateParameter(List, &TarvoNameCaseEcpGuid, &Context, &ContextSize)) ||
        FsRtlIsEcpFromUserMode(Context)) {
        return;
    }
    // A parameter too short to hold the name is not read.
    if (ContextSize < sizeof(TARVO_NAME_CASE_ECP)) {
        return;
    }
    PTARVO_NAME_CASE_ECP Ecp = (PTARVO_NAME_CASE_ECP)Context;
    USHORT Bytes = Ecp->RestoreLength;
    if (!(Ecp->Flags & TARVO_NAME_CASE_RESTORE) || Bytes == 0 || Bytes > Ecp->Name.Length ||
        Bytes > FileObject->FileName.Length) {
        return;
    }
    UNICODE_STRING Spelled = Tail(&Ecp->Name, Bytes);
    UNICODE_STRING Ours = Tail(&FileObject->FileName, Bytes);
    if (RtlEqualUnicodeString(&Ours, &Spelled, TRUE)) {
        RtlCopyMemory(Ours.Buffer, Spelled.Buffer, Bytes);
    }
}

void TarvoCollapseLeadingBackslash(PFILE_OBJECT FileObject) {
    PUNICODE_STRING Name = &FileObject->FileName;
    if (Name->Length > sizeof(WCHAR) && Name->Buffer[0] == u'\\' && Name->Buffer[1] == u'\\') {
        Name->Length -= sizeof(WCHAR);
        RtlMoveMemory(Name->Buffer, Name->Buffer + 1, Name->Length);
    }
}

NTSTATUS TarvoCopyRelatedName(PVCB Vcb, PFILE_OBJECT FileObject, PUNICODE_STRING RelatedName) {
    RelatedName->Buffer = nullptr;
    RelatedName->Length = 0;
    RelatedName->MaximumLength = 0;
    PFILE_OBJECT Related = FileObject->RelatedFileObject;
    if (Related == nullptr) {
        return STATUS_SUCCESS;
    }
    PCCB Ccb = TarvoCcbFromBlock(Related->FsContext2);
    PFCB Fcb = Ccb != nullptr ? TarvoFcbFromBlock(Ccb->Fcb) : nullptr;
    if (Fcb == nullptr) {
        // Relative to the volume itself (or to nothing of ours): names are
        // taken from the root, so the same path gets the same FCB however
        // it is reached.
        if (Related->FsContext == &Vcb->VolumeFileHeader && FileObject->FileName.Length != 0 &&
            FileObject->FileName.Buffer[0] != u'\\') {
            RelatedName->Buffer =
                (PWCHAR)ExAllocatePoolWithTag(DriverPoolType, sizeof(WCHAR), TARVO_POOL_TAG);
            if (RelatedName->Buffer == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            RelatedName->Buffer[0] = u'\\';
            RelatedName->Length = sizeof(WCHAR);
            RelatedName->MaximumLength = sizeof(WCHAR);
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS Status = STATUS_SUCCESS;
    TarvoAcquireFcbResource(Fcb, FALSE, "TarvoDispatchCreate:517");
    if (Fcb->FileName.Length != 0) {
        RelatedName->Buffer = (PWCHAR)ExAllocatePoolWithTag(
            DriverPoolType, Fcb->FileName.MaximumLength, TARVO_POOL_TAG);
        if (RelatedName->Buffer == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(RelatedName->Buffer, Fcb->FileName.Buffer, Fcb->FileName.Length);
            RelatedName->Length = Fcb->FileName.Length;
            RelatedName->MaximumLength = Fcb->FileName.MaximumLength;
        }
    }
    TarvoReleaseFcbResource(Fcb);
    return Status;
}

NTSTATUS TarvoComposeFullName(PFILE_OBJECT FileObject, PCUNICODE_STRING RelatedName,
                              BOOLEAN StreamNamesEnabled, PWCHAR* FullNameBuffer,
                              PUSHORT FullNameLength) {
    *FullNameBuffer = nullptr;
    *FullNameLength = 0;
    PUNICODE_STRING F = &FileObject->FileName;
    if (F->Length > sizeof(WCHAR) && LastChar(F) == u'\\') {
        F->Length -= sizeof(WCHAR);
    }
    BOOLEAN HasRelated = RelatedName != nullptr && RelatedName->Buffer != nullptr;
    ULONG Total = F->Length;
    BOOLEAN Separator = FALSE;
    BOOLEAN RootStream = FALSE;
    if (HasRelated) {
        if (F->Length != 0 && F->Buffer[0] == u'\\') {
            return STATUS_INVALID_PARAMETER; // a relative name must not be absolute
        }
        Total = (ULONG)RelatedName->Length + F->Length;
        if (RelatedName->Length != 0 && F->Length != 0 && LastChar(RelatedName) != u'\\' &&
            F->Buffer[0] != u':') {
            Separator = TRUE;
            Total += sizeof(WCHAR);
        }
        RootStream = RelatedName->Length == sizeof(WCHAR) && RelatedName->Buffer[0] == u'\\' &&
                     F->Length != 0 && F->Buffer[0] == u':';
    }
    if (!StreamNamesEnabled && TarvoNameHasStream(F)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A counted name, with room for its NUL, cannot be longer.
    if (Total > MAXUSHORT - sizeof(WCHAR)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    PWCHAR Buffer =
        (PWCHAR)ExAllocatePoolWithTag(DriverPoolType, Total + sizeof(WCHAR), TARVO_POOL_TAG);
    if (Buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Buffer, Total + sizeof(WCHAR));
    if (HasRelated && !RootStream) {
        PUCHAR At = (PUCHAR)Buffer;
        RtlCopyMemory(At, RelatedName->Buffer, RelatedName->Length);
        At += RelatedName->Length;
        if (Separator) {
            *(PWCHAR)At = u'\\';
            At += sizeof(WCHAR);
        }
        if (F->Length != 0) {
            RtlCopyMemory(At, F->Buffer, F->Length);
        }
        *FullNameLength = (USHORT)Total;
    } else {
        if (F->Length != 0) {
            RtlCopyMemory(Buffer, F->Buffer, F->Length);
        }
        *FullNameLength = F->Length;
    }
    *FullNameBuffer = Buffer;
    return STATUS_SUCCESS;
}

NTSTATUS TarvoGetParentDirectoryName(PCUNICODE_STRING FullName, PWCHAR* ParentBuffer,
                                     PUSHORT ParentLength) {
    *ParentBuffer = nullptr;
    *ParentLength = 0;
    ULONG Chars = FullName->Length / sizeof(WCHAR);
    if (Chars < 1) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Chars == 1 && FullName->Buffer[0] == u'\\') {
        return STATUS_ACCESS_DENIED; // the root has no parent
    }
    SIZE_T Bytes = (Chars + 1) * sizeof(WCHAR);
    PWCHAR Parent = (PWCHAR)ExAllocatePoolWithTag(DriverPoolType, Bytes, TARVO_POOL_TAG);
    if (Parent == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Parent, Bytes);
    // The last character is never part of the parent.
    RtlCopyMemory(Parent, FullName->Buffer, (Chars - 1) * sizeof(WCHAR));
    ULONG Length = 0;
    for (ULONG i = Chars - 1; i-- > 0;) {
        if (Parent[i] == u'\\') {
            Length = i;
            break;
        }
    }
    if (Length == 0) {
        Parent[0] = u'\\';
        Length = 1;
    }
    RtlZeroMemory(Parent + Length, (Chars + 1 - Length) * sizeof(WCHAR));
    if (FullName->Buffer[Chars - 1] == u'\\' && Length > 1) {
        Parent[Length++] = u'\\';
    }
    *ParentBuffer = Parent;
    *ParentLength = (USHORT)(Length * sizeof(WCHAR));
    return STATUS_SUCCESS;
}
