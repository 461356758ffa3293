// System event-log entries written by drivers: the packet with its 64-bit
// layout, the size limit, and the calls that allocate and write one. A packet
// is written (IoWriteErrorLogEntry) or freed (IoFreeErrorLogEntry), never
// dropped; the hosted verifier reports one that was neither.
#pragma once

#include <cstddef>

#include "platform/ntstatus.h"
#include "platform/types.h"

// Largest entry, header included, that IoAllocateErrorLogEntry hands out.
#define ERROR_LOG_MAXIMUM_SIZE 240

typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset; // bytes from the packet's start to the insertion strings
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;

static_assert(offsetof(IO_ERROR_LOG_PACKET, MajorFunctionCode) == 0, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, RetryCount) == 1, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpDataSize) == 2, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, NumberOfStrings) == 4, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, StringOffset) == 6, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, EventCategory) == 8, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, UniqueErrorValue) == 16, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, FinalStatus) == 20, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, SequenceNumber) == 24, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, IoControlCode) == 28, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32, "packet layout");
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40, "packet layout");
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48, "IO_ERROR_LOG_PACKET is 48 bytes");

// IoObject is the driver object or a device object the entry is about.
// Returns a zero-filled packet of EntrySize bytes, or NULL when EntrySize
// exceeds ERROR_LOG_MAXIMUM_SIZE, is too small for the header, or no memory.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Hands the packet to the event log; the caller must not touch it again.
void IoWriteErrorLogEntry(PVOID ElEntry);
// Gives back a packet that will not be written.
void IoFreeErrorLogEntry(PVOID ElEntry);
