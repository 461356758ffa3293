// File information queries: NtQueryInformationFile and
// ZwQueryInformationFile. Buffered and synchronous by nature. A query is
// checked against its class's rule (accepted, fixed record, access) first.
// The I/O manager answers the handle's access, the file object's mode, the
// device's alignment and the position of a synchronous file object itself;
// everything else goes to the file system. Setting information is in
// nt_set_information.cpp, volume information in nt_volume_information.cpp.
#include <cstring>

#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

ULONG ModeOf(PFILE_OBJECT File) {
    ULONG Flags = __atomic_load_n(&File->Flags, __ATOMIC_RELAXED);
    ULONG Mode = 0;
    Mode |= (Flags & FO_WRITE_THROUGH) ? FILE_WRITE_THROUGH : 0;
    Mode |= (Flags & FO_SEQUENTIAL_ONLY) ? FILE_SEQUENTIAL_ONLY : 0;
    Mode |= (Flags & FO_NO_INTERMEDIATE_BUFFERING) ? FILE_NO_INTERMEDIATE_BUFFERING : 0;
    Mode |= (Flags & FO_DELETE_ON_CLOSE) ? FILE_DELETE_ON_CLOSE : 0;
    if (Flags & FO_SYNCHRONOUS_IO) {
        Mode |=
            (Flags & FO_ALERTABLE_IO) ? FILE_SYNCHRONOUS_IO_ALERT : FILE_SYNCHRONOUS_IO_NONALERT;
    }
    return Mode;
}

// The classes the I/O manager answers from the handle, the file object and
// the device without asking the file system (the buffer is long enough
// already). FALSE: the class goes to the file system.
bool AnswerLocally(Request& R, FILE_INFORMATION_CLASS Class, PVOID Information,
                   PIO_STATUS_BLOCK IoStatusBlock) {
    ULONG Value;
    switch (Class) {
    case FileAccessInformation:
        Value = R.Granted;
        break;
    case FileModeInformation:
        Value = ModeOf(R.File);
        break;
    case FileAlignmentInformation:
        Value = R.Device->AlignmentRequirement;
        break;
    default:
        return false;
    }
    memcpy(Information, &Value, sizeof(Value));
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = sizeof(Value);
    return true;
}

NTSTATUS FileInfo(KPROCESSOR_MODE Mode, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                  PVOID Information, ULONG Length, FILE_INFORMATION_CLASS Class) {
    hosted::ke::PreviousModeScope Previous(Mode);
    ClassRule Rule{};
    if (!QueryFileClassRule(Class, &Rule)) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length < Rule.MinimumLength) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    Request R;
    NTSTATUS Status = BeginRequest(R, FileHandle, Rule.Access, 0, nullptr, nullptr, nullptr,
                                   IoStatusBlock, IRP_MJ_QUERY_INFORMATION, 0, Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (Mode == UserMode && !IsPlausibleUserBuffer(Information, Length)) {
        return AbandonRequest(R, STATUS_ACCESS_VIOLATION);
    }
    if (AnswerLocally(R, Class, Information, IoStatusBlock)) {
        return AbandonRequest(R, STATUS_SUCCESS);
    }
    if (Class == FilePositionInformation && R.Synchronous) {
        if (Length < sizeof(FILE_POSITION_INFORMATION)) {
            return AbandonRequest(R, STATUS_INFO_LENGTH_MISMATCH);
        }
        auto* Position = static_cast<PFILE_POSITION_INFORMATION>(Information);
        Position->CurrentByteOffset = R.File->CurrentByteOffset;
        IoStatusBlock->Status = STATUS_SUCCESS;
        IoStatusBlock->Information = sizeof(FILE_POSITION_INFORMATION);
        return AbandonRequest(R, STATUS_SUCCESS);
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Parameters.QueryFile.Length = Length;
    Stack->Parameters.QueryFile.FileInformationClass = Class;
    Status = AttachSystemBuffer(R, nullptr, 0, Information, Length);
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    return SubmitRequest(R, true);
}

} // namespace

NTSTATUS NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
    UserCall Returning("NtQueryInformationFile");
    return FileInfo(UserMode, FileHandle, IoStatusBlock, FileInformation, Length,
                    FileInformationClass);
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwQueryInformationFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return FileInfo(KernelMode, FileHandle, IoStatusBlock, FileInformation, Length,
                    FileInformationClass);
}
