// The FsRtl byte-range lock package: the lock set a file system embeds in
// its FCB (FILE_LOCK) and the calls cleanup makes on it. The package's
// state (LockInformation) is made with the first lock; until then the file
// has no locks. Granting and releasing single locks (FsRtlProcessFileLock)
// comes with the lock requests; the state below is where their ranges and
// waiting requests go.
#include <mutex>
#include <new>
#include <vector>

#include "hosted/verifier.h"
#include "platform/fsrtl.h"
#include "platform/io.h"

namespace {

constexpr ULONG LockTag = POOL_TAG('F', 's', 'L', 'k');
constexpr uint64_t LockMagic = 0x4B434F4C45534946ull; // "FISELOCK"

// One granted range.
struct Range {
    LONGLONG Offset;
    LONGLONG Length;
    ULONG Key;
    bool Exclusive;
    PFILE_OBJECT FileObject;
    PEPROCESS Process;
};

struct LockState {
    uint64_t Magic;
    std::mutex Lock;
    std::vector<Range> Granted; // under Lock
    std::vector<PIRP> Waiting;  // lock requests waiting for a range, under Lock
};

LockState* StateOf(const char* Call, PFILE_LOCK FileLock) {
    auto* s = static_cast<LockState*>(FileLock->LockInformation);
    if (s != nullptr && s->Magic != LockMagic) {
        hosted::verifier::Report(Call, s, "file lock",
                                 "LockInformation is not lock state (record not initialised?)");
        return nullptr;
    }
    return s;
}

} // namespace

void FsRtlInitializeFileLock(PFILE_LOCK FileLock, PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine,
                             PUNLOCK_ROUTINE UnlockRoutine) {
    FileLock->CompleteLockIrpRoutine = CompleteLockIrpRoutine;
    FileLock->UnlockRoutine = UnlockRoutine;
    FileLock->FastIoIsQuestionable = FALSE;
    FileLock->LockInformation = nullptr;
}

void FsRtlUninitializeFileLock(PFILE_LOCK FileLock) {
    LockState* s = StateOf("FsRtlUninitializeFileLock", FileLock);
    if (s == nullptr) {
        return;
    }
    FileLock->LockInformation = nullptr;
    std::vector<PIRP> waiting;
    {
        std::lock_guard guard(s->Lock);
        waiting.swap(s->Waiting);
    }
    for (PIRP irp : waiting) {
        irp->IoStatus.Status = STATUS_RANGE_NOT_LOCKED;
        irp->IoStatus.Information = 0;
        if (FileLock->CompleteLockIrpRoutine != nullptr) {
            FileLock->CompleteLockIrpRoutine(nullptr, irp);
        } else {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }
    s->Magic = 0;
    s->~LockState();
    ExFreePoolWithTag(s, LockTag);
}

NTSTATUS FsRtlFastUnlockAll(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId,
                            PVOID Context) {
    LockState* s = StateOf("FsRtlFastUnlockAll", FileLock);
    if (s == nullptr) {
        return STATUS_RANGE_NOT_LOCKED;
    }
    std::vector<Range> released;
    {
        std::lock_guard guard(s->Lock);
        auto& granted = s->Granted;
        for (size_t i = 0; i < granted.size();) {
            if (granted[i].FileObject == FileObject && granted[i].Process == ProcessId) {
                released.push_back(granted[i]);
                granted.erase(granted.begin() + static_cast<ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    if (FileLock->UnlockRoutine != nullptr) {
        for (Range& r : released) {
            FileLock->UnlockRoutine(Context, &r);
        }
    }
    return STATUS_SUCCESS;
}

BOOLEAN FsRtlAreThereCurrentOrInProgressFileLocks(PFILE_LOCK FileLock) {
    LockState* s = StateOf("FsRtlAreThereCurrentOrInProgressFileLocks", FileLock);
    if (s == nullptr) {
        return FALSE;
    }
    std::lock_guard guard(s->Lock);
    return (!s->Granted.empty() || !s->Waiting.empty()) ? TRUE : FALSE;
}
