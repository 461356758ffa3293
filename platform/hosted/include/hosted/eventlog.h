// The hosted system event log: every packet a driver wrote with
// IoWriteErrorLogEntry, kept as written, and its rendering through the
// message table the driver registers (the event viewer's view).
#pragma once

#include <string>
#include <vector>

#include "platform/errorlog.h"

namespace hosted::eventlog {

struct Entry {
    PVOID IoObject = nullptr;
    ULONG EntrySize = 0;                 // as given to IoAllocateErrorLogEntry
    IO_ERROR_LOG_PACKET Packet{};        // the header fields as written
    std::vector<std::u16string> Strings; // NumberOfStrings insertion strings
    std::vector<UCHAR> DumpData;         // DumpDataSize bytes
    std::vector<UCHAR> Raw;              // the whole packet, EntrySize bytes
};

std::vector<Entry> Entries();
void Clear();

// A driver's message table: code → text with %1 (the device or driver
// name) and %2.. (insertion strings) placeholders.
struct Message {
    NTSTATUS Code;
    const char16_t* Text;
};
// Registers the table for entries whose IoObject is DriverObject or one of
// its devices (ResolveDriver maps a device to its driver). Count entries.
void RegisterMessageTable(PVOID DriverObject, const Message* Messages, ULONG Count);
void UnregisterMessageTable(PVOID DriverObject);
// The I/O manager tells the event log how to find a device's driver and name.
using DriverOfObject = PVOID (*)(PVOID IoObject);
using NameOfObject = std::u16string (*)(PVOID IoObject);
void SetObjectResolvers(DriverOfObject Driver, NameOfObject Name);

// The entry as the viewer shows it: the message text with its placeholders
// filled, or "Event code 0x%08X" (with the insertion strings appended after
// a colon) when no table knows the code.
std::u16string Render(const Entry& E);

} // namespace hosted::eventlog
