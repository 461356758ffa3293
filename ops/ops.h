// File operations: the routines of the operation subsystem that other
// subsystems call. The buffer of a read, write or query and the locking of
// a caller's buffer in memory; the oplock check every operation on a file makes before
// its request is queued (with the two callbacks the oplock package is given
// for it), and the reports of changes made through the volume to the
// directory watchers parked in the notification package.
#pragma once

#include "channel/channel.h"
#include "core/control_blocks.h"

// ---------------------------------------------------------------------------
// Callers' buffers and what reads and writes share (ops/user_buffer.cpp).

// The buffer of an IRP as the driver reads or fills it: the system address
// of its MDL (mapped when needed; NULL when no mapping can be made), else
// Irp->UserBuffer.
PVOID TarvoIrpBuffer(PIRP Irp);
// Locks Length bytes of Irp->UserBuffer in memory behind a new MDL in
// Irp->MdlAddress, probed for the IRP's requestor mode; nothing for an IRP
// that has an MDL already. STATUS_INSUFFICIENT_RESOURCES when no MDL can be
// made or the probe fails (the MDL is then gone again).
NTSTATUS TarvoLockUserBuffer(PIRP Irp, ULONG Length);
// Unlocks and frees the IRP's MDL, if any, and clears Irp->MdlAddress.
void TarvoUnlockUserBuffer(PIRP Irp);

// The blocks of the handle a read, write, flush or lock works on.
typedef struct _TARVO_HANDLE_BLOCKS {
    PCCB Ccb; // the handle's
    PDCB Dcb; // its volume's
    PFCB Fcb; // its file's, Ccb->Fcb
} TARVO_HANDLE_BLOCKS, *PTARVO_HANDLE_BLOCKS;
// TRUE with *Blocks filled for a file object of a handle of this volume
// whose FCB is valid; FALSE for no file object, another device's, another
// mount's or a stale handle, or a volume being unmounted.
BOOLEAN TarvoHandleBlocks(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject,
                          PTARVO_HANDLE_BLOCKS Blocks);
// What every read and write of Length bytes checks first. TRUE with
// *Blocks filled as TarvoHandleBlocks fills them; otherwise FALSE with
// *Status the IRP's result: STATUS_SUCCESS for a transfer of nothing,
// STATUS_INVALID_DEVICE_REQUEST without a file object, and the caller's
// NoCcbStatus for a handle TarvoHandleBlocks refuses.
BOOLEAN TarvoStartTransfer(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, ULONG Length,
                           NTSTATUS NoCcbStatus, PTARVO_HANDLE_BLOCKS Blocks, NTSTATUS* Status);
// The per-request bits of a read or write record: TARVO_FLAG_PAGING_IO,
// TARVO_FLAG_SYNCHRONOUS_IO and TARVO_FLAG_NO_CACHE as they apply.
ULONG TarvoTransferFlags(PIRP Irp, PFILE_OBJECT FileObject);
// Whether an offset is the marker LowPart stands for with all high bits
// set (FILE_WRITE_TO_END_OF_FILE, FILE_USE_FILE_POINTER_POSITION).
inline BOOLEAN TarvoIsOffsetMarker(const LARGE_INTEGER& Offset, ULONG LowPart) {
    return Offset.u.LowPart == LowPart && Offset.u.HighPart == -1;
}

// ---------------------------------------------------------------------------
// Oplock check (ops/oplock_check.cpp).

// The oplock package's verdict on the IRP when the mount has oplocks, else
// STATUS_SUCCESS. STATUS_PENDING: the package holds the IRP and Context
// (the caller's request record) until the break is over, then calls
// CompletionRoutine. Any other failure: the caller still owns both. Called
// with the FCB's main resource held, shared or exclusively.
NTSTATUS TarvoCheckOplock(PFCB Fcb, PIRP Irp, PVOID Context,
                          POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                          POPLOCK_FS_PREPOST_IRP PostIrpRoutine);
// After a break that held an operation: queues its request (Context) to
// the service, or completes the IRP with the break's failure. Takes no lock.
void TarvoOplockComplete(PVOID Context, PIRP Irp);
// Before the package parks an IRP: marks it pending.
void TarvoPrePostIrp(PVOID Context, PIRP Irp);

// ---------------------------------------------------------------------------
// Oplock controls (ops/oplock_request.cpp).

// TRUE for the nine oplock file-system controls.
BOOLEAN TarvoIsOplockControl(ULONG Code);
// The control's name for the log; "<unknown>" for another code.
PCWSTR TarvoOplockControlName(ULONG Code);
// An oplock request or acknowledgement on a handle of the volume. Clears
// *IrpPointer once the oplock package owns the IRP (whatever the result);
// otherwise the caller completes the IRP with the result.
NTSTATUS TarvoOplockRequest(PIRP* IrpPointer);

// ---------------------------------------------------------------------------
// User file-system requests (ops/file_system_control.cpp) and the service's
// own controls (ops/service_controls.cpp).

// IRP_MN_USER_FS_REQUEST by control code. Clears *IrpPointer when the
// oplock package owns the IRP; otherwise the caller completes the IRP with
// the result and *Information.
NTSTATUS TarvoUserFsRequest(PDEVICE_OBJECT DeviceObject, PIRP* IrpPointer, PULONG_PTR Information);
// FSCTL_ACTIVATE_KEEPALIVE on the keepalive file's handle: from then on its
// cleanup unmounts the volume. STATUS_INVALID_PARAMETER (logged) on another
// file, or when another handle is armed already; Information 0.
NTSTATUS TarvoActivateKeepalive(PIRP Irp);
// FSCTL_NOTIFY_PATH: the change of the input's NOTIFY_PATH_RECORD reported
// to the volume's watchers. STATUS_BUFFER_TOO_SMALL for an input shorter
// than the record or its path; Information 0.
NTSTATUS TarvoNotifyPath(PIRP Irp);
// FSCTL_GET_FILE_SYSTEM_NAME: the terminated fixed name into the system
// buffer, *Information its 28 bytes; STATUS_BUFFER_OVERFLOW (Information 0)
// for less room.
NTSTATUS TarvoGetFileSystemName(PIRP Irp, PULONG_PTR Information);

// ---------------------------------------------------------------------------
// Change reports (ops/change_report.cpp).

// Reports one change of Name (a full path from the volume root) to the
// watchers of the FCB's volume; a stream name reports the stream's change.
// STATUS_OBJECT_NAME_INVALID (logged) when the name cannot be read.
NTSTATUS TarvoNotifyReportChange(PFCB Fcb, PCUNICODE_STRING Name, ULONG FilterMatch, ULONG Action);
// The same for the FCB's own name.
NTSTATUS TarvoNotifyReportFcbChange(PFCB Fcb, ULONG FilterMatch, ULONG Action);

// ---------------------------------------------------------------------------
// Directories and change notification (ops/directory_query.cpp,
// ops/directory_entries.cpp, ops/directory_notify.cpp).

// IRP_MN_QUERY_DIRECTORY on a checked handle: STATUS_PENDING once queued
// to the service; any other status is the caller's to complete.
NTSTATUS TarvoQueryDirectory(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// IRP_MN_NOTIFY_CHANGE_DIRECTORY on a checked handle: STATUS_PENDING once
// the notification package has the IRP (it completes it, at once or
// later); STATUS_INVALID_PARAMETER, for the caller to complete, on a
// handle that is not a directory's.
NTSTATUS TarvoNotifyChangeDirectory(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// TRUE when every entry of a listing of Length bytes in Class, chained by
// NextEntryOffset from the first, lies with its name inside those bytes
// (the name checked for the classes whose layout the driver knows).
BOOLEAN TarvoDirectoryEntriesFit(FILE_INFORMATION_CLASS Class, const UCHAR* Entries, ULONG Length);

// ---------------------------------------------------------------------------
// Renames and the FCB's name (ops/rename.cpp), for set-information
// (ops/set_information.cpp).

// TRUE when both names have the same parent directory part: the parts
// before their last backslashes (a trailing backslash not counted) have
// the same length and, when longer than the root, the same characters,
// compared case-sensitively.
BOOLEAN TarvoSameParentDirectory(PCUNICODE_STRING First, PCUNICODE_STRING Second);
// Bytes the composed target name of a rename or link may take beyond the
// caller's record: the target file object's name, plus its related file
// object's name and a backslash; 0 without a target file object.
ULONGLONG TarvoRenameTargetRoom(PFILE_OBJECT Target);
// Writes the rename block at Block from the caller's FILE_RENAME_INFORMATION
// (CallerLength bytes at Caller): the replace flag and the caller's name,
// or, with a target file object, the target's composed name. The block's
// room is at least CallerLength - 12 + TarvoRenameTargetRoom(Target) bytes,
// zero-filled. STATUS_INVALID_PARAMETER when the caller's FileNameLength
// runs past its buffer.
NTSTATUS TarvoFillRenameBlock(PUCHAR Block, const UCHAR* Caller, ULONG CallerLength,
                              PFILE_OBJECT Target);
// The length of the FCB's name, and a copy of it (TRUE) when the name still
// has Length bytes, both read under the FCB's NameLock: callers that hold
// neither the VCB Resource nor the main resource read the name this way.
USHORT TarvoFcbNameLength(PFCB Fcb);
BOOLEAN TarvoCopyFcbName(PFCB Fcb, USHORT Length, PWCHAR To);
// A NUL-terminated pool copy of the FCB's name, read as above; the caller
// frees Copy->Buffer. STATUS_INSUFFICIENT_RESOURCES when no copy can be made.
NTSTATUS TarvoCaptureFcbName(PFCB Fcb, PUNICODE_STRING Copy);
// Makes Length bytes of Name the FCB's name and places the FCB under it in
// the table's index; *OldName receives the former name, whose buffer the
// caller frees. STATUS_INVALID_PARAMETER (nothing changed) for an empty or
// odd length or one no counted string holds, STATUS_INSUFFICIENT_RESOURCES
// when no buffer can be had. The caller holds the VCB Resource and the
// FCB's main resource exclusively.
NTSTATUS TarvoReplaceFcbName(PVCB Vcb, PFCB Fcb, const UCHAR* Name, ULONG Length,
                             PUNICODE_STRING OldName);
// Reports a rename to the watchers: renamed old and new names within one
// directory, removed and added across directories. NameFilter is the file
// or directory name filter. The caller holds the FCB's main resource.
void TarvoReportRename(PFCB Fcb, PCUNICODE_STRING OldName, ULONG NameFilter);
