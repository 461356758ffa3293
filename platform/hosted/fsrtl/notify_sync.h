// The object behind a PNOTIFY_SYNC (made by FsRtlNotifyInitializeSync in
// rtl/fsrtl.cpp), shared with the change-notification calls of notify.cpp,
// and what the two files tell each other about watches.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/fsrtl.h"

// A lock its owner may take recursively: the file system may report a
// change from inside a call that holds it.
struct _REAL_NOTIFY_SYNC {
    std::recursive_mutex Lock;
};

namespace hosted::fsrtl {

// TRUE for a sync from FsRtlNotifyInitializeSync that is not freed.
bool IsNotifySync(PNOTIFY_SYNC NotifySync);

// The watches still made on lists of NotifySync (notify.cpp): a sync is
// not to be freed while its volume still has watches.
size_t WatchesOfSync(PNOTIFY_SYNC NotifySync);
// One line per watch never cleaned up, for the verifier's leak check.
void NotifyLeaks(std::vector<std::string>& Leaks);
// Forgets the watches of an earlier boot.
void ResetNotify();

} // namespace hosted::fsrtl

namespace hosted::io {

// TRUE once the I/O manager has sent (or is sending) the file object's
// cleanup (io/file_object.cpp): a watch parked after that would never end,
// so the package answers it at once.
bool CleanupStarted(struct _FILE_OBJECT* FileObject);

} // namespace hosted::io
