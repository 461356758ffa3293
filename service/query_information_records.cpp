// File-information records: the query record → FileInformationRequest, and
// one FileInformation answer → the record of the class asked for, laid out
// as Windows lays it out and fitted to the caller's buffer. A class is a
// fixed part (which a buffer must hold whole, or the answer is
// STATUS_INFO_LENGTH_MISMATCH with nothing in it) and, for the name of
// FileAllInformation and the stream name of FileStreamInformation, text
// that is cut at a whole character with STATUS_BUFFER_OVERFLOW when the
// buffer ends first. No answer is ever longer than the buffer.
#include <cstring>

#include "service/operation_records.h"

namespace tarvo::service {

namespace {

// A class's record under construction: the bytes, and how many of them
// are the fixed part.
struct ClassRecord {
    std::vector<UCHAR> Bytes;
    size_t Fixed = 0;

    explicit ClassRecord(size_t FixedSize) : Bytes(FixedSize), Fixed(FixedSize) {}
    template <typename T> void Put(size_t Offset, T Value) {
        std::memcpy(Bytes.data() + Offset, &Value, sizeof(Value));
    }
    void Append(std::u16string_view Text) {
        if (Text.empty()) {
            return; // an empty view may have no data at all
        }
        size_t At = Bytes.size();
        Bytes.resize(At + Text.size() * sizeof(char16_t));
        std::memcpy(Bytes.data() + At, Text.data(), Text.size() * sizeof(char16_t));
    }
};

// The name of the unnamed data stream, as stream listings show it.
constexpr std::u16string_view DataStreamName = u"::$DATA";

bool IsDirectory(const FileInformation& File) {
    return (File.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void PutTimes(ClassRecord& R, size_t At, const FileInfo& Info) {
    R.Put<uint64_t>(At, Info.CreationTime);
    R.Put<uint64_t>(At + 8, Info.LastAccessTime);
    R.Put<uint64_t>(At + 16, Info.LastWriteTime);
    R.Put<uint64_t>(At + 24, Info.ChangeTime);
}

// FILE_BASIC_INFORMATION at At.
void PutBasic(ClassRecord& R, size_t At, const FileInformation& File) {
    PutTimes(R, At, File.Info);
    R.Put<uint32_t>(At + offsetof(FILE_BASIC_INFORMATION, FileAttributes), File.Info.Attributes);
}

// FILE_STANDARD_INFORMATION at At.
void PutStandard(ClassRecord& R, size_t At, const FileInformation& File) {
    R.Put<uint64_t>(At + offsetof(FILE_STANDARD_INFORMATION, AllocationSize),
                    File.Info.AllocationSize);
    R.Put<uint64_t>(At + offsetof(FILE_STANDARD_INFORMATION, EndOfFile), File.Info.FileSize);
    R.Put<uint32_t>(At + offsetof(FILE_STANDARD_INFORMATION, NumberOfLinks), File.NumberOfLinks);
    R.Put<UCHAR>(At + offsetof(FILE_STANDARD_INFORMATION, DeletePending), File.DeletePending);
    R.Put<UCHAR>(At + offsetof(FILE_STANDARD_INFORMATION, Directory), IsDirectory(File));
}

// Sizes and offsets of the records the platform headers do not carry.
constexpr size_t CompressionInformationSize = 16; // CompressedFileSize, format, shifts
constexpr size_t StandardLinkInformationSize = 12;
constexpr size_t IdInformationSize = 24; // VolumeSerialNumber, then a 128-bit FileId
constexpr size_t StatInformationSize = 72;

// The record of Class for File; nothing when the library lays out no such
// class.
std::optional<ClassRecord> LayOut(uint32_t Class, const FileInformation& File,
                                  std::u16string_view FileName) {
    const FileInfo& Info = File.Info;
    switch (Class) {
    case FileBasicInformation: {
        ClassRecord R(sizeof(FILE_BASIC_INFORMATION));
        PutBasic(R, 0, File);
        return R;
    }
    case FileStandardInformation: {
        ClassRecord R(sizeof(FILE_STANDARD_INFORMATION));
        PutStandard(R, 0, File);
        return R;
    }
    case FileInternalInformation: {
        ClassRecord R(sizeof(FILE_INTERNAL_INFORMATION));
        R.Put<uint64_t>(0, Info.IndexNumber);
        return R;
    }
    case FileEaInformation: {
        ClassRecord R(sizeof(FILE_EA_INFORMATION));
        R.Put<uint32_t>(0, File.EaSize);
        return R;
    }
    case FileAllInformation: {
        // Access, position, mode and alignment are the system's, not the
        // file system's: they stay 0 here, and the driver puts the file
        // object's position in.
        ClassRecord R(offsetof(FILE_ALL_INFORMATION, NameInformation.FileName));
        PutBasic(R, offsetof(FILE_ALL_INFORMATION, BasicInformation), File);
        PutStandard(R, offsetof(FILE_ALL_INFORMATION, StandardInformation), File);
        R.Put<uint64_t>(offsetof(FILE_ALL_INFORMATION, InternalInformation), Info.IndexNumber);
        R.Put<uint32_t>(offsetof(FILE_ALL_INFORMATION, EaInformation), File.EaSize);
        R.Put<uint32_t>(offsetof(FILE_ALL_INFORMATION, NameInformation.FileNameLength),
                        static_cast<uint32_t>(FileName.size() * sizeof(char16_t)));
        R.Append(FileName);
        return R;
    }
    case FileNetworkOpenInformation: {
        ClassRecord R(sizeof(FILE_NETWORK_OPEN_INFORMATION));
        PutTimes(R, 0, Info);
        R.Put<uint64_t>(offsetof(FILE_NETWORK_OPEN_INFORMATION, AllocationSize),
                        Info.AllocationSize);
        R.Put<uint64_t>(offsetof(FILE_NETWORK_OPEN_INFORMATION, EndOfFile), Info.FileSize);
        R.Put<uint32_t>(offsetof(FILE_NETWORK_OPEN_INFORMATION, FileAttributes), Info.Attributes);
        return R;
    }
    case FileAttributeTagInformation: {
        ClassRecord R(sizeof(FILE_ATTRIBUTE_TAG_INFORMATION));
        R.Put<uint32_t>(offsetof(FILE_ATTRIBUTE_TAG_INFORMATION, FileAttributes), Info.Attributes);
        R.Put<uint32_t>(offsetof(FILE_ATTRIBUTE_TAG_INFORMATION, ReparseTag), File.ReparseTag);
        return R;
    }
    case FileStreamInformation: {
        // A file has its unnamed data stream; a directory lists none.
        if (IsDirectory(File)) {
            return ClassRecord(0);
        }
        ClassRecord R(offsetof(FILE_STREAM_INFORMATION, StreamName));
        R.Put<uint32_t>(offsetof(FILE_STREAM_INFORMATION, StreamNameLength),
                        static_cast<uint32_t>(DataStreamName.size() * sizeof(char16_t)));
        R.Put<uint64_t>(offsetof(FILE_STREAM_INFORMATION, StreamSize), Info.FileSize);
        R.Put<uint64_t>(offsetof(FILE_STREAM_INFORMATION, StreamAllocationSize),
                        Info.AllocationSize);
        R.Append(DataStreamName);
        return R;
    }
    case FileCompressionInformation: {
        ClassRecord R(CompressionInformationSize); // not compressed: format 0
        R.Put<uint64_t>(0, Info.FileSize);
        return R;
    }
    case FileStandardLinkInformation: {
        ClassRecord R(StandardLinkInformationSize);
        R.Put<uint32_t>(0, File.NumberOfLinks); // accessible links
        R.Put<uint32_t>(4, File.NumberOfLinks); // all links
        R.Put<UCHAR>(8, File.DeletePending);
        R.Put<UCHAR>(9, IsDirectory(File));
        return R;
    }
    case FileIdInformation: {
        ClassRecord R(IdInformationSize); // no volume serial number of its own: 0
        R.Put<uint64_t>(8, Info.IndexNumber);
        return R;
    }
    case FileStatInformation: {
        ClassRecord R(StatInformationSize); // the effective access (at 68) is not known: 0
        R.Put<uint64_t>(0, Info.IndexNumber);
        PutTimes(R, 8, Info);
        R.Put<uint64_t>(40, Info.AllocationSize);
        R.Put<uint64_t>(48, Info.FileSize);
        R.Put<uint32_t>(56, Info.Attributes);
        R.Put<uint32_t>(60, File.ReparseTag);
        R.Put<uint32_t>(64, File.NumberOfLinks);
        return R;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

bool LaysOutFileInformationClass(uint32_t Class) {
    return LayOut(Class, FileInformation{}, {}).has_value();
}

Status DecodeQueryInformationRequest(const RequestView& Record, DecodedQueryInformation& Out) {
    QUERY_INFORMATION_REQUEST_PAYLOAD Payload;
    std::memcpy(&Payload, Record.Payload().data(), sizeof(Payload));
    Out.Request.Context = Record.Header.Context;
    Out.Request.ProcessId = Record.Header.ProcessId;
    Out.Class = Payload.FileInformationClass;
    Out.BufferLength = Payload.BufferLength;
    Out.FileName.clear();
    if (Payload.FileNameLength == 0) {
        return Done{};
    }
    constexpr size_t NameAt =
        TARVO_REQUEST_HEADER_SIZE + offsetof(QUERY_INFORMATION_REQUEST_PAYLOAD, FileName);
    if (Out.Class != FileAllInformation || Payload.FileNameLength % sizeof(char16_t) != 0 ||
        NameAt + Payload.FileNameLength > Record.Bytes.size()) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "the query's file name (" + std::to_string(Payload.FileNameLength) +
                           " bytes) does not lie within its record of " +
                           std::to_string(Record.Bytes.size()) + " bytes for class " +
                           std::to_string(Out.Class)};
    }
    Out.FileName.resize(Payload.FileNameLength / sizeof(char16_t));
    std::memcpy(Out.FileName.data(), Record.Bytes.data() + NameAt, Payload.FileNameLength);
    return Done{};
}

Reply EncodeFileInformation(NTSTATUS Status, const DecodedQueryInformation& Query,
                            const FileInformation& File) {
    Reply R = ContextReply(Status, Query.Request.Context);
    if (!NT_SUCCESS(Status)) {
        return R;
    }
    std::optional<ClassRecord> Laid = LayOut(Query.Class, File, Query.FileName);
    if (!Laid) {
        R.Status = STATUS_INVALID_PARAMETER;
        return R;
    }
    if (Query.BufferLength < Laid->Fixed) {
        R.Status = STATUS_INFO_LENGTH_MISMATCH;
        return R;
    }
    if (Laid->Bytes.size() > Query.BufferLength) {
        // Whole characters of the text that fit.
        size_t Text = (Query.BufferLength - Laid->Fixed) & ~size_t{1};
        Laid->Bytes.resize(Laid->Fixed + Text);
        R.Status = STATUS_BUFFER_OVERFLOW;
    }
    R.Data = std::move(Laid->Bytes);
    return R;
}

} // namespace tarvo::service
