// File-system run-time library: the common and advanced FCB headers the
// cache and memory managers read through FileObject->FsContext, the filter
// callbacks for section and flush synchronisation, the fast-I/O copy and MDL
// routines, change-notify synchronisation, and FsRtlIsNtstatusExpected.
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
inline void FsRtlSetupAdvancedFcbHeader(PFSRTL_ADVANCED_FCB_HEADER AdvHdr, PFAST_MUTEX FMutex) {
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

// Oplock state of one file: the package's own pointer, NULL until the file
// system initialises it (FsRtlInitializeOplock).
typedef PVOID OPLOCK, *POPLOCK;

// Byte-range lock state of one file, embedded in the file system's FCB. A
// zero-filled record is an empty lock set without completion or unlock
// routines; LockInformation is the package's own state.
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
