// The FsRtl oplock package: the calls a file system makes on its FCB's
// OPLOCK when files are opened, read, written, locked, flushed, changed and
// cleaned up, and when an oplock is requested or a break acknowledged. A
// file without oplock state (the OPLOCK pointer NULL) has no oplocks: every
// check lets the operation go on.
//
// An oplock request that is granted stays pending in the package: its IRP
// is the oplock. When another open's operation conflicts, the package
// breaks the oplock by completing that IRP (with the level it broke to: the
// older controls' FILE_OPLOCK_BROKEN_TO_..., or the request/acknowledge
// control's output record). A break that needs the owner's acknowledgement
// (exclusive oplocks, and cache levels beyond read) parks the operation:
// with a completion routine the check returns STATUS_PENDING and calls the
// routine once every break under way is acknowledged (or the owner's handle
// is cleaned up); without one the caller's thread waits. A shared read
// oplock breaks to none at once and nothing waits. An acknowledgement that
// keeps a level is the new oplock IRP.
//
// The oplock key of an open is its file object: an operation never breaks
// the oplock of its own open. Opens with FILE_OPEN_REQUIRING_OPLOCK leave an
// atomic reservation, backed out when the open fails, replaced by the
// oplock the open then requests and dropped at cleanup.
//
// Parked IRPs (oplocks and waiting operations) are cancellable: a
// cancelled oplock is released, a cancelled operation resumes with
// STATUS_CANCELLED through its completion routine.
#include <mutex>
#include <new>
#include <unordered_map>

#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "oplock_state.h"
#include "platform/ke.h"
#include "platform/rtl.h"

using hosted::fsrtl::OplockKind;
using hosted::fsrtl::OplockMagic;
using hosted::fsrtl::OplockOwner;
using hosted::fsrtl::OplockState;
using hosted::fsrtl::OplockTag;
using hosted::fsrtl::OplockWaiter;

namespace {

constexpr ULONG R = OPLOCK_LEVEL_CACHE_READ;
constexpr ULONG H = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr ULONG W = OPLOCK_LEVEL_CACHE_WRITE;

constexpr ULONG KnownCheckFlags =
    OPLOCK_FLAG_COMPLETE_IF_OPLOCKED | OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY |
    OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK | OPLOCK_FLAG_IGNORE_OPLOCK_KEYS |
    OPLOCK_FLAG_PARENT_OBJECT | OPLOCK_FLAG_CLOSING_DELETE_ON_CLOSE |
    OPLOCK_FLAG_REMOVING_FILE_OR_LINK | OPLOCK_FLAG_IGNORE_OPLOCK_KEYS_FOR_INTENDED_OPLOCKS;

std::mutex& PackageLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
// Where a parked IRP waits: its state (NULL once the state is gone while
// the IRP's cancellation was under way) and, for an operation, how it
// resumes.
struct ParkedIrp {
    OplockState* State;
    PVOID Context;
    POPLOCK_WAIT_COMPLETE_ROUTINE Completion; // NULL for an oplock's own IRP
};
// Every IRP parked in a state (oplocks and waiting operations), under
// PackageLock().
std::unordered_map<PIRP, ParkedIrp>& Parked() {
    static auto* parked = new std::unordered_map<PIRP, ParkedIrp>;
    return *parked;
}

// The state behind an OPLOCK, NULL when the file has none. A pointer that
// is not a live state is reported and treated as none.
OplockState* StateOf(const char* Call, POPLOCK Oplock) {
    if (Oplock == nullptr) {
        hosted::verifier::Report(Call, Oplock, "oplock", "NULL OPLOCK pointer");
        return nullptr;
    }
    auto* s = static_cast<OplockState*>(__atomic_load_n(Oplock, __ATOMIC_ACQUIRE));
    if (s != nullptr && s->Magic != OplockMagic) {
        hosted::verifier::Report(Call, s, "oplock",
                                 "not oplock state (never initialised, or freed)");
        return nullptr;
    }
    return s;
}

// Caller holds PackageLock().
OplockState* EnsureState_locked(const char* Call, POPLOCK Oplock) {
    if (OplockState* s = StateOf(Call, Oplock)) {
        return s;
    }
    if (Oplock == nullptr || *Oplock != nullptr) {
        return nullptr; // not ours: reported, never overwritten
    }
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(OplockState), OplockTag);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* s = new (memory) OplockState;
    s->Magic = OplockMagic;
    __atomic_store_n(Oplock, static_cast<PVOID>(s), __ATOMIC_RELEASE);
    return s;
}

// What is done once the package lock is dropped: IRPs completed,
// operations resumed, waiting threads woken.
struct Deferred {
    enum class What { Complete, Resume, Wake } Action;
    PIRP Irp;
    NTSTATUS Status;
    ULONG_PTR Information;
    PVOID Context;
    POPLOCK_WAIT_COMPLETE_ROUTINE Completion;
    PKEVENT Done;
};
using Later = std::vector<Deferred>;

void RunDeferred(Later& Work) {
    for (Deferred& d : Work) {
        switch (d.Action) {
        case Deferred::What::Complete:
            d.Irp->IoStatus.Status = d.Status;
            d.Irp->IoStatus.Information = d.Information;
            IoCompleteRequest(d.Irp, IO_NO_INCREMENT);
            break;
        case Deferred::What::Resume:
            d.Irp->IoStatus.Status = d.Status;
            d.Completion(d.Context, d.Irp);
            break;
        case Deferred::What::Wake:
            d.Irp->IoStatus.Status = d.Status;
            KeSetEvent(d.Done, IO_NO_INCREMENT, FALSE);
            break;
        }
    }
    Work.clear();
}

void CancelParked(PDEVICE_OBJECT, PIRP Irp);

// Parks an IRP in the state, cancellable. FALSE when it was cancelled
// before it could be parked: it is then not parked, and the caller ends it.
// Caller holds PackageLock().
bool Park_locked(OplockState* S, PIRP Irp, PVOID Context = nullptr,
                 POPLOCK_WAIT_COMPLETE_ROUTINE Completion = nullptr) {
    Parked()[Irp] = {S, Context, Completion};
    IoSetCancelRoutine(Irp, CancelParked);
    if (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) &&
        IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        Parked().erase(Irp);
        return false;
    }
    return true;
}

// Takes a parked IRP back for the caller to end: FALSE when its
// cancellation got there first (the cancel routine then ends it). Caller
// holds PackageLock().
bool Claim_locked(PIRP Irp) {
    if (IoSetCancelRoutine(Irp, nullptr) == nullptr) {
        return false;
    }
    Parked().erase(Irp);
    return true;
}

bool Exclusive(const OplockOwner& O) {
    return O.Kind == OplockKind::Level1 || O.Kind == OplockKind::Batch ||
           O.Kind == OplockKind::Filter || (O.Level & W) != 0;
}

bool AnyBreaking(const OplockState* S) {
    for (const OplockOwner& o : S->Owners) {
        if (o.Breaking) {
            return true;
        }
    }
    return false;
}

// The output record of FSCTL_REQUEST_OPLOCK, when its buffer holds one;
// the IRP's Information.
ULONG_PTR FillOutput(PIRP Irp, ULONG Original, ULONG New, ULONG Flags) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.FileSystemControl.OutputBufferLength <
            sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) ||
        Irp->AssociatedIrp.SystemBuffer == nullptr) {
        return 0;
    }
    REQUEST_OPLOCK_OUTPUT_BUFFER out{};
    out.StructureVersion = REQUEST_OPLOCK_CURRENT_VERSION;
    out.StructureLength = sizeof(out);
    out.OriginalOplockLevel = Original;
    out.NewOplockLevel = New;
    out.Flags = Flags;
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &out, sizeof(out));
    return sizeof(out);
}

// Completes the IRP holding the owner's oplock with the level it broke to.
// FALSE when there was none to complete or its cancellation got there
// first (the oplock then ends with its cancel routine). Caller holds
// PackageLock().
bool NoticeBreak_locked(OplockOwner& O, ULONG To, bool AckRequired, Later& Work) {
    PIRP irp = O.Irp;
    O.Irp = nullptr;
    if (irp == nullptr || !Claim_locked(irp)) {
        return false;
    }
    ULONG_PTR information =
        O.Kind == OplockKind::Granular
            ? FillOutput(irp, O.Level, To,
                         AckRequired ? REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED : 0)
            : ((To & R) ? FILE_OPLOCK_BROKEN_TO_LEVEL_2 : FILE_OPLOCK_BROKEN_TO_NONE);
    Work.push_back({Deferred::What::Complete, irp, STATUS_SUCCESS, information});
    return true;
}

// Breaks owner Index of S to To (a subset of its level). TRUE when the
// operation must wait for the owner's acknowledgement. May remove the
// owner. Caller holds PackageLock().
bool Break_locked(OplockState* S, size_t Index, ULONG To, Later& Work) {
    OplockOwner& O = S->Owners[Index];
    if (O.Breaking) {
        O.BreakTo &= To; // a later conflict may take more away
        return true;
    }
    To &= O.Level;
    if (To == O.Level) {
        return false;
    }
    // Shared read caching goes without an acknowledgement.
    bool ack = O.Kind != OplockKind::Level2 && !(O.Kind == OplockKind::Granular && O.Level == R);
    if (!NoticeBreak_locked(O, To, ack, Work) || !ack) {
        S->Owners.erase(S->Owners.begin() + static_cast<ptrdiff_t>(Index));
        return false;
    }
    O.Breaking = true;
    O.BreakTo = To;
    return true;
}

// Resumes the parked operations once no break is under way. Caller holds
// PackageLock().
void ReleaseWaiters_locked(OplockState* S, Later& Work) {
    if (AnyBreaking(S)) {
        return;
    }
    std::vector<OplockWaiter> waiters;
    waiters.swap(S->Waiters);
    for (const OplockWaiter& w : waiters) {
        if (w.Completion == nullptr) {
            Work.push_back(
                {Deferred::What::Wake, w.Irp, STATUS_SUCCESS, 0, nullptr, nullptr, w.Done});
        } else if (Claim_locked(w.Irp)) {
            Work.push_back({Deferred::What::Resume, w.Irp, STATUS_SUCCESS, 0, w.Context,
                            w.Completion, nullptr});
        } else {
            // Its cancellation is under way: the cancel routine resumes it.
            S->Waiters.push_back(w);
        }
    }
}

// Removes owner Index (its handle is gone): its oplock IRP completes as
// broken to none, and operations waiting for its acknowledgement go on.
// Caller holds PackageLock().
void EndOwner_locked(OplockState* S, size_t Index, Later& Work) {
    OplockOwner& O = S->Owners[Index];
    NoticeBreak_locked(O, 0, false, Work);
    S->Owners.erase(S->Owners.begin() + static_cast<ptrdiff_t>(Index));
    ReleaseWaiters_locked(S, Work);
}

void CancelParked(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Later work;
    bool resumed = false;
    {
        std::lock_guard guard(PackageLock());
        auto it = Parked().find(Irp);
        ParkedIrp entry = it != Parked().end() ? it->second : ParkedIrp{nullptr, nullptr, nullptr};
        if (it != Parked().end()) {
            Parked().erase(it);
        }
        if (entry.State == nullptr && entry.Completion != nullptr) {
            // Its state went while this cancellation was under way.
            work.push_back({Deferred::What::Resume, Irp, STATUS_CANCELLED, 0, entry.Context,
                            entry.Completion, nullptr});
            resumed = true;
        } else if (entry.State != nullptr) {
            OplockState* s = entry.State;
            for (size_t i = 0; i < s->Owners.size(); ++i) {
                if (s->Owners[i].Irp == Irp) {
                    // A cancelled oplock is given up.
                    s->Owners[i].Irp = nullptr;
                    s->Owners.erase(s->Owners.begin() + static_cast<ptrdiff_t>(i));
                    ReleaseWaiters_locked(s, work);
                    break;
                }
            }
            for (size_t i = 0; i < s->Waiters.size(); ++i) {
                if (s->Waiters[i].Irp == Irp) {
                    OplockWaiter w = s->Waiters[i];
                    s->Waiters.erase(s->Waiters.begin() + static_cast<ptrdiff_t>(i));
                    work.push_back({Deferred::What::Resume, Irp, STATUS_CANCELLED, 0, w.Context,
                                    w.Completion, nullptr});
                    resumed = true;
                    break;
                }
            }
        }
    }
    RunDeferred(work);
    if (!resumed) {
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
}

bool IsOplockControl(ULONG Code) {
    switch (Code) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1:
    case FSCTL_REQUEST_OPLOCK_LEVEL_2:
    case FSCTL_REQUEST_BATCH_OPLOCK:
    case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
    case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
    case FSCTL_OPLOCK_BREAK_NOTIFY:
    case FSCTL_OPLOCK_BREAK_ACK_NO_2:
    case FSCTL_REQUEST_FILTER_OPLOCK:
    case FSCTL_REQUEST_OPLOCK:
        return true;
    default:
        return false;
    }
}

// The REQUEST_OPLOCK_INPUT_BUFFER of an FSCTL_REQUEST_OPLOCK, NULL when the
// input is too short.
const REQUEST_OPLOCK_INPUT_BUFFER* OplockInput(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.FileSystemControl.InputBufferLength <
            sizeof(REQUEST_OPLOCK_INPUT_BUFFER) ||
        Irp->AssociatedIrp.SystemBuffer == nullptr) {
        return nullptr;
    }
    return static_cast<const REQUEST_OPLOCK_INPUT_BUFFER*>(Irp->AssociatedIrp.SystemBuffer);
}

bool IsAcknowledgement(PIRP Irp, ULONG Code) {
    switch (Code) {
    case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
    case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
    case FSCTL_OPLOCK_BREAK_NOTIFY:
    case FSCTL_OPLOCK_BREAK_ACK_NO_2:
        return true;
    case FSCTL_REQUEST_OPLOCK: {
        const REQUEST_OPLOCK_INPUT_BUFFER* in = OplockInput(Irp);
        return in != nullptr && (in->Flags & REQUEST_OPLOCK_INPUT_FLAG_ACK) != 0 &&
               (in->Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST) == 0;
    }
    default:
        return false;
    }
}

// The cache levels FSCTL_REQUEST_OPLOCK may grant.
bool ValidLevel(ULONG Level) {
    return Level == R || Level == (R | W) || Level == (R | H) || Level == (R | W | H);
}

void CompleteControl(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// The level another open's oplock O may keep through the operation of
// Irp (on another file object).
ULONG LevelKept(const OplockOwner& O, PIO_STACK_LOCATION Stack) {
    switch (Stack->MajorFunction) {
    case IRP_MJ_CREATE: {
        ULONG disposition = Stack->Parameters.Create.Options >> 24;
        if (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
            disposition == FILE_OVERWRITE_IF) {
            return 0; // the data goes: no caching survives
        }
        if (O.Kind == OplockKind::Filter) {
            PIO_SECURITY_CONTEXT security = Stack->Parameters.Create.SecurityContext;
            ACCESS_MASK access = security != nullptr ? security->DesiredAccess : 0;
            bool writer = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) != 0;
            bool deniesReaders = (Stack->Parameters.Create.ShareAccess & FILE_SHARE_READ) == 0;
            return writer || deniesReaders ? 0 : O.Level;
        }
        return O.Kind == OplockKind::Granular ? O.Level & ~W : O.Level & R;
    }
    case IRP_MJ_READ:
    case IRP_MJ_FLUSH_BUFFERS:
        if (O.Kind == OplockKind::Filter) {
            return O.Level;
        }
        return O.Kind == OplockKind::Granular ? O.Level & ~W : O.Level & R;
    case IRP_MJ_WRITE:
    case IRP_MJ_LOCK_CONTROL:
        return 0;
    case IRP_MJ_SET_INFORMATION:
        switch (Stack->Parameters.SetFile.FileInformationClass) {
        case FileEndOfFileInformation:
        case FileAllocationInformation:
        case FileValidDataLengthInformation:
            return 0; // the size changes under every cache
        case FileRenameInformation:
        case FileLinkInformation:
        case FileDispositionInformation:
        case FileDispositionInformationEx:
            // The name or the file goes: cached handles must let go.
            return O.Kind == OplockKind::Granular                                ? O.Level & ~H
                   : O.Kind == OplockKind::Batch || O.Kind == OplockKind::Filter ? 0
                                                                                 : O.Level;
        default:
            return O.Level;
        }
    default:
        return O.Level;
    }
}

// Breaks what the operation conflicts with (KeptFor gives each other
// open's oplock the level it keeps) and parks or waits when a break needs
// an acknowledgement.
template <typename KeptFn>
NTSTATUS BreakAndWait(OplockState* S, PIRP Irp, ULONG Flags, PVOID Context,
                      POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                      POPLOCK_FS_PREPOST_IRP PostIrpRoutine, KeptFn KeptFor) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Later work;
    KEVENT done;
    bool waitHere = false;
    NTSTATUS result = STATUS_SUCCESS;
    {
        std::lock_guard guard(PackageLock());
        bool mustWait = false;
        for (size_t i = 0; i < S->Owners.size();) {
            OplockOwner& o = S->Owners[i];
            if (o.FileObject == stack->FileObject || o.Kind == OplockKind::Reservation) {
                ++i;
                continue;
            }
            size_t before = S->Owners.size();
            mustWait = Break_locked(S, i, KeptFor(o), work) || mustWait;
            if (S->Owners.size() == before) {
                ++i;
            }
        }
        if (!mustWait) {
            ReleaseWaiters_locked(S, work);
        } else if (Flags & OPLOCK_FLAG_COMPLETE_IF_OPLOCKED) {
            result = STATUS_OPLOCK_BREAK_IN_PROGRESS;
        } else if (CompletionRoutine != nullptr) {
            if (PostIrpRoutine != nullptr) {
                PostIrpRoutine(Context, Irp);
            }
            result = STATUS_PENDING;
            S->Waiters.push_back({Irp, Context, CompletionRoutine, nullptr});
            if (!Park_locked(S, Irp, Context, CompletionRoutine)) {
                S->Waiters.pop_back();
                work.push_back({Deferred::What::Resume, Irp, STATUS_CANCELLED, 0, Context,
                                CompletionRoutine, nullptr});
            }
        } else {
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            S->Waiters.push_back({Irp, nullptr, nullptr, &done});
            waitHere = true;
        }
    }
    RunDeferred(work);
    if (waitHere) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        result = Irp->IoStatus.Status;
    }
    return result;
}

} // namespace

void FsRtlInitializeOplock(POPLOCK Oplock) {
    if (Oplock != nullptr) {
        *Oplock = nullptr;
    }
}

void FsRtlUninitializeOplock(POPLOCK Oplock) {
    OplockState* s = StateOf("FsRtlUninitializeOplock", Oplock);
    if (s == nullptr) {
        return;
    }
    Later work;
    {
        std::lock_guard guard(PackageLock());
        __atomic_store_n(Oplock, static_cast<PVOID>(nullptr), __ATOMIC_RELEASE);
        // The file is going away: its oplocks end as broken to none and
        // the operations still waiting for a break go on.
        for (OplockOwner& o : s->Owners) {
            o.Breaking = false;
            NoticeBreak_locked(o, 0, false, work);
        }
        s->Owners.clear();
        ReleaseWaiters_locked(s, work);
        // What is left has its cancellation under way: its cancel routine
        // finds it orphaned and ends it.
        for (auto& [irp, entry] : Parked()) {
            if (entry.State == s) {
                entry.State = nullptr;
            }
        }
    }
    RunDeferred(work);
    s->Magic = 0;
    s->~OplockState();
    ExFreePoolWithTag(s, OplockTag);
}

NTSTATUS FsRtlCheckOplockEx(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID Context,
                            POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                            POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    NTSTATUS status;
    if (hosted::fault::ShouldFail("FsRtlCheckOplockEx", &status)) {
        return status;
    }
    if (Irp == nullptr || (Flags & ~KnownCheckFlags) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    bool create = stack->MajorFunction == IRP_MJ_CREATE;
    if ((Flags & (OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY | OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK)) != 0 &&
        !create) {
        return STATUS_INVALID_PARAMETER;
    }
    OplockState* s = StateOf("FsRtlCheckOplockEx", Oplock);
    if (s == nullptr) {
        return STATUS_SUCCESS;
    }
    if (Flags & OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK) {
        std::lock_guard guard(PackageLock());
        std::erase_if(s->Owners, [&](const OplockOwner& o) {
            return o.FileObject == stack->FileObject && o.Kind == OplockKind::Reservation;
        });
        return STATUS_SUCCESS;
    }
    if (stack->MajorFunction == IRP_MJ_CLEANUP) {
        // The handle is gone: whatever it held goes with it.
        Later work;
        {
            std::lock_guard guard(PackageLock());
            for (size_t i = 0; i < s->Owners.size();) {
                if (s->Owners[i].FileObject == stack->FileObject) {
                    EndOwner_locked(s, i, work);
                } else {
                    ++i;
                }
            }
        }
        RunDeferred(work);
        return STATUS_SUCCESS;
    }
    if (Flags & OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY) {
        // An open's key is its own file object, which holds no oplock yet.
        return STATUS_SUCCESS;
    }
    return BreakAndWait(s, Irp, Flags, Context, CompletionRoutine, PostIrpRoutine,
                        [&](const OplockOwner& o) { return LevelKept(o, stack); });
}

NTSTATUS FsRtlCheckOplock(POPLOCK Oplock, PIRP Irp, PVOID Context,
                          POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                          POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    return FsRtlCheckOplockEx(Oplock, Irp, 0, Context, CompletionRoutine, PostIrpRoutine);
}

NTSTATUS FsRtlOplockBreakH(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID Context,
                           POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                           POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    NTSTATUS status;
    if (hosted::fault::ShouldFail("FsRtlOplockBreakH", &status)) {
        return status;
    }
    if (Irp == nullptr || (Flags & ~OPLOCK_FLAG_BREAKING_FOR_SHARING_VIOLATION) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    OplockState* s = StateOf("FsRtlOplockBreakH", Oplock);
    if (s == nullptr) {
        return STATUS_SUCCESS;
    }
    // Cached handles keep the file open: they let go, the rest stays.
    return BreakAndWait(s, Irp, 0, Context, CompletionRoutine, PostIrpRoutine,
                        [](const OplockOwner& o) {
                            if (o.Kind == OplockKind::Batch || o.Kind == OplockKind::Filter) {
                                return 0u;
                            }
                            return o.Level & ~H;
                        });
}

namespace {

// An acknowledgement (or a notify request) of Irp's file object.
NTSTATUS Acknowledge(OplockState* S, PIRP Irp, ULONG Code) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Later work;
    NTSTATUS result;
    ULONG_PTR information = 0;
    {
        std::lock_guard guard(PackageLock());
        if (Code == FSCTL_OPLOCK_BREAK_NOTIFY) {
            // Completes once no break is under way.
            if (!AnyBreaking(S)) {
                result = STATUS_SUCCESS;
            } else {
                IoMarkIrpPending(Irp);
                POPLOCK_WAIT_COMPLETE_ROUTINE notified = [](PVOID, PIRP Waited) {
                    Waited->IoStatus.Information = 0;
                    IoCompleteRequest(Waited, IO_NO_INCREMENT);
                };
                S->Waiters.push_back({Irp, nullptr, notified, nullptr});
                if (!Park_locked(S, Irp, nullptr, notified)) {
                    S->Waiters.pop_back();
                    work.push_back({Deferred::What::Complete, Irp, STATUS_CANCELLED, 0});
                }
                result = STATUS_PENDING;
            }
        } else {
            OplockOwner* o = nullptr;
            size_t index = 0;
            for (size_t i = 0; i < S->Owners.size(); ++i) {
                if (S->Owners[i].FileObject == stack->FileObject &&
                    S->Owners[i].Kind != OplockKind::Reservation) {
                    o = &S->Owners[i];
                    index = i;
                }
            }
            bool granular = Code == FSCTL_REQUEST_OPLOCK;
            if (o == nullptr || !o->Breaking || granular != (o->Kind == OplockKind::Granular)) {
                result = STATUS_INVALID_OPLOCK_PROTOCOL; // no break of this open to acknowledge
            } else if (granular) {
                ULONG level = OplockInput(Irp)->RequestedOplockLevel;
                if (level != 0 && !ValidLevel(level)) {
                    result = STATUS_INVALID_PARAMETER;
                } else if ((level & ~o->BreakTo) != 0) {
                    result = STATUS_INVALID_OPLOCK_PROTOCOL; // more than the break left
                } else if (level == 0) {
                    S->Owners.erase(S->Owners.begin() + static_cast<ptrdiff_t>(index));
                    result = STATUS_SUCCESS;
                } else {
                    o->Level = level;
                    o->Breaking = false;
                    IoMarkIrpPending(Irp);
                    if (Park_locked(S, Irp)) {
                        o->Irp = Irp;
                        result = STATUS_PENDING;
                    } else {
                        S->Owners.erase(S->Owners.begin() + static_cast<ptrdiff_t>(index));
                        work.push_back({Deferred::What::Complete, Irp, STATUS_CANCELLED, 0});
                        result = STATUS_PENDING;
                    }
                }
            } else if (Code == FSCTL_OPLOCK_BREAK_ACKNOWLEDGE && (o->BreakTo & R) != 0) {
                // Broken to level 2: the acknowledgement is the level 2 oplock.
                o->Kind = OplockKind::Level2;
                o->Level = R;
                o->Breaking = false;
                IoMarkIrpPending(Irp);
                if (Park_locked(S, Irp)) {
                    o->Irp = Irp;
                } else {
                    S->Owners.erase(S->Owners.begin() + static_cast<ptrdiff_t>(index));
                    work.push_back({Deferred::What::Complete, Irp, STATUS_CANCELLED, 0});
                }
                result = STATUS_PENDING;
            } else {
                // To none: FSCTL_OPLOCK_BREAK_ACKNOWLEDGE of a break to none,
                // FSCTL_OPLOCK_BREAK_ACK_NO_2, FSCTL_OPBATCH_ACK_CLOSE_PENDING.
                S->Owners.erase(S->Owners.begin() + static_cast<ptrdiff_t>(index));
                result = STATUS_SUCCESS;
            }
            ReleaseWaiters_locked(S, work);
        }
    }
    if (result != STATUS_PENDING) {
        work.push_back({Deferred::What::Complete, Irp, result, information});
    }
    RunDeferred(work);
    return result;
}

// A request for an oplock by Irp's file object.
NTSTATUS Request(OplockState* S, PIRP Irp, ULONG Code, ULONG OpenCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    OplockKind kind;
    ULONG level;
    switch (Code) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1:
        kind = OplockKind::Level1;
        level = R | W;
        break;
    case FSCTL_REQUEST_OPLOCK_LEVEL_2:
        kind = OplockKind::Level2;
        level = R;
        break;
    case FSCTL_REQUEST_BATCH_OPLOCK:
        kind = OplockKind::Batch;
        level = R | W | H;
        break;
    case FSCTL_REQUEST_FILTER_OPLOCK:
        kind = OplockKind::Filter;
        level = R | H;
        break;
    default: {
        const REQUEST_OPLOCK_INPUT_BUFFER* in = OplockInput(Irp);
        if (in == nullptr) {
            CompleteControl(Irp, STATUS_BUFFER_TOO_SMALL);
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (!ValidLevel(in->RequestedOplockLevel)) {
            CompleteControl(Irp, STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
        kind = OplockKind::Granular;
        level = in->RequestedOplockLevel;
        break;
    }
    }
    OplockOwner wanted{stack->FileObject, kind, level, false, Irp, false, 0};
    bool exclusive = Exclusive(wanted);
    NTSTATUS result = STATUS_OPLOCK_NOT_GRANTED;
    {
        std::lock_guard guard(PackageLock());
        // OpenCount: the open handles for an exclusive request (only the
        // requester's may be open), the byte-range locks for a shared one.
        bool grantable = !AnyBreaking(S) && (exclusive ? OpenCount <= 1 : OpenCount == 0);
        for (const OplockOwner& o : S->Owners) {
            if (o.Kind == OplockKind::Reservation) {
                continue;
            }
            // One oplock per open, and an exclusive one shares with none.
            if (o.FileObject == stack->FileObject || exclusive || Exclusive(o)) {
                grantable = false;
            }
        }
        if (grantable) {
            IoMarkIrpPending(Irp);
            if (Park_locked(S, Irp)) {
                // The oplock takes the place of the open's reservation.
                std::erase_if(S->Owners, [&](const OplockOwner& o) {
                    return o.FileObject == stack->FileObject && o.Kind == OplockKind::Reservation;
                });
                S->Owners.push_back(wanted);
                return STATUS_PENDING;
            }
            CompleteControl(Irp, STATUS_CANCELLED);
            return STATUS_PENDING;
        }
    }
    CompleteControl(Irp, result);
    return result;
}

} // namespace

NTSTATUS FsRtlOplockFsctrl(POPLOCK Oplock, PIRP Irp, ULONG OpenCount) {
    if (Irp == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        // The atomic request of an open: reserve the oplock for this open.
        ULONG options = stack->Parameters.Create.Options & FILE_VALID_OPTION_FLAGS;
        if ((options & FILE_OPEN_REQUIRING_OPLOCK) == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status;
        if (hosted::fault::ShouldFail("FsRtlOplockFsctrl", &status)) {
            return status;
        }
        std::lock_guard guard(PackageLock());
        OplockState* s = EnsureState_locked("FsRtlOplockFsctrl", Oplock);
        if (s == nullptr) {
            return Oplock != nullptr && *Oplock == nullptr ? STATUS_INSUFFICIENT_RESOURCES
                                                           : STATUS_INVALID_PARAMETER;
        }
        // The file object of an open is new: a claim under its address is
        // left from an earlier file object whose handle was never checked
        // at cleanup, or from an earlier pass of this open, and gives way.
        for (OplockOwner& o : s->Owners) {
            if (o.FileObject == stack->FileObject) {
                o = OplockOwner{
                    stack->FileObject, OplockKind::Reservation, 0, true, nullptr, false, 0};
                return STATUS_SUCCESS;
            }
        }
        s->Owners.push_back(
            OplockOwner{stack->FileObject, OplockKind::Reservation, 0, true, nullptr, false, 0});
        return STATUS_SUCCESS;
    }
    if (stack->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL ||
        !IsOplockControl(stack->Parameters.FileSystemControl.FsControlCode)) {
        return STATUS_INVALID_PARAMETER;
    }
    // An oplock control belongs to the package from here on.
    ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    bool ack = IsAcknowledgement(Irp, code);
    OplockState* s;
    {
        std::lock_guard guard(PackageLock());
        s = ack ? StateOf("FsRtlOplockFsctrl", Oplock)
                : EnsureState_locked("FsRtlOplockFsctrl", Oplock);
    }
    if (s == nullptr) {
        NTSTATUS result = ack ? (code == FSCTL_OPLOCK_BREAK_NOTIFY ? STATUS_SUCCESS
                                                                   : STATUS_INVALID_OPLOCK_PROTOCOL)
                              : STATUS_INSUFFICIENT_RESOURCES;
        CompleteControl(Irp, result);
        return result;
    }
    if (!ack && code == FSCTL_REQUEST_OPLOCK) {
        const REQUEST_OPLOCK_INPUT_BUFFER* in = OplockInput(Irp);
        NTSTATUS refused = in == nullptr ? STATUS_BUFFER_TOO_SMALL
                           : (in->Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST) == 0
                               ? STATUS_INVALID_PARAMETER // neither request nor acknowledgement
                               : STATUS_SUCCESS;
        if (refused != STATUS_SUCCESS) {
            CompleteControl(Irp, refused);
            return refused;
        }
    }
    return ack ? Acknowledge(s, Irp, code) : Request(s, Irp, code, OpenCount);
}

BOOLEAN FsRtlOplockIsSharedRequest(PIRP Irp) {
    if (Irp == nullptr) {
        return FALSE;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL) {
        return FALSE;
    }
    ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    if (code == FSCTL_REQUEST_OPLOCK_LEVEL_2) {
        return TRUE;
    }
    if (code != FSCTL_REQUEST_OPLOCK) {
        return FALSE;
    }
    const REQUEST_OPLOCK_INPUT_BUFFER* in = OplockInput(Irp);
    return in != nullptr && (in->Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST) != 0 &&
           (in->RequestedOplockLevel & OPLOCK_LEVEL_CACHE_WRITE) == 0;
}

BOOLEAN FsRtlOplockIsFastIoPossible(POPLOCK Oplock) {
    OplockState* s = StateOf("FsRtlOplockIsFastIoPossible", Oplock);
    if (s == nullptr) {
        return TRUE;
    }
    std::lock_guard guard(PackageLock());
    return s->Waiters.empty() && !AnyBreaking(s) ? TRUE : FALSE;
}

BOOLEAN FsRtlCurrentBatchOplock(POPLOCK Oplock) {
    OplockState* s = StateOf("FsRtlCurrentBatchOplock", Oplock);
    if (s == nullptr) {
        return FALSE;
    }
    std::lock_guard guard(PackageLock());
    for (const OplockOwner& o : s->Owners) {
        if ((o.Level & (R | H)) == (R | H)) {
            return TRUE;
        }
    }
    return FALSE;
}
