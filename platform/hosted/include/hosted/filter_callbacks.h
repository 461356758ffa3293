// The file-system filter callbacks each driver registered with
// FsRtlRegisterFileSystemFilterCallbacks, so tests can play the memory and
// cache manager and call them.
#pragma once

#include "platform/fsrtl.h"

namespace hosted::fsrtl {

// The driver's table, or NULL when it registered none.
const FS_FILTER_CALLBACKS* FilterCallbacks(struct _DRIVER_OBJECT* DriverObject);
// Forgets the driver's table (the I/O manager calls this at unload).
void ForgetFilterCallbacks(struct _DRIVER_OBJECT* DriverObject);

} // namespace hosted::fsrtl
