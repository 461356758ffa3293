// Request records: allocation inside their wrapper block, the common header
// every operation fills, the unmount notice, and the measure of reply
// records in a batch. The first step of every request's road to the
// service; queueing is in park.cpp.
#include "channel/channel.h"
#include "core/driver.h"
#include "platform/rtl.h"

namespace {

// Allocates the block of a record of Size bytes followed by Extra bytes
// that belong to the driver, zero-filled, with one reference.
PEVENT_REQUEST AllocateRecordBlock(ULONG Size, ULONG Extra) {
    // One unsigned test covers both bounds.
    if (Size - TARVO_REQUEST_FIXED_SIZE > TARVO_REQUEST_MAXIMUM_SIZE - TARVO_REQUEST_FIXED_SIZE) {
        return nullptr;
    }
    SIZE_T BlockSize = (SIZE_T)sizeof(EVENT_REQUEST_WRAPPER) + Size + Extra;
    PEVENT_REQUEST_WRAPPER Wrapper =
        (PEVENT_REQUEST_WRAPPER)ExAllocatePoolWithTag(DriverPoolType, BlockSize, TARVO_POOL_TAG);
    if (Wrapper == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(Wrapper, BlockSize);
    InitializeListHead(&Wrapper->Link);
    Wrapper->References = 1;
    PEVENT_REQUEST Record = (PEVENT_REQUEST)(Wrapper + 1);
    Record->Length = Size;
    return Record;
}

} // namespace

PEVENT_REQUEST TarvoAllocateEventRequest(ULONG Size) {
    return AllocateRecordBlock(Size, 0);
}

void TarvoFillRequestHeader(PDCB Dcb, PEVENT_REQUEST Record, PIRP Irp, PCCB Ccb) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    Record->MountId = Dcb->MountId;
    Record->MajorFunction = IrpSp->MajorFunction;
    Record->MinorFunction = IrpSp->MinorFunction;
    Record->Flags = IrpSp->Flags;
    if (Ccb != nullptr) {
        Record->FileFlags = (ULONG)Ccb->Flags;
    }
    Record->ProcessId = IoGetRequestorProcessId(Irp);
}

PEVENT_REQUEST TarvoAllocateRequest(PDCB Dcb, PIRP Irp, ULONG Size, PCCB Ccb) {
    PEVENT_REQUEST Record = TarvoAllocateEventRequest(Size);
    if (Record != nullptr) {
        TarvoFillRequestHeader(Dcb, Record, Irp, Ccb);
    }
    return Record;
}

void TarvoFreeEventRequest(PEVENT_REQUEST Record) {
    if (Record == nullptr) {
        return;
    }
    PEVENT_REQUEST_WRAPPER Wrapper = TarvoWrapperOfRecord(Record);
    if (InterlockedDecrement(&Wrapper->References) == 0) {
        ExFreePoolWithTag(Wrapper, TARVO_POOL_TAG);
    }
}

PEVENT_REQUEST TarvoAllocateUnmountNotice(PDCB Dcb, PKEVENT* DeliveredEvent) {
    PEVENT_REQUEST Record = AllocateRecordBlock(
        TARVO_REQUEST_FIXED_SIZE, DeliveredEvent != nullptr ? (ULONG)sizeof(KEVENT) : 0);
    if (Record == nullptr) {
        return nullptr;
    }
    if (DeliveredEvent != nullptr) {
        // The event lives behind the record in the same block; the caller's
        // reference keeps the block alive after the delivery let go of it.
        PEVENT_REQUEST_WRAPPER Wrapper = TarvoWrapperOfRecord(Record);
        PKEVENT Event = (PKEVENT)((PUCHAR)Record + TARVO_REQUEST_FIXED_SIZE);
        KeInitializeEvent(Event, NotificationEvent, FALSE);
        Wrapper->DeliveredEvent = Event;
        Wrapper->References = 2;
        *DeliveredEvent = Event;
    }
    PUNMOUNT_NOTICE Notice = (PUNMOUNT_NOTICE)Record;
    PUNICODE_STRING Link = Dcb->SymbolicLinkName;
    if (Link != nullptr && Link->Buffer != nullptr) {
        // The volume's name is the link's last component, backslash included.
        USHORT Chars = Link->Length / sizeof(WCHAR);
        USHORT Start = 0;
        for (USHORT Index = Chars; Index > 0; --Index) {
            if (Link->Buffer[Index - 1] == TARVO_WIDE('\\')) {
                Start = Index - 1;
                break;
            }
        }
        USHORT Count = Chars - Start;
        if (Count > TARVO_DEVICE_NAME_CHARS - 1) {
            Count = TARVO_DEVICE_NAME_CHARS - 1;
        }
        RtlCopyMemory(Notice->DeviceName, Link->Buffer + Start, Count * sizeof(WCHAR));
        // The block is zero-filled, so the NUL is already there.
    }
    return Record;
}

ULONGLONG TarvoReplyRecordStep(UCHAR MajorFunction, const EVENT_INFORMATION* Reply) {
    if (MajorFunction == IRP_MJ_WRITE || Reply->Status == STATUS_BUFFER_OVERFLOW) {
        return TARVO_REPLY_MINIMUM_SIZE;
    }
    ULONGLONG Occupied = (ULONGLONG)TARVO_REPLY_HEADER_SIZE + Reply->BufferLength;
    return Occupied < TARVO_REPLY_MINIMUM_SIZE ? TARVO_REPLY_MINIMUM_SIZE : Occupied;
}

ULONGLONG TarvoReplyRecordExtent(UCHAR MajorFunction, const EVENT_INFORMATION* Reply) {
    if (MajorFunction == IRP_MJ_WRITE) {
        return TARVO_REPLY_MINIMUM_SIZE;
    }
    ULONGLONG Occupied = (ULONGLONG)TARVO_REPLY_HEADER_SIZE + Reply->BufferLength;
    return Occupied < TARVO_REPLY_MINIMUM_SIZE ? TARVO_REPLY_MINIMUM_SIZE : Occupied;
}
