// The request channel: the road every file request takes to the user-mode
// service and back. An operation builds a request record, the channel parks
// its IRP on the DCB's AwaitingReplyList with a serial number and a
// deadline, the delivery thread copies the record into a waiting service
// IRP, the service's reply is matched by serial number and handed to the
// completion routine of the request's major function; requests the service
// leaves unanswered are failed by the time-out thread.
//
// Ownership of a parked IRP. Whoever takes a PENDING_ENTRY off a queue does
// so under that queue's spin lock and, still under it, clears the IRP's
// cancel routine by atomic exchange. A non-NULL result makes the taker the
// owner of entry and IRP (and the taker clears DriverContext[3]); a NULL
// result means the cancel routine has been or will be called, so the taker
// links the entry to itself, sets Orphaned and never touches it again: the
// cancel routine frees it. Opens are the exception: their cancel routine
// only marks the entry for the time-out pass, so whoever takes an open's
// entry owns it whatever the exchange gives back.
//
// Lock use: each PENDING_QUEUE's own spin lock; ServiceWaitList before
// OutgoingRecordList (GlobalServiceWaitList before GlobalNoticeList). No
// resource is taken: parking runs under the callers' FCB locks.
#pragma once

#include "channel/protocol.h"
#include "core/control_blocks.h"

// ---------------------------------------------------------------------------
// Request records (channel/request_records.cpp).

// The pool block of every request record starts with this header; the record
// follows it. Only the record crosses to the service.
typedef struct _EVENT_REQUEST_WRAPPER {
    LIST_ENTRY Link;          // in OutgoingRecordList or GlobalNoticeList (that queue's lock);
                              // self-linked when in no queue
    PKEVENT DeliveredEvent;   // optional; set by the delivery once the record is copied out
    volatile LONG References; // interlocked only; the block is freed when the last one goes
    ULONG Reserved;           // 0
} EVENT_REQUEST_WRAPPER, *PEVENT_REQUEST_WRAPPER;

// Records are handed to the service as they stand in memory; keep them
// 8-byte aligned behind the header.
static_assert(sizeof(EVENT_REQUEST_WRAPPER) % 8 == 0);

// Largest record size accepted: adding the wrapper header to it never
// overflows 32 bits.
#define TARVO_REQUEST_MAXIMUM_SIZE 0xFFFFFF37u

// Largest record of any request but a write; longer ones are refused.
#define TARVO_REQUEST_LIMIT 32768u

// A zero-filled record of Size bytes (wrapper included in the block), with
// Length set; NULL when Size is below 176 or beyond the maximum, or when
// pool is exhausted.
PEVENT_REQUEST TarvoAllocateEventRequest(ULONG Size);
// MountId, MajorFunction, MinorFunction, Flags, ProcessId from the DCB and
// the IRP's current stack location; FileFlags = the CCB's Flags when a CCB
// is given.
void TarvoFillRequestHeader(PDCB Dcb, PEVENT_REQUEST Record, PIRP Irp, PCCB Ccb);
// The two above: the usual entry of the operations.
PEVENT_REQUEST TarvoAllocateRequest(PDCB Dcb, PIRP Irp, ULONG Size, PCCB Ccb);
// Drops one reference to the record's block and frees the block with the
// last one (a record has one reference unless made with an event above).
void TarvoFreeEventRequest(PEVENT_REQUEST Record);

inline PEVENT_REQUEST_WRAPPER TarvoWrapperOfRecord(PEVENT_REQUEST Record) {
    return (PEVENT_REQUEST_WRAPPER)((PUCHAR)Record - sizeof(EVENT_REQUEST_WRAPPER));
}
inline PEVENT_REQUEST TarvoRecordOfLink(PLIST_ENTRY Link) {
    return (PEVENT_REQUEST)((PUCHAR)CONTAINING_RECORD(Link, EVENT_REQUEST_WRAPPER, Link) +
                            sizeof(EVENT_REQUEST_WRAPPER));
}

// The unmount notice for the DCB's volume: 176 bytes, header zero but
// Length, the payload the tail of the DCB's SymbolicLinkName from its last
// backslash (at most 63 characters and a NUL). NULL when pool is exhausted.
// With DeliveredEvent, the block also holds a notification event that the
// delivery sets once the service has the notice, and a second reference
// for the caller: the caller waits on *DeliveredEvent as long as it likes
// and then drops its reference with TarvoFreeEventRequest, so the event
// stays valid for as long as either side can still touch it.
PEVENT_REQUEST TarvoAllocateUnmountNotice(PDCB Dcb, PKEVENT* DeliveredEvent);

// Input bytes a reply record occupies in a batch, given the major function
// of the request it answers: 48 for a WRITE or STATUS_BUFFER_OVERFLOW,
// otherwise max(48, 40 + BufferLength). 64-bit, so a hostile BufferLength
// cannot wrap.
ULONGLONG TarvoReplyRecordStep(UCHAR MajorFunction, const EVENT_INFORMATION* Reply);
// Bytes the completion may read: max(48, 40 + BufferLength), but 48 for the
// reply to a WRITE, which carries no data.
ULONGLONG TarvoReplyRecordExtent(UCHAR MajorFunction, const EVENT_INFORMATION* Reply);

// ---------------------------------------------------------------------------
// Queues, parking, delivery (channel/pending_queue.cpp, park.cpp, cancel.cpp,
// delivery.cpp, fetch.cpp, oplock_wait.cpp).

// Bit 0 of TarvoQueueRequest's flags (PENDING_ENTRY BufferLocked): the
// caller's buffer is locked with an MDL the completion unlocks.
#define TARVO_BUFFER_LOCKED 0x1u

// Default request time-out in milliseconds, also used for IRPs parked on a
// device without a DCB.
#define TARVO_DEFAULT_IRP_TIMEOUT_MS 15000u

// Empty list, notification event not signalled, lock free.
void TarvoInitializePendingQueue(PPENDING_QUEUE Queue);

// Parks Irp on the DCB's AwaitingReplyList and queues Record for delivery.
// STATUS_PENDING: the IRP and the record belong to the channel. Any other
// status: the record has been freed and the caller completes the IRP.
NTSTATUS TarvoQueueRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, PEVENT_REQUEST Record,
                           ULONG Flags);
// Parks Irp on Queue with a deadline (and, with a record, the next serial
// number of the mount, written to the record). STATUS_PENDING, or
// STATUS_NO_SUCH_DEVICE (Refuse set and the volume unusable),
// STATUS_INSUFFICIENT_RESOURCES, STATUS_CANCELLED (cancelled before it could
// be parked); on failure the IRP is untouched and the caller completes it.
NTSTATUS TarvoParkIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PEVENT_REQUEST Record,
                      PPENDING_QUEUE Queue, ULONG Flags, BOOLEAN Refuse, NTSTATUS ForcedStatus);
// *Deadline = now + TimeoutMs, in ticks of KeQueryTickCount.
void TarvoComputeDeadline(LONGLONG* Deadline, ULONG TimeoutMs);
// Appends Record to a record queue and signals it not empty.
void TarvoQueueRecord(PPENDING_QUEUE Queue, PEVENT_REQUEST Record);
// Hands a request's record to the service: when nothing is queued on the
// DCB's OutgoingRecordList and a wait is parked on its ServiceWaitList, the
// calling thread copies the record into that wait and completes it;
// otherwise the record is queued for the delivery thread. The record is
// the channel's afterwards.
void TarvoDeliverOrQueueRecord(PDCB Dcb, PEVENT_REQUEST Record);

// Cancel routines: every parked IRP but opens, and parked opens.
void TarvoCancelPendingIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void TarvoCancelOpen(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Called by whoever took an open off its queue, before completing or
// re-dispatching it: returns once a cancel routine of the open that may be
// running has finished (it holds the cancel spin lock throughout).
void TarvoWaitOpenCancel();
// The oplock package's wait-completion routine for opens; Context is the
// volume device.
void TarvoOplockCompleteCreate(PVOID Context, PIRP Irp);

// Starts the DCB's delivery thread (ReleaseEvent ends it); keeps a
// referenced thread object in DeliveryThread.
NTSTATUS TarvoStartDeliveryThread(PDCB Dcb);
void TarvoDeliveryThread(PVOID Context);
// Copies records from Records into the IRPs waiting on Waits (one per IRP,
// or as many whole records as fit with Batching) and completes them.
void TarvoDeliverRecords(PPENDING_QUEUE Waits, PPENDING_QUEUE Records, BOOLEAN Batching);

// Takes every entry off Queue under its lock following the ownership rule;
// the entries owned afterwards are appended to Private in queue order.
void TarvoDetachQueue(PPENDING_QUEUE Queue, PLIST_ENTRY Private);
// Completes every IRP of Queue with STATUS_CANCELLED (opens through the
// open completion, so their FCB and CCB are released).
void TarvoCancelQueue(PPENDING_QUEUE Queue);
// Runs every IRP of Queue through the top-level dispatch again.
void TarvoRedispatchQueue(PPENDING_QUEUE Queue);
// Frees every record still queued on a record queue (records no service
// took before the volume went away).
void TarvoFreeRecordQueue(PPENDING_QUEUE Queue);

// Fails an IRP whose entry the caller owns and has taken off its queue:
// opens go through the open completion, a split write's stored record is
// freed, others are completed with Status and Information 0. The entry is
// returned to the lookaside list.
void TarvoFailOwnedEntry(PDEVICE_OBJECT DeviceObject, PPENDING_ENTRY Entry, NTSTATUS Status);

// The reply index of the DCB (ReplyIndex), under AwaitingReplyList's lock:
// TarvoIndexEntry adds an entry with a serial number, TarvoFindIndexedEntry
// finds the one parked with Serial (NULL when none is).
void TarvoIndexEntry(PDCB Dcb, PPENDING_ENTRY Entry);
PPENDING_ENTRY TarvoFindIndexedEntry(PDCB Dcb, ULONG Serial);
// Takes an entry off its queue and out of the reply index (under the
// queue's lock); the entry is linked to nothing afterwards.
void TarvoUnlinkEntry(PPENDING_ENTRY Entry);

// PENDING_ENTRY records from the driver's lookaside list.
PPENDING_ENTRY TarvoAllocatePendingEntry();
void TarvoFreePendingEntry(PPENDING_ENTRY Entry);

// DriverContext slots the channel uses: [3] the parked IRP's entry, [2] the
// full record of a split write until the service fetches it. [3] is read
// by cancel routines outside any lock, so it changes only atomically.
#define TARVO_CONTEXT_ENTRY 3
#define TARVO_CONTEXT_WRITE_RECORD 2

// The full record of a split write, kept in DriverContext[2] from the
// dispatch until the service fetches it (channel/fetch.cpp), the write is
// answered, cancelled, timed out or refused. These three are the only
// routines that touch the slot: whoever ends the write's life calls
// TarvoDiscardWriteRecord, which frees a record still stored (nothing for
// an IRP that is not a write or holds none), so the record is freed once.
// Taking and discarding happen where the channel already owns the IRP
// exclusively (under AwaitingReplyList's lock for a parked write, or
// before it is parked).
void TarvoStoreWriteRecord(PIRP Irp, PEVENT_REQUEST Full);
PEVENT_REQUEST TarvoTakeWriteRecord(PIRP Irp);
void TarvoDiscardWriteRecord(PIRP Irp);

inline PPENDING_ENTRY TarvoIrpEntry(PIRP Irp) {
    return (PPENDING_ENTRY)InterlockedCompareExchangePointer(
        &Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_ENTRY], nullptr, nullptr);
}
inline void TarvoSetIrpEntry(PIRP Irp, PPENDING_ENTRY Entry) {
    InterlockedExchangePointer(&Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_ENTRY], Entry);
}

// ---------------------------------------------------------------------------
// Replies (channel/replies.cpp, reply_dispatch.cpp).

// Hands a matched reply to the completion routine of the IRP's major
// function. The caller owns Entry (taken off its queue, cancel routine
// cleared) and frees it afterwards.
void TarvoDispatchReply(PDEVICE_OBJECT DeviceObject, PPENDING_ENTRY Entry,
                        PEVENT_INFORMATION Reply);
// The same, for a reply whose data are not behind its header: ReadData is
// where a read's data lie (Reply->Buffer for a record in one piece).
void TarvoDispatchReplyData(PDEVICE_OBJECT DeviceObject, PPENDING_ENTRY Entry,
                            PEVENT_INFORMATION Reply, const UCHAR* ReadData);

// Completion routines by major function. Each completes the entry's IRP.
void TarvoCompleteCreate(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply);
// A read's data come apart from the record: Data holds Reply->BufferLength
// bytes, which the caller has checked lie within what the service sent.
void TarvoCompleteRead(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply, const UCHAR* Data);
void TarvoCompleteWrite(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply);
void TarvoCompleteQueryInformation(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply);
void TarvoCompleteSetInformation(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply);
void TarvoCompleteFlush(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply);
void TarvoCompleteQueryVolumeInformation(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply,
                                         PDEVICE_OBJECT DeviceObject);
void TarvoCompleteDirectoryControl(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply);
void TarvoCompleteLock(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply);
void TarvoCompleteCleanup(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply);
void TarvoCompleteQuerySecurity(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply);
void TarvoCompleteSetSecurity(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply);

// ---------------------------------------------------------------------------
// Time-outs (channel/timeouts.cpp).

// Starts the DCB's time-out thread (TimeoutThreadStopEvent ends it); keeps a
// referenced thread object in TimeoutThread.
NTSTATUS TarvoStartTimeoutThread(PDCB Dcb);
void TarvoTimeoutThread(PVOID Context);
// Fails every request on AwaitingReplyList that is past its deadline or
// marked due; unmounts when one failed before the keepalive was armed.
void TarvoCheckTimeouts(PDCB Dcb);
// Completes an open the service never answered through the open completion,
// with a made-up reply carrying Status.
void TarvoFailOpen(PDEVICE_OBJECT DeviceObject, PPENDING_ENTRY Entry, NTSTATUS Status);

// Milliseconds between time-out passes, and the pause of the time-out thread
// taken for a sleep of the machine (100-ns units).
#define TARVO_TIMEOUT_PERIOD_MS 5000
#define TARVO_WAKE_FROM_SLEEP_PAUSE 70000000LL

// ---------------------------------------------------------------------------
// Built by the mount subsystem: the driver-initiated unmount.
void TarvoUnmount(PDCB Dcb);
