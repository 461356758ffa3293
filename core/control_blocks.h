// The driver's control blocks: the global record, the DCB of each mount's
// disk device, the VCB of each mount's volume device, and the FCB and CCB
// hung on file objects, with the small records embedded in them. Every block
// starts with the same identifier (type tag, size); every routine that is
// handed a device extension, a file object's context or a block pointer
// decides what it holds by that tag alone, through TarvoDecodeBlock below.
//
// Lock order. Locks are taken in this order and released in reverse; a lock
// may be taken while holding only locks with smaller numbers.
//   0. Global StartResource (one mount request at a time, from its checks
//      to its answer, the volume's mount included).
//   1. DCB Resource (volume label, the mount-entry lookup of the
//      mount-volume request).
//   2. Global Resource (mount list, pending-delete list). Recursive: an
//      unmount inside the mount request takes it again on the same thread.
//   3. Global MountManagerResource (the mount manager auto-mount sequence).
//   4. CCB Resource.
//   5. VCB Resource (FCB table, FCB garbage list).
//   6. FCB main resource (Header.Resource).
//   7. FCB PagingIoResource.
//   8. ServiceWaitList spin lock (GlobalServiceWaitList for global notices).
//   9. OutgoingRecordList spin lock (GlobalNoticeList for global notices).
// AwaitingReplyList and RedispatchList spin locks are taken with no other
// spin lock held. No resource is acquired while a spin lock is held. The VCB
// and FCB resources go through the lock layer (core/resource_lock.h); the
// others are taken with the plain kernel calls. Flag words, counters and
// reference counts change only through interlocked operations.
#pragma once

#include "platform/ex.h"
#include "platform/fsrtl.h"
#include "platform/io.h"

// ---------------------------------------------------------------------------
// Identifier and tags.

// Pool tag of every allocation of the driver: "TARV" as it stands in memory
// (the first character in the lowest byte).
#define TARVO_POOL_TAG ((ULONG)'T' | ((ULONG)'A' << 8) | ((ULONG)'R' << 16) | ((ULONG)'V' << 24))

// Type tags, as 32-bit little-endian values (the bytes in memory read
// backwards: "LGD:" is the global record).
#define TARVO_TAG_GLOBAL 0x3A44474Cu    // "LGD:" global record (DGL)
#define TARVO_TAG_DCB 0x3A474342u       // "BCG:" DCB (GCB)
#define TARVO_TAG_VCB 0x3A564342u       // "BCV:" VCB
#define TARVO_TAG_FCB 0x3A464342u       // "BCF:" live FCB
#define TARVO_TAG_FREED_FCB 0x3A464643u // "CFF:" FCB after deletion
#define TARVO_TAG_CCB 0x3A434342u       // "BCC:" CCB

typedef struct _TARVO_IDENTIFIER {
    ULONG Type; // TARVO_TAG_...; written at creation (and at FCB deletion)
    ULONG Size; // size of the block's type; written once, never read
} TARVO_IDENTIFIER, *PTARVO_IDENTIFIER;

// ---------------------------------------------------------------------------
// Embedded records.

// A queue of parked IRPs or of request records.
typedef struct _PENDING_QUEUE {
    LIST_ENTRY ListHead; // oldest first; guarded by Lock
    KEVENT NotEmpty;     // notification; set on append, cleared by the consumer that finds it empty
    KSPIN_LOCK Lock;     // guards ListHead and the entries on it
} PENDING_QUEUE, *PPENDING_QUEUE;

// One parked IRP, from the PENDING_ENTRY lookaside list, zero-filled when
// taken. While parked, Irp->Tail.Overlay.DriverContext[3] points here. The
// fields are guarded by the spin lock of the queue the entry is on; the
// IRP's cancel routine field decides who owns the IRP.
typedef struct _PENDING_ENTRY {
    LIST_ENTRY Link;          // position in Queue; self-linked when in no queue
    ULONG SerialNumber;       // request's number; for a wait IRP, bytes delivered so far
    PIRP Irp;                 // the parked IRP; NULL once the cancel routine took it
    PIO_STACK_LOCATION IrpSp; // the IRP's current stack location at parking
    PFILE_OBJECT FileObject;  // IrpSp->FileObject at parking
    BOOLEAN Orphaned;         // taken off its queue during cancellation; cancel routine frees it
    NTSTATUS ForcedStatus;    // nonzero: due at the next time-out pass whatever its deadline
    ULONG BufferLocked;       // bit 0: the caller's buffer is locked with an MDL
    LONGLONG Deadline;        // tick count after which the request times out
    struct _PENDING_QUEUE* Queue; // the queue the entry was parked on
    ULONG ReplyOffset;            // owner only: where its reply starts in the reply buffer
    LIST_ENTRY IndexLink; // in its DCB's ReplyIndex bucket while on AwaitingReplyList with a
                          // serial number (that queue's lock); self-linked otherwise
} PENDING_ENTRY, *PPENDING_ENTRY;

// Buckets of the index that finds a parked request by its serial number
// (serial numbers are consecutive, so the low bits spread them evenly).
#define TARVO_REPLY_INDEX_BUCKETS 2048u

// Kept beside each ERESOURCE that goes through the lock layer. Written only
// by the thread holding the resource exclusively through the layer; read
// without a lock by waiters for their reports (a stale value is acceptable).
typedef struct _RESOURCE_DEBUG_INFO {
    const CHAR* OutermostSite; // site tag of the owner's outermost exclusive acquisition
    PKTHREAD OwnerThread;      // exclusive owner through the layer, or NULL
    LONG ExclusiveCount;       // nesting depth of exclusive acquisitions through the layer
} RESOURCE_DEBUG_INFO, *PRESOURCE_DEBUG_INFO;

// First argument of every logging call.
typedef struct _TARVO_LOG_CONTEXT {
    PVOID IoObject;          // driver object (as a rule) or device object for the event log
    UCHAR MajorFunctionCode; // copied into each event-log packet; 0 unless a caller sets it
} TARVO_LOG_CONTEXT, *PTARVO_LOG_CONTEXT;

// ---------------------------------------------------------------------------
// Global record (tag DGL): device extension of the global control device.
// Lives from driver entry to unload.

// Global Flags bits.
#define TARVO_GLOBAL_UNLOADING 0x1 // teardown of the global devices has begun; all devices are gone

typedef struct _TARVO_GLOBAL {
    TARVO_IDENTIFIER Identifier;         // TARVO_TAG_GLOBAL; written at creation
    ERESOURCE Resource;                  // lock 2: guards MountEntryList and PendingDeleteList
    PDEVICE_OBJECT DeviceObject;         // global control device; written at creation
    PDEVICE_OBJECT DiskFsDeviceObject;   // disk file-system device; written at creation
    PDEVICE_OBJECT CdFsDeviceObject;     // CD-ROM file-system device; written at creation
    volatile ULONG MountCounter;         // interlocked only; source of mount IDs, 0 at start
    PENDING_QUEUE GlobalServiceWaitList; // its own spin lock; service IRPs waiting for notices
    PENDING_QUEUE GlobalNoticeList;      // its own spin lock; notices for the service
    PETHREAD DeviceDeletionThread;       // referenced; written at entry, dropped at unload
    LIST_ENTRY MountEntryList;           // Resource; MountEntry records
    LIST_ENTRY PendingDeleteList;        // Resource; devices waiting for deferred deletion
    KEVENT DeletionThreadStopEvent;      // notification; set at unload to end the deletion thread
    GUID InterfaceVersion;               // TARVO_INTERFACE_VERSION; written at creation
    ERESOURCE MountManagerResource;      // lock 3: serialises the auto-mount sequence
    volatile LONG Flags;                 // interlocked only; TARVO_GLOBAL_...
    ERESOURCE StartResource;             // lock 0: serialises whole mount requests
} TARVO_GLOBAL, *PTARVO_GLOBAL;

// ---------------------------------------------------------------------------
// DCB (tag GCB): device extension of a mount's disk device. Lives from the
// mount request to deferred deletion of the disk device.

// DCB Flags bits.
#define TARVO_DCB_RELEASING 0x1      // event release has started; the device counts as gone
#define TARVO_DCB_DEVICE_DELETED 0x4 // the disk device is being deleted; set before IoDeleteDevice
// (0x2 is the mount subsystem's TARVO_DCB_RELEASE_CLAIMED, in mount/mount.h)

struct _VCB;

typedef struct _DCB {
    TARVO_IDENTIFIER Identifier;      // TARVO_TAG_DCB; written at creation
    ERESOURCE Resource;               // lock 1: guards VolumeLabel, mount-entry lookup
    PTARVO_GLOBAL Global;             // written at creation
    PDRIVER_OBJECT DriverObject;      // written at creation
    PDEVICE_OBJECT DeviceObject;      // the disk device; written at creation
    struct _VCB* Vcb;                 // written by the mount-volume request; NULL before
    PENDING_QUEUE AwaitingReplyList;  // its own spin lock; IRPs waiting for the service's reply
    PENDING_QUEUE ServiceWaitList;    // its own spin lock (lock 8); IOCTL_EVENT_WAIT IRPs
    PENDING_QUEUE OutgoingRecordList; // its own spin lock (lock 9); records not yet delivered
    PENDING_QUEUE RedispatchList; // its own spin lock; IRPs to dispatch again after an oplock wait
    // AwaitingReplyList's entries with a serial number by that number's low
    // bits, linked through IndexLink; a bucket whose Flink is NULL (the
    // extension is zero-filled) is empty. AwaitingReplyList's lock.
    LIST_ENTRY ReplyIndex[TARVO_REPLY_INDEX_BUCKETS];
    PUNICODE_STRING DiskDeviceName;   // "\Device\Volume{GUID}"; written at creation
    PUNICODE_STRING SymbolicLinkName; // "\DosDevices\Global\Volume{GUID}"; NULL once freed
    PUNICODE_STRING VolumeMountName;  // learned from the mount manager's link reports
    PUNICODE_STRING MountPoint;       // NT name of the mount point; interlocked, replaced once
    PUNICODE_STRING OldMountPoint;    // the one a link report replaced; interlocked, set once
    PUNICODE_STRING UNCName;          // written at the mount request; may be empty
    PWCHAR VolumeLabel;               // Resource; NUL-terminated pool text, NULL until set
    ULONG DeviceType;                 // FILE_DEVICE_DISK; written at creation
    ULONG VolumeDeviceType;           // disk or network file system; written at the mount request
    ULONG DeviceCharacteristics;      // of the disk and volume devices; written at creation
    HANDLE MupHandle;                 // UNC provider registration, 0 when not registered
    UNICODE_STRING MountedDeviceInterfaceName; // device interface of the mounted device
    UNICODE_STRING DiskDeviceInterfaceName;    // device interface of the disk
    KEVENT TimeoutThreadStopEvent;             // notification; ends the time-out thread
    KEVENT TimeoutCheckEvent;           // notification; makes the time-out thread check at once
    KEVENT ReleaseEvent;                // notification; ends the delivery thread and the collector
    PETHREAD TimeoutThread;             // referenced; NULL when not running
    PETHREAD DeliveryThread;            // referenced; NULL when not running
    USHORT StreamNamesEnabled;          // mount flag; written at the mount request
    USHORT UseMountManager;             // mount flag; written at the mount request
    USHORT LinkInSystemThread;          // mount flag; written at the mount request
    USHORT LocksInService;              // mount flag; written at the mount request
    volatile ULONG SerialNumberCounter; // interlocked only; last serial number handed out
    ULONG MountId;                      // written at the mount request
    volatile LONG Flags;                // interlocked only; TARVO_DCB_...
    ULONG IrpTimeout;                   // ms; set by the mount request, then read without a lock
    IO_REMOVE_LOCK RemoveLock;          // guards the disk device against deletion
    BOOLEAN LockDebugEnabled;           // mount flag: VCB and FCB locks through the lock layer
    BOOLEAN ResolveMountConflicts;      // mount flag
    BOOLEAN ForceDriveLetterAutoAssignment; // mount flag
    BOOLEAN MountPointAssigned;             // the mount point exists: reported or our own link
    BOOLEAN OplocksEnabled;                 // mount flag
    BOOLEAN LogOplocks;                     // mount flag
    BOOLEAN OpenBeforeWait;                 // mount flag
    BOOLEAN PagingSetInfoUnlocked;          // mount flag
    BOOLEAN BatchingEnabled;                // mount flag: several records per wait, batched replies
    ULONG FcbGarbageCollectionIntervalMs;   // written at the mount request; 0 = no collector
} DCB, *PDCB;

// ---------------------------------------------------------------------------
// VCB (tag VCB): device extension of a mount's volume device. Lives from the
// mount-volume request to deferred deletion of the volume device.

// VCB Flags bits.
#define TARVO_VCB_MOUNTED 0x4         // set by the mount-volume request, cleared by event release
#define TARVO_VCB_UNMOUNT_PENDING 0x8 // set when event release starts, never cleared
#define TARVO_VCB_DEVICE_DELETED 0x10 // set before IoDeleteDevice of the volume device

typedef struct _VCB {
    TARVO_IDENTIFIER Identifier;                // TARVO_TAG_VCB; written at creation
    FSRTL_ADVANCED_FCB_HEADER VolumeFileHeader; // FsContext of opens of the volume itself
    FAST_MUTEX HeaderMutex;                     // the header's fast mutex
    ERESOURCE Resource;                         // lock 5: guards FcbTable and FcbGarbageList
    PDEVICE_OBJECT DeviceObject;                // the volume device; written at creation
    PDCB Dcb;                                   // written at creation
    LIST_ENTRY FcbTable;                        // Resource; every FCB of the volume
    PNOTIFY_SYNC NotifySync;                    // change-notification package's own lock
    LIST_ENTRY DirNotifyList;                   // NotifySync; change-notification waiters
    volatile LONG FcbAllocatedCount;            // interlocked only
    volatile LONG FcbDeletedCount;              // interlocked only
    volatile LONG CcbAllocatedCount;            // interlocked only
    volatile LONG CcbFreedCount;                // interlocked only
    volatile LONG Flags;                        // interlocked only; TARVO_VCB_...
    BOOLEAN HasEventWait;                       // interlocked only; set by each service wait
    RESOURCE_DEBUG_INFO ResourceDebugInfo;      // lock layer record of Resource
    TARVO_LOG_CONTEXT LogContext;               // where the lock layer logs this volume's reports
    volatile ULONGLONG FcbAddressMask;          // interlocked only; all bits set at creation
    BOOLEAN IsKeepaliveActive;                  // keepalive FCB resource, interlocked; not cleared
    PETHREAD FcbGarbageCollectorThread;         // referenced; NULL when not running
    LIST_ENTRY FcbGarbageList;                  // Resource; FCBs waiting for collection
    KEVENT FcbGarbageListNotEmpty;              // synchronization; wakes the collector
    KEVENT FcbGarbageCollectorStopEvent;        // notification; set to stop the collector
    ULONGLONG AgingRunsMetric;                  // Resource; collector thread only
    ULONGLONG GarbagePassesMetric;              // Resource; collector thread only
    ULONGLONG ForcedCollectionsMetric;          // Resource
    ULONGLONG FcbsAllocatedMetric;              // Resource
    ULONGLONG FcbsDeletedMetric;                // Resource
    ULONGLONG FcbsReusedMetric;                 // Resource
    volatile LONGLONG OversizedRequestsMetric;  // interlocked only
    // The name index beside FcbTable (files/fcb_table.cpp): FCBs hashed by
    // their upcased name, each bucket in allocation order, so that a lookup
    // finds the FCB the walk of FcbTable would find without the walk.
    PLIST_ENTRY FcbNameIndex;      // Resource; bucket heads, NULL while there is none
    ULONG FcbNameIndexBuckets;     // Resource; a power of two, 0 while there is no index
    ULONG FcbNameIndexCount;       // Resource; FCBs in FcbTable
    ULONGLONG FcbAllocationNumber; // Resource; the last FCB AllocationNumber handed out
} VCB, *PVCB;

// ---------------------------------------------------------------------------
// FCB (tag FCB): one per open path of a volume, from the FCB lookaside list.
// FileObject->FsContext points at Header, right after the identifier.

typedef struct _FCB {
    TARVO_IDENTIFIER Identifier;      // TARVO_TAG_FCB, TARVO_TAG_FREED_FCB once deleted
    FSRTL_ADVANCED_FCB_HEADER Header; // sizes under the main and paging resources
    SECTION_OBJECT_POINTERS SectionObjectPointers; // cache and memory managers' own
    FAST_MUTEX HeaderMutex;                        // the header's fast mutex
    ERESOURCE PagingIoResource;                    // lock 7; Header.PagingIoResource points here
    PVCB Vcb;                                      // written at allocation, never changed
    LIST_ENTRY VcbLink;                            // VCB Resource; link in FcbTable
    LIST_ENTRY CcbList;                            // main resource; the CCBs of this FCB
    volatile LONG ReferenceCount; // interlocked only; decided on under VCB Resource
    volatile LONG Flags;          // interlocked only; TARVO_FLAG_...
    SHARE_ACCESS ShareAccess;     // main resource, exclusive
    UNICODE_STRING FileName;      // VCB Resource for lookups and revival, main resource for readers
                                  // through a handle; NUL-terminated pool buffer owned by the FCB
    FILE_LOCK FileLock;           // byte-range lock package's own
    OPLOCK Oplock;                // oplock package's own
    RESOURCE_DEBUG_INFO ResourceDebugInfo;         // lock layer record of the main resource
    RESOURCE_DEBUG_INFO PagingIoResourceDebugInfo; // lock layer record of PagingIoResource
    BOOLEAN IsKeepaliveFile;                       // written at creation
    BOOLEAN BlockUserModeDispatch;                 // written at creation
    volatile LONG DesiredAccessHistory;            // interlocked only; diagnostics
    volatile LONG ShareAccessHistory;              // interlocked only; diagnostics
    volatile LONG MajorFunctionHistory;            // interlocked only; diagnostics
    volatile LONG OplockLevelHistory;              // interlocked only; diagnostics
    volatile LONG OplockFsctlHistory;              // interlocked only; diagnostics
    volatile LONGLONG OplockProcessHistory;        // interlocked only; diagnostics
    volatile LONG OplockRequiringOpenCount;        // interlocked only; diagnostics
    volatile LONG OplockFsctlCount;                // interlocked only; diagnostics
    volatile LONG OplockEventHistory;              // interlocked only; diagnostics
    LIST_ENTRY GarbageListEntry;                   // VCB Resource; Flink NULL when not scheduled
    BOOLEAN GracePeriodPassed;                     // VCB Resource
    // The FCB's place in the VCB's name index (files/fcb_table.cpp).
    LIST_ENTRY NameIndexLink;   // VCB Resource; link in its bucket, allocation order
    ULONG NameHash;             // VCB Resource; hash of the upcased FileName
    ULONGLONG AllocationNumber; // written at allocation; orders FCBs as FcbTable does
    // The rename completion replaces FileName under this lock too (besides
    // the VCB Resource and the main resource), for the one reader that holds
    // neither: a paging set-information on a mount that lets it run unlocked.
    KSPIN_LOCK NameLock; // innermost lock: nothing is acquired while it is held
} FCB, *PFCB;

// FCB OplockEventHistory bits (diagnostics only, never read).
#define TARVO_OPLOCK_EVENT_BACKED_OUT 0x1    // a granted atomic oplock was backed out
#define TARVO_OPLOCK_EVENT_COMPLETE_IF 0x2   // an open carried FILE_COMPLETE_IF_OPLOCKED
#define TARVO_OPLOCK_EVENT_SHARING_BREAK 0x4 // a sharing violation led to an oplock break
#define TARVO_OPLOCK_EVENT_CANCELLED 0x10    // a pending open failed after its cancel
#define TARVO_OPLOCK_EVENT_TIMED_OUT 0x20    // a pending open timed out or its wait failed
#define TARVO_OPLOCK_EVENT_RETRY 0x40        // an open was queued again after an oplock wait
#define TARVO_OPLOCK_EVENT_REDISPATCHED 0x80 // an open was dispatched again as a retry

// Records in an FCB's MajorFunctionHistory that a request of Major was
// dispatched on it (diagnostics only).
inline void TarvoNoteMajorFunction(volatile LONG* History, UCHAR Major) {
    InterlockedOr(History, (LONG)(1u << Major));
}

// ---------------------------------------------------------------------------
// CCB (tag CCB): one per open handle, from the CCB lookaside list.
// FileObject->FsContext2 points at it.

typedef struct _CCB {
    TARVO_IDENTIFIER Identifier;        // TARVO_TAG_CCB
    ERESOURCE Resource;                 // lock 4; held while set-information updates the handle
    PFCB Fcb;                           // written at allocation, never changed
    LIST_ENTRY FcbLink;                 // FCB main resource, exclusive; self-linked once unlinked
    ULONGLONG NextFileIndex;            // Resource, exclusive: the handle's directory queries
    ULONGLONG UserContext;              // the completions of this handle's requests
    PWCHAR SearchPattern;               // Resource, exclusive: set once by the first query
    ULONG SearchPatternLength;          // Resource, exclusive: set with SearchPattern; bytes
    volatile LONG Flags;                // interlocked only; TARVO_FLAG_...
    ULONG MountId;                      // written at allocation: the DCB's MountId
    BOOLEAN IsKeepaliveActive;          // keepalive FCB main resource, exclusive
    BOOLEAN AtomicOplockRequestPending; // FCB main resource, exclusive; open path only
    HANDLE ProcessId;                   // written at allocation: the allocating process
    // Beyond the fields above: whether this handle's share access is
    // recorded in the FCB's ShareAccess, so that it is removed exactly once
    // (by a failed open, the cleanup, or the close of a handle whose cleanup
    // never completed) and not recorded twice by an open's retry.
    BOOLEAN ShareAccessRecorded; // FCB main resource, exclusive
} CCB, *PCCB;

// ---------------------------------------------------------------------------
// Decoding. Every block is used only after its tag has been checked here.

// Returns Block when it is non-NULL and its tag is exactly Tag, else NULL.
inline PVOID TarvoDecodeBlock(PVOID Block, ULONG Tag) {
    if (Block == nullptr || ((PTARVO_IDENTIFIER)Block)->Type != Tag) {
        return nullptr;
    }
    return Block;
}

// The tag of a block, 0 for NULL.
inline ULONG TarvoBlockTag(PVOID Block) {
    return Block == nullptr ? 0 : ((PTARVO_IDENTIFIER)Block)->Type;
}

inline PTARVO_GLOBAL TarvoGlobalFromBlock(PVOID Block) {
    return (PTARVO_GLOBAL)TarvoDecodeBlock(Block, TARVO_TAG_GLOBAL);
}
inline PDCB TarvoDcbFromBlock(PVOID Block) {
    return (PDCB)TarvoDecodeBlock(Block, TARVO_TAG_DCB);
}
inline PVCB TarvoVcbFromBlock(PVOID Block) {
    return (PVCB)TarvoDecodeBlock(Block, TARVO_TAG_VCB);
}
inline PFCB TarvoFcbFromBlock(PVOID Block) {
    return (PFCB)TarvoDecodeBlock(Block, TARVO_TAG_FCB);
}
inline PCCB TarvoCcbFromBlock(PVOID Block) {
    return (PCCB)TarvoDecodeBlock(Block, TARVO_TAG_CCB);
}

// The blocks of a device object's extension, NULL when the device or its
// extension is missing or carries another tag.
inline PTARVO_GLOBAL TarvoGlobalFromDevice(PDEVICE_OBJECT DeviceObject) {
    return DeviceObject == nullptr ? nullptr : TarvoGlobalFromBlock(DeviceObject->DeviceExtension);
}
inline PDCB TarvoDcbFromDevice(PDEVICE_OBJECT DeviceObject) {
    return DeviceObject == nullptr ? nullptr : TarvoDcbFromBlock(DeviceObject->DeviceExtension);
}
inline PVCB TarvoVcbFromDevice(PDEVICE_OBJECT DeviceObject) {
    return DeviceObject == nullptr ? nullptr : TarvoVcbFromBlock(DeviceObject->DeviceExtension);
}

// The CCB in a file object's FsContext2, NULL without a file object.
inline PCCB TarvoCcbFromFileObject(PFILE_OBJECT FileObject) {
    return FileObject == nullptr ? nullptr : TarvoCcbFromBlock(FileObject->FsContext2);
}

// The FCB behind a file object's FsContext, which points at the FCB's
// Header: step back over the identifier, then check the tag.
inline PFCB TarvoFcbFromFsContext(PVOID FsContext) {
    if (FsContext == nullptr) {
        return nullptr;
    }
    return TarvoFcbFromBlock((PCHAR)FsContext - offsetof(FCB, Header));
}

static_assert(offsetof(TARVO_GLOBAL, Identifier) == 0);
static_assert(offsetof(DCB, Identifier) == 0);
static_assert(offsetof(VCB, Identifier) == 0);
static_assert(offsetof(FCB, Identifier) == 0);
static_assert(offsetof(FCB, Header) == sizeof(TARVO_IDENTIFIER));
static_assert(offsetof(CCB, Identifier) == 0);
