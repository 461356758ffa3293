// Byte-range locks and flushes: NtLockFile, NtUnlockFile and
// NtFlushBuffersFile. A lock request marks the file object as having taken
// locks, so that closing its last handle sends an unlock-all; the length
// travels by pointer, in memory of the I/O manager.
#include <new>

#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

// Locks and unlocks share this path, told apart by Minor. A null offset or length ends the call
// before BeginRequest, so there is no request to abandon. After that the steps are fixed:
// BeginRequest, the next stack location filled in, then SubmitRequest.
NTSTATUS LockControl(UCHAR Minor, HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                     PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset,
                     PLARGE_INTEGER Length, ULONG Key, UCHAR Flags) {
    hosted::ke::PreviousModeScope Previous(UserMode);
    if (ByteOffset == nullptr || Length == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    Request R;
    NTSTATUS Status =
        BeginRequest(R, FileHandle, 0, FILE_READ_DATA | FILE_WRITE_DATA, Event, ApcRoutine,
                     ApcContext, IoStatusBlock, IRP_MJ_LOCK_CONTROL, Minor, UserMode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // The driver is given a pointer to this copy, so it never depends on the caller's Length
    // staying valid or unchanged while a lock is pending. The request's Owned list takes the
    // memory over, which is why nothing here deletes it.
    auto* CapturedLength = static_cast<PLARGE_INTEGER>(::operator new(sizeof(LARGE_INTEGER)));
    *CapturedLength = *Length;
    HeaderOf(R.Irp)->Owned.push_back(CapturedLength);
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Flags = Flags;
    Stack->Parameters.LockControl.Length = CapturedLength;
    Stack->Parameters.LockControl.Key = Key;
    Stack->Parameters.LockControl.ByteOffset = *ByteOffset;
    // Marked before submission and not cleared on failure: the flag says that a lock was asked
    // for, not that one is held.
    if (Minor == IRP_MN_LOCK) {
        R.File->LockOperation = TRUE;
    }
    // An unlock gives its caller no event or APC to learn of a later completion, so it passes
    // true, as the flush does; a lock passes false.
    return SubmitRequest(R, Minor != IRP_MN_LOCK);
}

} // namespace

NTSTATUS NtLockFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset,
                    PLARGE_INTEGER Length, ULONG Key, BOOLEAN FailImmediately,
                    BOOLEAN ExclusiveLock) {
    UserCall Returning("NtLockFile");
    // With both booleans TRUE the flags are 0x01 | 0x02 = 0x03; with both FALSE they are 0, a
    // shared lock that may wait.
    return LockControl(
        IRP_MN_LOCK, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, ByteOffset, Length,
        Key, (FailImmediately ? SL_FAIL_IMMEDIATELY : 0) | (ExclusiveLock ? SL_EXCLUSIVE_LOCK : 0));
}

NTSTATUS NtUnlockFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset,
                      PLARGE_INTEGER Length, ULONG Key) {
    UserCall Returning("NtUnlockFile");
    return LockControl(IRP_MN_UNLOCK_SINGLE, FileHandle, nullptr, nullptr, nullptr, IoStatusBlock,
                       ByteOffset, Length, Key, 0);
}

NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    UserCall Returning("NtFlushBuffersFile");
    hosted::ke::PreviousModeScope Previous(UserMode);
    Request R;
    NTSTATUS Status =
        BeginRequest(R, FileHandle, 0, FILE_WRITE_DATA | FILE_APPEND_DATA, nullptr, nullptr,
                     nullptr, IoStatusBlock, IRP_MJ_FLUSH_BUFFERS, 0, UserMode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    return SubmitRequest(R, true);
}
