// The FsRtl byte-range lock package: the lock set a file system embeds in
// its FCB (FILE_LOCK), the lock and unlock requests it hands over
// (FsRtlProcessFileLock), the checks its read and write paths make
// (FsRtlCheckLockFor...Access) and the calls cleanup makes. The package's
// state (LockInformation) is made with the first lock; until then the file
// has no locks. A lock belongs to a file object, a process and a key
// together; ranges are unsigned, and a zero-length range overlaps nothing.
//
// A lock request that conflicts and may wait is parked, cancellable, and
// granted when an unlock makes room. One package-wide lock guards every
// lock set and the table of parked requests: a cancel routine finds its
// request's lock set through that table, which forgets a set as it is
// uninitialised, so the routine never reaches a set that is gone.
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "hosted/verifier.h"
#include "platform/fsrtl.h"
#include "platform/io.h"

namespace {

constexpr ULONG LockTag = POOL_TAG('F', 's', 'L', 'k');
constexpr uint64_t LockMagic = 0x4B434F4C45534946ull; // "FISELOCK"

struct Waiter {
    PIRP Irp;
    PVOID Context; // given to FsRtlProcessFileLock, handed to the completion routine
};

struct LockState {
    uint64_t Magic;
    std::vector<FILE_LOCK_INFO> Granted; // under PackageLock()
    std::vector<Waiter> Waiting;         // requests waiting for room, in order; under PackageLock()
    size_t NextToShow;                   // FsRtlGetNextFileLock's place, under PackageLock()
};

std::mutex& PackageLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
// Every parked lock request and the lock set it waits in, under
// PackageLock().
std::unordered_map<PIRP, LockState*>& Parked() {
    static auto* parked = new std::unordered_map<PIRP, LockState*>;
    return *parked;
}

// The lock set's state. Read without the package lock (a check on a file
// without locks takes no lock at all), so it is published atomically.
LockState* StateOf(const char* Call, PFILE_LOCK FileLock) {
    auto* s =
        static_cast<LockState*>(__atomic_load_n(&FileLock->LockInformation, __ATOMIC_ACQUIRE));
    if (s != nullptr && s->Magic != LockMagic) {
        hosted::verifier::Report(Call, s, "file lock",
                                 "LockInformation is not lock state (record not initialised?)");
        return nullptr;
    }
    return s;
}

// Caller holds PackageLock().
LockState* EnsureState_locked(PFILE_LOCK FileLock) {
    if (LockState* s = StateOf("FsRtlProcessFileLock", FileLock)) {
        return s;
    }
    if (FileLock->LockInformation != nullptr) {
        return nullptr; // not ours: reported, never overwritten
    }
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(LockState), LockTag);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* s = new (memory) LockState;
    s->Magic = LockMagic;
    s->NextToShow = 0;
    __atomic_store_n(&FileLock->LockInformation, static_cast<PVOID>(s), __ATOMIC_RELEASE);
    return s;
}

struct Span {
    ULONGLONG First;
    ULONGLONG Length;
};

bool Overlap(const Span& A, ULONGLONG First, ULONGLONG Length) {
    if (A.Length == 0 || Length == 0) {
        return false;
    }
    ULONGLONG lastA = A.First + (A.Length - 1);
    ULONGLONG last = First + (Length - 1);
    return A.First <= last && First <= lastA;
}

bool SameOwner(const FILE_LOCK_INFO& L, PFILE_OBJECT FileObject, PVOID Process, ULONG Key) {
    return L.FileObject == FileObject && L.ProcessId == Process && L.Key == Key;
}

// Whether an access of the range by the owner may go ahead. Caller holds
// the state's lock.
bool AccessAllowed(const LockState* S, Span Range, bool Write, PFILE_OBJECT FileObject,
                   PVOID Process, ULONG Key) {
    for (const FILE_LOCK_INFO& l : S->Granted) {
        if (!Overlap({(ULONGLONG)l.StartingByte.QuadPart, (ULONGLONG)l.Length.QuadPart},
                     Range.First, Range.Length)) {
            continue;
        }
        if (l.ExclusiveLock ? !SameOwner(l, FileObject, Process, Key) : Write) {
            return false;
        }
    }
    return true;
}

// An exclusive lock may overlap no lock; a shared one no exclusive lock.
bool LockFits(const LockState* S, const FILE_LOCK_INFO& New) {
    for (const FILE_LOCK_INFO& l : S->Granted) {
        if ((New.ExclusiveLock || l.ExclusiveLock) &&
            Overlap({(ULONGLONG)l.StartingByte.QuadPart, (ULONGLONG)l.Length.QuadPart},
                    (ULONGLONG)New.StartingByte.QuadPart, (ULONGLONG)New.Length.QuadPart)) {
            return false;
        }
    }
    return true;
}

void SetQuestionable(PFILE_LOCK FileLock, const LockState* S) {
    FileLock->FastIoIsQuestionable = S->Granted.empty() ? FALSE : TRUE;
}

// The lock an IRP_MN_LOCK request asks for; FALSE when its range is invalid.
bool RequestedLock(PIRP Irp, FILE_LOCK_INFO* Out) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONGLONG first = (ULONGLONG)stack->Parameters.LockControl.ByteOffset.QuadPart;
    ULONGLONG length = stack->Parameters.LockControl.Length != nullptr
                           ? (ULONGLONG)stack->Parameters.LockControl.Length->QuadPart
                           : 0;
    if (length != 0 && first + (length - 1) < first) {
        return false;
    }
    *Out = {};
    Out->StartingByte.QuadPart = (LONGLONG)first;
    Out->Length.QuadPart = (LONGLONG)length;
    Out->EndingByte.QuadPart = (LONGLONG)(length != 0 ? first + (length - 1) : first);
    Out->ExclusiveLock = (stack->Flags & SL_EXCLUSIVE_LOCK) ? TRUE : FALSE;
    Out->Key = stack->Parameters.LockControl.Key;
    Out->FileObject = stack->FileObject;
    Out->ProcessId = IoGetRequestorProcess(Irp);
    return true;
}

NTSTATUS Complete(PFILE_LOCK FileLock, PVOID Context, PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    if (FileLock != nullptr && FileLock->CompleteLockIrpRoutine != nullptr) {
        return FileLock->CompleteLockIrpRoutine(Context, Irp);
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

void CancelParkedLock(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    {
        std::lock_guard guard(PackageLock());
        auto it = Parked().find(Irp);
        // Not found: its lock set was uninitialised meanwhile.
        if (it != Parked().end()) {
            auto& w = it->second->Waiting;
            for (size_t i = 0; i < w.size(); ++i) {
                if (w[i].Irp == Irp) {
                    w.erase(w.begin() + static_cast<ptrdiff_t>(i));
                    break;
                }
            }
            Parked().erase(it);
        }
    }
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Takes a parked request out of the package for completion by the caller:
// FALSE when its cancellation got there first (the cancel routine then
// removes and completes it). Caller holds PackageLock().
bool Claim_locked(PIRP Irp) {
    if (IoSetCancelRoutine(Irp, nullptr) == nullptr) {
        return false;
    }
    Parked().erase(Irp);
    return true;
}

// Grants the parked requests that fit now, in order. Caller holds
// PackageLock(); Done gets the requests to complete once it is dropped.
void GrantWaiters_locked(PFILE_LOCK FileLock, LockState* S, std::vector<Waiter>& Done) {
    for (size_t i = 0; i < S->Waiting.size();) {
        Waiter w = S->Waiting[i];
        FILE_LOCK_INFO wanted;
        RequestedLock(w.Irp, &wanted);
        if (!LockFits(S, wanted) || !Claim_locked(w.Irp)) {
            ++i;
            continue;
        }
        S->Waiting.erase(S->Waiting.begin() + static_cast<ptrdiff_t>(i));
        S->Granted.push_back(wanted);
        Done.push_back(w);
    }
    SetQuestionable(FileLock, S);
}

void CompleteGranted(PFILE_LOCK FileLock, const std::vector<Waiter>& Done) {
    for (const Waiter& w : Done) {
        Complete(FileLock, w.Context, w.Irp, STATUS_SUCCESS);
    }
}

void Released(PFILE_LOCK FileLock, PVOID Context, std::vector<FILE_LOCK_INFO>& Locks) {
    if (FileLock->UnlockRoutine == nullptr) {
        return;
    }
    for (FILE_LOCK_INFO& l : Locks) {
        FileLock->UnlockRoutine(Context, &l);
    }
}

NTSTATUS Lock(PFILE_LOCK FileLock, PIRP Irp, PVOID Context) {
    FILE_LOCK_INFO wanted;
    if (!RequestedLock(Irp, &wanted)) {
        return Complete(FileLock, Context, Irp, STATUS_INVALID_LOCK_RANGE);
    }
    bool failImmediately = (IoGetCurrentIrpStackLocation(Irp)->Flags & SL_FAIL_IMMEDIATELY) != 0;
    NTSTATUS status;
    {
        std::lock_guard guard(PackageLock());
        LockState* s = EnsureState_locked(FileLock);
        if (s == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (LockFits(s, wanted)) {
            s->Granted.push_back(wanted);
            s->NextToShow = 0;
            SetQuestionable(FileLock, s);
            status = STATUS_SUCCESS;
        } else if (failImmediately) {
            status = STATUS_LOCK_NOT_GRANTED;
        } else {
            IoMarkIrpPending(Irp);
            Parked()[Irp] = s;
            s->Waiting.push_back({Irp, Context});
            IoSetCancelRoutine(Irp, CancelParkedLock);
            if (!__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) || !Claim_locked(Irp)) {
                return STATUS_PENDING;
            }
            // Cancelled before it was parked: completed here, but it was
            // marked pending, so the answer is still STATUS_PENDING.
            s->Waiting.pop_back();
            status = STATUS_CANCELLED;
        }
    }
    NTSTATUS completed = Complete(FileLock, Context, Irp, status);
    return status == STATUS_CANCELLED ? STATUS_PENDING : completed;
}

// Whether a parked request belongs to the file object and process (and,
// with a key, to that key).
bool WaiterOwnedBy(const Waiter& W, PFILE_OBJECT FileObject, PVOID Process, const ULONG* Key) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(W.Irp);
    return stack->FileObject == FileObject && IoGetRequestorProcess(W.Irp) == Process &&
           (Key == nullptr || stack->Parameters.LockControl.Key == *Key);
}

// Takes the owner's parked requests out of the set for completion once the
// package lock is dropped (those whose cancellation is under way are left
// to their cancel routines). Caller holds PackageLock().
void TakeOwnersWaiters_locked(LockState* S, PFILE_OBJECT FileObject, PVOID Process,
                              const ULONG* Key, std::vector<Waiter>& Ended) {
    for (size_t i = 0; i < S->Waiting.size();) {
        Waiter w = S->Waiting[i];
        if (!WaiterOwnedBy(w, FileObject, Process, Key) || !Claim_locked(w.Irp)) {
            ++i;
            continue;
        }
        S->Waiting.erase(S->Waiting.begin() + static_cast<ptrdiff_t>(i));
        Ended.push_back(w);
    }
}

// Releases the locks Match selects; Single: exactly one, the first match.
// With an owner, that owner's parked requests end too (a handle going).
template <typename MatchFn>
NTSTATUS Unlock(PFILE_LOCK FileLock, PVOID Context, bool Single, MatchFn Match,
                PFILE_OBJECT EndingFileObject = nullptr, PVOID EndingProcess = nullptr,
                const ULONG* EndingKey = nullptr) {
    LockState* s = StateOf("FsRtlProcessFileLock", FileLock);
    if (s == nullptr) {
        return STATUS_RANGE_NOT_LOCKED;
    }
    std::vector<FILE_LOCK_INFO> released;
    std::vector<Waiter> granted;
    std::vector<Waiter> ended;
    {
        std::lock_guard guard(PackageLock());
        if (EndingFileObject != nullptr) {
            TakeOwnersWaiters_locked(s, EndingFileObject, EndingProcess, EndingKey, ended);
        }
        auto& g = s->Granted;
        for (size_t i = 0; i < g.size();) {
            if (Match(g[i])) {
                released.push_back(g[i]);
                g.erase(g.begin() + static_cast<ptrdiff_t>(i));
                if (Single) {
                    break;
                }
            } else {
                ++i;
            }
        }
        if (!released.empty()) {
            s->NextToShow = 0;
            GrantWaiters_locked(FileLock, s, granted);
        }
    }
    Released(FileLock, Context, released);
    for (const Waiter& w : ended) {
        Complete(FileLock, w.Context, w.Irp, STATUS_RANGE_NOT_LOCKED);
    }
    CompleteGranted(FileLock, granted);
    return Single && released.empty() ? STATUS_RANGE_NOT_LOCKED : STATUS_SUCCESS;
}

BOOLEAN Check(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte, ULONGLONG Length, ULONG Key,
              PFILE_OBJECT FileObject, PVOID ProcessId, bool Write, const char* Call) {
    if (FileLock == nullptr || StartingByte == nullptr) {
        return TRUE;
    }
    LockState* s = StateOf(Call, FileLock);
    if (s == nullptr || Length == 0) {
        return TRUE;
    }
    std::lock_guard guard(PackageLock());
    return AccessAllowed(s, {(ULONGLONG)StartingByte->QuadPart, Length}, Write, FileObject,
                         ProcessId, Key)
               ? TRUE
               : FALSE;
}

BOOLEAN CheckIrp(PFILE_LOCK FileLock, PIRP Irp, bool Write, const char* Call) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return Check(FileLock, &stack->Parameters.Read.ByteOffset, stack->Parameters.Read.Length,
                 stack->Parameters.Read.Key, stack->FileObject, IoGetRequestorProcess(Irp), Write,
                 Call);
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
    __atomic_store_n(&FileLock->LockInformation, static_cast<PVOID>(nullptr), __ATOMIC_RELEASE);
    FileLock->FastIoIsQuestionable = FALSE;
    std::vector<Waiter> waiting;
    {
        std::lock_guard guard(PackageLock());
        for (const Waiter& w : s->Waiting) {
            // A request whose cancellation is under way is left to its
            // cancel routine, which finds it no longer parked here.
            if (Claim_locked(w.Irp)) {
                waiting.push_back(w);
            } else {
                Parked().erase(w.Irp);
            }
        }
        s->Waiting.clear();
    }
    for (const Waiter& w : waiting) {
        Complete(FileLock, w.Context, w.Irp, STATUS_RANGE_NOT_LOCKED);
    }
    s->Magic = 0;
    s->~LockState();
    ExFreePoolWithTag(s, LockTag);
}

NTSTATUS FsRtlProcessFileLock(PFILE_LOCK FileLock, PIRP Irp, PVOID Context) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = stack->FileObject;
    PVOID process = IoGetRequestorProcess(Irp);
    ULONG key = stack->Parameters.LockControl.Key;
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_LOCK:
        return Lock(FileLock, Irp, Context);
    case IRP_MN_UNLOCK_SINGLE: {
        FILE_LOCK_INFO wanted;
        if (!RequestedLock(Irp, &wanted)) {
            status = STATUS_INVALID_LOCK_RANGE;
            break;
        }
        status = Unlock(FileLock, Context, true, [&](const FILE_LOCK_INFO& l) {
            return SameOwner(l, fileObject, process, key) &&
                   l.StartingByte.QuadPart == wanted.StartingByte.QuadPart &&
                   l.Length.QuadPart == wanted.Length.QuadPart;
        });
        break;
    }
    case IRP_MN_UNLOCK_ALL:
        status = Unlock(FileLock, Context, false, [&](const FILE_LOCK_INFO& l) {
            return l.FileObject == fileObject && l.ProcessId == process;
        });
        if (status == STATUS_RANGE_NOT_LOCKED) {
            status = STATUS_SUCCESS; // nothing held is nothing to release
        }
        break;
    case IRP_MN_UNLOCK_ALL_BY_KEY:
        status = Unlock(FileLock, Context, false, [&](const FILE_LOCK_INFO& l) {
            return SameOwner(l, fileObject, process, key);
        });
        if (status == STATUS_RANGE_NOT_LOCKED) {
            status = STATUS_SUCCESS;
        }
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    return Complete(FileLock, Context, Irp, status);
}

NTSTATUS FsRtlFastUnlockAll(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId,
                            PVOID Context) {
    return Unlock(
        FileLock, Context, false,
        [&](const FILE_LOCK_INFO& l) {
            return l.FileObject == FileObject && l.ProcessId == ProcessId;
        },
        FileObject, ProcessId);
}

NTSTATUS FsRtlFastUnlockAllByKey(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId,
                                 ULONG Key, PVOID Context) {
    return Unlock(
        FileLock, Context, false,
        [&](const FILE_LOCK_INFO& l) { return SameOwner(l, FileObject, ProcessId, Key); },
        FileObject, ProcessId, &Key);
}

NTSTATUS FsRtlFastUnlockSingle(PFILE_LOCK FileLock, PFILE_OBJECT FileObject,
                               PLARGE_INTEGER FileOffset, PLARGE_INTEGER Length,
                               PEPROCESS ProcessId, ULONG Key, PVOID Context, BOOLEAN) {
    if (FileOffset == nullptr || Length == nullptr) {
        return STATUS_RANGE_NOT_LOCKED;
    }
    LONGLONG first = FileOffset->QuadPart;
    LONGLONG length = Length->QuadPart;
    return Unlock(FileLock, Context, true, [&](const FILE_LOCK_INFO& l) {
        return SameOwner(l, FileObject, ProcessId, Key) && l.StartingByte.QuadPart == first &&
               l.Length.QuadPart == length;
    });
}

BOOLEAN FsRtlAreThereCurrentOrInProgressFileLocks(PFILE_LOCK FileLock) {
    LockState* s = StateOf("FsRtlAreThereCurrentOrInProgressFileLocks", FileLock);
    if (s == nullptr) {
        return FALSE;
    }
    std::lock_guard guard(PackageLock());
    return (!s->Granted.empty() || !s->Waiting.empty()) ? TRUE : FALSE;
}

BOOLEAN FsRtlCheckLockForReadAccess(PFILE_LOCK FileLock, PIRP Irp) {
    return CheckIrp(FileLock, Irp, false, "FsRtlCheckLockForReadAccess");
}

BOOLEAN FsRtlCheckLockForWriteAccess(PFILE_LOCK FileLock, PIRP Irp) {
    return CheckIrp(FileLock, Irp, true, "FsRtlCheckLockForWriteAccess");
}

BOOLEAN FsRtlFastCheckLockForRead(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte,
                                  PLARGE_INTEGER Length, ULONG Key, PFILE_OBJECT FileObject,
                                  PVOID ProcessId) {
    return Check(FileLock, StartingByte, Length != nullptr ? (ULONGLONG)Length->QuadPart : 0, Key,
                 FileObject, ProcessId, false, "FsRtlFastCheckLockForRead");
}

BOOLEAN FsRtlFastCheckLockForWrite(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte,
                                   PLARGE_INTEGER Length, ULONG Key, PFILE_OBJECT FileObject,
                                   PVOID ProcessId) {
    return Check(FileLock, StartingByte, Length != nullptr ? (ULONGLONG)Length->QuadPart : 0, Key,
                 FileObject, ProcessId, true, "FsRtlFastCheckLockForWrite");
}

PFILE_LOCK_INFO FsRtlGetNextFileLock(PFILE_LOCK FileLock, BOOLEAN Restart) {
    LockState* s = StateOf("FsRtlGetNextFileLock", FileLock);
    if (s == nullptr) {
        return nullptr;
    }
    std::lock_guard guard(PackageLock());
    if (Restart) {
        s->NextToShow = 0;
    }
    if (s->NextToShow >= s->Granted.size()) {
        return nullptr;
    }
    return &s->Granted[s->NextToShow++];
}
