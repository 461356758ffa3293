// Directory change notification: the calls a file system makes when a
// handle is cleaned up, when its volume goes away, and when it reports a
// change. Watches are parked on the file system's notify list under its
// NotifySync; parking them (FsRtlNotifyFullChangeDirectory) comes with the
// directory-watch requests, so today every list is empty and these calls
// only check their arguments and take the sync as Windows does.
#include "hosted/verifier.h"
#include "notify_sync.h"
#include "platform/io.h"

namespace {

// Checks the sync and the list; FALSE (reported) when either is unusable.
bool CheckArguments(const char* Call, PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList) {
    if (!hosted::fsrtl::IsNotifySync(NotifySync)) {
        hosted::verifier::Report(Call, NotifySync, "notify sync",
                                 "not a sync from FsRtlNotifyInitializeSync (or freed)");
        return false;
    }
    if (NotifyList == nullptr || NotifyList->Flink == nullptr || NotifyList->Blink == nullptr) {
        hosted::verifier::Report(Call, NotifyList, "notify list",
                                 "not an initialised list head (InitializeListHead)");
        return false;
    }
    return true;
}

// Nothing but the package's own watches may be on the list; none exist
// yet, so any entry is the file system's mistake.
void CheckEmpty(const char* Call, PLIST_ENTRY NotifyList) {
    if (!IsListEmpty(NotifyList)) {
        hosted::verifier::Report(Call, NotifyList, "notify list",
                                 "holds entries the notify package did not put there");
    }
}

} // namespace

void FsRtlNotifyCleanup(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PVOID) {
    if (!CheckArguments("FsRtlNotifyCleanup", NotifySync, NotifyList)) {
        return;
    }
    std::lock_guard guard(NotifySync->Lock);
    CheckEmpty("FsRtlNotifyCleanup", NotifyList);
}

void FsRtlNotifyCleanupAll(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList) {
    if (!CheckArguments("FsRtlNotifyCleanupAll", NotifySync, NotifyList)) {
        return;
    }
    std::lock_guard guard(NotifySync->Lock);
    CheckEmpty("FsRtlNotifyCleanupAll", NotifyList);
}

void FsRtlNotifyFullReportChange(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList,
                                 PSTRING FullTargetName, USHORT TargetNameOffset, PSTRING, PSTRING,
                                 ULONG FilterMatch, ULONG Action, PVOID) {
    if (!CheckArguments("FsRtlNotifyFullReportChange", NotifySync, NotifyList)) {
        return;
    }
    if (FullTargetName == nullptr || TargetNameOffset > FullTargetName->Length ||
        (FullTargetName->Length != 0 && FullTargetName->Buffer == nullptr)) {
        hosted::verifier::Report("FsRtlNotifyFullReportChange", FullTargetName, "name",
                                 "the target name is missing or shorter than its offset");
        return;
    }
    if ((FilterMatch & ~FILE_NOTIFY_VALID_MASK) != 0 || Action == 0 ||
        Action > FILE_ACTION_MODIFIED_STREAM) {
        hosted::verifier::Report("FsRtlNotifyFullReportChange", FullTargetName, "change",
                                 "unknown filter bits or action");
        return;
    }
    std::lock_guard guard(NotifySync->Lock);
    CheckEmpty("FsRtlNotifyFullReportChange", NotifyList);
}
