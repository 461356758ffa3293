// The open request record (IRP_MJ_CREATE) → OpenRequest, and the open's
// answer → its reply record. The payload's fixed part is followed by the
// security descriptor, the object-name and object-type-name string records
// and the file name, in that order; offsets count from the payload's start.
#include <cstring>

#include "service/operation_records.h"

namespace tarvo::service {

namespace {

// Bytes of a self-relative descriptor's header: revision, padding, control,
// and the offsets of owner, group, SACL and DACL.
constexpr size_t DescriptorHeaderBytes = 20;
constexpr uint16_t SelfRelative = 0x8000;

template <class T> T ReadAt(std::span<const UCHAR> Bytes, size_t Offset) {
    T Value;
    std::memcpy(&Value, Bytes.data() + Offset, sizeof(Value));
    return Value;
}

// Text of Bytes bytes at Offset as a view: in place when it is aligned for
// char16_t, else copied into Copy.
std::u16string_view TextAt(std::span<const UCHAR> Payload, size_t Offset, size_t Bytes,
                           std::u16string& Copy) {
    const UCHAR* At = Payload.data() + Offset;
    size_t Chars = Bytes / sizeof(char16_t);
    if (reinterpret_cast<uintptr_t>(At) % alignof(char16_t) == 0) {
        return {reinterpret_cast<const char16_t*>(At), Chars};
    }
    Copy.resize(Chars);
    std::memcpy(Copy.data(), At, Bytes);
    return Copy;
}

Failure Malformed(const std::string& What) {
    return Failure{STATUS_INVALID_PARAMETER, "open request: " + What};
}

std::string Bytes(uint64_t N) {
    return std::to_string(N);
}

// Checks that Length bytes of text and a NUL at Offset lie inside the
// payload, the text has an even length and the NUL is there.
Status CheckText(std::span<const UCHAR> Payload, const char* Name, uint64_t Offset,
                 uint64_t Length) {
    if (Length % 2 != 0) {
        return Malformed(std::string(Name) + " has an odd length (" + Bytes(Length) + " bytes)");
    }
    if (Offset + Length + sizeof(char16_t) > Payload.size()) {
        return Malformed(std::string(Name) + " at payload offset " + Bytes(Offset) + " with " +
                         Bytes(Length) + " bytes runs past the payload's " + Bytes(Payload.size()) +
                         " bytes");
    }
    if (ReadAt<char16_t>(Payload, Offset + Length) != 0) {
        return Malformed(std::string(Name) + " is not followed by its NUL");
    }
    return Succeeded();
}

// A string record at Offset, which must not lie before Next (where the
// piece before it ends): its header, text and NUL inside the payload, its
// record size the one its text length gives. On success Next is where the
// record ends.
Status ReadStringRecord(std::span<const UCHAR> Payload, const char* Name, uint64_t Offset,
                        std::u16string& Copy, std::u16string_view& Text, uint64_t& Next) {
    if (Offset < Next) {
        return Malformed(std::string(Name) + " record at payload offset " + Bytes(Offset) +
                         " overlaps what comes before it");
    }
    if (Offset + offsetof(STRING_RECORD, Text) > Payload.size()) {
        return Malformed(std::string(Name) + " record at payload offset " + Bytes(Offset) +
                         " lies past the payload's " + Bytes(Payload.size()) + " bytes");
    }
    USHORT Length = ReadAt<USHORT>(Payload, Offset + offsetof(STRING_RECORD, Length));
    USHORT RecordSize = ReadAt<USHORT>(Payload, Offset + offsetof(STRING_RECORD, RecordSize));
    if (RecordSize != TarvoStringRecordSize(Length)) {
        return Malformed(std::string(Name) + " record has size " + Bytes(RecordSize) +
                         " for a text of " + Bytes(Length) + " bytes (expected " +
                         Bytes(TarvoStringRecordSize(Length)) + ")");
    }
    if (Offset + RecordSize > Payload.size()) {
        return Malformed(std::string(Name) + " record at payload offset " + Bytes(Offset) + " of " +
                         Bytes(RecordSize) + " bytes runs past the payload's " +
                         Bytes(Payload.size()) + " bytes");
    }
    uint64_t TextOffset = Offset + offsetof(STRING_RECORD, Text);
    if (Status Checked = CheckText(Payload, Name, TextOffset, Length); !Checked) {
        return Checked;
    }
    Text = TextAt(Payload, TextOffset, Length, Copy);
    Next = Offset + RecordSize;
    return Succeeded();
}

// The descriptor's room runs from its offset to the object-name record. Its
// header must be self-relative and its parts must start inside the room.
Status CheckDescriptor(std::span<const UCHAR> Payload, uint64_t Offset, uint64_t Room) {
    if (Room < DescriptorHeaderBytes || Offset + Room > Payload.size()) {
        return Malformed("security descriptor at payload offset " + Bytes(Offset) + " has " +
                         Bytes(Room) + " bytes of room, fewer than its header or past the " +
                         "payload");
    }
    if (Payload[Offset] != 1 || (ReadAt<uint16_t>(Payload, Offset + 2) & SelfRelative) == 0) {
        return Malformed("security descriptor is not a self-relative descriptor of revision 1");
    }
    for (size_t Part = 4; Part < DescriptorHeaderBytes; Part += 4) {
        ULONG At = ReadAt<ULONG>(Payload, Offset + Part);
        if (At != 0 && (At < DescriptorHeaderBytes || At >= Room)) {
            return Malformed("security descriptor names a part at offset " + Bytes(At) +
                             " outside its " + Bytes(Room) + " bytes");
        }
    }
    return Succeeded();
}

} // namespace

Status DecodeOpenRequest(const RequestView& Record, DecodedOpen& Out) {
    std::span<const UCHAR> Payload = Record.Payload();
    CREATE_REQUEST_PAYLOAD Fixed;
    std::memcpy(&Fixed, Payload.data(), sizeof(Fixed));
    OpenRequest& R = Out.Request;

    R.Disposition = TarvoCreateDisposition(Fixed.CreateOptions);
    if (R.Disposition > FILE_MAXIMUM_DISPOSITION) {
        return Malformed("unknown disposition " + Bytes(R.Disposition));
    }
    R.CreateOptions = Fixed.CreateOptions & TARVO_CREATE_OPTIONS_MASK;
    R.DesiredAccess = Fixed.DesiredAccess;
    R.ShareAccess = Fixed.ShareAccess;
    R.FileAttributes = Fixed.FileAttributes;
    R.OpenTargetDirectory = (Record.Header.Flags & SL_OPEN_TARGET_DIRECTORY) != 0;
    R.CaseSensitive = (Record.Header.Flags & SL_CASE_SENSITIVE) != 0;
    R.KnownDirectory = (Record.Header.FileFlags & TARVO_FLAG_DIRECTORY) != 0;
    R.ProcessId = Record.Header.ProcessId;

    // Pieces of the variable part come in order, each after the last.
    uint64_t Next = TARVO_CREATE_VARIABLE_OFFSET;
    CallerSecurity& S = R.Security;
    S.Present = Fixed.ObjectNameOffset != 0;
    if (!S.Present) {
        if (Fixed.ObjectTypeNameOffset != 0 || Fixed.SecurityDescriptorOffset != 0) {
            return Malformed("a security descriptor or object type name without an object name");
        }
    } else {
        S.SecurityEvaluated = Fixed.SecurityEvaluated != 0;
        S.GenerateAudit = Fixed.GenerateAudit != 0;
        S.GenerateOnClose = Fixed.GenerateOnClose != 0;
        S.AuditPrivileges = Fixed.AuditPrivileges != 0;
        S.AccessStateFlags = Fixed.AccessStateFlags;
        S.RemainingDesiredAccess = Fixed.RemainingDesiredAccess;
        S.PreviouslyGrantedAccess = Fixed.PreviouslyGrantedAccess;
        S.OriginalDesiredAccess = Fixed.OriginalDesiredAccess;
        if (Fixed.SecurityDescriptorOffset != 0) {
            if (Fixed.SecurityDescriptorOffset != Next ||
                Fixed.ObjectNameOffset <= Fixed.SecurityDescriptorOffset) {
                return Malformed("security descriptor at payload offset " +
                                 Bytes(Fixed.SecurityDescriptorOffset) + " is not where the " +
                                 "variable part starts, before the object name");
            }
            uint64_t Room = uint64_t{Fixed.ObjectNameOffset} - Fixed.SecurityDescriptorOffset;
            if (Status Checked = CheckDescriptor(Payload, Fixed.SecurityDescriptorOffset, Room);
                !Checked) {
                return Checked;
            }
            S.SecurityDescriptor = Payload.subspan(Fixed.SecurityDescriptorOffset, Room);
            Next += Room;
        }
        if (Status Read = ReadStringRecord(Payload, "object name", Fixed.ObjectNameOffset,
                                           Out.Copies[1], S.ObjectName, Next);
            !Read) {
            return Read;
        }
        if (Status Read = ReadStringRecord(Payload, "object type name", Fixed.ObjectTypeNameOffset,
                                           Out.Copies[2], S.ObjectTypeName, Next);
            !Read) {
            return Read;
        }
    }

    if (Fixed.FileNameOffset < Next) {
        return Malformed("file name at payload offset " + Bytes(Fixed.FileNameOffset) +
                         " overlaps what comes before it");
    }
    if (Status Checked =
            CheckText(Payload, "file name", Fixed.FileNameOffset, Fixed.FileNameLength);
        !Checked) {
        return Checked;
    }
    R.FileName = TextAt(Payload, Fixed.FileNameOffset, Fixed.FileNameLength, Out.Copies[0]);
    return Succeeded();
}

Reply EncodeOpenAnswer(NTSTATUS Status, const OpenAnswer& Answer) {
    Reply R;
    R.Status = Status;
    ULONG Flags = Answer.Directory ? TARVO_FLAG_DIRECTORY : 0;
    R.Result = TarvoCreateReplyResult(Flags, Answer.Outcome);
    // A failed open leaves no handle behind, so nothing will ever hand a
    // context back.
    R.Context = NT_SUCCESS(Status) ? Answer.Context : 0;
    return R;
}

} // namespace tarvo::service
