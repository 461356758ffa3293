// Reads and writes: NtReadFile, NtWriteFile and their kernel forms, with the
// I/O manager's checks before the file system sees the request. The offset:
// a synchronous file object takes its current position when given none or
// FILE_USE_FILE_POINTER_POSITION; other file objects must be given one, and
// the position marker goes down as it is for the file system to resolve.
// A write may also ask for the end of file (FILE_WRITE_TO_END_OF_FILE), and
// a handle that may only append always writes there. Any other negative
// offset, and a range whose end would pass 2^63 - 1, is refused. A file
// opened without intermediate buffering needs offsets, lengths and buffers
// aligned as its device says. The caller's buffer reaches the driver by the
// device's transfer method (system buffer, MDL, or the pointer itself),
// probed first: a buffer that is not memory of the caller, or one a read
// cannot write, fails with STATUS_ACCESS_VIOLATION.
#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

constexpr LONGLONG LastByteOffset = 0x7FFFFFFFFFFFFFFFll;

bool IsMarker(const LARGE_INTEGER& Offset, ULONG Low) {
    return Offset.u.HighPart == -1 && Offset.u.LowPart == Low;
}

// The offset the request carries, or a failure status.
NTSTATUS ResolveOffset(const Request& R, bool Write, PLARGE_INTEGER ByteOffset, ULONG Length,
                       LARGE_INTEGER* Offset) {
    bool usePosition =
        ByteOffset == nullptr || IsMarker(*ByteOffset, FILE_USE_FILE_POINTER_POSITION);
    if (ByteOffset == nullptr && !R.Synchronous) {
        return STATUS_INVALID_PARAMETER;
    }
    if (usePosition && R.Synchronous) {
        *Offset = R.File->CurrentByteOffset;
    } else {
        *Offset = *ByteOffset;
    }
    // A handle that may append but not write anywhere else appends.
    if (Write && R.Mode == UserMode && (R.Granted & FILE_APPEND_DATA) &&
        !(R.Granted & FILE_WRITE_DATA)) {
        Offset->u.LowPart = FILE_WRITE_TO_END_OF_FILE;
        Offset->u.HighPart = -1;
        return STATUS_SUCCESS;
    }
    if (IsMarker(*Offset, FILE_USE_FILE_POINTER_POSITION) ||
        (Write && IsMarker(*Offset, FILE_WRITE_TO_END_OF_FILE))) {
        return STATUS_SUCCESS;
    }
    if (Offset->QuadPart < 0 || Offset->QuadPart > LastByteOffset - Length) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Without intermediate buffering the device's sector size and alignment
// hold for the offset, the length and the buffer.
bool AlignedForNoBuffering(const Request& R, PVOID Buffer, ULONG Length,
                           const LARGE_INTEGER& Offset) {
    if (!(R.File->Flags & FO_NO_INTERMEDIATE_BUFFERING) || R.File->DeviceObject == nullptr) {
        return true;
    }
    ULONG sector = R.File->DeviceObject->SectorSize;
    ULONG alignment = R.File->DeviceObject->AlignmentRequirement;
    if (sector != 0 && (Length % sector) != 0) {
        return false;
    }
    if ((reinterpret_cast<uintptr_t>(Buffer) & alignment) != 0) {
        return false;
    }
    bool marker = Offset.u.HighPart == -1 && (Offset.u.LowPart == FILE_USE_FILE_POINTER_POSITION ||
                                              Offset.u.LowPart == FILE_WRITE_TO_END_OF_FILE);
    return marker || sector == 0 || (Offset.QuadPart % sector) == 0;
}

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
    Status = ResolveOffset(R, Write, ByteOffset, Length, &Offset);
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    if (!AlignedForNoBuffering(R, Buffer, Length, Offset)) {
        return AbandonRequest(R, STATUS_INVALID_PARAMETER);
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
    UserCall Returning("NtReadFile");
    return Transfer(UserMode, false, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
                    Buffer, Length, ByteOffset, Key);
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                     PLARGE_INTEGER ByteOffset, PULONG Key) {
    UserCall Returning("NtWriteFile");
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
