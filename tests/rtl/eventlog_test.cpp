// The event log: the size limit of a packet, every field and the insertion
// strings stored as written, packets never written reported as leaks, and
// the rendering through the driver's message table.
#include <gtest/gtest.h>

#include "booted.h"
#include "hosted/eventlog.h"
#include "hosted/fault.h"
#include "platform/io.h"
#include "platform/rtl.h"

namespace {

// Tests the driver-side calls that allocate, fill, write and free error-log packets, and the
// host-side log that keeps what was written. The fixture boots the kernel and then fills in a
// driver and a device by hand, so either can be passed as the object that logs. A packet belongs
// to the caller until it is written or freed, and each test must do one of the two, because the
// teardown expects the verifier to find nothing. Stored entries are read back as copies of the
// packet with its strings and dump data already split out, and are rendered only on request.
class EventLog : public Booted {
  protected:
    // The kernel must be running before the objects are used, so the base SetUp goes first. Both
    // structures are plain members with no initial value, hence the memset. Device points back at
    // Driver, which is how an entry logged for the device still gets the driver's name.
    void SetUp() override {
        Booted::SetUp();
        memset(&Driver, 0, sizeof(Driver));
        Driver.Type = IO_TYPE_DRIVER;
        RtlInitUnicodeString(&Driver.DriverName, u"\\Driver\\Tarvo");
        memset(&Device, 0, sizeof(Device));
        Device.Type = IO_TYPE_DEVICE;
        Device.DriverObject = &Driver;
    }

    // Writes one packet carrying Text as its insertion string at byte 40,
    // the way the driver's logging does.
    void WritePiece(PVOID IoObject, NTSTATUS Code, NTSTATUS Status, const std::u16string& Text) {
        // 25 extra characters are 50 bytes: the 40 before the text, its NUL and some slack. For
        // "hi" that is (2 + 25) * 2 = 54 bytes. The size has to fit a UCHAR, so a text of 103
        // characters or more would wrap (128 * 2 = 256 becomes 0).
        auto size = static_cast<UCHAR>((Text.size() + 25) * 2);
        auto p = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(IoObject, size));
        // A failed ASSERT leaves only this helper, not the calling test, so callers check the
        // number of entries themselves.
        ASSERT_NE(p, nullptr);
        p->NumberOfStrings = 1;
        p->StringOffset = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData);
        p->ErrorCode = Code;
        p->FinalStatus = Status;
        // The NUL is not copied. It comes from the packet being zero-filled at allocation, which
        // SizeLimit checks.
        memcpy(p->DumpData, Text.data(), Text.size() * 2);
        IoWriteErrorLogEntry(p);
    }

    DRIVER_OBJECT Driver;
    DEVICE_OBJECT Device;
};

TEST_F(EventLog, SizeLimit) {
    struct Case {
        unsigned Size;
        bool Granted;
    };
    // Both ends of the granted range are tried with their neighbours just outside it. 52 shows
    // that a size between them needs no rounding to 8, and 255 is the largest value the UCHAR
    // parameter can carry.
    const Case cases[] = {
        {0, false},   {sizeof(IO_ERROR_LOG_PACKET) - 1, false}, {sizeof(IO_ERROR_LOG_PACKET), true},
        {52, true},   {ERROR_LOG_MAXIMUM_SIZE, true},           {ERROR_LOG_MAXIMUM_SIZE + 1, false},
        {255, false},
    };
    for (const Case& c : cases) {
        PVOID p = IoAllocateErrorLogEntry(&Driver, static_cast<UCHAR>(c.Size));
        EXPECT_EQ(p != nullptr, c.Granted) << c.Size;
        if (p != nullptr) {
            auto bytes = static_cast<const UCHAR*>(p);
            EXPECT_EQ(std::count(bytes, bytes + c.Size, 0), static_cast<long>(c.Size))
                << "zero-filled";
            // Without this the granted packet would still be outstanding at teardown and be
            // reported as a leak.
            IoFreeErrorLogEntry(p);
        }
    }
    // A missing object is refused even though 64 is a valid size. After all this the log is still
    // empty: allocating and freeing never makes an entry.
    EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, 64), nullptr);
    EXPECT_TRUE(hosted::eventlog::Entries().empty());
}

TEST_F(EventLog, EveryFieldIsStoredAsWritten) {
    constexpr UCHAR size = 120;
    auto p = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(&Device, size));
    ASSERT_NE(p, nullptr);
    p->MajorFunctionCode = 13;
    p->RetryCount = 2;
    p->DumpDataSize = 8;
    p->NumberOfStrings = 2;
    // The strings start behind the 8 bytes of dump data, which take bytes 40 to 47. Two strings
    // with their NULs are 8 characters, so they fill bytes 56 to 71 of the 120.
    p->StringOffset = 56;
    p->EventCategory = 3;
    p->ErrorCode = static_cast<NTSTATUS>(0xC0060002);
    p->UniqueErrorValue = 0x11223344;
    p->FinalStatus = STATUS_INVALID_PARAMETER;
    p->SequenceNumber = 9;
    p->IoControlCode = 0x220000;
    p->DeviceOffset.QuadPart = 0x123456789;
    p->DumpData[0] = 0xAABBCCDD;
    p->DumpData[1] = 0x01020304;
    const char16_t strings[] = u"one\0two";
    memcpy(reinterpret_cast<UCHAR*>(p) + 56, strings, sizeof(strings));
    // The bytes are saved before the write, because the write gives the packet up and p must not
    // be read afterwards.
    std::vector<UCHAR> written(reinterpret_cast<UCHAR*>(p), reinterpret_cast<UCHAR*>(p) + size);
    IoWriteErrorLogEntry(p);

    auto entries = hosted::eventlog::Entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.IoObject, &Device);
    // The name was set on Driver only, so it was reached through the device's DriverObject.
    EXPECT_EQ(e.DriverName, u"\\Driver\\Tarvo");
    EXPECT_EQ(e.EntrySize, size);
    EXPECT_EQ(e.Raw, written);
    EXPECT_EQ(e.Packet.MajorFunctionCode, 13);
    EXPECT_EQ(e.Packet.RetryCount, 2);
    EXPECT_EQ(e.Packet.EventCategory, 3);
    EXPECT_EQ(e.Packet.ErrorCode, static_cast<NTSTATUS>(0xC0060002));
    EXPECT_EQ(e.Packet.UniqueErrorValue, 0x11223344u);
    EXPECT_EQ(e.Packet.FinalStatus, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(e.Packet.SequenceNumber, 9u);
    EXPECT_EQ(e.Packet.IoControlCode, 0x220000u);
    EXPECT_EQ(e.Packet.DeviceOffset.QuadPart, 0x123456789);
    EXPECT_EQ(e.Strings, (std::vector<std::u16string>{u"one", u"two"}));
    // The dump is compared as bytes, in little-endian order: 0xAABBCCDD is stored as DD CC BB AA.
    EXPECT_EQ(e.DumpData, (std::vector<UCHAR>{0xDD, 0xCC, 0xBB, 0xAA, 4, 3, 2, 1}));
}

TEST_F(EventLog, StringsAreReadInsideTheEntry) {
    struct Case {
        const char* Name;
        USHORT Offset;
        USHORT Count;
        USHORT DumpSize;
        std::vector<std::u16string> Strings;
        size_t DumpBytes;
    };
    // The 64-byte entry holds "ab", NUL, "cdefghijk" from byte 40 to its
    // end, with no NUL after the last text: it is cut at the entry's end.
    const Case cases[] = {
        {"offset past the end", 200, 1, 0, {}, 0},
        {"more strings than there are", 40, 3, 0, {u"ab", u"cdefghijk"}, 0},
        {"last string without NUL", 46, 1, 0, {u"cdefghijk"}, 0},
        {"dump size past the end", 40, 0, 500, {}, 24},
    };
    for (const Case& c : cases) {
        auto p = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(&Driver, 64));
        ASSERT_NE(p, nullptr);
        p->StringOffset = c.Offset;
        p->NumberOfStrings = c.Count;
        p->DumpDataSize = c.DumpSize;
        const char16_t fill[] = u"ab\0cdefghijk";
        // 24 bytes are 12 characters, which leaves out the literal's own closing NUL and fills the
        // entry to its last byte.
        memcpy(reinterpret_cast<UCHAR*>(p) + 40, fill, 24);
        IoWriteErrorLogEntry(p);
        auto entries = hosted::eventlog::Entries();
        ASSERT_FALSE(entries.empty());
        // The log grows by one entry a round, so the newest one is the last.
        EXPECT_EQ(entries.back().Strings, c.Strings) << c.Name;
        EXPECT_EQ(entries.back().DumpData.size(), c.DumpBytes) << c.Name;
    }
}

TEST_F(EventLog, PacketNeverWrittenIsALeak) {
    PVOID p = IoAllocateErrorLogEntry(&Driver, 60);
    ASSERT_NE(p, nullptr);
    // The finding exists while the packet is outstanding and goes away with the free, so the same
    // search gives text first and nothing afterwards.
    EXPECT_NE(FindingsAbout("error-log packet"), "");
    IoFreeErrorLogEntry(p);
    EXPECT_EQ(FindingsAbout("error-log packet"), "");
}

TEST_F(EventLog, WriteOrFreeOfAGonePacketIsAViolation) {
    PVOID p = IoAllocateErrorLogEntry(&Driver, 64);
    ASSERT_NE(p, nullptr);
    IoWriteErrorLogEntry(p);
    // The first write already used the packet up. This write and the free below are recorded as
    // violations in call order, and neither adds an entry to the log.
    IoWriteErrorLogEntry(p);
    IoFreeErrorLogEntry(p);
    EXPECT_EQ(hosted::eventlog::Entries().size(), 1u);
    auto violations = hosted::verifier::Violations();
    ASSERT_EQ(violations.size(), 2u);
    EXPECT_EQ(violations[0].Call, "IoWriteErrorLogEntry");
    EXPECT_EQ(violations[1].Call, "IoFreeErrorLogEntry");
    // The violations were provoked on purpose, so they are cleared before the teardown asks the
    // verifier for its result.
    hosted::verifier::ClearViolations();
}

TEST_F(EventLog, FaultInjection) {
    // Counting starts at 1: the first allocation goes through, the second gives null. The first
    // packet is still the test's to free.
    hosted::fault::FailNth("IoAllocateErrorLogEntry", 2, STATUS_INSUFFICIENT_RESOURCES);
    PVOID first = IoAllocateErrorLogEntry(&Driver, 64);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(&Driver, 64), nullptr);
    IoFreeErrorLogEntry(first);
    hosted::fault::Reset();
}

TEST_F(EventLog, RenderedThroughTheMessageTable) {
    // %1 becomes the last part of the driver's name, %2 the packet's own insertion string, %% a
    // single percent sign and %n a line break. The line break at the end of a message is dropped
    // from the rendered text.
    const hosted::eventlog::Message table[] = {
        {static_cast<NTSTATUS>(0x40060001), u"%2\r\n"},
        {static_cast<NTSTATUS>(0xC0060002), u"%2\r\n"},
        {static_cast<NTSTATUS>(0x40060003), u"%1 says %2 (100%%)%n"},
    };
    hosted::eventlog::RegisterMessageTable(u"\\Driver\\Tarvo", table, 3);
    WritePiece(&Driver, 0x40060001, 0, u"Mounted \\Device\\Volume1.");
    WritePiece(&Device, static_cast<NTSTATUS>(0xC0060002), STATUS_ACCESS_DENIED, u"Failed.");
    WritePiece(&Driver, 0x40060003, 0, u"hi");
    // This code is not in the table, so rendering falls back to the code in hex followed by the
    // string.
    WritePiece(&Driver, 0x12345678, 0, u"unknown");
    auto entries = hosted::eventlog::Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(hosted::eventlog::Render(entries[0]), u"Mounted \\Device\\Volume1.");
    EXPECT_EQ(hosted::eventlog::Render(entries[1]), u"Failed.");
    EXPECT_EQ(hosted::eventlog::Render(entries[2]), u"Tarvo says hi (100%)");
    EXPECT_EQ(hosted::eventlog::Render(entries[3]), u"Event code 0x12345678: unknown");
    // The table is looked up when an entry is rendered, not when it is stored, so the same entry
    // now gets the fallback text.
    hosted::eventlog::UnregisterMessageTable(u"\\Driver\\Tarvo");
    EXPECT_EQ(hosted::eventlog::Render(entries[0]),
              u"Event code 0x40060001: Mounted \\Device\\Volume1.");
}

TEST_F(EventLog, NextBootStartsEmpty) {
    WritePiece(&Driver, 0x40060001, 0, u"old");
    hosted::Shutdown();
    EXPECT_EQ(hosted::eventlog::Entries().size(), 1u) << "readable after shutdown";
    // Booting is what empties the log. It also leaves a running kernel for the teardown to shut
    // down.
    hosted::Boot();
    EXPECT_TRUE(hosted::eventlog::Entries().empty());
}

} // namespace
