// Directory change notification: the watches a file system parks its
// IRP_MN_NOTIFY_CHANGE_DIRECTORY requests on (FsRtlNotifyFullChangeDirectory),
// the reports of changes that complete them (FsRtlNotifyFullReportChange),
// and the cleanup of one handle's watch or of a whole volume's.
//
// A watch belongs to one handle context (FsContext) and lives on the file
// system's notify list from its first request until its cleanup. Between
// requests it keeps the changes it hears, up to the size of the last
// request's buffer; what does not fit is lost and the next request learns
// so from STATUS_NOTIFY_ENUM_DIR. One package-wide lock guards every watch,
// every list the package touches and the table of parked requests, so a
// cancel routine finds its request's watch without reaching a sync or a
// list that may be gone. Requests are always completed after that lock is
// dropped: their completion routines may call the package again.
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hosted/verifier.h"
#include "notify_sync.h"
#include "platform/io.h"
#include "platform/mm.h"
#include "platform/rtl.h"
#include "platform/se.h"

namespace {

constexpr uint64_t WatchMagic = 0x4843544159464E4Eull; // "NNFYATCH"

struct Watch {
    LIST_ENTRY Links; // on the file system's notify list; under PackageLock()
    uint64_t Magic;
    PNOTIFY_SYNC Sync;                   // the list's sync, fixed
    PVOID FsContext;                     // the handle context it belongs to, fixed
    PSTRING Directory;                   // the file system's name of the directory, by pointer
    bool WatchTree;                      // fixed
    bool IgnoreBuffer;                   // fixed
    ULONG Filter;                        // FILE_NOTIFY_CHANGE_* bits, fixed
    PCHECK_FOR_TRAVERSE_ACCESS Traverse; // may be NULL, fixed
    PSECURITY_SUBJECT_CONTEXT Subject;   // handed to Traverse, owned; fixed
    bool DeletePending;                  // under PackageLock()
    std::deque<PIRP> Parked;             // requests waiting, oldest first; under PackageLock()
    std::vector<UCHAR> Buffered;         // FILE_NOTIFY_INFORMATION chain; under PackageLock()
    size_t LastEntry = 0;                // offset of the chain's last entry; under PackageLock()
    ULONG BufferLimit = 0;               // the last request's buffer size; under PackageLock()
    bool Overflowed = false;             // changes were lost; under PackageLock()
};

// A request taken out of the package, completed once the lock is dropped.
struct Finished {
    PIRP Irp;
    NTSTATUS Status;
    std::vector<UCHAR> Data; // FILE_NOTIFY_INFORMATION entries for a success
};

std::recursive_mutex& PackageLock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

// Every live watch, and every parked request with its watch; under
// PackageLock().
std::unordered_set<Watch*>& Watches() {
    static auto* watches = new std::unordered_set<Watch*>;
    return *watches;
}
std::unordered_map<PIRP, Watch*>& ParkedRequests() {
    static auto* parked = new std::unordered_map<PIRP, Watch*>;
    return *parked;
}

// Checks the sync and the list; FALSE (reported) when either is unusable.
bool CheckArguments(const char* Call, PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList) {
    if (!hosted::fsrtl::IsNotifySync(NotifySync)) {
        hosted::verifier::Report(Call, NotifySync, "notify sync",
                                 "not a sync from FsRtlNotifyInitializeSync (or freed)");
        return false;
    }
    // The head changes under the package lock as watches come and go.
    std::lock_guard Guard(PackageLock());
    if (NotifyList == nullptr || NotifyList->Flink == nullptr || NotifyList->Blink == nullptr) {
        hosted::verifier::Report(Call, NotifyList, "notify list",
                                 "not an initialised list head (InitializeListHead)");
        return false;
    }
    return true;
}

// The package's watches on the list, in order. Stops at (and reports) an
// entry the package did not put there. Caller holds PackageLock().
std::vector<Watch*> WatchesOn_locked(const char* Call, PLIST_ENTRY NotifyList) {
    std::vector<Watch*> Found;
    for (PLIST_ENTRY Entry = NotifyList->Flink; Entry != NotifyList; Entry = Entry->Flink) {
        auto* W = CONTAINING_RECORD(Entry, Watch, Links);
        if (Watches().count(W) == 0 || W->Magic != WatchMagic) {
            hosted::verifier::Report(Call, NotifyList, "notify list",
                                     "holds entries the notify package did not put there");
            break;
        }
        Found.push_back(W);
    }
    return Found;
}

ULONG RequestLength(PIRP Irp) {
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.NotifyDirectory.Length;
}

// Drops a parked request from the watch and the table. Caller holds
// PackageLock().
void Forget_locked(Watch* W, PIRP Irp) {
    ParkedRequests().erase(Irp);
    for (auto It = W->Parked.begin(); It != W->Parked.end(); ++It) {
        if (*It == Irp) {
            W->Parked.erase(It);
            break;
        }
    }
}

// Takes a parked request back from its cancel routine. FALSE when its
// cancellation got there first: the request is dropped from the watch all
// the same, and its cancel routine, waiting for the lock, completes it.
// Caller holds PackageLock().
bool Claim_locked(Watch* W, PIRP Irp) {
    bool Claimed = IoSetCancelRoutine(Irp, nullptr) != nullptr;
    Forget_locked(W, Irp);
    return Claimed;
}

// Claims every parked request of the watch and finishes it with Status.
void FinishAll_locked(Watch* W, NTSTATUS Status, std::vector<Finished>& Done) {
    std::deque<PIRP> Requests = W->Parked;
    for (PIRP Irp : Requests) {
        if (Claim_locked(W, Irp)) {
            Done.push_back({Irp, Status, {}});
        }
    }
}

void FreeWatch_locked(Watch* W) {
    RemoveEntryList(&W->Links);
    Watches().erase(W);
    W->Magic = 0;
    if (W->Subject != nullptr) {
        SeReleaseSubjectContext(W->Subject);
        ExFreePool(W->Subject);
    }
    delete W;
}

// The caller's buffer of a notify request: its MDL, its system buffer (a
// buffered device), else the caller's own memory.
PVOID RequestBuffer(PIRP Irp) {
    if (Irp->MdlAddress != nullptr) {
        return MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    }
    if (Irp->AssociatedIrp.SystemBuffer != nullptr) {
        return Irp->AssociatedIrp.SystemBuffer;
    }
    return Irp->UserBuffer;
}

void Complete(Finished& F) {
    ULONG_PTR Information = 0;
    NTSTATUS Status = F.Status;
    if (Status == STATUS_SUCCESS && !F.Data.empty()) {
        PVOID Buffer = RequestBuffer(F.Irp);
        if (Buffer == nullptr || F.Data.size() > RequestLength(F.Irp)) {
            Status = STATUS_NOTIFY_ENUM_DIR;
        } else {
            memcpy(Buffer, F.Data.data(), F.Data.size());
            Information = F.Data.size();
        }
    }
    F.Irp->IoStatus.Status = Status;
    F.Irp->IoStatus.Information = Information;
    IoCompleteRequest(F.Irp, IO_NO_INCREMENT);
}

void CompleteAll(std::vector<Finished>& Done) {
    for (Finished& F : Done) {
        Complete(F);
    }
}

void CancelWatchRequest(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    {
        std::lock_guard Guard(PackageLock());
        // Not found: a report or a cleanup dropped it from its watch already.
        auto It = ParkedRequests().find(Irp);
        if (It != ParkedRequests().end()) {
            Forget_locked(It->second, Irp);
        }
    }
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// The changes waiting in the watch, handed to a request of Length bytes:
// all of them, or STATUS_NOTIFY_ENUM_DIR when they were lost or do not fit.
// FALSE when nothing is waiting. Caller holds PackageLock().
bool TakeWaiting_locked(Watch* W, ULONG Length, Finished& Out) {
    if (!W->Overflowed && W->Buffered.empty()) {
        return false;
    }
    if (W->Overflowed || W->Buffered.size() > Length) {
        Out.Status = STATUS_NOTIFY_ENUM_DIR;
    } else {
        Out.Status = STATUS_SUCCESS;
        Out.Data.swap(W->Buffered);
    }
    W->Buffered.clear();
    W->LastEntry = 0;
    W->Overflowed = false;
    return true;
}

// --- Names -------------------------------------------------------------

// A counted UTF-16 name as the file system hands it (cast to PSTRING).
struct Name {
    const WCHAR* Chars;
    size_t Count;
};

Name NameOf(PSTRING S) {
    return {reinterpret_cast<const WCHAR*>(S->Buffer), S->Length / sizeof(WCHAR)};
}

bool SameChars(const WCHAR* A, const WCHAR* B, size_t Count) {
    for (size_t I = 0; I < Count; ++I) {
        if (A[I] != B[I] && RtlUpcaseUnicodeChar(A[I]) != RtlUpcaseUnicodeChar(B[I])) {
            return false;
        }
    }
    return true;
}

// A directory name without its trailing separator (the root stays "\").
Name TrimDirectory(Name N) {
    if (N.Count > 1 && N.Chars[N.Count - 1] == u'\\') {
        --N.Count;
    }
    return N;
}

// Where the changed file's parent Parent lies from the watched directory
// Directory: Depth 0 for the directory itself, 1 below it, -1 outside.
// Below: the part of Parent under Directory (without a leading separator).
int PlaceOf(Name Directory, Name Parent, Name& Below) {
    if (Parent.Count == Directory.Count) {
        return SameChars(Parent.Chars, Directory.Chars, Parent.Count) ? 0 : -1;
    }
    bool Root = Directory.Count == 1 && Directory.Chars[0] == u'\\';
    size_t Skip = Root ? 1 : Directory.Count + 1;
    if (Parent.Count < Skip || !SameChars(Parent.Chars, Directory.Chars, Directory.Count) ||
        (!Root && Parent.Chars[Directory.Count] != u'\\')) {
        return -1;
    }
    Below = {Parent.Chars + Skip, Parent.Count - Skip};
    return 1;
}

// Appends one FILE_NOTIFY_INFORMATION entry to a chain. Entries start on
// 4-byte boundaries; the previous last entry is linked to the new one.
void AppendEntry(std::vector<UCHAR>& Chain, size_t& LastEntry, ULONG Action,
                 const std::vector<WCHAR>& Relative) {
    size_t Start = 0;
    if (!Chain.empty()) {
        Start = (Chain.size() + 3) & ~size_t(3);
        ULONG Next = static_cast<ULONG>(Start - LastEntry);
        memcpy(Chain.data() + LastEntry + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset), &Next,
               sizeof(Next));
    }
    ULONG Bytes = static_cast<ULONG>(Relative.size() * sizeof(WCHAR));
    Chain.resize(Start + offsetof(FILE_NOTIFY_INFORMATION, FileName) + Bytes, 0);
    FILE_NOTIFY_INFORMATION Header{};
    Header.Action = Action;
    Header.FileNameLength = Bytes;
    memcpy(Chain.data() + Start, &Header, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    if (Bytes != 0) {
        memcpy(Chain.data() + Start + offsetof(FILE_NOTIFY_INFORMATION, FileName), Relative.data(),
               Bytes);
    }
    LastEntry = Start;
}

size_t EntrySize(size_t Used, size_t NameChars) {
    size_t Start = Used == 0 ? 0 : (Used + 3) & ~size_t(3);
    return Start + offsetof(FILE_NOTIFY_INFORMATION, FileName) + NameChars * sizeof(WCHAR);
}

// Hands one change to a watch: to its oldest parked request that can be
// claimed, else into its buffer. Caller holds PackageLock().
void Deliver_locked(Watch* W, ULONG Action, const std::vector<WCHAR>& Relative,
                    std::vector<Finished>& Done) {
    while (!W->Parked.empty()) {
        PIRP Irp = W->Parked.front();
        if (!Claim_locked(W, Irp)) {
            continue; // its cancel routine completes it
        }
        // A parked request means nothing was waiting in the buffer.
        Finished F{Irp, STATUS_SUCCESS, {}};
        if (W->IgnoreBuffer || EntrySize(0, Relative.size()) > RequestLength(Irp)) {
            F.Status = STATUS_NOTIFY_ENUM_DIR;
        } else {
            size_t Last = 0;
            AppendEntry(F.Data, Last, Action, Relative);
        }
        Done.push_back(std::move(F));
        return;
    }
    if (W->Overflowed) {
        return;
    }
    if (W->IgnoreBuffer || EntrySize(W->Buffered.size(), Relative.size()) > W->BufferLimit) {
        W->Overflowed = true;
        W->Buffered.clear();
        W->LastEntry = 0;
        return;
    }
    AppendEntry(W->Buffered, W->LastEntry, Action, Relative);
}

} // namespace

void FsRtlNotifyFullChangeDirectory(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList,
                                    PVOID FsContext, PSTRING FullDirectoryName, BOOLEAN WatchTree,
                                    BOOLEAN IgnoreBuffer, ULONG CompletionFilter, PIRP NotifyIrp,
                                    PCHECK_FOR_TRAVERSE_ACCESS TraverseCallback,
                                    PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    const char* Call = "FsRtlNotifyFullChangeDirectory";
    auto ReleaseSubject = [&] {
        if (SubjectContext != nullptr) {
            SeReleaseSubjectContext(SubjectContext);
            ExFreePool(SubjectContext);
        }
    };
    if (!CheckArguments(Call, NotifySync, NotifyList)) {
        ReleaseSubject();
        return;
    }
    std::vector<Finished> Done;
    {
        std::lock_guard Guard(PackageLock());
        Watch* W = nullptr;
        for (Watch* Each : WatchesOn_locked(Call, NotifyList)) {
            if (Each->FsContext == FsContext) {
                W = Each;
                break;
            }
        }
        if (NotifyIrp == nullptr) {
            // The directory is being deleted: its watchers learn so now and
            // with every later request.
            if (W != nullptr) {
                W->DeletePending = true;
                FinishAll_locked(W, STATUS_DELETE_PENDING, Done);
            }
            ReleaseSubject();
        } else {
            IoMarkIrpPending(NotifyIrp);
            PFILE_OBJECT File = IoGetCurrentIrpStackLocation(NotifyIrp)->FileObject;
            Finished F{NotifyIrp, STATUS_SUCCESS, {}};
            bool Answered = true;
            if (File != nullptr &&
                ((__atomic_load_n(&File->Flags, __ATOMIC_RELAXED) & FO_CLEANUP_COMPLETE) ||
                 hosted::io::CleanupStarted(File))) {
                F.Status = STATUS_NOTIFY_CLEANUP;
                ReleaseSubject();
            } else if (W == nullptr &&
                       (FullDirectoryName == nullptr || (FullDirectoryName->Length & 1) ||
                        (FullDirectoryName->Length != 0 && FullDirectoryName->Buffer == nullptr) ||
                        CompletionFilter == 0 || (CompletionFilter & ~FILE_NOTIFY_VALID_MASK))) {
                hosted::verifier::Report(Call, NotifyIrp, "watch",
                                         "no directory name, or a filter with no or unknown bits");
                F.Status = STATUS_INVALID_PARAMETER;
                ReleaseSubject();
            } else {
                if (W == nullptr) {
                    W = new Watch;
                    W->Magic = WatchMagic;
                    W->Sync = NotifySync;
                    W->FsContext = FsContext;
                    W->Directory = FullDirectoryName;
                    W->WatchTree = WatchTree != FALSE;
                    W->IgnoreBuffer = IgnoreBuffer != FALSE;
                    W->Filter = CompletionFilter;
                    W->Traverse = TraverseCallback;
                    W->Subject = SubjectContext;
                    W->DeletePending = false;
                    InsertTailList(NotifyList, &W->Links);
                    Watches().insert(W);
                } else {
                    ReleaseSubject();
                }
                W->BufferLimit = RequestLength(NotifyIrp);
                if (W->DeletePending) {
                    F.Status = STATUS_DELETE_PENDING;
                } else if (!TakeWaiting_locked(W, RequestLength(NotifyIrp), F)) {
                    Answered = false;
                    W->Parked.push_back(NotifyIrp);
                    ParkedRequests()[NotifyIrp] = W;
                    IoSetCancelRoutine(NotifyIrp, CancelWatchRequest);
                    if (__atomic_load_n(&NotifyIrp->Cancel, __ATOMIC_SEQ_CST) &&
                        Claim_locked(W, NotifyIrp)) {
                        // Cancelled before it was parked.
                        F.Status = STATUS_CANCELLED;
                        Answered = true;
                    }
                }
            }
            if (Answered) {
                Done.push_back(std::move(F));
            }
        }
    }
    CompleteAll(Done);
}

void FsRtlNotifyCleanup(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PVOID FsContext) {
    if (!CheckArguments("FsRtlNotifyCleanup", NotifySync, NotifyList)) {
        return;
    }
    std::vector<Finished> Done;
    {
        std::lock_guard Guard(PackageLock());
        for (Watch* W : WatchesOn_locked("FsRtlNotifyCleanup", NotifyList)) {
            if (W->FsContext == FsContext) {
                FinishAll_locked(W, STATUS_NOTIFY_CLEANUP, Done);
                FreeWatch_locked(W);
            }
        }
    }
    CompleteAll(Done);
}

void FsRtlNotifyCleanupAll(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList) {
    if (!CheckArguments("FsRtlNotifyCleanupAll", NotifySync, NotifyList)) {
        return;
    }
    std::vector<Finished> Done;
    {
        std::lock_guard Guard(PackageLock());
        for (Watch* W : WatchesOn_locked("FsRtlNotifyCleanupAll", NotifyList)) {
            FinishAll_locked(W, STATUS_NOTIFY_CLEANUP, Done);
            FreeWatch_locked(W);
        }
    }
    CompleteAll(Done);
}

void FsRtlNotifyFullReportChange(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList,
                                 PSTRING FullTargetName, USHORT TargetNameOffset,
                                 PSTRING StreamName, PSTRING NormalizedParentName,
                                 ULONG FilterMatch, ULONG Action, PVOID TargetContext) {
    const char* Call = "FsRtlNotifyFullReportChange";
    if (!CheckArguments(Call, NotifySync, NotifyList)) {
        return;
    }
    if (FullTargetName == nullptr || TargetNameOffset > FullTargetName->Length ||
        (TargetNameOffset & 1) || (FullTargetName->Length & 1) ||
        (FullTargetName->Length != 0 && FullTargetName->Buffer == nullptr)) {
        hosted::verifier::Report(Call, FullTargetName, "name",
                                 "the target name is missing or shorter than its offset");
        return;
    }
    if ((FilterMatch & ~FILE_NOTIFY_VALID_MASK) != 0 || Action == 0 ||
        Action > FILE_ACTION_MODIFIED_STREAM) {
        hosted::verifier::Report(Call, FullTargetName, "change", "unknown filter bits or action");
        return;
    }
    Name Full = NameOf(FullTargetName);
    size_t Offset = TargetNameOffset / sizeof(WCHAR);
    Name Target{Full.Chars + Offset, Full.Count - Offset};
    Name Parent{Full.Chars, Offset};
    if (NormalizedParentName != nullptr && NormalizedParentName->Buffer != nullptr) {
        Parent = NameOf(NormalizedParentName);
    }
    Parent = TrimDirectory(Parent);
    Name Stream{nullptr, 0};
    if (StreamName != nullptr && StreamName->Buffer != nullptr && StreamName->Length != 0) {
        Stream = NameOf(StreamName);
    }

    std::vector<Finished> Done;
    {
        std::lock_guard Guard(PackageLock());
        for (Watch* W : WatchesOn_locked(Call, NotifyList)) {
            if ((W->Filter & FilterMatch) == 0 || W->DeletePending) {
                continue;
            }
            Name Below{nullptr, 0};
            int Depth = PlaceOf(TrimDirectory(NameOf(W->Directory)), Parent, Below);
            if (Depth < 0 || (Depth > 0 && !W->WatchTree)) {
                continue;
            }
            if (Depth > 0 && W->Traverse != nullptr &&
                !W->Traverse(W->FsContext, TargetContext, W->Subject)) {
                continue;
            }
            std::vector<WCHAR> Relative;
            if (Depth > 0) {
                Relative.assign(Below.Chars, Below.Chars + Below.Count);
                Relative.push_back(u'\\');
            }
            Relative.insert(Relative.end(), Target.Chars, Target.Chars + Target.Count);
            if (Stream.Count != 0) {
                Relative.push_back(u':');
                Relative.insert(Relative.end(), Stream.Chars, Stream.Chars + Stream.Count);
            }
            Deliver_locked(W, Action, Relative, Done);
        }
    }
    CompleteAll(Done);
}

namespace hosted::fsrtl {

size_t WatchesOfSync(PNOTIFY_SYNC NotifySync) {
    std::lock_guard Guard(PackageLock());
    size_t Count = 0;
    for (Watch* W : Watches()) {
        Count += W->Sync == NotifySync ? 1 : 0;
    }
    return Count;
}

void NotifyLeaks(std::vector<std::string>& Leaks) {
    std::lock_guard Guard(PackageLock());
    for (Watch* W : Watches()) {
        char Line[160];
        std::snprintf(Line, sizeof(Line),
                      "change-notify watch of context %p never cleaned up (FsRtlNotifyCleanup)",
                      W->FsContext);
        Leaks.push_back(Line);
    }
}

void ResetNotify() {
    std::lock_guard Guard(PackageLock());
    // Watches of an earlier boot are forgotten, not freed: their lists
    // belonged to drivers that are gone.
    Watches().clear();
    ParkedRequests().clear();
}

} // namespace hosted::fsrtl
