// FsRtl basics (fsrtl.h): FsRtlIsNtstatusExpected, the per-driver store of
// file-system filter callbacks (hosted/filter_callbacks.h), the fast-I/O copy
// and MDL routines, and change-notify synchronisation objects.
//
// The hosted kernel has no cache manager yet, so every fast-I/O routine
// answers FALSE and the I/O manager takes the IRP path.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "../fsrtl/notify_sync.h"
#include "family.h"
#include "hosted/fault.h"
#include "hosted/filter_callbacks.h"
#include "hosted/verifier.h"
#include "platform/io.h"

namespace {

// Everything this code remembers between calls. Callback tables are held as copies, while the
// notify syncs are heap objects owned through the set: being in it is what makes a sync valid, and
// whoever takes one out deletes it.
struct State {
    // Guards both containers. It is not recursive, so code holding it must not call IsNotifySync
    // or another function that takes it.
    std::mutex Lock;
    std::map<PDRIVER_OBJECT, FS_FILTER_CALLBACKS> Callbacks;
    std::set<PNOTIFY_SYNC> NotifySyncs;
};

// Created on first use and never deleted, so it remains usable while other static objects are
// being destroyed.
State& TheState() {
    static State* s = new State;
    return *s;
}

} // namespace

BOOLEAN FsRtlIsNtstatusExpected(NTSTATUS Exception) {
    // Only these four statuses count as unexpected; every other value, success codes included,
    // answers TRUE.
    switch (Exception) {
    case STATUS_DATATYPE_MISALIGNMENT:
    case STATUS_ACCESS_VIOLATION:
    case STATUS_ILLEGAL_INSTRUCTION:
    case STATUS_INSTRUCTION_MISALIGNMENT:
        return FALSE;
    default:
        return TRUE;
    }
}

NTSTATUS FsRtlRegisterFileSystemFilterCallbacks(PDRIVER_OBJECT FilterDriverObject,
                                                PFS_FILTER_CALLBACKS Callbacks) {
    NTSTATUS status;
    // Asked before the arguments are checked, so an injected failure wins over
    // STATUS_INVALID_PARAMETER and nothing is stored.
    if (hosted::fault::ShouldFail("FsRtlRegisterFileSystemFilterCallbacks", &status)) {
        return status;
    }
    // Older, shorter tables (without the query-open pair) are accepted; a
    // table must at least hold the section synchronisation pair.
    constexpr ULONG minimum = offsetof(FS_FILTER_CALLBACKS, PreReleaseForSectionSynchronization);
    if (FilterDriverObject == nullptr || Callbacks == nullptr ||
        Callbacks->SizeOfFsFilterCallbacks < minimum) {
        return STATUS_INVALID_PARAMETER;
    }
    // Zeroed first, so callbacks beyond the end of a shorter table read as null. A table longer
    // than the structure is cut to its size.
    FS_FILTER_CALLBACKS copy{};
    ULONG size = Callbacks->SizeOfFsFilterCallbacks;
    memcpy(&copy, Callbacks, size < sizeof(copy) ? size : sizeof(copy));
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    // Registering the same driver again replaces its earlier table.
    s.Callbacks[FilterDriverObject] = copy;
    return STATUS_SUCCESS;
}

namespace hosted::fsrtl {

// The pointer leads into the map and the lock is released on return. Registering other drivers
// leaves it valid, registering this one again changes the table in place, and
// ForgetFilterCallbacks or StartFsRtl ends its life.
const FS_FILTER_CALLBACKS* FilterCallbacks(PDRIVER_OBJECT DriverObject) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    auto it = s.Callbacks.find(DriverObject);
    return it == s.Callbacks.end() ? nullptr : &it->second;
}

void ForgetFilterCallbacks(PDRIVER_OBJECT DriverObject) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    // Erasing a driver that never registered does nothing.
    s.Callbacks.erase(DriverObject);
}

} // namespace hosted::fsrtl

BOOLEAN FsRtlCopyRead(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, PIO_STATUS_BLOCK,
                      PDEVICE_OBJECT) {
    // The status block is left untouched, so a caller must go by the return value alone.
    return FALSE;
}

BOOLEAN FsRtlCopyWrite(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, PIO_STATUS_BLOCK,
                       PDEVICE_OBJECT) {
    return FALSE;
}

BOOLEAN FsRtlMdlReadDev(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PMDL* MdlChain,
                        PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
    // The chain is cleared so that a caller that looks at it after FALSE finds no stale MDL.
    if (MdlChain != nullptr) {
        *MdlChain = nullptr;
    }
    return FALSE;
}

BOOLEAN FsRtlMdlReadCompleteDev(PFILE_OBJECT, PMDL, PDEVICE_OBJECT) {
    return FALSE;
}

BOOLEAN FsRtlPrepareMdlWriteDev(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PMDL* MdlChain,
                                PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
    if (MdlChain != nullptr) {
        *MdlChain = nullptr;
    }
    return FALSE;
}

BOOLEAN FsRtlMdlWriteCompleteDev(PFILE_OBJECT, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT) {
    return FALSE;
}

void FsRtlNotifyInitializeSync(PNOTIFY_SYNC* NotifySync) {
    NTSTATUS status;
    // There is no return value, so failure is reported by raising. This happens before the
    // allocation, so nothing leaks and the caller's pointer stays as it was.
    if (hosted::fault::ShouldFail("FsRtlNotifyInitializeSync", &status)) {
        ExRaiseStatus(status);
    }
    auto sync = new _REAL_NOTIFY_SYNC;
    State& s = TheState();
    {
        std::lock_guard guard(s.Lock);
        // Entered in the set before the caller receives the pointer, so a sync in a caller's hands
        // is already known to IsNotifySync.
        s.NotifySyncs.insert(sync);
    }
    *NotifySync = sync;
}

void FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* NotifySync) {
    if (NotifySync == nullptr || *NotifySync == nullptr) {
        return;
    }
    PNOTIFY_SYNC sync = *NotifySync;
    // Membership is checked first so that the watches are only asked for on a known sync. This
    // runs before the lock below is taken, because IsNotifySync takes it too.
    if (hosted::fsrtl::IsNotifySync(sync) && hosted::fsrtl::WatchesOfSync(sync) != 0) {
        hosted::verifier::Report("FsRtlNotifyUninitializeSync", sync, "notify sync",
                                 "watches are still on its list (FsRtlNotifyCleanupAll first)");
        // The sync stays registered and the caller's pointer is kept, so the call can be repeated
        // once the watches are gone.
        return;
    }
    State& s = TheState();
    bool known;
    {
        std::lock_guard guard(s.Lock);
        // The lookup compares addresses and never reads the object, so a stale pointer can be
        // tested. If two callers pass the same sync, only one sees it erased and goes on to delete
        // it.
        known = s.NotifySyncs.erase(sync) != 0;
    }
    if (!known) {
        hosted::verifier::Report("FsRtlNotifyUninitializeSync", sync, "notify sync",
                                 "not an initialised notify sync (freed twice?)");
        return;
    }
    // Clearing the caller's variable makes a second call through it return at the null check; a
    // second call through another copy of the pointer is reported instead.
    delete sync;
    *NotifySync = nullptr;
}

namespace hosted::fsrtl {

bool IsNotifySync(PNOTIFY_SYNC NotifySync) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    return NotifySync != nullptr && s.NotifySyncs.count(NotifySync) != 0;
}

} // namespace hosted::fsrtl

namespace hosted::rtl {

void StartFsRtl() {
    // Called before the lock is taken and while the old syncs still exist; keep it ahead of the
    // deletions below.
    hosted::fsrtl::ResetNotify();
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Callbacks.clear();
    for (PNOTIFY_SYNC sync : s.NotifySyncs) {
        delete sync;
    }
    // Must follow the deletions, or the set would keep addresses of freed objects and IsNotifySync
    // would accept them.
    s.NotifySyncs.clear();
}

// Only reports: the syncs stay allocated until StartFsRtl deletes them. Callback tables still
// registered are not listed.
void FsRtlLeaks(std::vector<std::string>& Leaks) {
    hosted::fsrtl::NotifyLeaks(Leaks);
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    for (PNOTIFY_SYNC sync : s.NotifySyncs) {
        char line[128];
        std::snprintf(line, sizeof(line),
                      "notify sync %p from FsRtlNotifyInitializeSync never uninitialised",
                      static_cast<void*>(sync));
        Leaks.push_back(line);
    }
}

} // namespace hosted::rtl
