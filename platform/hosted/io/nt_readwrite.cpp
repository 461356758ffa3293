// Reads and writes: NtReadFile, NtWriteFile and their kernel forms. The
// caller's buffer must be valid; it reaches the driver by the device's
// transfer method (system buffer, MDL, or the pointer itself). A
// synchronous file object may take its current position as the offset;
// other file objects must be given one.
#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

NTSTATUS Transfer(KPROCESSOR_MODE Mode, bool Write, HANDLE FileHandle, HANDLE Event,
                  PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                  PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
    hosted::ke::PreviousModeScope Previous(Mode);
    Request R;
    NTSTATUS Status = BeginRequest(R, FileHandle, Write ? 0 : FILE_READ_DATA,
                                   Write ? (FILE_WRITE_DATA | FILE_APPEND_DATA) : 0, Event,
                                   ApcRoutine, ApcContext, IoStatusBlock,
                                   Write ? IRP_MJ_WRITE : IRP_MJ_READ, IRP_MN_NORMAL, Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    LARGE_INTEGER Offset;
    bool UsePosition =
        ByteOffset == nullptr ||
        (ByteOffset->u.HighPart == -1 && ByteOffset->u.LowPart == FILE_USE_FILE_POINTER_POSITION);
    if (UsePosition) {
        if (!R.Synchronous) {
            return AbandonRequest(R, STATUS_INVALID_PARAMETER);
        }
        Offset = R.File->CurrentByteOffset;
    } else {
        Offset = *ByteOffset;
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Parameters.Read.Length = Length;
    Stack->Parameters.Read.Key = Key != nullptr ? *Key : 0;
    Stack->Parameters.Read.ByteOffset = Offset;
    R.Irp->Flags |= Write ? IRP_WRITE_OPERATION : IRP_READ_OPERATION;
    if (R.File->Flags & FO_NO_INTERMEDIATE_BUFFERING) {
        R.Irp->Flags |= IRP_NOCACHE;
    }
    if (R.File->Flags & FO_WRITE_THROUGH) {
        Stack->Flags |= SL_WRITE_THROUGH;
    }
    Status = AttachByDeviceFlags(R, Buffer, Length, !Write);
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    return SubmitRequest(R, false);
}

} // namespace

NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key) {
    return Transfer(UserMode, false, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
                    Buffer, Length, ByteOffset, Key);
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                     PLARGE_INTEGER ByteOffset, PULONG Key) {
    return Transfer(UserMode, true, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
                    Buffer, Length, ByteOffset, Key);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwReadFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return Transfer(KernelMode, false, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
                    Buffer, Length, ByteOffset, Key);
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                     PLARGE_INTEGER ByteOffset, PULONG Key) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwWriteFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return Transfer(KernelMode, true, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
                    Buffer, Length, ByteOffset, Key);
}
