// The object behind a PNOTIFY_SYNC (made by FsRtlNotifyInitializeSync in
// rtl/fsrtl.cpp), shared with the change-notification calls of notify.cpp.
#pragma once

#include <mutex>

#include "platform/fsrtl.h"

// A lock its owner may take recursively: the file system may report a
// change from inside a call that holds it.
struct _REAL_NOTIFY_SYNC {
    std::recursive_mutex Lock;
};

namespace hosted::fsrtl {

// TRUE for a sync from FsRtlNotifyInitializeSync that is not freed.
bool IsNotifySync(PNOTIFY_SYNC NotifySync);

} // namespace hosted::fsrtl
