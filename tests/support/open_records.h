// Open, cleanup and close request records built by hand, laid out as the
// driver lays them out, for tests that hand records to the service library
// without a driver (and then break them on purpose).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "channel/protocol.h"
#include "platform/io.h"

namespace tarvo::testing {

struct OpenRecordFields {
    std::u16string FileName = u"\\a.txt";
    ULONG Disposition = FILE_OPEN;
    ULONG Options = 0;
    ULONG DesiredAccess = FILE_READ_DATA;
    ULONG ShareAccess = FILE_SHARE_READ;
    ULONG Attributes = 0;
    // Whether the open carried an access state (string records and the
    // fields before them).
    bool AccessState = true;
    std::vector<UCHAR> Descriptor; // self-relative; empty for none
    std::u16string ObjectName;
    std::u16string ObjectTypeName;
    ULONG MountId = 1;
    ULONG SerialNumber = 1;
    ULONG StackFlags = 0; // SL_...
    ULONG FileFlags = 0;  // TARVO_FLAG_...
    ULONG ProcessId = 7;
};

// Where the pieces of a built record are, as payload offsets.
struct OpenRecordLayout {
    ULONG DescriptorOffset = 0;
    ULONG ObjectNameOffset = 0;
    ULONG ObjectTypeNameOffset = 0;
    ULONG FileNameOffset = 0;
};

inline void PutStringRecord(std::vector<UCHAR>& Record, size_t At, const std::u16string& Text) {
    USHORT Length = static_cast<USHORT>(Text.size() * 2);
    USHORT Size = static_cast<USHORT>(TarvoStringRecordSize(Length));
    std::memcpy(Record.data() + At, &Length, 2);
    std::memcpy(Record.data() + At + 2, &Size, 2);
    std::memcpy(Record.data() + At + 4, Text.data(), Length);
}

inline std::vector<UCHAR> BuildOpenRecord(const OpenRecordFields& S,
                                          OpenRecordLayout* Layout = nullptr) {
    const ULONG Room = TarvoSecurityDescriptorRoom(static_cast<ULONG>(S.Descriptor.size()));
    const ULONG NameSize = TarvoStringRecordSize(static_cast<ULONG>(S.ObjectName.size() * 2));
    const ULONG TypeSize = TarvoStringRecordSize(static_cast<ULONG>(S.ObjectTypeName.size() * 2));
    const ULONG FileBytes = static_cast<ULONG>(S.FileName.size() * 2);
    const ULONG Strings = S.AccessState ? NameSize + TypeSize : 16;
    const ULONG Total = TARVO_REQUEST_FIXED_SIZE + Room + Strings + FileBytes + 2;
    std::vector<UCHAR> Record(Total, 0);

    EVENT_REQUEST Header{};
    Header.Length = Total;
    Header.MountId = S.MountId;
    Header.SerialNumber = S.SerialNumber;
    Header.ProcessId = S.ProcessId;
    Header.MajorFunction = IRP_MJ_CREATE;
    Header.Flags = S.StackFlags;
    Header.FileFlags = S.FileFlags;
    std::memcpy(Record.data(), &Header, TARVO_REQUEST_HEADER_SIZE);

    CREATE_REQUEST_PAYLOAD P{};
    OpenRecordLayout L;
    ULONG Next = TARVO_CREATE_VARIABLE_OFFSET;
    if (S.AccessState) {
        P.SecurityEvaluated = 1;
        P.AccessStateFlags = 0x40;
        P.RemainingDesiredAccess = S.DesiredAccess;
        P.OriginalDesiredAccess = S.DesiredAccess;
        if (!S.Descriptor.empty()) {
            L.DescriptorOffset = Next;
            Next += Room;
        }
        L.ObjectNameOffset = Next;
        L.ObjectTypeNameOffset = Next + NameSize;
        Next += NameSize + TypeSize;
    } else {
        // Without an access state the driver still sizes two empty string
        // records but points at neither.
        Next += 16;
    }
    L.FileNameOffset = Next;
    P.SecurityDescriptorOffset = L.DescriptorOffset;
    P.ObjectNameOffset = L.ObjectNameOffset;
    P.ObjectTypeNameOffset = L.ObjectTypeNameOffset;
    P.DesiredAccess = S.DesiredAccess;
    P.FileAttributes = S.Attributes;
    P.CreateOptions = (S.Disposition << TARVO_CREATE_DISPOSITION_SHIFT) | S.Options;
    P.ShareAccess = S.ShareAccess;
    P.FileNameLength = FileBytes;
    P.FileNameOffset = L.FileNameOffset;
    std::memcpy(Record.data() + TARVO_REQUEST_HEADER_SIZE, &P, sizeof(P));

    UCHAR* Payload = Record.data() + TARVO_REQUEST_HEADER_SIZE;
    if (!S.Descriptor.empty()) {
        std::memcpy(Payload + L.DescriptorOffset, S.Descriptor.data(), S.Descriptor.size());
    }
    if (S.AccessState) {
        PutStringRecord(Record, TARVO_REQUEST_HEADER_SIZE + L.ObjectNameOffset, S.ObjectName);
        PutStringRecord(Record, TARVO_REQUEST_HEADER_SIZE + L.ObjectTypeNameOffset,
                        S.ObjectTypeName);
    }
    std::memcpy(Payload + L.FileNameOffset, S.FileName.data(), FileBytes);
    if (Layout != nullptr) {
        *Layout = L;
    }
    return Record;
}

// A cleanup or close record: the fixed part alone.
inline std::vector<UCHAR> BuildHandleRecord(UCHAR Major, ULONGLONG Context, ULONG FileFlags,
                                            ULONG SerialNumber, ULONG MountId = 1) {
    std::vector<UCHAR> Record(TARVO_REQUEST_FIXED_SIZE, 0);
    EVENT_REQUEST Header{};
    Header.Length = TARVO_REQUEST_FIXED_SIZE;
    Header.MountId = MountId;
    Header.SerialNumber = SerialNumber;
    Header.MajorFunction = Major;
    Header.FileFlags = FileFlags;
    Header.Context = Context;
    std::memcpy(Record.data(), &Header, sizeof(Header));
    return Record;
}

// Writes a 32-bit value at a payload offset of a record.
inline void PokePayload(std::vector<UCHAR>& Record, size_t PayloadOffset, ULONG Value) {
    std::memcpy(Record.data() + TARVO_REQUEST_HEADER_SIZE + PayloadOffset, &Value, 4);
}

} // namespace tarvo::testing
