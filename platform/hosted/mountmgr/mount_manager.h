// Inner declarations of the hosted mount manager, shared by its device
// (mount_manager.cpp) and its control handlers (mount_controls.cpp).
#pragma once

#include "mount_database.h"
#include "platform/io.h"

namespace hosted::mountmgr {

// The records of this boot.
MountDatabase& Database();

// The answer of one control: its status and the byte count of its output.
struct ControlAnswer {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};

// Handles a device control sent to the mount manager. Input is a copy of
// the request's input; Output is the request's buffer of OutputLength bytes
// (the system buffer of a buffered control, which also held the input).
ControlAnswer HandleControl(ULONG Code, const Bytes& Input, PVOID Output, ULONG OutputLength);

// Runs the watcher a test set for the next control of Code (WatchNextControl).
void RunControlWatcher(ULONG Code, const Bytes& Input);

// Removes the links of volumes whose device is gone, as the mount manager
// does when a volume leaves. Run before each control and each listing.
void ForgetDepartedVolumes();

} // namespace hosted::mountmgr
