// Read and write records → ReadRequest and WriteRequest, and their replies.
// A read record is the fixed part alone; a full write record carries its
// data from BufferOffset (the library has fetched a split write's full
// record before decoding it). Both are checked against the record and
// against offsets no file can have, so a callback sees only ranges that fit
// in a file.
#include <algorithm>
#include <cstring>
#include <limits>

#include "service/operation_records.h"

namespace tarvo::service {

namespace {

constexpr int64_t MaximumOffset = std::numeric_limits<int64_t>::max();

// The two offset markers read as signed offsets: FILE_WRITE_TO_END_OF_FILE
// and FILE_USE_FILE_POINTER_POSITION with all high bits set.
constexpr int64_t WriteToEndMarker = -1;
constexpr int64_t CurrentPositionMarker = -2;

// A range at Offset of Length bytes lies within the 63 bits of a file.
bool RangeFits(int64_t Offset, uint64_t Length) {
    return Offset >= 0 && static_cast<uint64_t>(MaximumOffset - Offset) >= Length;
}

std::string RangeProblem(const char* What, int64_t Offset, uint64_t Length) {
    return std::string(What) + " of " + std::to_string(Length) + " bytes at offset " +
           std::to_string(Offset) + " lies outside any file";
}

// The file flags every data request carries.
template <typename Request> void DecodeDataFlags(const RequestView& Record, Request& Out) {
    Out.Context = Record.Header.Context;
    Out.PagingIo = (Record.Header.FileFlags & TARVO_FLAG_PAGING_IO) != 0;
    Out.SynchronousIo = (Record.Header.FileFlags & TARVO_FLAG_SYNCHRONOUS_IO) != 0;
    Out.NoCache = (Record.Header.FileFlags & TARVO_FLAG_NO_CACHE) != 0;
    Out.ProcessId = Record.Header.ProcessId;
}

} // namespace

Status DecodeReadRequest(const RequestView& Record, ReadRequest& Out) {
    READ_REQUEST_PAYLOAD Payload;
    std::memcpy(&Payload, Record.Payload().data(), sizeof(Payload));
    DecodeDataFlags(Record, Out);
    Out.Offset = Payload.ByteOffset;
    Out.Length = Payload.BufferLength;
    if (!RangeFits(Out.Offset, Out.Length)) {
        return Failure{STATUS_INVALID_PARAMETER, RangeProblem("a read", Out.Offset, Out.Length)};
    }
    return Done{};
}

RecordBuffer ReadRecordFor(const ReadRequest& Request, bool Cleared) {
    RecordBuffer Record = TakeRecordBuffer(
        std::max<size_t>(TARVO_REPLY_MINIMUM_SIZE, TARVO_REPLY_HEADER_SIZE + Request.Length));
    if (Cleared) {
        // A kept buffer holds an earlier reply's data, maybe of another
        // file: a callback that leaves bytes of its count unwritten sends
        // zeros there, never those.
        std::span<uint8_t> Data = ReadDataOf(Record, Request);
        std::memset(Data.data(), 0, Data.size());
    }
    return Record;
}

std::span<uint8_t> ReadDataOf(RecordBuffer& Record, const ReadRequest& Request) {
    return std::span<uint8_t>(Record.data() + offsetof(EVENT_INFORMATION, Buffer), Request.Length);
}

Outcome<Reply> EncodeReadAnswer(NTSTATUS Status, const ReadRequest& Request, RecordBuffer Record,
                                const ReadAnswer& Answer) {
    if (Answer.BytesRead > Request.Length) {
        return Failure{STATUS_INTERNAL_ERROR,
                       "the read callback answered " + std::to_string(Answer.BytesRead) +
                           " bytes for a read of " + std::to_string(Request.Length)};
    }
    Reply R = ContextReply(Status, Request.Context);
    if (TARVO_REPLY_HEADER_SIZE + size_t{Answer.BytesRead} >= TARVO_REPLY_MINIMUM_SIZE) {
        Record.resize(TARVO_REPLY_HEADER_SIZE + Answer.BytesRead);
        // The data start before the header's full size, so the record runs
        // a few bytes past them; a kept buffer holds an earlier read's bytes
        // there, which go as zeros instead.
        size_t DataEnd = offsetof(EVENT_INFORMATION, Buffer) + size_t{Answer.BytesRead};
        std::memset(Record.data() + DataEnd, 0, Record.size() - DataEnd);
        R.Record = std::move(Record);
    } else {
        // Too short to be a record of its own (the fixed part is longer).
        auto Start = Record.begin() + offsetof(EVENT_INFORMATION, Buffer);
        R.Data.assign(Start, Start + Answer.BytesRead);
    }
    R.Result =
        Answer.NewPosition.value_or(static_cast<uint64_t>(Request.Offset) + Answer.BytesRead);
    return R;
}

Status DecodeWriteRequest(const RequestView& Record, WriteRequest& Out) {
    if (Record.Bytes.size() < TARVO_WRITE_DATA_OFFSET) {
        return Failure{STATUS_INVALID_PARAMETER, "the write record is too short for its fields"};
    }
    WRITE_REQUEST_PAYLOAD Fields;
    std::memcpy(&Fields, Record.Payload().data(), sizeof(Fields));
    DecodeDataFlags(Record, Out);
    uint64_t End = static_cast<uint64_t>(Fields.BufferOffset) + Fields.BufferLength;
    if (Fields.RequestLength != 0 || Fields.BufferOffset < TARVO_WRITE_DATA_OFFSET ||
        End > Record.Bytes.size()) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "the write's data (" + std::to_string(Fields.BufferLength) +
                           " bytes at record offset " + std::to_string(Fields.BufferOffset) +
                           ") is not within its record of " + std::to_string(Record.Bytes.size()) +
                           " bytes"};
    }
    Out.Data = Record.Bytes.subspan(Fields.BufferOffset, Fields.BufferLength);
    Out.Offset = Fields.ByteOffset;
    Out.WriteToEndOfFile = (Record.Header.FileFlags & TARVO_FLAG_WRITE_TO_END_OF_FILE) != 0 ||
                           Out.Offset == WriteToEndMarker;
    Out.AtCurrentPosition = !Out.WriteToEndOfFile && Out.Offset == CurrentPositionMarker;
    if (Out.WriteToEndOfFile || Out.AtCurrentPosition) {
        Out.Offset = 0;
    } else if (!RangeFits(Out.Offset, Out.Data.size())) {
        return Failure{STATUS_INVALID_PARAMETER,
                       RangeProblem("a write", Out.Offset, Out.Data.size())};
    }
    return Done{};
}

Outcome<Reply> EncodeWriteAnswer(NTSTATUS Status, const WriteRequest& Request,
                                 const WriteAnswer& Answer) {
    if (Answer.BytesWritten > Request.Data.size()) {
        return Failure{STATUS_INTERNAL_ERROR,
                       "the write callback answered " + std::to_string(Answer.BytesWritten) +
                           " bytes written of " + std::to_string(Request.Data.size())};
    }
    Reply R = ContextReply(Status, Request.Context);
    R.BufferLength = Answer.BytesWritten;
    R.ToWrite = true;
    R.Result =
        Answer.NewPosition.value_or(static_cast<uint64_t>(Request.Offset) + Answer.BytesWritten);
    return R;
}

} // namespace tarvo::service
