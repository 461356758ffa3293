// What exists once per driver: the driver-wide settings chosen at entry by
// Windows version, the four lookaside lists, the fast I/O table, the global
// devices and their names, and the entry and unload routines. DriverEntry
// sets all of it up; TarvoUnload takes it down. Tests and tools load the
// driver through DriverEntry and reach the global record through
// TarvoGetGlobal.
#pragma once

#include "core/control_blocks.h"

// Object names of the global devices.
#define TARVO_GLOBAL_DEVICE_NAME TARVO_WIDE("\\Device\\VantorQuillon_3229")
#define TARVO_GLOBAL_SYMBOLIC_LINK_NAME TARVO_WIDE("\\DosDevices\\Global\\VantorQuillon_3229")
#define TARVO_DISK_FS_DEVICE_NAME TARVO_WIDE("\\Device\\VantorQuillonFs3229")
#define TARVO_CDROM_FS_DEVICE_NAME TARVO_WIDE("\\Device\\VantorQuillonCdFs3229")

// Default security of the global devices (and of the devices of network
// mounts): full control for the system, read, write and execute for
// administrators and everyone, read and execute for restricted code.
#define TARVO_GLOBAL_DEVICE_SDDL                                                                   \
    TARVO_WIDE("D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGX;;;RC)")

// Driver-wide values, written only by DriverEntry (DebugLevel also by
// IOCTL_SET_DEBUG_LEVEL).
extern POOL_TYPE DriverPoolType; // NonPagedPool, or NonPagedPoolNx from Windows 8 on
extern ULONG MdlNoExecuteFlag;   // 0, or MdlMappingNoExecute from Windows 8 on
extern BOOLEAN PreRs4System;     // the system predates Windows 10 version 1803
extern volatile LONG DebugLevel; // stored by IOCTL_SET_DEBUG_LEVEL; changes no behaviour
extern FAST_IO_DISPATCH TarvoFastIoDispatch;

// The lookaside lists, alive from entry to unload, all tagged TARVO_POOL_TAG.
extern NPAGED_LOOKASIDE_LIST TarvoPendingEntryLookasideList; // PENDING_ENTRY
extern LOOKASIDE_LIST_EX TarvoCcbLookasideList;              // CCB
extern LOOKASIDE_LIST_EX TarvoFcbLookasideList;              // FCB
extern LOOKASIDE_LIST_EX TarvoFcbResourceLookasideList;      // FCB main ERESOURCE

// C linkage: the system's loader calls the image's entry point by its plain
// name.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
void TarvoUnload(PDRIVER_OBJECT DriverObject);

// Initialises an Ex lookaside list of entries of EntrySize bytes with the
// driver's pool type and tag. TRUE on success.
BOOLEAN TarvoInitLookasideList(PLOOKASIDE_LIST_EX List, SIZE_T EntrySize);

// Creates the global control device (its extension is the global record),
// its link and the two registered file-system devices, and starts the
// device deletion thread. On failure nothing is left behind.
NTSTATUS TarvoCreateGlobalDevices(PDRIVER_OBJECT DriverObject, PTARVO_GLOBAL* Global);
// Undoes TarvoCreateGlobalDevices: ends the deletion thread, deletes the
// link and the devices, deletes the global resources.
void TarvoDeleteGlobalDevices(PTARVO_GLOBAL Global);
NTSTATUS TarvoStartDeviceDeletionThread(PTARVO_GLOBAL Global);

// Starts Routine on a system thread and keeps a referenced thread object in
// *Thread (NULL on failure). When no reference can be taken the thread is
// told to stop (StopEvent, which its routine must end on), waited for and
// the failure returned; the event is left cleared again.
NTSTATUS TarvoStartSystemThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT StopEvent,
                                PETHREAD* Thread);

// The deferred device deletion thread (mount/device_deletion.cpp); its
// context is the global record.
void TarvoDeviceDeletionThread(PVOID Context);
// One deletion pass over the pending-delete list (mount/device_deletion.cpp).
void TarvoDeleteMarkedDevices(PTARVO_GLOBAL Global);
// Runs the passes every queued device still needs, without waiting between
// them: unload's last pass once the deletion thread has ended.
void TarvoDeleteAllMarkedDevices(PTARVO_GLOBAL Global);

// The global record of a loaded driver: the extension of its global control
// device, NULL when the driver object has none or it carries another tag.
PTARVO_GLOBAL TarvoGetGlobal(PDRIVER_OBJECT DriverObject);
