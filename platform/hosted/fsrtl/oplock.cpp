// The FsRtl oplock package: the calls a file system makes on its FCB's
// OPLOCK when files are opened, read, written, cleaned up and when oplocks
// are requested. A file without oplock state (the OPLOCK pointer NULL) has
// no oplocks: every check lets the operation go on. Opens with
// FILE_OPEN_REQUIRING_OPLOCK leave an atomic reservation, backed out when
// the open fails and dropped at cleanup. Granting oplocks by the oplock
// controls, breaking them and acknowledgements are not built yet: requests
// are answered STATUS_OPLOCK_NOT_GRANTED and acknowledgements
// STATUS_INVALID_OPLOCK_PROTOCOL, so nothing ever has to wait.
#include <new>

#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "oplock_state.h"

using hosted::fsrtl::OplockMagic;
using hosted::fsrtl::OplockOwner;
using hosted::fsrtl::OplockState;
using hosted::fsrtl::OplockTag;

namespace {

constexpr ULONG KnownCheckFlags =
    OPLOCK_FLAG_COMPLETE_IF_OPLOCKED | OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY |
    OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK | OPLOCK_FLAG_IGNORE_OPLOCK_KEYS |
    OPLOCK_FLAG_PARENT_OBJECT | OPLOCK_FLAG_CLOSING_DELETE_ON_CLOSE |
    OPLOCK_FLAG_REMOVING_FILE_OR_LINK | OPLOCK_FLAG_IGNORE_OPLOCK_KEYS_FOR_INTENDED_OPLOCKS;

// The state behind an OPLOCK, NULL when the file has none. A pointer that
// is not a live state is reported and treated as none.
OplockState* StateOf(const char* Call, POPLOCK Oplock) {
    if (Oplock == nullptr) {
        hosted::verifier::Report(Call, Oplock, "oplock", "NULL OPLOCK pointer");
        return nullptr;
    }
    auto* s = static_cast<OplockState*>(*Oplock);
    if (s != nullptr && s->Magic != OplockMagic) {
        hosted::verifier::Report(Call, s, "oplock",
                                 "not oplock state (never initialised, or freed)");
        return nullptr;
    }
    return s;
}

OplockState* MakeState(POPLOCK Oplock) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(OplockState), OplockTag);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* s = new (memory) OplockState;
    s->Magic = OplockMagic;
    *Oplock = s;
    return s;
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
        return in != nullptr && (in->Flags & REQUEST_OPLOCK_INPUT_FLAG_ACK) != 0;
    }
    default:
        return false;
    }
}

void CompleteControl(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Removes the claims of FileObject (atomic ones only when AtomicOnly).
void DropOwner(OplockState* s, PFILE_OBJECT FileObject, bool AtomicOnly) {
    std::lock_guard guard(s->Lock);
    auto& owners = s->Owners;
    for (size_t i = 0; i < owners.size();) {
        if (owners[i].FileObject == FileObject && (!AtomicOnly || owners[i].Atomic)) {
            owners.erase(owners.begin() + static_cast<ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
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
    *Oplock = nullptr;
    std::vector<hosted::fsrtl::OplockWaiter> waiters;
    {
        std::lock_guard guard(s->Lock);
        waiters.swap(s->Waiters);
    }
    // Operations still waiting for a break go on: the file is going away.
    for (auto& w : waiters) {
        w.Irp->IoStatus.Status = STATUS_SUCCESS;
        if (w.Completion != nullptr) {
            w.Completion(w.Context, w.Irp);
        } else if (w.Done != nullptr) {
            KeSetEvent(w.Done, IO_NO_INCREMENT, FALSE);
        }
    }
    s->Magic = 0;
    s->~OplockState();
    ExFreePoolWithTag(s, OplockTag);
}

NTSTATUS FsRtlCheckOplockEx(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID,
                            POPLOCK_WAIT_COMPLETE_ROUTINE, POPLOCK_FS_PREPOST_IRP) {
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
        DropOwner(s, stack->FileObject, true);
        return STATUS_SUCCESS;
    }
    if (stack->MajorFunction == IRP_MJ_CLEANUP) {
        // The handle is gone: whatever it held goes with it.
        DropOwner(s, stack->FileObject, false);
        return STATUS_SUCCESS;
    }
    // Only reservations exist so far, and a reservation breaks nothing:
    // every key check passes and no operation has to wait.
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlCheckOplock(POPLOCK Oplock, PIRP Irp, PVOID Context,
                          POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                          POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    return FsRtlCheckOplockEx(Oplock, Irp, 0, Context, CompletionRoutine, PostIrpRoutine);
}

NTSTATUS FsRtlOplockBreakH(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID,
                           POPLOCK_WAIT_COMPLETE_ROUTINE, POPLOCK_FS_PREPOST_IRP) {
    NTSTATUS status;
    if (hosted::fault::ShouldFail("FsRtlOplockBreakH", &status)) {
        return status;
    }
    if (Irp == nullptr || (Flags & ~OPLOCK_FLAG_BREAKING_FOR_SHARING_VIOLATION) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    StateOf("FsRtlOplockBreakH", Oplock);
    // No handle caching is ever granted yet, so there is nothing to break.
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlOplockFsctrl(POPLOCK Oplock, PIRP Irp, ULONG) {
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
        OplockState* s = StateOf("FsRtlOplockFsctrl", Oplock);
        if (s == nullptr && Oplock != nullptr && *Oplock == nullptr) {
            s = MakeState(Oplock);
            if (s == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        if (s == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        std::lock_guard guard(s->Lock);
        // The file object of an open is new: a claim under its address is
        // left from an earlier file object whose handle was never checked
        // at cleanup, or from an earlier pass of this open, and gives way.
        for (OplockOwner& o : s->Owners) {
            if (o.FileObject == stack->FileObject) {
                o = OplockOwner{stack->FileObject, 0, true};
                return STATUS_SUCCESS;
            }
        }
        s->Owners.push_back(OplockOwner{stack->FileObject, 0, true});
        return STATUS_SUCCESS;
    }
    if (stack->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL ||
        !IsOplockControl(stack->Parameters.FileSystemControl.FsControlCode)) {
        return STATUS_INVALID_PARAMETER;
    }
    // An oplock control belongs to the package from here on.
    StateOf("FsRtlOplockFsctrl", Oplock);
    NTSTATUS result = IsAcknowledgement(Irp, stack->Parameters.FileSystemControl.FsControlCode)
                          ? STATUS_INVALID_OPLOCK_PROTOCOL
                          : STATUS_OPLOCK_NOT_GRANTED;
    CompleteControl(Irp, result);
    return result;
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
    std::lock_guard guard(s->Lock);
    return s->Waiters.empty() ? TRUE : FALSE;
}

BOOLEAN FsRtlCurrentBatchOplock(POPLOCK Oplock) {
    OplockState* s = StateOf("FsRtlCurrentBatchOplock", Oplock);
    if (s == nullptr) {
        return FALSE;
    }
    std::lock_guard guard(s->Lock);
    for (const OplockOwner& o : s->Owners) {
        if ((o.Level & (OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE)) ==
            (OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE)) {
            return TRUE;
        }
    }
    return FALSE;
}
