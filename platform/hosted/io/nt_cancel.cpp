// Cancelling a caller's requests: NtCancelIoFile cancels the calling
// thread's requests on a file, NtCancelIoFileEx those of the whole process
// (or the one with a given status block). The rundown of an ending thread
// or process is in rundown.cpp.
#include "hosted/process.h"
#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

struct Selection {
    PFILE_OBJECT File = nullptr; // NULL: any file
    PKTHREAD Thread = nullptr;   // NULL: any thread
    PEPROCESS Process = nullptr;
    PIO_STATUS_BLOCK Iosb = nullptr; // NULL: any request
    ULONG Cancelled = 0;
};

bool Matches(PIRP Irp, void* Context) {
    auto* S = static_cast<Selection*>(Context);
    IrpHeader* Header = HeaderOf(Irp);
    return Header->FromUserCall && Header->Process == S->Process &&
           (S->Thread == nullptr || Header->Thread == S->Thread) &&
           (S->File == nullptr || Header->File == S->File) &&
           (S->Iosb == nullptr || Header->Iosb == S->Iosb) && !Header->Create;
}

void CancelOne(PIRP Irp, void* Context) {
    CancelPinnedIrp(Irp);
    static_cast<Selection*>(Context)->Cancelled++;
}

NTSTATUS CancelFor(HANDLE FileHandle, Selection& S, PIO_STATUS_BLOCK IoStatusBlock) {
    if (IoStatusBlock == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    ACCESS_MASK Granted;
    NTSTATUS Status;
    S.File = ReferenceFileByHandle(FileHandle, UserMode, &Granted, &Status);
    if (S.File == nullptr) {
        return Status;
    }
    S.Process = PsGetCurrentProcess();
    ForEachLiveIrp(Matches, CancelOne, &S);
    ObfDereferenceObject(S.File);
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = 0;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS NtCancelIoFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    UserCall Returning("NtCancelIoFile");
    Selection S;
    S.Thread = KeGetCurrentThread();
    return CancelFor(FileHandle, S, IoStatusBlock);
}

NTSTATUS NtCancelIoFileEx(HANDLE FileHandle, PIO_STATUS_BLOCK IoRequestToCancel,
                          PIO_STATUS_BLOCK IoStatusBlock) {
    UserCall Returning("NtCancelIoFileEx");
    Selection S;
    S.Iosb = IoRequestToCancel;
    NTSTATUS Status = CancelFor(FileHandle, S, IoStatusBlock);
    if (NT_SUCCESS(Status) && S.Cancelled == 0) {
        IoStatusBlock->Status = STATUS_NOT_FOUND;
        return STATUS_NOT_FOUND;
    }
    return Status;
}
