// File and volume information: NtQueryInformationFile,
// NtSetInformationFile, NtQueryVolumeInformationFile and
// NtSetVolumeInformationFile (and kernel forms). All are buffered and
// synchronous by nature. The I/O manager answers the position of a
// synchronous file object itself; everything else goes to the file system.
#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

NTSTATUS FileInfo(KPROCESSOR_MODE Mode, bool Set, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                  PVOID Information, ULONG Length, FILE_INFORMATION_CLASS Class) {
    hosted::ke::PreviousModeScope Previous(Mode);
    if (Class <= 0 || Class >= FileMaximumInformation) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length == 0) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    Request R;
    NTSTATUS Status =
        BeginRequest(R, FileHandle, 0, 0, nullptr, nullptr, nullptr, IoStatusBlock,
                     Set ? IRP_MJ_SET_INFORMATION : IRP_MJ_QUERY_INFORMATION, 0, Mode);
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
        if (Set) {
            R.File->CurrentByteOffset = Position->CurrentByteOffset;
        } else {
            Position->CurrentByteOffset = R.File->CurrentByteOffset;
        }
        IoStatusBlock->Status = STATUS_SUCCESS;
        IoStatusBlock->Information = Set ? 0 : sizeof(FILE_POSITION_INFORMATION);
        return AbandonRequest(R, STATUS_SUCCESS);
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Parameters.QueryFile.Length = Length;
    Stack->Parameters.QueryFile.FileInformationClass = Class;
    if (Set) {
        Status = AttachSystemBuffer(R, Information, Length, nullptr, 0);
        if (NT_SUCCESS(Status) &&
            (Class == FileRenameInformation || Class == FileLinkInformation) && Length >= 1) {
            // The first byte of both records is ReplaceIfExists.
            Stack->Parameters.SetFile.ReplaceIfExists = *static_cast<PUCHAR>(Information);
        }
        if (Class == FileDispositionInformation) {
            Stack->Parameters.SetFile.DeleteHandle = FileHandle;
        }
    } else {
        Status = AttachSystemBuffer(R, nullptr, 0, Information, Length);
    }
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    return SubmitRequest(R, true);
}

NTSTATUS VolumeInformation(KPROCESSOR_MODE Mode, bool Set, HANDLE FileHandle,
                           PIO_STATUS_BLOCK IoStatusBlock, PVOID Information, ULONG Length,
                           FS_INFORMATION_CLASS Class) {
    hosted::ke::PreviousModeScope Previous(Mode);
    if (Class <= 0 || Class >= FileFsMaximumInformation) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length == 0) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    Request R;
    NTSTATUS Status = BeginRequest(
        R, FileHandle, 0, 0, nullptr, nullptr, nullptr, IoStatusBlock,
        Set ? IRP_MJ_SET_VOLUME_INFORMATION : IRP_MJ_QUERY_VOLUME_INFORMATION, 0, Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Parameters.QueryVolume.Length = Length;
    Stack->Parameters.QueryVolume.FsInformationClass = Class;
    Status = Set ? AttachSystemBuffer(R, Information, Length, nullptr, 0)
                 : AttachSystemBuffer(R, nullptr, 0, Information, Length);
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    return SubmitRequest(R, true);
}

} // namespace

NTSTATUS NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
    return FileInfo(UserMode, false, FileHandle, IoStatusBlock, FileInformation, Length,
                    FileInformationClass);
}

NTSTATUS NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass) {
    return FileInfo(UserMode, true, FileHandle, IoStatusBlock, FileInformation, Length,
                    FileInformationClass);
}

NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                      PVOID FsInformation, ULONG Length,
                                      FS_INFORMATION_CLASS FsInformationClass) {
    return VolumeInformation(UserMode, false, FileHandle, IoStatusBlock, FsInformation, Length,
                             FsInformationClass);
}

NTSTATUS NtSetVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                    PVOID FsInformation, ULONG Length,
                                    FS_INFORMATION_CLASS FsInformationClass) {
    return VolumeInformation(UserMode, true, FileHandle, IoStatusBlock, FsInformation, Length,
                             FsInformationClass);
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwQueryInformationFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return FileInfo(KernelMode, false, FileHandle, IoStatusBlock, FileInformation, Length,
                    FileInformationClass);
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwSetInformationFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return FileInfo(KernelMode, true, FileHandle, IoStatusBlock, FileInformation, Length,
                    FileInformationClass);
}

NTSTATUS ZwQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                      PVOID FsInformation, ULONG Length,
                                      FS_INFORMATION_CLASS FsInformationClass) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwQueryVolumeInformationFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return VolumeInformation(KernelMode, false, FileHandle, IoStatusBlock, FsInformation, Length,
                             FsInformationClass);
}
