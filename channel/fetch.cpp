// IOCTL_FETCH_REQUEST: the service learned from a write notice that the
// write's full record was too large to deliver and asks for it by serial
// number. The write stays parked until its reply, time-out or cancellation;
// its stored record can be fetched once. The routines that own that stored
// record (DriverContext[2]) live here too.
#include "channel/channel.h"
#include "channel/buffer_access.h"
#include "core/driver.h"
#include "core/routes.h"
#include "platform/rtl.h"

namespace {

// Where the record goes: the system address of the locked output buffer
// (METHOD_OUT_DIRECT), or the system buffer when there is no MDL.
PVOID FetchDestination(PIRP Irp) {
    PMDL Mdl = Irp->MdlAddress;
    if (Mdl == nullptr) {
        return Irp->AssociatedIrp.SystemBuffer;
    }
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE,
                                        NormalPagePriority | MdlNoExecuteFlag);
}

// The cancel routine of a parked write, without changing it: NULL when the
// write's cancellation is under way. A plain exchange would re-arm a
// routine on an IRP its cancel routine is about to complete.
PVOID PeekCancelRoutine(PIRP Irp) {
    return InterlockedCompareExchangePointer((PVOID volatile*)&Irp->CancelRoutine,
                                             (PVOID)TarvoCancelPendingIrp,
                                             (PVOID)TarvoCancelPendingIrp);
}

PEVENT_REQUEST StoredWriteRecord(PIRP Irp) {
    return (PEVENT_REQUEST)Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_WRITE_RECORD];
}

} // namespace

void TarvoStoreWriteRecord(PIRP Irp, PEVENT_REQUEST Full) {
    Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_WRITE_RECORD] = Full;
}

PEVENT_REQUEST TarvoTakeWriteRecord(PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_WRITE) {
        return nullptr;
    }
    PEVENT_REQUEST Full = StoredWriteRecord(Irp);
    Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_WRITE_RECORD] = nullptr;
    return Full;
}

void TarvoDiscardWriteRecord(PIRP Irp) {
    PEVENT_REQUEST Full = TarvoTakeWriteRecord(Irp);
    if (Full != nullptr) {
        TarvoFreeEventRequest(Full);
    }
}

NTSTATUS TarvoFetchFullRecord(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVOID Input = TarvoGetInputBuffer(Irp);
    if (Input == nullptr || TarvoGetInputLength(Irp) < TARVO_REPLY_MINIMUM_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    if (Vcb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG Wanted;
    RtlCopyMemory(&Wanted, Input, sizeof(Wanted));
    ULONG OutputLength =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    // Mapped before the queue's lock is taken.
    PVOID Destination = OutputLength != 0 ? FetchDestination(Irp) : nullptr;

    PPENDING_QUEUE Queue = &Vcb->Dcb->AwaitingReplyList;
    NTSTATUS Status = STATUS_CANCELLED;
    KIRQL OldIrql;
    KeAcquireSpinLock(&Queue->Lock, &OldIrql);
    PLIST_ENTRY Link = Queue->ListHead.Flink;
    while (Link != &Queue->ListHead) {
        PPENDING_ENTRY Entry = CONTAINING_RECORD(Link, PENDING_ENTRY, Link);
        Link = Link->Flink;
        if (Entry->SerialNumber != Wanted) {
            continue;
        }
        PIRP Parked = Entry->Irp;
        if (Parked == nullptr) {
            TarvoUnlinkEntry(Entry);
            TarvoFreePendingEntry(Entry);
            continue;
        }
        // The stored record is freed only under this queue's lock, so it
        // can be looked at before anything else.
        PEVENT_REQUEST Full = nullptr;
        if (Entry->IrpSp->MajorFunction == IRP_MJ_WRITE) {
            Full = StoredWriteRecord(Parked);
        }
        if (Full == nullptr) {
            // Not a split write (an open among them, whose entry only its
            // taker may free), or its record was fetched already: refused,
            // and the parked request is left exactly as it was.
            Status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (PeekCancelRoutine(Parked) == nullptr) {
            // Its cancel routine runs or will run and frees the entry.
            TarvoUnlinkEntry(Entry);
            Entry->Orphaned = TRUE;
            continue;
        }
        if (Destination != nullptr && OutputLength >= Full->Length) {
            Full->SerialNumber = Entry->SerialNumber;
            RtlCopyMemory(Destination, Full, Full->Length);
            Irp->IoStatus.Information = Full->Length;
            Status = STATUS_SUCCESS;
        } else {
            Irp->IoStatus.Information = 0;
            Status = STATUS_INSUFFICIENT_RESOURCES;
        }
        TarvoDiscardWriteRecord(Parked);
        break;
    }
    KeReleaseSpinLock(&Queue->Lock, OldIrql);
    return Status;
}
