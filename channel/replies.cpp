// IOCTL_EVENT_REPLY: the service's answers. One forward walk over the
// DCB's AwaitingReplyList, which is in serial order, matches the reply
// records (one, or a sorted batch) to parked IRPs, each found through the
// DCB's reply index, and takes the matched ones off the queue (a record whose request is gone is
// stepped over when its size is known without the request, so that one cancelled request does not
// take the answers of the others in its batch with it); then, without a lock, each is handed to the
// completion routine of its major function (reply_dispatch.cpp). Misuse of the protocol is logged
// and unmounts the volume, so that requests cannot hang on a confused service.
#include "channel/channel.h"
#include "core/dispatch.h"
#include "core/driver.h"
#include "core/log.h"
#include "core/routes.h"
#include "platform/rtl.h"

namespace {

// The header of the record at Offset, copied out: records of a batch need
// not be aligned (a record occupies 40 + BufferLength bytes). The caller
// guarantees 48 readable bytes there.
EVENT_INFORMATION ReadReplyHeader(const UCHAR* Input, ULONGLONG Offset) {
    EVENT_INFORMATION Header;
    RtlCopyMemory(&Header, Input + Offset, sizeof(Header));
    return Header;
}

// Whether a parked request was parked after the one with serial number
// Serial (serial numbers wrap; 0 marks an entry parked without a record,
// which no reply names, and is never taken for a later one).
BOOLEAN IsNewerRequest(ULONG EntrySerial, ULONG Serial) {
    return EntrySerial != 0 && (LONG)(EntrySerial - Serial) > 0;
}

// Takes a matched entry off AwaitingReplyList (its lock held) following the
// ownership rule, and returns the offset of the next record.
ULONGLONG TakeMatch(PPENDING_ENTRY Entry, const EVENT_INFORMATION& Reply, ULONGLONG Offset,
                    PLIST_ENTRY Matched) {
    UCHAR MajorFunction = Entry->IrpSp->MajorFunction;
    TarvoUnlinkEntry(Entry);
    if (Entry->Irp == nullptr) {
        TarvoFreePendingEntry(Entry);
    } else if (IoSetCancelRoutine(Entry->Irp, nullptr) != nullptr ||
               MajorFunction == IRP_MJ_CREATE) {
        TarvoSetIrpEntry(Entry->Irp, nullptr);
        Entry->ReplyOffset = (ULONG)Offset;
        InsertTailList(Matched, &Entry->Link);
    } else {
        // Its cancel routine runs or will run and frees the entry; this
        // reply is not applied.
        InitializeListHead(&Entry->Link);
        Entry->Orphaned = TRUE;
    }
    return Offset + TarvoReplyRecordStep(MajorFunction, &Reply);
}

// Whether a request parked after the one with serial number Serial is on
// Queue. The queue is in serial order but for entries without a serial
// number (0), which are stepped over from its tail.
BOOLEAN NewerParked(PPENDING_QUEUE Queue, ULONG Serial) {
    for (PLIST_ENTRY Link = Queue->ListHead.Blink; Link != &Queue->ListHead; Link = Link->Blink) {
        ULONG EntrySerial = CONTAINING_RECORD(Link, PENDING_ENTRY, Link)->SerialNumber;
        if (EntrySerial != 0) {
            return IsNewerRequest(EntrySerial, Serial);
        }
    }
    return FALSE;
}

// The entry a forward walk from Position would reach for a reply with
// serial number Serial: the one parked with that number, or NULL when the
// request is gone; *Newer then says whether the walk would have met a
// request parked after it (and FALSE: the walk ran off the queue's end).
// Found through the reply index (serial numbers are unique while parked);
// serial number 0, which no parked request carries, is looked for by
// walking, as its "newer" is not the queue's order.
PPENDING_ENTRY FindReplyEntry(PDCB Dcb, PLIST_ENTRY Position, ULONG Serial, PBOOLEAN Newer) {
    PPENDING_QUEUE Queue = &Dcb->AwaitingReplyList;
    if (Serial != 0) {
        PPENDING_ENTRY Entry = TarvoFindIndexedEntry(Dcb, Serial);
        *Newer = Entry == nullptr && NewerParked(Queue, Serial);
        return Entry;
    }
    for (PLIST_ENTRY Link = Position; Link != &Queue->ListHead; Link = Link->Flink) {
        if (IsNewerRequest(CONTAINING_RECORD(Link, PENDING_ENTRY, Link)->SerialNumber, Serial)) {
            *Newer = TRUE;
            return nullptr;
        }
    }
    *Newer = FALSE;
    return nullptr;
}

// The matching pass, under AwaitingReplyList's lock. Matched entries (taken
// off the queue, owned) are appended to Matched with their record's offset.
// It behaves as one forward walk over the queue: Position is where that
// walk stands (the entry after the last match), and each record's entry is
// found through the reply index instead of by stepping, so the cost of a
// reply does not grow with the number of parked requests.
NTSTATUS MatchReplies(PDEVICE_OBJECT DeviceObject, PDCB Dcb, const UCHAR* Input, ULONG Length,
                      PLIST_ENTRY Matched, PBOOLEAN Misuse) {
    TARVO_LOG_CONTEXT Context = TarvoLogContextOf(DeviceObject);
    PPENDING_QUEUE Queue = &Dcb->AwaitingReplyList;
    NTSTATUS Status = STATUS_SUCCESS;
    ULONGLONG Offset = 0;
    ULONG PreviousSerial = 0;

    KIRQL OldIrql;
    KeAcquireSpinLock(&Queue->Lock, &OldIrql);
    PLIST_ENTRY Position = Queue->ListHead.Flink;
    while (Position != &Queue->ListHead) {
        EVENT_INFORMATION Reply = ReadReplyHeader(Input, Offset);
        if (Reply.SerialNumber < PreviousSerial) {
            Status = TarvoLogError(&Context, STATUS_INVALID_PARAMETER,
                                   TARVO_WIDE("Reply batch not sorted by serial number."));
            *Misuse = TRUE;
            break;
        }
        PreviousSerial = Reply.SerialNumber;

        BOOLEAN Newer = FALSE;
        PPENDING_ENTRY Entry = FindReplyEntry(Dcb, Position, Reply.SerialNumber, &Newer);
        if (Entry == nullptr) {
            if (!Newer) {
                break; // the walk ran off the end of the queue
            }
            // The queue is in serial order, so this record's request is gone
            // (cancelled, timed out). When its size does not depend on what
            // the request was, it is stepped over and the records behind it
            // still reach their requests; otherwise the walk ends here.
            if (Reply.Status == STATUS_BUFFER_OVERFLOW ||
                Reply.BufferLength > TARVO_REPLY_MINIMUM_SIZE - TARVO_REPLY_HEADER_SIZE) {
                break;
            }
            Offset += TARVO_REPLY_MINIMUM_SIZE;
            // An answer for a request that is gone is no misuse: unless a
            // whole further record of the batch follows, the walk just ends,
            // whatever bytes come after it.
            if (!Dcb->BatchingEnabled || Offset + TARVO_REPLY_MINIMUM_SIZE > Length) {
                break;
            }
            continue;
        }
        Position = Entry->Link.Flink;
        Offset = TakeMatch(Entry, Reply, Offset, Matched);
        if (Offset > Length) {
            Status = TarvoLogError(
                &Context, STATUS_INVALID_PARAMETER,
                TARVO_WIDE("Full EVENT_INFORMATION size too large for passed-in buffer."));
            *Misuse = TRUE;
            break;
        }
        if (Reply.Status == STATUS_BUFFER_OVERFLOW) {
            break; // such a record always ends a batch
        }
        if (Dcb->BatchingEnabled) {
            if (Offset == Length) {
                break;
            }
            if (Offset + TARVO_REPLY_MINIMUM_SIZE > Length) {
                TarvoLogInfo(&Context, TARVO_WIDE("Wrong input buffer length."));
                *Misuse = TRUE;
                break;
            }
        } else {
            if (Offset >= Length) {
                break;
            }
            Status = TarvoLogError(&Context, STATUS_INVALID_PARAMETER,
                                   TARVO_WIDE("Unexpected batch reply with batching flagged off."));
            *Misuse = TRUE;
            break;
        }
    }
    if (IsListEmpty(&Queue->ListHead)) {
        KeClearEvent(&Queue->NotEmpty);
    }
    KeReleaseSpinLock(&Queue->Lock, OldIrql);
    return Status;
}

// Hands one matched reply to its completion; Header is the record's header
// as the apply pass read and checked it. A record that does not start on
// an 8-byte boundary is copied to an aligned block first, so completion
// routines can read it as the record it is. Records in the service's own
// pages (Shared) may change while they are read: each is copied to a block
// of the driver's with the checked header over its start, except a read's,
// whose completion gets the checked header and copies the data, once, from
// where the service wrote them into the application's buffer.
void ApplyReadReply(PDEVICE_OBJECT DeviceObject, PPENDING_ENTRY Entry,
                    const EVENT_INFORMATION* Header, const UCHAR* Data) {
    EVENT_INFORMATION Checked = *Header;
    TarvoDispatchReplyData(DeviceObject, Entry, &Checked, Data);
    TarvoFreePendingEntry(Entry);
}

void ApplyReply(PDEVICE_OBJECT DeviceObject, PPENDING_ENTRY Entry, PUCHAR Record, ULONGLONG Extent,
                const EVENT_INFORMATION* Header, BOOLEAN Shared) {
    if (!Shared && ((ULONG_PTR)Record & 7) == 0) {
        TarvoDispatchReply(DeviceObject, Entry, (PEVENT_INFORMATION)Record);
        TarvoFreePendingEntry(Entry);
        return;
    }
    if (Shared && Entry->IrpSp->MajorFunction == IRP_MJ_READ) {
        ApplyReadReply(DeviceObject, Entry, Header, Record + offsetof(EVENT_INFORMATION, Buffer));
        return;
    }
    PEVENT_INFORMATION Aligned =
        (PEVENT_INFORMATION)ExAllocatePoolWithTag(DriverPoolType, (SIZE_T)Extent, TARVO_POOL_TAG);
    if (Aligned == nullptr) {
        TarvoFailOwnedEntry(DeviceObject, Entry, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    RtlCopyMemory(Aligned, Record, (SIZE_T)Extent);
    RtlCopyMemory(Aligned, Header, offsetof(EVENT_INFORMATION, Buffer));
    TarvoDispatchReply(DeviceObject, Entry, Aligned);
    TarvoFreePendingEntry(Entry);
    ExFreePoolWithTag(Aligned, TARVO_POOL_TAG);
}

// Both reply controls: Length bytes of records at Input, in the I/O
// manager's system buffer or (Shared) in the service's pages.
NTSTATUS ReceiveReplies(PDEVICE_OBJECT DeviceObject, PVCB Vcb, PUCHAR Input, ULONG Length,
                        BOOLEAN Shared) {
    PDCB Dcb = Vcb->Dcb;
    TARVO_LOG_CONTEXT Context = TarvoLogContextOf(DeviceObject);

    LIST_ENTRY Matched;
    InitializeListHead(&Matched);
    BOOLEAN Misuse = FALSE;
    NTSTATUS Status = MatchReplies(DeviceObject, Dcb, Input, Length, &Matched, &Misuse);
    if (IsListEmpty(&Matched)) {
        TarvoLogInfo(&Context, TARVO_WIDE("Warning: no matching IRPs found for reply."));
    }

    while (!IsListEmpty(&Matched)) {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(RemoveHeadList(&Matched), PENDING_ENTRY, Link);
        if (TarvoIsVolumeUnusable(Vcb)) {
            // These entries have left AwaitingReplyList already: each is
            // still completed once and freed.
            TarvoFailOwnedEntry(DeviceObject, Entry, STATUS_NO_SUCH_DEVICE);
            while (!IsListEmpty(&Matched)) {
                Entry = CONTAINING_RECORD(RemoveHeadList(&Matched), PENDING_ENTRY, Link);
                TarvoFailOwnedEntry(DeviceObject, Entry, STATUS_NO_SUCH_DEVICE);
            }
            return STATUS_NO_SUCH_DEVICE;
        }
        ULONGLONG Offset = Entry->ReplyOffset;
        EVENT_INFORMATION Reply = ReadReplyHeader(Input, Offset);
        ULONGLONG Extent = TarvoReplyRecordExtent(Entry->IrpSp->MajorFunction, &Reply);
        if (Offset + Extent > Length) {
            TarvoLogInfo(&Context, TARVO_WIDE("Unexpected end of event info list."));
            TarvoFailOwnedEntry(DeviceObject, Entry, STATUS_CANCELLED);
            continue;
        }
        ApplyReply(DeviceObject, Entry, Input + Offset, Extent, &Reply, Shared);
    }

    if (Misuse) {
        TarvoLogInfo(&Context,
                     TARVO_WIDE("Unmounting to avoid hanging requests due to incorrect usage."));
        TarvoUnmount(Dcb);
    }
    return Status;
}

// The split form of the direct control: one read's reply record in the
// system buffer, its data (DataLength bytes at Data) where the service
// keeps them. The match is the one a batch of that record alone would
// make; a record that answers anything but a read, or that claims more
// data than came, is misuse.
NTSTATUS ReceiveSplitReply(PDEVICE_OBJECT DeviceObject, PVCB Vcb, const UCHAR* Input,
                           const UCHAR* Data, ULONG DataLength) {
    PDCB Dcb = Vcb->Dcb;
    TARVO_LOG_CONTEXT Context = TarvoLogContextOf(DeviceObject);
    EVENT_INFORMATION Reply = ReadReplyHeader(Input, 0);
    NTSTATUS Status = STATUS_SUCCESS;
    BOOLEAN Misuse = FALSE;
    LIST_ENTRY Matched;
    InitializeListHead(&Matched);

    if (Reply.BufferLength > DataLength) {
        Status = TarvoLogError(
            &Context, STATUS_INVALID_PARAMETER,
            TARVO_WIDE("Full EVENT_INFORMATION size too large for passed-in buffer."));
        Misuse = TRUE;
    } else {
        PPENDING_QUEUE Queue = &Dcb->AwaitingReplyList;
        KIRQL OldIrql;
        KeAcquireSpinLock(&Queue->Lock, &OldIrql);
        PPENDING_ENTRY Entry =
            Reply.SerialNumber != 0 ? TarvoFindIndexedEntry(Dcb, Reply.SerialNumber) : nullptr;
        if (Entry != nullptr && Entry->IrpSp->MajorFunction != IRP_MJ_READ) {
            Status = TarvoLogError(&Context, STATUS_INVALID_PARAMETER,
                                   TARVO_WIDE("Split reply for a request that is not a read."));
            Misuse = TRUE;
        } else if (Entry != nullptr) {
            TakeMatch(Entry, Reply, 0, &Matched);
        }
        if (IsListEmpty(&Queue->ListHead)) {
            KeClearEvent(&Queue->NotEmpty);
        }
        KeReleaseSpinLock(&Queue->Lock, OldIrql);
    }

    if (IsListEmpty(&Matched)) {
        TarvoLogInfo(&Context, TARVO_WIDE("Warning: no matching IRPs found for reply."));
    } else {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(RemoveHeadList(&Matched), PENDING_ENTRY, Link);
        if (TarvoIsVolumeUnusable(Vcb)) {
            TarvoFailOwnedEntry(DeviceObject, Entry, STATUS_NO_SUCH_DEVICE);
            return STATUS_NO_SUCH_DEVICE;
        }
        ApplyReadReply(DeviceObject, Entry, &Reply, Data);
    }
    if (Misuse) {
        TarvoLogInfo(&Context,
                     TARVO_WIDE("Unmounting to avoid hanging requests due to incorrect usage."));
        TarvoUnmount(Dcb);
    }
    return Status;
}

// Both controls: the records of the buffered one in the system buffer
// (InputBufferLength bytes), those of the direct one behind the MDL of its
// output buffer (OutputBufferLength bytes), or, in its split form, one
// record in the system buffer and its data behind the MDL.
NTSTATUS Receive(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Direct) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    ULONG Length = Direct ? IrpSp->Parameters.DeviceIoControl.OutputBufferLength
                          : IrpSp->Parameters.DeviceIoControl.InputBufferLength;
    BOOLEAN Split = Direct && IrpSp->Parameters.DeviceIoControl.InputBufferLength != 0;
    if (Split && IrpSp->Parameters.DeviceIoControl.InputBufferLength != TARVO_REPLY_MINIMUM_SIZE) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (!Split && Length < TARVO_REPLY_MINIMUM_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    if (Vcb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (TarvoIsVolumeUnusable(Vcb)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    PUCHAR Input = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    if (Direct) {
        if (Irp->MdlAddress == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        Input = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress,
                                                     NormalPagePriority | MdlNoExecuteFlag);
        if (Input == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (Input == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Split) {
        const UCHAR* Header = (const UCHAR*)Irp->AssociatedIrp.SystemBuffer;
        if (Header == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        return ReceiveSplitReply(DeviceObject, Vcb, Header, Input, Length);
    }
    return ReceiveReplies(DeviceObject, Vcb, Input, Length, Direct);
}

} // namespace

NTSTATUS TarvoReceiveReplies(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return Receive(DeviceObject, Irp, FALSE);
}

NTSTATUS TarvoReceiveDirectReplies(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return Receive(DeviceObject, Irp, TRUE);
}
