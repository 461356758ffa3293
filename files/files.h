// Files and handles: the FCB of every open path and the CCB of every open
// handle (their records are in core/control_blocks.h with the other control
// blocks), the volume's FCB table and its name index, the FCB garbage
// collector, the open names and the open request, and the roads of a
// handle's life: open (TarvoDispatchCreate), open completion
// (TarvoCompleteCreate), cleanup and close.
//
// Lock order (core/control_blocks.h): a CCB Resource, then the VCB Resource
// (FCB table, name index, garbage list), then an FCB main resource, then the
// FCB PagingIoResource. VCB and FCB resources are always taken through the
// lock layer (core/resource_lock.h), which also enters the critical region
// every resource acquisition needs. No VCB Resource is taken while an FCB
// resource is held, except by the table routines below that say so.
#pragma once

#include "channel/channel.h"
#include "core/control_blocks.h"

// ---------------------------------------------------------------------------
// Blocks and their validity (files/blocks.cpp).

// Fills a zeroed FCB entry: identifier, VCB, both resources (Main is the
// entry taken from the resource lookaside list), header, oplock, name
// (Buffer of Length bytes, NUL-terminated, owned by the FCB from now on) and
// an empty CCB list. The FCB is in no list yet.
void TarvoInitializeFcb(PVCB Vcb, PFCB Fcb, PERESOURCE Main, PWCHAR FileNameBuffer,
                        USHORT FileNameLength);
// Sets the special-file booleans of a new FCB from its name, exactly and
// case-sensitively: the keepalive file and the notification file.
void TarvoMarkSpecialFile(PFCB Fcb);
// The checks TarvoFreeFCB makes before it touches anything: the VCB's tag,
// the FCB's address against the VCB's address mask, the FCB's tag. Each
// failure is logged with the caller trace of the release; FALSE then.
BOOLEAN TarvoIsFcbReleasable(PVCB Vcb, PFCB Fcb);

// A new CCB on Fcb, linked at the tail of its CcbList; NULL when none can
// be allocated. The caller holds the FCB resource exclusively.
PCCB TarvoAllocateCCB(PDCB Dcb, PFCB Fcb);
// Unlinks and frees a CCB (nothing for a CCB without FCB or already
// unlinked). Takes the FCB resource itself, recursively when the caller
// holds it. Always 0.
NTSTATUS TarvoFreeCCB(PCCB Ccb);
// TRUE when Ccb is a handle of the live mount of Dcb.
BOOLEAN TarvoCheckCCB(PDCB Dcb, PCCB Ccb);

// ---------------------------------------------------------------------------
// The FCB table (files/fcb_table.cpp). Every routine here that changes the
// table takes the VCB Resource exclusively, or is called with it held.

// The FCB of a full name with one new reference; NULL when no FCB could be
// allocated. FileNameBuffer (pool, NUL after FileNameLength bytes) always
// passes to the call: it becomes the FCB's name or is freed.
PFCB TarvoGetFCB(PVCB Vcb, PWCHAR FileNameBuffer, USHORT FileNameLength, BOOLEAN CaseSensitive);
// A new FCB at the tail of the table (reference count 0); NULL on
// exhaustion, the buffer then staying with the caller. The caller holds the
// VCB Resource exclusively.
PFCB TarvoAllocateFCB(PVCB Vcb, PWCHAR FileNameBuffer, USHORT FileNameLength);
// The found FCB takes the new name when it is revived from the garbage
// list, else the new name is freed; Name is emptied either way. The caller
// holds the VCB Resource exclusively.
void TarvoReuseFCB(PFCB Fcb, PUNICODE_STRING Name);
// Drops one reference; at zero the FCB is scheduled for collection or
// deleted. STATUS_INVALID_PARAMETER (nothing changed) when a check fails.
NTSTATUS TarvoFreeFCB(PVCB Vcb, PFCB Fcb);
// Takes the FCB out of the table and frees it. The caller holds the VCB
// Resource and the FCB resource exclusively; the FCB resource is released
// (and deleted) here.
void TarvoDeleteFCB(PVCB Vcb, PFCB Fcb);
// Places an FCB whose FileName was replaced (a rename) in the bucket of its
// new name. The caller holds the VCB Resource exclusively.
void TarvoReindexFCB(PVCB Vcb, PFCB Fcb);
// The volume's teardown, once nothing references the volume device any
// more: every FCB still in the table (garbage FCBs, and any a lost handle
// left) is deleted with the CCBs still on it, and the name index is freed.
void TarvoReleaseFcbTable(PVCB Vcb);

// ---------------------------------------------------------------------------
// The FCB garbage collector (files/fcb_garbage_collector.cpp).

// Starts the collector of a volume whose mount asked for one; the volume
// has none when its thread cannot start (or cannot be referenced, when it
// has been stopped again before this returns).
void TarvoStartFcbGarbageCollector(PVCB Vcb);
// Stops the collector and waits for its thread to end; nothing when it
// does not run (or another stop took it). Takes no lock.
void TarvoWaitGarbageCollectorThread(PVCB Vcb);
// Called by TarvoFreeFCB with the VCB Resource and the FCB resource held
// exclusively at the FCB's last reference: TRUE when the FCB is (already)
// on the garbage list, FALSE when the volume has no collector.
BOOLEAN TarvoScheduleFcbForGarbageCollection(PVCB Vcb, PFCB Fcb);
// Called with the VCB Resource held exclusively when no FCB can be
// allocated: deletes every FCB on the garbage list; TRUE when it did.
BOOLEAN TarvoForceFcbGarbageCollection(PVCB Vcb);
// One pass over the garbage list (the caller holds the VCB Resource
// exclusively): marks unmarked FCBs, deletes marked ones (all with Force);
// returns how many remain.
ULONG DeleteFcbGarbageAndGetRemainingCount(PVCB Vcb, BOOLEAN Force);

// ---------------------------------------------------------------------------
// Open names (files/open_names.cpp).

// TRUE when the name has a colon anywhere: it names a stream.
BOOLEAN TarvoNameHasStream(PCUNICODE_STRING Name);

// On systems that lose the letter case of an open's name: rewrites the tail
// of the file object's name in place from the extra create parameter of a
// kernel-mode caller that carries the name as spelled.
void TarvoPreserveFileNameCase(PCUNICODE_STRING MountPoint, PIRP Irp);
// A name starting with two backslashes loses the first (in the file
// object's own name).
void TarvoCollapseLeadingBackslash(PFILE_OBJECT FileObject);
// A pool copy of the name of the related file object's FCB (empty when
// there is no related FCB or its name is empty; a single backslash for a
// name relative to the volume itself). STATUS_INSUFFICIENT_RESOURCES when no
// copy can be made. The caller frees a copy whose Buffer is not NULL.
NTSTATUS TarvoCopyRelatedName(PVCB Vcb, PFILE_OBJECT FileObject, PUNICODE_STRING RelatedName);
// The full name of the open from the file object's name (a trailing
// backslash dropped from it) and the related name: a zero-filled pool
// buffer of *FullNameLength bytes and a NUL. STATUS_INVALID_PARAMETER for
// an absolute name relative to another file or a stream name on a volume
// without streams, STATUS_OBJECT_NAME_INVALID for a name too long to count.
NTSTATUS TarvoComposeFullName(PFILE_OBJECT FileObject, PCUNICODE_STRING RelatedName,
                              BOOLEAN StreamNamesEnabled, PWCHAR* FullNameBuffer,
                              PUSHORT FullNameLength);
// The parent directory of a full name, as a new NUL-terminated pool buffer.
// STATUS_INVALID_PARAMETER for an empty name, STATUS_ACCESS_DENIED for the
// root.
NTSTATUS TarvoGetParentDirectoryName(PCUNICODE_STRING FullName, PWCHAR* ParentBuffer,
                                     PUSHORT ParentLength);

// ---------------------------------------------------------------------------
// The open request (files/open_request.cpp).

// Sizes, allocates and fills the open request of the IRP for the service:
// the access state, the security descriptor of a new file, the parameters
// and NameToSend (the FCB's name when NULL). STATUS_INSUFFICIENT_RESOURCES
// when no record can be allocated.
NTSTATUS TarvoBuildCreateRequest(PDCB Dcb, PIRP Irp, PFCB Fcb, PCCB Ccb,
                                 PCUNICODE_STRING NameToSend, PEVENT_REQUEST* Request);

// ---------------------------------------------------------------------------
// Open (files/create.cpp), open completion (files/create_completion.cpp),
// cleanup and close (files/cleanup.cpp, files/close.cpp); the dispatch
// routines and completions themselves are declared with their routing
// (core/routes.h, channel/channel.h).

// Share access of a new open of the FCB: a delete-pending file refuses
// opens that do not share delete, a writable user mapping those that would
// read, write or delete without sharing writes; then the I/O manager's
// check against the opens recorded. Nothing is recorded here.
NTSTATUS TarvoCheckShareAccess(PFILE_OBJECT FileObject, PFCB Fcb, ACCESS_MASK DesiredAccess,
                               ULONG ShareAccess);
// Gives up the oplock an open with FILE_OPEN_REQUIRING_OPLOCK was granted,
// when the open fails. The caller holds the FCB resource exclusively.
void TarvoBackOutAtomicOplockRequest(PIRP Irp, PFCB Fcb, PCCB Ccb);

// ---------------------------------------------------------------------------
// Cache flush (files/cache_flush.cpp).

// Writes back and purges the file's cached data (and gives up its image
// section); FileObject, when given, stops caching it. Takes the FCB's main
// and paging resources itself; the caller holds neither.
void FlushFcb(PFCB Fcb, PFILE_OBJECT FileObject);
// FlushFcb for a file; for a directory, FlushFcb of every file of the
// volume whose name starts with the directory's. Takes the VCB Resource.
void FlushAllCachedFcb(PFCB Fcb, PFILE_OBJECT FileObject);
