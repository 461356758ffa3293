// The hosted event log: IoAllocateErrorLogEntry, IoWriteErrorLogEntry and
// IoFreeErrorLogEntry (errorlog.h), the entries as written and their
// rendering through registered message tables (hosted/eventlog.h).
//
// A packet is hosted-kernel memory tracked from allocation to write or free;
// one still outstanding is a leak for the verifier, and a write or free of a
// pointer that is not an outstanding packet is a violation.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "family.h"
#include "hosted/eventlog.h"
#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "platform/io.h"

namespace hosted::eventlog {
namespace {

// Follows error-log packets from allocation to write or free, and turns written ones into entries
// that can be listed and rendered as text. IoAllocateErrorLogEntry puts a zeroed packet in
// Outstanding; IoWriteErrorLogEntry copies it into an Entry and releases it, while
// IoFreeErrorLogEntry just releases it. Render later joins an entry with the message table
// registered under its driver's name. One State under one lock holds packets, entries and tables.
struct Packet {
    PVOID IoObject;
    ULONG EntrySize;
    // Taken at allocation, so the write need not touch the I/O object again.
    std::u16string DriverName;
    // Its address is what the driver holds and what keys Outstanding; moving the Packet leaves
    // that address unchanged.
    std::unique_ptr<UCHAR[]> Bytes;
};

struct State {
    std::mutex Lock;
    std::map<PVOID, Packet> Outstanding; // by packet address
    std::vector<Entry> Entries;
    std::map<std::u16string, std::vector<Message>> Tables; // by driver name
};

// Never destroyed, so calls made while the process exits still find it.
State& TheState() {
    static State* s = new State;
    return *s;
}

// Beyond this many kept entries the oldest go, as a full log would.
constexpr size_t MaxEntries = 100000;

std::u16string DriverNameOf(PVOID IoObject) {
    // Driver and device objects both start with a SHORT type, which must be read before the
    // pointer can be cast.
    auto type = *static_cast<const SHORT*>(IoObject);
    PDRIVER_OBJECT driver = nullptr;
    if (type == IO_TYPE_DRIVER) {
        driver = static_cast<PDRIVER_OBJECT>(IoObject);
    } else if (type == IO_TYPE_DEVICE) {
        driver = static_cast<PDEVICE_OBJECT>(IoObject)->DriverObject;
    }
    if (driver == nullptr || driver->DriverName.Buffer == nullptr) {
        return {};
    }
    // Length counts bytes, and the buffer need not end in NUL.
    return std::u16string(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR));
}

// Insertion strings: NumberOfStrings NUL-terminated texts from StringOffset,
// never read past the entry (a text running off its end is cut there).
std::vector<std::u16string> ReadStrings(const UCHAR* Bytes, ULONG Size,
                                        const IO_ERROR_LOG_PACKET& P) {
    std::vector<std::u16string> out;
    ULONG at = P.StringOffset;
    // A 56-byte entry with StringOffset 48 holding `a b NUL c` gives "ab" and a cut "c"; a third
    // string asked for is not added, as 56 + 2 exceeds the size.
    for (USHORT i = 0; i < P.NumberOfStrings && at + sizeof(WCHAR) <= Size; i++) {
        std::u16string text;
        for (; at + sizeof(WCHAR) <= Size; at += sizeof(WCHAR)) {
            WCHAR c;
            memcpy(&c, Bytes + at, sizeof(c));
            if (c == 0) {
                at += sizeof(WCHAR);
                break;
            }
            text.push_back(c);
        }
        out.push_back(std::move(text));
    }
    return out;
}

std::u16string Ascii(const char* s) {
    return std::u16string(s, s + strlen(s));
}

std::u16string ShortName(const std::u16string& DriverName) {
    size_t slash = DriverName.rfind(u'\\');
    return slash == std::u16string::npos ? DriverName : DriverName.substr(slash + 1);
}

// Fills a message text: %% → %, %n → line break, %1 → the driver's name,
// %2.. → insertion strings (with any !printf format! after the number
// ignored, the strings being text already). A placeholder without a string
// stays as written.
std::u16string FillMessage(const char16_t* Text, const Entry& E) {
    std::u16string out;
    for (const char16_t* p = Text; *p != 0;) {
        if (*p != u'%') {
            out.push_back(*p++);
            continue;
        }
        // Remembered so that a placeholder without a string can be copied back whole, its format
        // included.
        const char16_t* start = p++;
        if (*p == u'%') {
            out.push_back(u'%');
            p++;
            continue;
        }
        if (*p == u'n') {
            out += u"\r\n";
            p++;
            continue;
        }
        unsigned n = 0;
        int digits = 0;
        // Two digits at most: %123 is placeholder 12 followed by the text 3.
        while (*p >= u'0' && *p <= u'9' && digits < 2) {
            n = n * 10 + (*p++ - u'0');
            digits++;
        }
        // Only the percent sign is output; the next character goes through the loop as ordinary
        // text, and a NUL there ends it.
        if (digits == 0) {
            out.push_back(*start);
            continue;
        }
        if (*p == u'!') {
            const char16_t* q = p + 1;
            while (*q != 0 && *q != u'!') {
                q++;
            }
            // Without a closing mark, p stays put and the `!` is output as text.
            if (*q == u'!') {
                p = q + 1;
            }
        }
        if (n == 1) {
            // %2 takes Strings[0]. Testing n >= 2 first keeps n - 2 from wrapping, and %0 stays as
            // written.
            out += ShortName(E.DriverName);
        } else if (n >= 2 && n - 2 < E.Strings.size()) {
            out += E.Strings[n - 2];
        } else {
            out.append(start, p);
        }
    }
    return out;
}

} // namespace

std::vector<Entry> Entries() {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    return s.Entries;
}

// Drops written entries only; outstanding packets and message tables stay.
void Clear() {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Entries.clear();
}

// Replaces any table already held under that name. The name must equal the driver object's full
// name, since Render looks it up unshortened.
void RegisterMessageTable(const char16_t* DriverName, std::vector<Message> Messages) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Tables[DriverName] = std::move(Messages);
}

void UnregisterMessageTable(const char16_t* DriverName) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Tables.erase(DriverName);
}

std::u16string Render(const Entry& E) {
    const char16_t* text = nullptr;
    {
        State& s = TheState();
        std::lock_guard guard(s.Lock);
        auto table = s.Tables.find(E.DriverName);
        if (table != s.Tables.end()) {
            for (const Message& m : table->second) {
                if (m.Code == E.Packet.ErrorCode) {
                    // Only the pointer is kept and it is read after the lock is dropped, so the
                    // text must stay in place until Render returns.
                    text = m.Text;
                    break;
                }
            }
        }
    }
    if (text != nullptr) {
        std::u16string out = FillMessage(text, E);
        // Removes one closing line break, so the result can be used as a single line.
        if (out.size() >= 2 && out.compare(out.size() - 2, 2, u"\r\n") == 0) {
            out.resize(out.size() - 2);
        }
        return out;
    }
    // Without a message text, code 5 with strings a and b gives "Event code 0x00000005: a b".
    char code[32];
    std::snprintf(code, sizeof(code), "Event code 0x%08X",
                  static_cast<unsigned>(E.Packet.ErrorCode));
    std::u16string out = Ascii(code);
    for (size_t i = 0; i < E.Strings.size(); i++) {
        out += i == 0 ? u": " : u" ";
        out += E.Strings[i];
    }
    return out;
}

} // namespace hosted::eventlog

namespace hosted::rtl {

// Frees packets still outstanding, so leaks must be collected with EventLogLeaks beforehand.
// Message tables survive.
void StartEventLog() {
    auto& s = hosted::eventlog::TheState();
    std::lock_guard guard(s.Lock);
    s.Outstanding.clear();
    s.Entries.clear();
}

void EventLogLeaks(std::vector<std::string>& Leaks) {
    auto& s = hosted::eventlog::TheState();
    std::lock_guard guard(s.Lock);
    for (auto& [address, packet] : s.Outstanding) {
        char line[160];
        std::snprintf(line, sizeof(line),
                      "error-log packet %p of %u bytes for io object %p allocated by "
                      "IoAllocateErrorLogEntry, never written or freed",
                      address, static_cast<unsigned>(packet.EntrySize), packet.IoObject);
        Leaks.push_back(line);
    }
}

} // namespace hosted::rtl

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    NTSTATUS status;
    if (hosted::fault::ShouldFail("IoAllocateErrorLogEntry", &status)) {
        return nullptr;
    }
    // The minimum size lets the write copy a full header and keeps its dump-size subtraction from
    // wrapping.
    if (IoObject == nullptr || EntrySize > ERROR_LOG_MAXIMUM_SIZE ||
        EntrySize < sizeof(IO_ERROR_LOG_PACKET)) {
        return nullptr;
    }
    hosted::eventlog::Packet packet;
    packet.IoObject = IoObject;
    packet.EntrySize = EntrySize;
    packet.DriverName = hosted::eventlog::DriverNameOf(IoObject);
    packet.Bytes = std::make_unique<UCHAR[]>(EntrySize); // zero-filled
    // Must be read before the move below, which empties packet.Bytes.
    PVOID address = packet.Bytes.get();
    auto& s = hosted::eventlog::TheState();
    std::lock_guard guard(s.Lock);
    s.Outstanding.emplace(address, std::move(packet));
    return address;
}

void IoWriteErrorLogEntry(PVOID ElEntry) {
    auto& s = hosted::eventlog::TheState();
    std::lock_guard guard(s.Lock);
    // ElEntry is only compared as a key, so a stale pointer is reported without being read.
    auto it = s.Outstanding.find(ElEntry);
    if (it == s.Outstanding.end()) {
        // Called with the lock held, so Report must not call back into the event log.
        hosted::verifier::Report("IoWriteErrorLogEntry", ElEntry, "error-log packet",
                                 "not an outstanding packet (written or freed before?)");
        return;
    }
    hosted::eventlog::Packet& packet = it->second;
    const UCHAR* bytes = packet.Bytes.get();
    hosted::eventlog::Entry e;
    e.IoObject = packet.IoObject;
    e.DriverName = packet.DriverName;
    e.EntrySize = packet.EntrySize;
    memcpy(&e.Packet, bytes, sizeof(e.Packet));
    e.Raw.assign(bytes, bytes + packet.EntrySize);
    e.Strings = hosted::eventlog::ReadStrings(bytes, packet.EntrySize, e.Packet);
    constexpr ULONG dumpStart = offsetof(IO_ERROR_LOG_PACKET, DumpData);
    ULONG dumpSize = e.Packet.DumpDataSize;
    // The stated size is cut to what the entry can hold after dumpStart: with 16 bytes left, 20
    // becomes 16.
    if (dumpSize > packet.EntrySize - dumpStart) {
        dumpSize = packet.EntrySize - dumpStart;
    }
    e.DumpData.assign(bytes + dumpStart, bytes + dumpStart + dumpSize);
    // Must follow the copies above, since packet and bytes refer to what is freed here. The driver
    // may not use the packet after this.
    s.Outstanding.erase(it);
    if (s.Entries.size() >= hosted::eventlog::MaxEntries) {
        s.Entries.erase(s.Entries.begin());
    }
    s.Entries.push_back(std::move(e));
}

void IoFreeErrorLogEntry(PVOID ElEntry) {
    auto& s = hosted::eventlog::TheState();
    std::lock_guard guard(s.Lock);
    // Erasing frees the bytes as well. A null pointer matches no packet and is reported like any
    // other unknown address.
    if (s.Outstanding.erase(ElEntry) == 0) {
        hosted::verifier::Report("IoFreeErrorLogEntry", ElEntry, "error-log packet",
                                 "not an outstanding packet (written or freed before?)");
    }
}
