// Event-log writing for the whole driver: the bounded formatter, the cut of
// a message into 95-character entries and the two level routines.
#include "core/log.h"

#include "core/driver.h"
#include "platform/errorlog.h"
#include "platform/rtl.h"

// The insertion string starts where the packet's dump data begins.
#define TARVO_LOG_STRING_OFFSET 40
// Bytes of the formatting buffer (4096): the longest message and its
// terminator.
#define TARVO_LOG_BUFFER_BYTES (TARVO_LOG_MESSAGE_CHARS * sizeof(WCHAR))

NTSTATUS TarvoFormatMessage(PWCHAR Destination, SIZE_T Capacity, PCWSTR Format, va_list Arguments) {
    // Capacity 0 wraps to a huge value here and is refused with the rest.
    SIZE_T Count = Capacity - 1;
    if (Count > 0x7FFFFFFE) {
        if (Capacity != 0) {
            Destination[0] = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    int Written = _vsnwprintf(Destination, Count, Format, Arguments);
    if (Written >= 0 && (SIZE_T)Written < Count) {
        Destination[Written] = 0;
        return STATUS_SUCCESS;
    }
    Destination[Count] = 0;
    if (Written >= 0 && (SIZE_T)Written == Count) {
        return STATUS_SUCCESS;
    }
    return STATUS_BUFFER_OVERFLOW;
}

NTSTATUS TarvoWriteEventLog(PVOID IoObject, UCHAR MajorFunctionCode, NTSTATUS ErrorCode,
                            NTSTATUS FinalStatus, PCWSTR Format, va_list Arguments) {
    // The buffer is non-paged so that logging works up to DISPATCH_LEVEL.
    PWCHAR Message =
        (PWCHAR)ExAllocatePoolWithTag(DriverPoolType, TARVO_LOG_BUFFER_BYTES, TARVO_POOL_TAG);
    if (Message == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS Status = TarvoFormatMessage(Message, TARVO_LOG_MESSAGE_CHARS, Format, Arguments);
    if (Status != STATUS_SUCCESS && Status != STATUS_BUFFER_OVERFLOW) {
        ExFreePoolWithTag(Message, TARVO_POOL_TAG);
        return Status;
    }

    ULONG Length = 0;
    while (Length < TARVO_LOG_MESSAGE_CHARS && Message[Length] != 0) {
        Length++;
    }
    if (Length == TARVO_LOG_MESSAGE_CHARS) {
        ExFreePoolWithTag(Message, TARVO_POOL_TAG);
        return Status;
    }

    for (ULONG Start = 0; Start < Length; Start += TARVO_LOG_PIECE_CHARS) {
        ULONG Piece = Length - Start;
        if (Piece > TARVO_LOG_PIECE_CHARS) {
            Piece = TARVO_LOG_PIECE_CHARS;
        }
        // Header, the piece, its terminator and room to spare: 240 bytes at
        // most, the largest entry the event log takes.
        UCHAR EntrySize = (UCHAR)((Piece + 25) * sizeof(WCHAR));
        PIO_ERROR_LOG_PACKET Entry =
            (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(IoObject, EntrySize);
        if (Entry == nullptr) {
            break;
        }
        RtlZeroMemory(Entry, EntrySize);
        Entry->MajorFunctionCode = MajorFunctionCode;
        Entry->NumberOfStrings = 1;
        Entry->StringOffset = TARVO_LOG_STRING_OFFSET;
        Entry->ErrorCode = ErrorCode;
        Entry->FinalStatus = FinalStatus;
        RtlCopyMemory((PUCHAR)Entry + TARVO_LOG_STRING_OFFSET, Message + Start,
                      Piece * sizeof(WCHAR));
        IoWriteErrorLogEntry(Entry);
    }

    ExFreePoolWithTag(Message, TARVO_POOL_TAG);
    return Status;
}

NTSTATUS TarvoLogInfo(PTARVO_LOG_CONTEXT Context, PCWSTR Format, ...) {
    va_list Arguments;
    va_start(Arguments, Format);
    NTSTATUS Status = TarvoWriteEventLog(Context == nullptr ? nullptr : Context->IoObject,
                                         Context == nullptr ? 0 : Context->MajorFunctionCode,
                                         TARVO_EVENT_LOG_INFO, STATUS_SUCCESS, Format, Arguments);
    va_end(Arguments);
    return Status;
}

NTSTATUS TarvoLogError(PTARVO_LOG_CONTEXT Context, NTSTATUS Status, PCWSTR Format, ...) {
    va_list Arguments;
    va_start(Arguments, Format);
    TarvoWriteEventLog(Context == nullptr ? nullptr : Context->IoObject,
                       Context == nullptr ? 0 : Context->MajorFunctionCode, TARVO_EVENT_LOG_ERROR,
                       Status, Format, Arguments);
    va_end(Arguments);
    return Status;
}
