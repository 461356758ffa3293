// Volume query records → VolumeRequest, and the file system's VolumeInfo
// → the answer in the layout of the class asked for, cut to the caller's
// buffer. The driver sends only the volume, size, attribute and full-size
// classes (it answers the device class itself and keeps labels it is
// given), and refuses an answer longer than the caller's buffer, so an
// answer that does not fit is cut here: its fixed fields whole (the
// length fields still telling the whole name) and as many whole
// characters as fit, with STATUS_BUFFER_OVERFLOW; a buffer too short for
// the fixed fields gets nothing but that status.
#include <cstring>

#include "platform/information.h"
#include "service/operation_records.h"

namespace tarvo::service {

namespace {

// Where the text of the two classes with a name starts.
constexpr size_t VolumeLabelOffset = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
constexpr size_t FileSystemNameOffset = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);

// Fields, then a name; cut to Room bytes (whole characters of the name).
Reply WithName(Reply R, std::vector<UCHAR> Fields, std::u16string_view Name, ULONG Room) {
    size_t NameBytes = Name.size() * sizeof(char16_t);
    size_t Whole = Fields.size() + NameBytes;
    if (Whole <= Room) {
        Fields.resize(Whole);
        std::memcpy(Fields.data() + Whole - NameBytes, Name.data(), NameBytes);
        R.Data = std::move(Fields);
        return R;
    }
    R.Status = STATUS_BUFFER_OVERFLOW;
    if (Room >= Fields.size()) {
        size_t Characters = (Room - Fields.size()) / sizeof(char16_t);
        size_t Start = Fields.size();
        Fields.resize(Start + Characters * sizeof(char16_t));
        std::memcpy(Fields.data() + Start, Name.data(), Characters * sizeof(char16_t));
        R.Data = std::move(Fields);
    }
    return R;
}

template <typename Record> Reply Fixed(Reply R, const Record& Answer, ULONG Room) {
    if (sizeof(Answer) > Room) {
        R.Status = STATUS_BUFFER_OVERFLOW;
        return R;
    }
    R.Data.resize(sizeof(Answer));
    std::memcpy(R.Data.data(), &Answer, sizeof(Answer));
    return R;
}

} // namespace

Status DecodeVolumeRequest(const RequestView& Record, VolumeRequest& Out, ULONG& Class,
                           ULONG& BufferLength) {
    QUERY_VOLUME_REQUEST_PAYLOAD Payload;
    std::memcpy(&Payload, Record.Payload().data(), sizeof(Payload));
    Out.Context = Record.Header.Context;
    Out.ProcessId = Record.Header.ProcessId;
    Class = Payload.FsInformationClass;
    BufferLength = Payload.BufferLength;
    switch (Class) {
    case FileFsVolumeInformation:
    case FileFsSizeInformation:
    case FileFsAttributeInformation:
    case FileFsFullSizeInformation:
        return Done{};
    default:
        return Failure{STATUS_INVALID_PARAMETER, "the volume query asks for class " +
                                                     std::to_string(Class) +
                                                     ", which the library does not answer"};
    }
}

Outcome<Reply> EncodeVolumeAnswer(NTSTATUS Status, const VolumeRequest& Request, ULONG Class,
                                  ULONG BufferLength, const VolumeInfo& Info) {
    Reply R;
    R.Status = Status;
    R.Context = Request.Context;
    if (!NT_SUCCESS(Status)) {
        return R;
    }
    uint64_t Unit = static_cast<uint64_t>(Info.BytesPerSector) * Info.SectorsPerAllocationUnit;
    if (Unit == 0) {
        return Failure{STATUS_INTERNAL_ERROR,
                       "the volume callback answered an allocation unit of 0 bytes"};
    }
    if (Info.FreeBytes > Info.TotalBytes) {
        return Failure{STATUS_INTERNAL_ERROR, "the volume callback answered more free bytes (" +
                                                  std::to_string(Info.FreeBytes) + ") than the " +
                                                  std::to_string(Info.TotalBytes) + " it has"};
    }
    const ULONG NameLimit = 0xFFFF;
    if (Info.Label.size() * sizeof(char16_t) > NameLimit ||
        Info.FileSystemName.size() * sizeof(char16_t) > NameLimit) {
        return Failure{STATUS_INTERNAL_ERROR, "the volume callback answered a name too long"};
    }
    LONGLONG Total = static_cast<LONGLONG>(Info.TotalBytes / Unit);
    LONGLONG Free = static_cast<LONGLONG>(Info.FreeBytes / Unit);
    switch (Class) {
    case FileFsVolumeInformation: {
        FILE_FS_VOLUME_INFORMATION Fields{};
        Fields.VolumeCreationTime.QuadPart = static_cast<LONGLONG>(Info.CreationTime);
        Fields.VolumeSerialNumber = Info.SerialNumber;
        Fields.VolumeLabelLength = static_cast<ULONG>(Info.Label.size() * sizeof(char16_t));
        Fields.SupportsObjects = FALSE;
        std::vector<UCHAR> Bytes(VolumeLabelOffset);
        std::memcpy(Bytes.data(), &Fields, VolumeLabelOffset);
        return WithName(std::move(R), std::move(Bytes), Info.Label, BufferLength);
    }
    case FileFsSizeInformation: {
        FILE_FS_SIZE_INFORMATION Size{};
        Size.TotalAllocationUnits.QuadPart = Total;
        Size.AvailableAllocationUnits.QuadPart = Free;
        Size.SectorsPerAllocationUnit = Info.SectorsPerAllocationUnit;
        Size.BytesPerSector = Info.BytesPerSector;
        return Fixed(std::move(R), Size, BufferLength);
    }
    case FileFsAttributeInformation: {
        FILE_FS_ATTRIBUTE_INFORMATION Fields{};
        Fields.FileSystemAttributes = Info.FileSystemAttributes;
        Fields.MaximumComponentNameLength = static_cast<LONG>(Info.MaximumComponentNameLength);
        Fields.FileSystemNameLength =
            static_cast<ULONG>(Info.FileSystemName.size() * sizeof(char16_t));
        std::vector<UCHAR> Bytes(FileSystemNameOffset);
        std::memcpy(Bytes.data(), &Fields, FileSystemNameOffset);
        return WithName(std::move(R), std::move(Bytes), Info.FileSystemName, BufferLength);
    }
    default: { // FileFsFullSizeInformation, the one class left
        FILE_FS_FULL_SIZE_INFORMATION Size{};
        Size.TotalAllocationUnits.QuadPart = Total;
        Size.CallerAvailableAllocationUnits.QuadPart = Free;
        Size.ActualAvailableAllocationUnits.QuadPart = Free;
        Size.SectorsPerAllocationUnit = Info.SectorsPerAllocationUnit;
        Size.BytesPerSector = Info.BytesPerSector;
        return Fixed(std::move(R), Size, BufferLength);
    }
    }
}

} // namespace tarvo::service
