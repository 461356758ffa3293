// File information queries: NtQueryInformationFile and
// ZwQueryInformationFile. Buffered and synchronous by nature. The I/O
// manager answers the position of a synchronous file object itself;
// everything else goes to the file system. Setting information is in
// nt_set_information.cpp, volume information in nt_volume_information.cpp.
#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

NTSTATUS FileInfo(KPROCESSOR_MODE Mode, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                  PVOID Information, ULONG Length, FILE_INFORMATION_CLASS Class) {
    hosted::ke::PreviousModeScope Previous(Mode);
    if (Class <= 0 || Class >= FileMaximumInformation) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length == 0) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    Request R;
    NTSTATUS Status = BeginRequest(R, FileHandle, 0, 0, nullptr, nullptr, nullptr, IoStatusBlock,
                                   IRP_MJ_QUERY_INFORMATION, 0, Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (Mode == UserMode && !IsPlausibleUserBuffer(Information, Length)) {
        return AbandonRequest(R, STATUS_ACCESS_VIOLATION);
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
