// The driver's diagnostic messages: printf-style wide-character formatting
// into system event-log entries, one entry per 95-character piece, shown by
// the event viewer through the driver's message table. Logging never fails
// its caller; TarvoLogError hands back its status so a routine can log and
// fail in one step.
#pragma once

#include <cstdarg>

#include "core/control_blocks.h"

// Event-log codes of the driver's two messages; both messages of the
// message table (core/message_table.h) read "%2\r\n", so the viewer shows
// exactly the piece.
#define TARVO_EVENT_LOG_INFO ((NTSTATUS)0x40060001u)
#define TARVO_EVENT_LOG_ERROR ((NTSTATUS)0xC0060002u)

// Capacity of the formatting buffer in characters, terminator included: a
// message is cut to 2047 characters.
#define TARVO_LOG_MESSAGE_CHARS 2048
// Characters per event-log entry.
#define TARVO_LOG_PIECE_CHARS 95

// Formats into Destination (Capacity characters, terminator included).
// STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW when the text was cut, or
// STATUS_INVALID_PARAMETER for a capacity beyond 0x7FFFFFFF characters (or 0).
NTSTATUS TarvoFormatMessage(PWCHAR Destination, SIZE_T Capacity, PCWSTR Format, va_list Arguments);

// Formats the message and writes it as event-log entries with the given
// packet fields. Returns the formatting status.
NTSTATUS TarvoWriteEventLog(PVOID IoObject, UCHAR MajorFunctionCode, NTSTATUS ErrorCode,
                            NTSTATUS FinalStatus, PCWSTR Format, va_list Arguments);

// Informational message; returns the formatting status (nothing a caller
// acts on).
NTSTATUS TarvoLogInfo(PTARVO_LOG_CONTEXT Context, PCWSTR Format, ...);
// Error message carrying Status as the entries' FinalStatus; returns Status.
NTSTATUS TarvoLogError(PTARVO_LOG_CONTEXT Context, NTSTATUS Status, PCWSTR Format, ...);

// The log context of a device: its driver object, major function code 0.
inline TARVO_LOG_CONTEXT TarvoLogContextOf(PDEVICE_OBJECT DeviceObject) {
    TARVO_LOG_CONTEXT Context;
    Context.IoObject = DeviceObject == nullptr ? nullptr : DeviceObject->DriverObject;
    Context.MajorFunctionCode = 0;
    return Context;
}
