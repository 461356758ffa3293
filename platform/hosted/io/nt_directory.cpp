// Directory requests: NtQueryDirectoryFile(Ex) and
// NtNotifyChangeDirectoryFile. Both reach the file system as
// IRP_MJ_DIRECTORY_CONTROL with the caller's buffer by the device's
// transfer method; a search name is captured into the I/O manager's own
// memory for the request's life. A query's buffer must hold at least the
// fixed record of its class.
#include <cstring>
#include <new>

#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

// Builds directory requests in a fixed order: check the arguments, begin the request, fill the
// stack location, attach the caller's buffer, submit. Argument checks come before BeginRequest and
// so can simply return; later failures go through AbandonRequest. The three query entry points
// turn their arguments into one set of flags and share QueryDirectory, while the change
// notification follows the same order in its own body.
NTSTATUS QueryDirectory(KPROCESSOR_MODE Mode, HANDLE FileHandle, HANDLE Event,
                        PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                        PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                        FILE_INFORMATION_CLASS FileInformationClass, ULONG QueryFlags,
                        PUNICODE_STRING FileName) {
    hosted::ke::PreviousModeScope Previous(Mode);
    // Zero means the class is not one a directory query accepts.
    ULONG Minimum = DirectoryClassMinimum(FileInformationClass);
    if (Minimum == 0) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length < Minimum) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // Refusing other bits here also keeps the later cast to UCHAR from silently dropping any: the
    // accepted flags all fit in one byte.
    if (QueryFlags & ~ULONG(SL_RESTART_SCAN | SL_RETURN_SINGLE_ENTRY | SL_INDEX_SPECIFIED |
                            SL_RETURN_ON_DISK_ENTRIES_ONLY | SL_NO_CURSOR_UPDATE)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Length counts bytes, so an odd value is not a whole number of characters. Length 7 is
    // refused, as is Length 8 with MaximumLength 6; Length 0 with a NULL Buffer passes.
    if (FileName != nullptr &&
        ((FileName->Length & 1) || FileName->Length > FileName->MaximumLength ||
         (FileName->Length != 0 && FileName->Buffer == nullptr))) {
        return STATUS_INVALID_PARAMETER;
    }
    Request R;
    NTSTATUS Status =
        BeginRequest(R, FileHandle, FILE_LIST_DIRECTORY, 0, Event, ApcRoutine, ApcContext,
                     IoStatusBlock, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY, Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Parameters.QueryDirectory.Length = Length;
    Stack->Parameters.QueryDirectory.FileInformationClass = FileInformationClass;
    Stack->Flags = static_cast<UCHAR>(QueryFlags);
    // An empty name is treated like no name: nothing is captured and FileName is not set.
    if (FileName != nullptr && FileName->Length != 0) {
        // One block holds the UNICODE_STRING with the characters right behind it, so a single
        // delete frees both. For "*.txt" that is the structure plus 10 bytes; no terminator is
        // added, so readers must go by Length.
        void* Block = ::operator new(sizeof(UNICODE_STRING) + FileName->Length, std::nothrow);
        if (Block == nullptr) {
            return AbandonRequest(R, STATUS_INSUFFICIENT_RESOURCES);
        }
        auto* Captured = static_cast<PUNICODE_STRING>(Block);
        Captured->Buffer = reinterpret_cast<PWSTR>(Captured + 1);
        Captured->Length = Captured->MaximumLength = FileName->Length;
        memcpy(Captured->Buffer, FileName->Buffer, FileName->Length);
        // From here the block belongs to the request, so the failure path below has nothing of its
        // own to free.
        HeaderOf(R.Irp)->Owned.push_back(Block);
        Stack->Parameters.QueryDirectory.FileName = Captured;
    }
    // Comes after the name capture, so a failure here abandons a request that already owns its
    // block.
    Status = AttachByDeviceFlags(R, FileInformation, Length, true);
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    return SubmitRequest(R, false);
}

// Gives the older calls' two BOOLEANs the form the Ex call takes directly. RestartScan alone gives
// SL_RESTART_SCAN, both give the two bits together, and neither gives 0, which continues the scan
// with as many entries as fit.
ULONG QueryFlagsOf(BOOLEAN ReturnSingleEntry, BOOLEAN RestartScan) {
    return (RestartScan ? SL_RESTART_SCAN : 0) | (ReturnSingleEntry ? SL_RETURN_SINGLE_ENTRY : 0);
}

} // namespace

NTSTATUS NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                              PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass,
                              BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                              BOOLEAN RestartScan) {
    UserCall Returning("NtQueryDirectoryFile");
    return QueryDirectory(UserMode, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
                          FileInformation, Length, FileInformationClass,
                          QueryFlagsOf(ReturnSingleEntry, RestartScan), FileName);
}

// The caller's flags go through as given; the mask test in QueryDirectory refuses unknown ones
// with STATUS_INVALID_PARAMETER.
NTSTATUS NtQueryDirectoryFileEx(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass, ULONG QueryFlags,
                                PUNICODE_STRING FileName) {
    UserCall Returning("NtQueryDirectoryFileEx");
    return QueryDirectory(UserMode, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
                          FileInformation, Length, FileInformationClass, QueryFlags, FileName);
}

NTSTATUS ZwQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                              PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass,
                              BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                              BOOLEAN RestartScan) {
    // Reports a call above PASSIVE_LEVEL, then carries on with the query all the same.
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwQueryDirectoryFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return QueryDirectory(KernelMode, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
                          FileInformation, Length, FileInformationClass,
                          QueryFlagsOf(ReturnSingleEntry, RestartScan), FileName);
}

NTSTATUS NtNotifyChangeDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                     PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                     ULONG Length, ULONG CompletionFilter, BOOLEAN WatchTree) {
    UserCall Returning("NtNotifyChangeDirectoryFile");
    // Needed here because this call does not pass through QueryDirectory, which sets the mode for
    // the queries.
    hosted::ke::PreviousModeScope Previous(UserMode);
    // An empty filter could never match a change, so it is refused along with unknown bits, before
    // any request exists.
    if (CompletionFilter == 0 || (CompletionFilter & ~FILE_NOTIFY_VALID_MASK)) {
        return STATUS_INVALID_PARAMETER;
    }
    Request R;
    NTSTATUS Status = BeginRequest(R, FileHandle, FILE_LIST_DIRECTORY, 0, Event, ApcRoutine,
                                   ApcContext, IoStatusBlock, IRP_MJ_DIRECTORY_CONTROL,
                                   IRP_MN_NOTIFY_CHANGE_DIRECTORY, UserMode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    // Length is passed on without a minimum, unlike a query's: there is no information class to
    // measure it against.
    Stack->Parameters.NotifyDirectory.Length = Length;
    Stack->Parameters.NotifyDirectory.CompletionFilter = CompletionFilter;
    // Without SL_WATCH_TREE the file system watches the directory itself and not the tree below
    // it.
    Stack->Flags = WatchTree ? SL_WATCH_TREE : 0;
    Status = AttachByDeviceFlags(R, Buffer, Length, true);
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    return SubmitRequest(R, false);
}
