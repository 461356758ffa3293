// Renames and links on the set-information road, and the FCB's name while
// a rename replaces it. The dispatch writes the rename block of the request
// (the caller's target name, or the full name of the target the system
// opened); the completion makes the service's answer the FCB's new name and
// tells watchers whether the file moved or only changed its name. The name
// is replaced under the VCB Resource (so no table lookup sees it change),
// the main resource (so no handle's request reads it half-way) and the
// FCB's NameLock, which a paging set-information that runs without the main
// resource takes to copy a consistent name.
#include "core/dispatch.h"
#include "core/driver.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/information.h"
#include "platform/rtl.h"

namespace {

// Index of the last backslash, searching from the last character or, when
// that is a backslash, from the one before it; -1 when there is none.
LONG LastSeparator(PCUNICODE_STRING Name) {
    LONG Chars = Name->Length / sizeof(WCHAR);
    if (Chars == 0) {
        return -1;
    }
    LONG From = Name->Buffer[Chars - 1] == u'\\' ? Chars - 2 : Chars - 1;
    for (LONG i = From; i >= 0; i--) {
        if (Name->Buffer[i] == u'\\') {
            return i;
        }
    }
    return -1;
}

} // namespace

BOOLEAN TarvoSameParentDirectory(PCUNICODE_STRING First, PCUNICODE_STRING Second) {
    LONG A = LastSeparator(First);
    LONG B = LastSeparator(Second);
    if (A != B) {
        return FALSE;
    }
    if (A <= 0) {
        return TRUE;
    }
    SIZE_T Bytes = (SIZE_T)A * sizeof(WCHAR);
    return RtlCompareMemory(First->Buffer, Second->Buffer, Bytes) == Bytes;
}

ULONGLONG TarvoRenameTargetRoom(PFILE_OBJECT Target) {
    if (Target == nullptr) {
        return 0;
    }
    ULONGLONG Room = Target->FileName.Length;
    if (Target->RelatedFileObject != nullptr) {
        Room += (ULONGLONG)Target->RelatedFileObject->FileName.Length + sizeof(WCHAR);
    }
    return Room;
}

NTSTATUS TarvoFillRenameBlock(PUCHAR Block, const UCHAR* Caller, ULONG CallerLength,
                              PFILE_OBJECT Target) {
    const ULONG NameAt = offsetof(FILE_RENAME_INFORMATION, FileName);
    if (CallerLength < NameAt) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG CallerNameLength;
    RtlCopyMemory(&CallerNameLength, Caller + offsetof(FILE_RENAME_INFORMATION, FileNameLength),
                  sizeof(CallerNameLength));
    // A length beyond the caller's own buffer is refused, never copied.
    if (CallerNameLength > CallerLength - NameAt) {
        return STATUS_INVALID_PARAMETER;
    }
    // The block follows the name and is only 2-byte aligned: its fields
    // are written byte-wise.
    Block[offsetof(SET_RENAME_BLOCK, ReplaceIfExists)] = Caller[0];
    PUCHAR LengthField = Block + offsetof(SET_RENAME_BLOCK, FileNameLength);
    PUCHAR Name = Block + TARVO_SET_RENAME_BLOCK_HEADER;
    if (Target == nullptr) {
        RtlCopyMemory(LengthField, &CallerNameLength, sizeof(ULONG));
        RtlCopyMemory(Name, Caller + NameAt, CallerNameLength);
        return STATUS_SUCCESS;
    }
    // The system opened the target's directory: its file object names the
    // target, and the caller's name (the same, as the caller spelled it) is
    // not sent (the record is zero-filled). The room was counted from these
    // lengths.
    ULONG Length = 0;
    if (PFILE_OBJECT Related = Target->RelatedFileObject) {
        RtlCopyMemory(Name, Related->FileName.Buffer, Related->FileName.Length);
        Length = Related->FileName.Length;
        RtlCopyMemory(Name + Length, TARVO_WIDE("\\"), sizeof(WCHAR));
        Length += sizeof(WCHAR);
    }
    RtlCopyMemory(Name + Length, Target->FileName.Buffer, Target->FileName.Length);
    Length += Target->FileName.Length;
    RtlCopyMemory(LengthField, &Length, sizeof(ULONG));
    return STATUS_SUCCESS;
}

USHORT TarvoFcbNameLength(PFCB Fcb) {
    KIRQL Irql;
    KeAcquireSpinLock(&Fcb->NameLock, &Irql);
    USHORT Length = Fcb->FileName.Length;
    KeReleaseSpinLock(&Fcb->NameLock, Irql);
    return Length;
}

BOOLEAN TarvoCopyFcbName(PFCB Fcb, USHORT Length, PWCHAR To) {
    KIRQL Irql;
    KeAcquireSpinLock(&Fcb->NameLock, &Irql);
    BOOLEAN Same = Fcb->FileName.Length == Length;
    if (Same) {
        RtlCopyMemory(To, Fcb->FileName.Buffer, Length);
    }
    KeReleaseSpinLock(&Fcb->NameLock, Irql);
    return Same;
}

NTSTATUS TarvoCaptureFcbName(PFCB Fcb, PUNICODE_STRING Copy) {
    for (;;) {
        USHORT Length = TarvoFcbNameLength(Fcb);
        PWCHAR Buffer = (PWCHAR)ExAllocatePoolWithTag(
            DriverPoolType, (SIZE_T)Length + sizeof(WCHAR), TARVO_POOL_TAG);
        if (Buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (TarvoCopyFcbName(Fcb, Length, Buffer)) {
            Buffer[Length / sizeof(WCHAR)] = 0;
            Copy->Buffer = Buffer;
            Copy->Length = Length;
            Copy->MaximumLength = (USHORT)(Length + sizeof(WCHAR));
            return STATUS_SUCCESS;
        }
        // Renamed meanwhile: measure again.
        ExFreePoolWithTag(Buffer, TARVO_POOL_TAG);
    }
}

NTSTATUS TarvoReplaceFcbName(PVCB Vcb, PFCB Fcb, const UCHAR* Name, ULONG Length,
                             PUNICODE_STRING OldName) {
    // A name no counted string can hold would be cut short, and the FCB
    // would then stand for another file.
    if (Length == 0 || Length > MAXUSHORT - sizeof(WCHAR) || (Length % sizeof(WCHAR)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PWCHAR Buffer = (PWCHAR)ExAllocatePoolWithTag(DriverPoolType, (SIZE_T)Length + sizeof(WCHAR),
                                                  TARVO_POOL_TAG);
    if (Buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Buffer, (SIZE_T)Length + sizeof(WCHAR));
    RtlCopyMemory(Buffer, Name, Length);
    *OldName = Fcb->FileName;
    KIRQL Irql;
    KeAcquireSpinLock(&Fcb->NameLock, &Irql);
    Fcb->FileName.Buffer = Buffer;
    Fcb->FileName.Length = (USHORT)Length;
    Fcb->FileName.MaximumLength = (USHORT)Length;
    KeReleaseSpinLock(&Fcb->NameLock, Irql);
    TarvoReindexFCB(Vcb, Fcb);
    return STATUS_SUCCESS;
}

void TarvoReportRename(PFCB Fcb, PCUNICODE_STRING OldName, ULONG NameFilter) {
    if (TarvoSameParentDirectory(OldName, &Fcb->FileName)) {
        TarvoNotifyReportChange(Fcb, OldName, NameFilter, FILE_ACTION_RENAMED_OLD_NAME);
        TarvoNotifyReportFcbChange(Fcb, NameFilter, FILE_ACTION_RENAMED_NEW_NAME);
    } else {
        TarvoNotifyReportChange(Fcb, OldName, NameFilter, FILE_ACTION_REMOVED);
        TarvoNotifyReportFcbChange(Fcb, NameFilter, FILE_ACTION_ADDED);
    }
}
