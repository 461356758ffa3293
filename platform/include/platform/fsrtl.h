// File-system run-time library: the common and advanced FCB headers the
// cache and memory managers read through FileObject->FsContext, the filter
// callbacks for section and flush synchronisation, the fast-I/O copy and MDL
// routines, FsRtlIsNtstatusExpected, and the packages a file system builds
// its files on: byte-range locks, oplocks, directory change notification,
// extra create parameters of opens, and filters' per-stream contexts.
#pragma once

#include <cstddef>

#include "platform/ex.h"
#include "platform/ntstatus.h"
#include "platform/types.h"

struct _FILE_OBJECT;
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IO_STATUS_BLOCK;
struct _MDL;

// FSRTL_COMMON_FCB_HEADER.Flags
#define FSRTL_FLAG_FILE_MODIFIED 0x01
#define FSRTL_FLAG_FILE_LENGTH_CHANGED 0x02
#define FSRTL_FLAG_LIMIT_MODIFIED_PAGES 0x04
#define FSRTL_FLAG_ACQUIRE_MAIN_RSRC_EX 0x08
#define FSRTL_FLAG_ACQUIRE_MAIN_RSRC_SH 0x10
#define FSRTL_FLAG_USER_MAPPED_FILE 0x20
#define FSRTL_FLAG_ADVANCED_HEADER 0x40
#define FSRTL_FLAG_EOF_ADVANCE_ACTIVE 0x80

// FSRTL_COMMON_FCB_HEADER.Flags2
#define FSRTL_FLAG2_DO_MODIFIED_WRITE 0x01
#define FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS 0x02
#define FSRTL_FLAG2_PURGE_WHEN_MAPPED 0x04
#define FSRTL_FLAG2_IS_PAGING_FILE 0x08

// FSRTL_COMMON_FCB_HEADER.Version
#define FSRTL_FCB_HEADER_V0 0x00
#define FSRTL_FCB_HEADER_V1 0x01
#define FSRTL_FCB_HEADER_V2 0x02

typedef enum _FAST_IO_POSSIBLE {
    FastIoIsNotPossible = 0,
    FastIoIsPossible,
    FastIoIsQuestionable
} FAST_IO_POSSIBLE;

typedef struct _FSRTL_COMMON_FCB_HEADER {
    SHORT NodeTypeCode;
    SHORT NodeByteSize;
    UCHAR Flags;
    UCHAR IsFastIoPossible; // a FAST_IO_POSSIBLE value
    UCHAR Flags2;
    UCHAR Reserved : 4;
    UCHAR Version : 4;
    PERESOURCE Resource;
    PERESOURCE PagingIoResource;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER FileSize;
    LARGE_INTEGER ValidDataLength;
} FSRTL_COMMON_FCB_HEADER, *PFSRTL_COMMON_FCB_HEADER;
static_assert(offsetof(FSRTL_COMMON_FCB_HEADER, Flags) == 4, "FCB header layout");
static_assert(offsetof(FSRTL_COMMON_FCB_HEADER, Flags2) == 6, "FCB header layout");
static_assert(offsetof(FSRTL_COMMON_FCB_HEADER, Resource) == 8, "FCB header layout");
static_assert(offsetof(FSRTL_COMMON_FCB_HEADER, PagingIoResource) == 16, "FCB header layout");
static_assert(offsetof(FSRTL_COMMON_FCB_HEADER, AllocationSize) == 24, "FCB header layout");
static_assert(offsetof(FSRTL_COMMON_FCB_HEADER, FileSize) == 32, "FCB header layout");
static_assert(offsetof(FSRTL_COMMON_FCB_HEADER, ValidDataLength) == 40, "FCB header layout");
static_assert(sizeof(FSRTL_COMMON_FCB_HEADER) == 48, "common FCB header is 48 bytes");

// The common header's fields are repeated (same layout) rather than nested,
// so that both headers are reached as Header.Flags; a pointer to the
// advanced header may be read as a pointer to the common one.
typedef struct _FSRTL_ADVANCED_FCB_HEADER {
    SHORT NodeTypeCode;
    SHORT NodeByteSize;
    UCHAR Flags;
    UCHAR IsFastIoPossible;
    UCHAR Flags2;
    UCHAR Reserved : 4;
    UCHAR Version : 4;
    PERESOURCE Resource;
    PERESOURCE PagingIoResource;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER FileSize;
    LARGE_INTEGER ValidDataLength;
    PFAST_MUTEX FastMutex;     // guards FilterContexts
    LIST_ENTRY FilterContexts; // per-stream contexts of filters
    ULONG_PTR PushLock;        // version 1 and later
    PVOID* FileContextSupportPointer;
    PVOID Oplock; // version 2 and later
    PVOID ReservedContext;
} FSRTL_ADVANCED_FCB_HEADER, *PFSRTL_ADVANCED_FCB_HEADER;
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, ValidDataLength) == 40, "FCB header layout");
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, FastMutex) == 48, "FCB header layout");
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, FilterContexts) == 56, "FCB header layout");
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, PushLock) == 72, "FCB header layout");
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, FileContextSupportPointer) == 80,
              "FCB header layout");
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, Oplock) == 88, "FCB header layout");
static_assert(sizeof(FSRTL_ADVANCED_FCB_HEADER) == 104, "advanced FCB header is 104 bytes");

// Marks the header as advanced, version 1, supporting filter contexts.
inline void FsRtlSetupAdvancedHeader(PVOID Header, PFAST_MUTEX FMutex) {
    PFSRTL_ADVANCED_FCB_HEADER AdvHdr = (PFSRTL_ADVANCED_FCB_HEADER)Header;
    AdvHdr->Flags |= FSRTL_FLAG_ADVANCED_HEADER;
    AdvHdr->Flags2 |= FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
    AdvHdr->Version = FSRTL_FCB_HEADER_V1;
    InitializeListHead(&AdvHdr->FilterContexts);
    if (FMutex != nullptr) {
        AdvHdr->FastMutex = FMutex;
    }
    AdvHdr->PushLock = 0;
    AdvHdr->FileContextSupportPointer = nullptr;
}

// Filter callbacks: the memory and cache managers call these around their
// own acquisitions of a file's locks.
#define FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION (UCHAR) - 1
#define FS_FILTER_RELEASE_FOR_SECTION_SYNCHRONIZATION (UCHAR) - 2
#define FS_FILTER_ACQUIRE_FOR_MOD_WRITE (UCHAR) - 3
#define FS_FILTER_RELEASE_FOR_MOD_WRITE (UCHAR) - 4
#define FS_FILTER_ACQUIRE_FOR_CC_FLUSH (UCHAR) - 5
#define FS_FILTER_RELEASE_FOR_CC_FLUSH (UCHAR) - 6
#define FS_FILTER_QUERY_OPEN (UCHAR) - 7

typedef enum _FS_FILTER_SECTION_SYNC_TYPE {
    SyncTypeOther = 0,
    SyncTypeCreateSection
} FS_FILTER_SECTION_SYNC_TYPE,
    *PFS_FILTER_SECTION_SYNC_TYPE;

typedef union _FS_FILTER_PARAMETERS {
    struct {
        PLARGE_INTEGER EndingOffset;
        PERESOURCE* ResourceToRelease;
    } AcquireForModifiedPageWriter;
    struct {
        PERESOURCE ResourceToRelease;
    } ReleaseForModifiedPageWriter;
    struct {
        FS_FILTER_SECTION_SYNC_TYPE SyncType;
        ULONG PageProtection;
        PVOID OutputInformation;
        ULONG Flags;
        ULONG AllocationAttributes;
    } AcquireForSectionSynchronization;
    struct {
        PVOID Argument1;
        PVOID Argument2;
        PVOID Argument3;
        PVOID Argument4;
        PVOID Argument5;
    } Others;
} FS_FILTER_PARAMETERS, *PFS_FILTER_PARAMETERS;
static_assert(sizeof(FS_FILTER_PARAMETERS) == 40, "FS_FILTER_PARAMETERS is 40 bytes");

typedef struct _FS_FILTER_CALLBACK_DATA {
    ULONG SizeOfFsFilterCallbackData;
    UCHAR Operation; // FS_FILTER_...
    UCHAR Reserved;
    struct _DEVICE_OBJECT* DeviceObject;
    struct _FILE_OBJECT* FileObject;
    FS_FILTER_PARAMETERS Parameters;
} FS_FILTER_CALLBACK_DATA, *PFS_FILTER_CALLBACK_DATA;
static_assert(offsetof(FS_FILTER_CALLBACK_DATA, DeviceObject) == 8, "callback data layout");
static_assert(offsetof(FS_FILTER_CALLBACK_DATA, FileObject) == 16, "callback data layout");
static_assert(offsetof(FS_FILTER_CALLBACK_DATA, Parameters) == 24, "callback data layout");

typedef NTSTATUS FS_FILTER_CALLBACK(PFS_FILTER_CALLBACK_DATA Data, PVOID* CompletionContext);
typedef FS_FILTER_CALLBACK* PFS_FILTER_CALLBACK;
typedef void FS_FILTER_COMPLETION_CALLBACK(PFS_FILTER_CALLBACK_DATA Data, NTSTATUS OperationStatus,
                                           PVOID CompletionContext);
typedef FS_FILTER_COMPLETION_CALLBACK* PFS_FILTER_COMPLETION_CALLBACK;

typedef struct _FS_FILTER_CALLBACKS {
    ULONG SizeOfFsFilterCallbacks; // sizeof(FS_FILTER_CALLBACKS)
    ULONG Reserved;
    PFS_FILTER_CALLBACK PreAcquireForSectionSynchronization;
    PFS_FILTER_COMPLETION_CALLBACK PostAcquireForSectionSynchronization;
    PFS_FILTER_CALLBACK PreReleaseForSectionSynchronization;
    PFS_FILTER_COMPLETION_CALLBACK PostReleaseForSectionSynchronization;
    PFS_FILTER_CALLBACK PreAcquireForCcFlush;
    PFS_FILTER_COMPLETION_CALLBACK PostAcquireForCcFlush;
    PFS_FILTER_CALLBACK PreReleaseForCcFlush;
    PFS_FILTER_COMPLETION_CALLBACK PostReleaseForCcFlush;
    PFS_FILTER_CALLBACK PreAcquireForModifiedPageWriter;
    PFS_FILTER_COMPLETION_CALLBACK PostAcquireForModifiedPageWriter;
    PFS_FILTER_CALLBACK PreReleaseForModifiedPageWriter;
    PFS_FILTER_COMPLETION_CALLBACK PostReleaseForModifiedPageWriter;
    PFS_FILTER_CALLBACK PreQueryOpen;
    PFS_FILTER_COMPLETION_CALLBACK PostQueryOpen;
} FS_FILTER_CALLBACKS, *PFS_FILTER_CALLBACKS;
static_assert(sizeof(FS_FILTER_CALLBACKS) == 120, "FS_FILTER_CALLBACKS is 120 bytes");

// Keeps a copy of Callbacks for the driver. STATUS_INVALID_PARAMETER when
// either pointer is NULL or SizeOfFsFilterCallbacks is too small.
NTSTATUS FsRtlRegisterFileSystemFilterCallbacks(struct _DRIVER_OBJECT* FilterDriverObject,
                                                PFS_FILTER_CALLBACKS Callbacks);

// FALSE for the exceptions that mean a fault in the code (misalignment,
// access violation, illegal instruction); TRUE for every other status.
BOOLEAN FsRtlIsNtstatusExpected(NTSTATUS Exception);

// Fast-I/O through the cache. They answer FALSE when the request must take
// the IRP path instead.
BOOLEAN FsRtlCopyRead(struct _FILE_OBJECT* FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                      BOOLEAN Wait, ULONG LockKey, PVOID Buffer, struct _IO_STATUS_BLOCK* IoStatus,
                      struct _DEVICE_OBJECT* DeviceObject);
BOOLEAN FsRtlCopyWrite(struct _FILE_OBJECT* FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                       BOOLEAN Wait, ULONG LockKey, PVOID Buffer, struct _IO_STATUS_BLOCK* IoStatus,
                       struct _DEVICE_OBJECT* DeviceObject);
BOOLEAN FsRtlMdlReadDev(struct _FILE_OBJECT* FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                        ULONG LockKey, struct _MDL** MdlChain, struct _IO_STATUS_BLOCK* IoStatus,
                        struct _DEVICE_OBJECT* DeviceObject);
BOOLEAN FsRtlMdlReadCompleteDev(struct _FILE_OBJECT* FileObject, struct _MDL* MdlChain,
                                struct _DEVICE_OBJECT* DeviceObject);
BOOLEAN FsRtlPrepareMdlWriteDev(struct _FILE_OBJECT* FileObject, PLARGE_INTEGER FileOffset,
                                ULONG Length, ULONG LockKey, struct _MDL** MdlChain,
                                struct _IO_STATUS_BLOCK* IoStatus,
                                struct _DEVICE_OBJECT* DeviceObject);
BOOLEAN FsRtlMdlWriteCompleteDev(struct _FILE_OBJECT* FileObject, PLARGE_INTEGER FileOffset,
                                 struct _MDL* MdlChain, struct _DEVICE_OBJECT* DeviceObject);

// Synchronisation object of a volume's directory change notifications.
typedef struct _REAL_NOTIFY_SYNC* PNOTIFY_SYNC;
// Allocates it (raises STATUS_INSUFFICIENT_RESOURCES when out of memory).
void FsRtlNotifyInitializeSync(PNOTIFY_SYNC* NotifySync);
// Frees it and sets *NotifySync to NULL.
void FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* NotifySync);

// Makes a network file system's device a provider of UNC names
// (\\server\share): *MupHandle identifies the registration until
// FsRtlDeregisterUncProvider. The device must exist.
NTSTATUS FsRtlRegisterUncProvider(PHANDLE MupHandle, PCUNICODE_STRING RedirectorDeviceName,
                                  BOOLEAN MailslotsSupported);
void FsRtlDeregisterUncProvider(HANDLE Handle);

// ---------------------------------------------------------------------------
// Byte-range locks (file_lock.cpp).

// Byte-range lock state of one file, embedded in the file system's FCB. A
// zero-filled record is an empty lock set without completion or unlock
// routines; LockInformation is the package's own state, made on the first
// lock and freed by FsRtlUninitializeFileLock.
struct _IRP;
typedef NTSTATUS COMPLETE_LOCK_IRP_ROUTINE(PVOID Context, struct _IRP* Irp);
typedef COMPLETE_LOCK_IRP_ROUTINE* PCOMPLETE_LOCK_IRP_ROUTINE;
typedef void UNLOCK_ROUTINE(PVOID Context, PVOID FileLockInfo);
typedef UNLOCK_ROUTINE* PUNLOCK_ROUTINE;

typedef struct _FILE_LOCK {
    PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine;
    PUNLOCK_ROUTINE UnlockRoutine;
    BOOLEAN FastIoIsQuestionable;
    BOOLEAN SpareC[3];
    PVOID LockInformation;
} FILE_LOCK, *PFILE_LOCK;

// Sets up an empty lock set with the file system's routines (either may be
// NULL): CompleteLockIrpRoutine completes the lock requests the package
// finishes, UnlockRoutine hears of every lock released.
void FsRtlInitializeFileLock(PFILE_LOCK FileLock, PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine,
                             PUNLOCK_ROUTINE UnlockRoutine);
// Frees the package's state; lock requests still waiting in it are
// completed with STATUS_RANGE_NOT_LOCKED. The record is empty again.
void FsRtlUninitializeFileLock(PFILE_LOCK FileLock);
// Releases every lock FileObject holds for ProcessId (the cleanup of a
// handle), and completes the lock requests of the same owner still waiting
// with STATUS_RANGE_NOT_LOCKED, so that none outlives its handle.
// STATUS_RANGE_NOT_LOCKED when the file has no lock state at all,
// STATUS_SUCCESS otherwise (also when this file object held none).
NTSTATUS FsRtlFastUnlockAll(PFILE_LOCK FileLock, struct _FILE_OBJECT* FileObject,
                            PEPROCESS ProcessId, PVOID Context);
// The same for the locks and waiting requests of one key only.
NTSTATUS FsRtlFastUnlockAllByKey(PFILE_LOCK FileLock, struct _FILE_OBJECT* FileObject,
                                 PEPROCESS ProcessId, ULONG Key, PVOID Context);
// Releases the one lock of the owner (file object, process, key) whose
// range is exactly FileOffset and Length: STATUS_RANGE_NOT_LOCKED when it
// holds none such, STATUS_SUCCESS otherwise. AlreadySynchronized is
// accepted for the callers that pass it; the package locks for itself.
NTSTATUS FsRtlFastUnlockSingle(PFILE_LOCK FileLock, struct _FILE_OBJECT* FileObject,
                               PLARGE_INTEGER FileOffset, PLARGE_INTEGER Length,
                               PEPROCESS ProcessId, ULONG Key, PVOID Context,
                               BOOLEAN AlreadySynchronized);
// TRUE while the file has locks granted or lock requests in progress.
BOOLEAN FsRtlAreThereCurrentOrInProgressFileLocks(PFILE_LOCK FileLock);

// One granted lock, as the unlock routine and FsRtlGetNextFileLock show it.
// A lock belongs to its file object, process and key together.
typedef struct _FILE_LOCK_INFO {
    LARGE_INTEGER StartingByte;
    LARGE_INTEGER Length;
    BOOLEAN ExclusiveLock;
    ULONG Key;
    struct _FILE_OBJECT* FileObject;
    PVOID ProcessId;          // the owning process (PEPROCESS)
    LARGE_INTEGER EndingByte; // last byte locked: StartingByte + Length - 1
} FILE_LOCK_INFO, *PFILE_LOCK_INFO;
static_assert(sizeof(FILE_LOCK_INFO) == 48, "FILE_LOCK_INFO is 48 bytes");
static_assert(offsetof(FILE_LOCK_INFO, FileObject) == 24, "FILE_LOCK_INFO.FileObject");

// Performs the IRP_MJ_LOCK_CONTROL request Irp on the lock set and
// completes it (through CompleteLockIrpRoutine when the set has one):
// IRP_MN_LOCK grants the range (Parameters.LockControl, SL_EXCLUSIVE_LOCK
// and SL_FAIL_IMMEDIATELY in the stack location's Flags) or, when it
// conflicts, fails with STATUS_LOCK_NOT_GRANTED (fail immediately) or
// waits, returning STATUS_PENDING, until the conflicting locks go or the
// IRP is cancelled; IRP_MN_UNLOCK_SINGLE, _ALL and _ALL_BY_KEY release
// (STATUS_RANGE_NOT_LOCKED when a single range is not held exactly).
// Offsets and lengths are unsigned; a range whose last byte would pass
// 2^64 - 1 is STATUS_INVALID_LOCK_RANGE, and a zero-length lock overlaps
// nothing. Another minor function is STATUS_INVALID_DEVICE_REQUEST. The
// owner is the stack location's file object, the IRP's requestor process
// and the key. Returns the status the IRP was completed with, or
// STATUS_PENDING.
NTSTATUS FsRtlProcessFileLock(PFILE_LOCK FileLock, struct _IRP* Irp, PVOID Context);
// TRUE when the read or write Irp describes (its stack location's offset,
// length, key and file object, the requestor process) may go ahead: no
// exclusive lock of another owner overlaps it, and for a write no shared
// lock of anyone either. A zero length never conflicts; a file without
// locks never does.
BOOLEAN FsRtlCheckLockForReadAccess(PFILE_LOCK FileLock, struct _IRP* Irp);
BOOLEAN FsRtlCheckLockForWriteAccess(PFILE_LOCK FileLock, struct _IRP* Irp);
// The same checks with the request's fields given one by one.
BOOLEAN FsRtlFastCheckLockForRead(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte,
                                  PLARGE_INTEGER Length, ULONG Key, struct _FILE_OBJECT* FileObject,
                                  PVOID ProcessId);
BOOLEAN FsRtlFastCheckLockForWrite(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte,
                                   PLARGE_INTEGER Length, ULONG Key,
                                   struct _FILE_OBJECT* FileObject, PVOID ProcessId);
// Walks the granted locks: Restart TRUE gives the first, FALSE the next;
// NULL after the last. The record returned stays valid until the lock set
// changes.
PFILE_LOCK_INFO FsRtlGetNextFileLock(PFILE_LOCK FileLock, BOOLEAN Restart);

// ---------------------------------------------------------------------------
// Opportunistic locks (oplock.cpp).
//
// The oplock state of one file is the package's own pointer, NULL until an
// oplock (or an atomic request of an open with FILE_OPEN_REQUIRING_OPLOCK)
// first needs state; FsRtlUninitializeOplock frees it.
typedef PVOID OPLOCK, *POPLOCK;

// Called when an operation that waited for an oplock break may go on
// (Irp->IoStatus.Status tells whether the break went well); without one the
// package waits in the caller's thread instead of returning STATUS_PENDING.
typedef void OPLOCK_WAIT_COMPLETE_ROUTINE(PVOID Context, struct _IRP* Irp);
typedef OPLOCK_WAIT_COMPLETE_ROUTINE* POPLOCK_WAIT_COMPLETE_ROUTINE;
// Called before the package parks an IRP, so the file system can prepare
// it for being completed from another thread (e.g. IoMarkIrpPending).
typedef void OPLOCK_FS_PREPOST_IRP(PVOID Context, struct _IRP* Irp);
typedef OPLOCK_FS_PREPOST_IRP* POPLOCK_FS_PREPOST_IRP;

// Flags of FsRtlCheckOplockEx.
#define OPLOCK_FLAG_COMPLETE_IF_OPLOCKED 0x00000001
#define OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY 0x00000002
#define OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK 0x00000004
#define OPLOCK_FLAG_IGNORE_OPLOCK_KEYS 0x00000008
#define OPLOCK_FLAG_PARENT_OBJECT 0x00000010
#define OPLOCK_FLAG_CLOSING_DELETE_ON_CLOSE 0x00000020
#define OPLOCK_FLAG_REMOVING_FILE_OR_LINK 0x00000040
#define OPLOCK_FLAG_IGNORE_OPLOCK_KEYS_FOR_INTENDED_OPLOCKS 0x00000080

// Flags of FsRtlOplockBreakH (and the other break calls).
#define OPLOCK_FLAG_BREAKING_FOR_SHARING_VIOLATION 0x00000001

// Oplock levels of FSCTL_REQUEST_OPLOCK.
#define OPLOCK_LEVEL_CACHE_READ 0x00000001
#define OPLOCK_LEVEL_CACHE_HANDLE 0x00000002
#define OPLOCK_LEVEL_CACHE_WRITE 0x00000004

#define REQUEST_OPLOCK_CURRENT_VERSION 1
#define REQUEST_OPLOCK_INPUT_FLAG_REQUEST 0x00000001
#define REQUEST_OPLOCK_INPUT_FLAG_ACK 0x00000002
#define REQUEST_OPLOCK_INPUT_FLAG_COMPLETE_ACK_ON_CLOSE 0x00000004
#define REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED 0x00000001
#define REQUEST_OPLOCK_OUTPUT_FLAG_MODES_PROVIDED 0x00000002

typedef struct _REQUEST_OPLOCK_INPUT_BUFFER {
    USHORT StructureVersion; // REQUEST_OPLOCK_CURRENT_VERSION
    USHORT StructureLength;  // sizeof(REQUEST_OPLOCK_INPUT_BUFFER)
    ULONG RequestedOplockLevel;
    ULONG Flags;
} REQUEST_OPLOCK_INPUT_BUFFER, *PREQUEST_OPLOCK_INPUT_BUFFER;
static_assert(sizeof(REQUEST_OPLOCK_INPUT_BUFFER) == 12, "REQUEST_OPLOCK_INPUT_BUFFER");
static_assert(offsetof(REQUEST_OPLOCK_INPUT_BUFFER, RequestedOplockLevel) == 4, "level");
static_assert(offsetof(REQUEST_OPLOCK_INPUT_BUFFER, Flags) == 8, "flags");

typedef struct _REQUEST_OPLOCK_OUTPUT_BUFFER {
    USHORT StructureVersion;
    USHORT StructureLength;
    ULONG OriginalOplockLevel;
    ULONG NewOplockLevel;
    ULONG Flags;
    ACCESS_MASK AccessMode;
    USHORT ShareMode;
} REQUEST_OPLOCK_OUTPUT_BUFFER, *PREQUEST_OPLOCK_OUTPUT_BUFFER;
static_assert(sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) == 24, "REQUEST_OPLOCK_OUTPUT_BUFFER");

// Information of a completed older oplock request: the level it broke to.
#define FILE_OPLOCK_BROKEN_TO_LEVEL_2 0x00000007
#define FILE_OPLOCK_BROKEN_TO_NONE 0x00000008

// Oplock file-system controls (device type 9, the file system's).
#define FSCTL_REQUEST_OPLOCK_LEVEL_1 0x00090000u
#define FSCTL_REQUEST_OPLOCK_LEVEL_2 0x00090004u
#define FSCTL_REQUEST_BATCH_OPLOCK 0x00090008u
#define FSCTL_OPLOCK_BREAK_ACKNOWLEDGE 0x0009000Cu
#define FSCTL_OPBATCH_ACK_CLOSE_PENDING 0x00090010u
#define FSCTL_OPLOCK_BREAK_NOTIFY 0x00090014u
#define FSCTL_OPLOCK_BREAK_ACK_NO_2 0x00090050u
#define FSCTL_REQUEST_FILTER_OPLOCK 0x0009005Cu
#define FSCTL_REQUEST_OPLOCK 0x00090240u

// An empty oplock: no state until one is needed.
void FsRtlInitializeOplock(POPLOCK Oplock);
// Frees the state; IRPs still waiting in the package for a break are
// released with STATUS_SUCCESS as on Windows, and *Oplock is NULL again.
void FsRtlUninitializeOplock(POPLOCK Oplock);
// Checks an operation (open, read, write, cleanup, lock, flush, set
// information...) against the file's oplocks and starts the breaks it
// needs. STATUS_SUCCESS: go on; STATUS_PENDING: the package owns the IRP
// and calls CompletionRoutine(Context, Irp) when the break is over (after
// PostIrpRoutine when the IRP is parked); another failure: the package
// completed nothing and the caller fails the operation. A cleanup releases
// the oplock its file object holds.
NTSTATUS FsRtlCheckOplock(POPLOCK Oplock, struct _IRP* Irp, PVOID Context,
                          POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                          POPLOCK_FS_PREPOST_IRP PostIrpRoutine);
// FsRtlCheckOplock with OPLOCK_FLAG_... (unknown bits: STATUS_INVALID_PARAMETER).
// OPLOCK_KEY_CHECK_ONLY (opens only) compares the open's oplock key with
// the oplocks held and breaks nothing; BACK_OUT_ATOMIC_OPLOCK (opens only)
// gives up the oplock an open with FILE_OPEN_REQUIRING_OPLOCK was granted;
// COMPLETE_IF_OPLOCKED returns STATUS_OPLOCK_BREAK_IN_PROGRESS instead of
// waiting for a break.
NTSTATUS FsRtlCheckOplockEx(POPLOCK Oplock, struct _IRP* Irp, ULONG Flags, PVOID Context,
                            POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                            POPLOCK_FS_PREPOST_IRP PostIrpRoutine);
// Breaks handle caching held by others when an open meets a sharing
// violation. STATUS_SUCCESS when nothing needed breaking (check sharing
// again), STATUS_PENDING as for FsRtlCheckOplock.
NTSTATUS FsRtlOplockBreakH(POPLOCK Oplock, struct _IRP* Irp, ULONG Flags, PVOID Context,
                           POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                           POPLOCK_FS_PREPOST_IRP PostIrpRoutine);
// An oplock request or acknowledgement (IRP_MJ_FILE_SYSTEM_CONTROL with an
// oplock control), or the atomic request of an open with
// FILE_OPEN_REQUIRING_OPLOCK (IRP_MJ_CREATE). OpenCount: the file's user
// handles for an exclusive request; for a shared one, non-zero when the
// file has byte-range locks. The package owns a control IRP whatever it
// returns (it completes it, or keeps it until the oplock breaks); an open's
// IRP stays the caller's.
NTSTATUS FsRtlOplockFsctrl(POPLOCK Oplock, struct _IRP* Irp, ULONG OpenCount);
// TRUE for a request of a shared oplock: FSCTL_REQUEST_OPLOCK_LEVEL_2, or
// FSCTL_REQUEST_OPLOCK of a level without OPLOCK_LEVEL_CACHE_WRITE.
BOOLEAN FsRtlOplockIsSharedRequest(struct _IRP* Irp);
// FALSE while an oplock state forbids fast I/O (a break under way or an
// exclusive oplock held by another open); TRUE for a file without oplocks.
BOOLEAN FsRtlOplockIsFastIoPossible(POPLOCK Oplock);
// TRUE while a batch or filter oplock (or an RH/RWH oplock) is held.
BOOLEAN FsRtlCurrentBatchOplock(POPLOCK Oplock);

// ---------------------------------------------------------------------------
// Directory change notification (notify.cpp). NotifyList is the file
// system's list head (InitializeListHead); the package keeps one watch per
// handle context (FsContext) there, under NotifySync, and nothing else may
// be put on it.
//
// A watch is made by the first FsRtlNotifyFullChangeDirectory of a context,
// with that call's directory, WatchTree and CompletionFilter; later calls
// for the context only park another request. While no request is parked
// the watch keeps the changes it hears in a buffer as large as the last
// request's buffer; the next request takes them at once. Changes that do
// not fit (or a watch made with IgnoreBuffer) leave the request with
// STATUS_NOTIFY_ENUM_DIR and no data: the caller has to list the directory
// again. A parked request is cancellable (STATUS_CANCELLED).

struct _SECURITY_SUBJECT_CONTEXT;

// Asked, for a watch of a tree, whether the watcher may see a change made
// below a subdirectory (NotifyContext: the watch's FsContext; TargetContext:
// the report's). FALSE keeps the change from that watch.
typedef BOOLEAN CHECK_FOR_TRAVERSE_ACCESS(PVOID NotifyContext, PVOID TargetContext,
                                          struct _SECURITY_SUBJECT_CONTEXT* SubjectContext);
typedef CHECK_FOR_TRAVERSE_ACCESS* PCHECK_FOR_TRAVERSE_ACCESS;

// Parks NotifyIrp (IRP_MN_NOTIFY_CHANGE_DIRECTORY, the caller's buffer
// described by its MDL, system buffer or user buffer) on the watch of
// FsContext, making the watch first when there is none: FullDirectoryName
// (counted UTF-16 cast to PSTRING, from the volume root) is kept by
// pointer and must stay valid until the watch is cleaned up. The request
// is completed at once when changes are waiting, when its file object is
// cleaned up already (STATUS_NOTIFY_CLEANUP) or when the directory is being
// deleted (STATUS_DELETE_PENDING); it is marked pending otherwise. NotifyIrp
// NULL tells the package that the directory of FsContext is being deleted:
// its parked requests complete with STATUS_DELETE_PENDING. IgnoreBuffer:
// changes are never handed over, every completion is STATUS_NOTIFY_ENUM_DIR.
// SubjectContext (may be NULL) is handed to TraverseCallback; the package
// releases it with the watch.
void FsRtlNotifyFullChangeDirectory(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList,
                                    PVOID FsContext, PSTRING FullDirectoryName, BOOLEAN WatchTree,
                                    BOOLEAN IgnoreBuffer, ULONG CompletionFilter,
                                    struct _IRP* NotifyIrp,
                                    PCHECK_FOR_TRAVERSE_ACCESS TraverseCallback,
                                    struct _SECURITY_SUBJECT_CONTEXT* SubjectContext);
// Completes the requests of the watch of FsContext (the handle's context the
// file system gave when it parked them) with STATUS_NOTIFY_CLEANUP and
// removes the watch.
void FsRtlNotifyCleanup(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PVOID FsContext);
// FsRtlNotifyCleanup for every watch on the list (a volume going away).
void FsRtlNotifyCleanupAll(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList);
// Reports a change of FullTargetName (counted UTF-16 cast to PSTRING, as on
// Windows, from the volume root) to the watches on the list whose directory
// holds it (directly, or anywhere below for a watch of a tree) and whose
// filter shares a bit with FilterMatch. TargetNameOffset is the byte offset
// of the last component. Each watch hears the name relative to its
// directory (with ":StreamName" appended when StreamName is given);
// NormalizedParentName, when given, stands for the target's parent in the
// match. TargetContext goes to the watch's traverse callback. With no watch
// on the list nothing happens.
void FsRtlNotifyFullReportChange(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList,
                                 PSTRING FullTargetName, USHORT TargetNameOffset,
                                 PSTRING StreamName, PSTRING NormalizedParentName,
                                 ULONG FilterMatch, ULONG Action, PVOID TargetContext);

// ---------------------------------------------------------------------------
// Name helpers (names.cpp).

// The wildcards of expressions besides * and ?: DOS_STAR matches any run of
// characters up to the last period of the name (which it does not take),
// DOS_QM any one character but a period, or nothing at a period or the end
// of the name, and DOS_DOT a period, or nothing at the end of the name.
#define DOS_STAR ((WCHAR)u'<')
#define DOS_QM ((WCHAR)u'>')
#define DOS_DOT ((WCHAR)u'"')

// TRUE for * ? < > and ".
#define FsRtlIsUnicodeCharacterWild(C)                                                             \
    ((C) == u'*' || (C) == u'?' || (C) == DOS_STAR || (C) == DOS_QM || (C) == DOS_DOT)

// TRUE when the last component of Name (after its last backslash) holds a
// wildcard.
BOOLEAN FsRtlDoesNameContainWildCards(PUNICODE_STRING Name);
// TRUE when Name matches Expression (wildcards * ? < > "). An empty
// expression matches only an empty name. IgnoreCase: Expression must be
// upper case already, Name is upcased through UpcaseTable (65536 entries)
// or, when it is NULL, RtlUpcaseUnicodeChar.
BOOLEAN FsRtlIsNameInExpression(PUNICODE_STRING Expression, PUNICODE_STRING Name,
                                BOOLEAN IgnoreCase, PWCH UpcaseTable);

// ---------------------------------------------------------------------------
// Extra create parameters (ecp.cpp): typed blocks an open carries to the
// file system beside its usual parameters, found by GUID.

typedef struct _ECP_LIST ECP_LIST, *PECP_LIST;

typedef void FSRTL_EXTRA_CREATE_PARAMETER_CLEANUP_CALLBACK(PVOID EcpContext, LPCGUID EcpType);
typedef FSRTL_EXTRA_CREATE_PARAMETER_CLEANUP_CALLBACK*
    PFSRTL_EXTRA_CREATE_PARAMETER_CLEANUP_CALLBACK;

typedef ULONG FSRTL_ALLOCATE_ECPLIST_FLAGS;
#define FSRTL_ALLOCATE_ECPLIST_FLAG_CHARGE_QUOTA 0x00000001
typedef ULONG FSRTL_ALLOCATE_ECP_FLAGS;
#define FSRTL_ALLOCATE_ECP_FLAG_CHARGE_QUOTA 0x00000001
#define FSRTL_ALLOCATE_ECP_FLAG_NONPAGED_POOL 0x00000002

NTSTATUS FsRtlAllocateExtraCreateParameterList(FSRTL_ALLOCATE_ECPLIST_FLAGS Flags,
                                               PECP_LIST* EcpList);
// Frees the list and every parameter still in it (cleanup callbacks run).
void FsRtlFreeExtraCreateParameterList(PECP_LIST EcpList);
// A zeroed context of SizeOfContext bytes (at least 1) for EcpType.
NTSTATUS
FsRtlAllocateExtraCreateParameter(LPCGUID EcpType, ULONG SizeOfContext,
                                  FSRTL_ALLOCATE_ECP_FLAGS Flags,
                                  PFSRTL_EXTRA_CREATE_PARAMETER_CLEANUP_CALLBACK CleanupCallback,
                                  ULONG PoolTag, PVOID* EcpContext);
// Frees a context that is in no list (its cleanup callback runs).
void FsRtlFreeExtraCreateParameter(PVOID EcpContext);
// STATUS_OBJECT_NAME_COLLISION when the list holds that type already,
// STATUS_INVALID_PARAMETER when the context is in a list already.
NTSTATUS FsRtlInsertExtraCreateParameter(PECP_LIST EcpList, PVOID EcpContext);
// Takes the parameter of that type out of the list (the caller frees it).
// STATUS_NOT_FOUND when there is none.
NTSTATUS FsRtlRemoveExtraCreateParameter(PECP_LIST EcpList, LPCGUID EcpType, PVOID* EcpContext,
                                         ULONG* EcpContextSize);
// The parameter of that type, left in the list; STATUS_NOT_FOUND when none.
// EcpContext and EcpContextSize may be NULL.
NTSTATUS FsRtlFindExtraCreateParameter(PECP_LIST EcpList, LPCGUID EcpType, PVOID* EcpContext,
                                       ULONG* EcpContextSize);
// The parameter after CurrentEcpContext (the first for NULL), in insertion
// order; STATUS_NOT_FOUND at the end. Output pointers may be NULL.
NTSTATUS FsRtlGetNextExtraCreateParameter(PECP_LIST EcpList, PVOID CurrentEcpContext,
                                          GUID* NextEcpType, PVOID* NextEcpContext,
                                          ULONG* NextEcpContextSize);
// The list an open carries: STATUS_SUCCESS with *EcpList NULL when it
// carries none; STATUS_INVALID_PARAMETER for an IRP that is not an open.
NTSTATUS FsRtlGetEcpListFromIrp(struct _IRP* Irp, PECP_LIST* EcpList);
// Attaches a list to an open's IRP (filters); the IRP's sender frees it.
NTSTATUS FsRtlSetEcpListIntoIrp(struct _IRP* Irp, PECP_LIST EcpList);
// TRUE when the parameter came with a user-mode caller's open rather than
// from a kernel component: such contents are not to be trusted.
BOOLEAN FsRtlIsEcpFromUserMode(PVOID EcpContext);
void FsRtlAcknowledgeEcp(PVOID EcpContext);
BOOLEAN FsRtlIsEcpAcknowledged(PVOID EcpContext);

// ---------------------------------------------------------------------------
// Per-stream contexts (stream_context.cpp): filters hang their own blocks on
// a file's advanced header (FilterContexts, under FastMutex).

typedef struct _FSRTL_PER_STREAM_CONTEXT {
    LIST_ENTRY Links; // in FSRTL_ADVANCED_FCB_HEADER.FilterContexts
    PVOID OwnerId;
    PVOID InstanceId;
    PFREE_FUNCTION FreeCallback; // called with the context at teardown
} FSRTL_PER_STREAM_CONTEXT, *PFSRTL_PER_STREAM_CONTEXT;

inline void FsRtlInitPerStreamContext(PFSRTL_PER_STREAM_CONTEXT Context, PVOID OwnerId,
                                      PVOID InstanceId, PFREE_FUNCTION FreeCallback) {
    Context->OwnerId = OwnerId;
    Context->InstanceId = InstanceId;
    Context->FreeCallback = FreeCallback;
}

// STATUS_INVALID_DEVICE_REQUEST when the header does not support filter
// contexts (FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS clear).
NTSTATUS FsRtlInsertPerStreamContext(PFSRTL_ADVANCED_FCB_HEADER PerStreamContext,
                                     PFSRTL_PER_STREAM_CONTEXT Ptr);
// The first context of OwnerId (and InstanceId, unless it is NULL); NULL
// when none.
PFSRTL_PER_STREAM_CONTEXT
FsRtlLookupPerStreamContextInternal(PFSRTL_ADVANCED_FCB_HEADER StreamContext, PVOID OwnerId,
                                    PVOID InstanceId);
PFSRTL_PER_STREAM_CONTEXT FsRtlRemovePerStreamContext(PFSRTL_ADVANCED_FCB_HEADER StreamContext,
                                                      PVOID OwnerId, PVOID InstanceId);
// Called by the file system when it deletes the FCB: every context still
// on the header is unlinked and its FreeCallback called.
void FsRtlTeardownPerStreamContexts(PFSRTL_ADVANCED_FCB_HEADER AdvancedHeader);
