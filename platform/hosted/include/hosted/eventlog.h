// The hosted system event log: every packet a driver wrote with
// IoWriteErrorLogEntry, kept as written, and its rendering through the
// message table of the driver (the event viewer's view). Entries are kept
// from Boot to the next Boot, so a test may read them after Shutdown.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/errorlog.h"

namespace hosted::eventlog {

struct Entry {
    PVOID IoObject = nullptr;            // as given to IoAllocateErrorLogEntry
    std::u16string DriverName;           // "\Driver\X" of IoObject, when known
    ULONG EntrySize = 0;                 // as given to IoAllocateErrorLogEntry
    IO_ERROR_LOG_PACKET Packet{};        // the header fields as written
    std::vector<std::u16string> Strings; // NumberOfStrings insertion strings
    std::vector<UCHAR> DumpData;         // DumpDataSize bytes
    std::vector<UCHAR> Raw;              // the whole packet, EntrySize bytes
};

std::vector<Entry> Entries();
void Clear();

// One message of a driver's message table, the resource of its image that
// the viewer renders entries with: Text holds %1 (the device or driver name)
// and %2, %3... (the entry's insertion strings).
struct Message {
    NTSTATUS Code;        // the ErrorCode of the entries it renders
    const char16_t* Text; // outlives the registration (image data)
};

// Registers the message table of the driver named DriverName ("\Driver\X").
// The table is image data: it stays registered across boots.
void RegisterMessageTable(const char16_t* DriverName, std::vector<Message> Messages);

// The same for a table of Count records of the driver's own type, each with
// a Code and a Text like Message.
template <typename Record>
void RegisterMessageTable(const char16_t* DriverName, const Record* Messages, ULONG Count) {
    std::vector<Message> Table;
    for (ULONG i = 0; i < Count; i++) {
        Table.push_back({Messages[i].Code, Messages[i].Text});
    }
    RegisterMessageTable(DriverName, std::move(Table));
}
void UnregisterMessageTable(const char16_t* DriverName);

// The entry as the viewer shows it: the message text with %1 (the driver's
// name), %2.. (insertion strings) and %% filled in and the message's final
// line break dropped; or, when no table knows the code, "Event code
// 0x%08X" followed by ": " and the insertion strings separated by spaces.
std::u16string Render(const Entry& E);

} // namespace hosted::eventlog
