// Reply records → IOCTL_EVENT_REPLY buffers, and back for inspection.
#include "service/reply_batch.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tarvo::service {

// Sets only the status and the context; the encoders add data, result or a changed status
// afterwards, and the serial number is not filled in here.
Reply ContextReply(NTSTATUS Status, ULONGLONG Context) {
    Reply R;
    R.Status = Status;
    R.Context = Context;
    return R;
}

// How far the next record's start lies from this one's. An overflow reply advances by the minimum
// alone, however much data it carries, so nothing may follow it in a buffer.
size_t ReplyStep(const Reply& R) {
    if (R.ToWrite || R.Status == STATUS_BUFFER_OVERFLOW) {
        return TARVO_REPLY_MINIMUM_SIZE;
    }
    return std::max<size_t>(TARVO_REPLY_MINIMUM_SIZE, TARVO_REPLY_HEADER_SIZE + R.Bytes().size());
}

// The bytes this record really occupies. It differs from ReplyStep only for an overflow reply that
// carries data: there the full size counts, because the data must still fit in the buffer.
size_t ReplyExtent(const Reply& R) {
    if (R.ToWrite) {
        return TARVO_REPLY_MINIMUM_SIZE;
    }
    return std::max<size_t>(TARVO_REPLY_MINIMUM_SIZE, TARVO_REPLY_HEADER_SIZE + R.Bytes().size());
}

namespace {

EVENT_INFORMATION HeaderOf(const Reply& R) {
    EVENT_INFORMATION Header{};
    Header.SerialNumber = R.SerialNumber;
    Header.Status = R.Status;
    Header.Result = R.Result;
    Header.Context = R.Context;
    Header.BufferLength = R.BufferLengthField();
    return Header;
}

// The buffer only grows, and new bytes are zero, so any padding between the data's end and the
// record's end goes out as zeros.
void Put(std::vector<UCHAR>& Buffer, size_t At, const Reply& R) {
    if (Buffer.size() < At + ReplyExtent(R)) {
        Buffer.resize(At + ReplyExtent(R), 0);
    }
    EVENT_INFORMATION Header = HeaderOf(R);
    std::memcpy(Buffer.data() + At, &Header, TARVO_REPLY_HEADER_SIZE);
    std::span<const UCHAR> Bytes = R.Bytes();
    // The data field begins inside the span the header copy covers, so the data must be copied
    // after the header. A write reply sends no data, only its count in the header.
    if (!R.ToWrite && !Bytes.empty()) {
        std::memcpy(Buffer.data() + At + offsetof(EVENT_INFORMATION, Buffer), Bytes.data(),
                    Bytes.size());
    }
}

} // namespace

// Stops at the data field because the reply's data already lie in Record. Record must hold at
// least that many bytes, and the serial number, status and result must be final by now.
void LayReplyHeader(Reply& R) {
    EVENT_INFORMATION Header = HeaderOf(R);
    std::memcpy(R.Record.data(), &Header, offsetof(EVENT_INFORMATION, Buffer));
}

namespace {

// Kept buffers, the last one returned on top: with one request in flight at
// a time (a sequential reader) every read gets the same buffer, still in
// the cache, whichever worker serves it.
constexpr size_t KeptRecordMaximum = 4u << 20;
// With at most 4 MiB for each buffer, the kept ones hold no more than 32 MiB together.
constexpr size_t KeptRecordCount = 8;

struct KeptRecords {
    std::mutex Lock;
    std::vector<RecordBuffer> Buffers; // guarded by Lock
};

KeptRecords& Kept() {
    static KeptRecords K;
    return K;
}

} // namespace

// Bytes within a kept buffer's old size are not cleared, so the caller must overwrite or zero
// them. The resize runs after the lock is released, so an allocation does not hold up other
// threads.
RecordBuffer TakeRecordBuffer(size_t Size) {
    RecordBuffer Buffer;
    if (Size <= KeptRecordMaximum) {
        std::lock_guard Guard(Kept().Lock);
        if (!Kept().Buffers.empty()) {
            Buffer = std::move(Kept().Buffers.back());
            Kept().Buffers.pop_back();
        }
    }
    Buffer.resize(Size);
    return Buffer;
}

void ReturnRecordBuffer(RecordBuffer Buffer) {
    // Tests capacity, not size: a record cut down to a short read still owns its full allocation.
    if (Buffer.capacity() > KeptRecordMaximum) {
        return;
    }
    std::lock_guard Guard(Kept().Lock);
    if (Kept().Buffers.size() < KeptRecordCount) {
        Kept().Buffers.push_back(std::move(Buffer));
    }
}

std::vector<UCHAR> EncodeReply(const Reply& R) {
    std::vector<UCHAR> Buffer;
    Put(Buffer, 0, R);
    return Buffer;
}

// Expects a group as GroupReplies forms it. A record placed after an overflow reply would
// overwrite that reply's data.
std::vector<UCHAR> LayOutReplies(std::span<const Reply> Group) {
    std::vector<UCHAR> Buffer;
    size_t Offset = 0;
    for (const Reply& R : Group) {
        Put(Buffer, Offset, R);
        Offset += ReplyStep(R);
        // A step shorter than the data (an overflow reply) leaves the data
        // in the buffer; the buffer ends there since the batch is closed.
    }
    return Buffer;
}

// Splits the replies, in order, into runs that can share a buffer. The spans point into Replies,
// which must outlive them. Serial numbers may repeat but not fall within a group: 5, 7, 7, 3 gives
// {5, 7, 7} and {3}.
std::vector<std::span<const Reply>> GroupReplies(std::span<const Reply> Replies, bool Batching,
                                                 size_t MaximumBytes) {
    std::vector<std::span<const Reply>> Groups;
    size_t First = 0;
    size_t Offset = 0; // where the next record of the current group starts
    ULONG Previous = 0;
    bool Closed = true;
    for (size_t I = 0; I < Replies.size(); ++I) {
        const Reply& R = Replies[I];
        // A reply too large for MaximumBytes on its own still gets a group, so the limit can be
        // exceeded by a single record.
        bool Fits = Offset + ReplyExtent(R) <= MaximumBytes;
        if (!Batching || Closed || R.SerialNumber < Previous || !Fits) {
            // Closed starts out true, so the first reply always comes here; there is no earlier
            // run to push yet.
            if (I != 0) {
                Groups.push_back(Replies.subspan(First, I - First));
            }
            First = I;
            Offset = 0;
        }
        Offset += ReplyStep(R);
        Previous = R.SerialNumber;
        Closed = R.Status == STATUS_BUFFER_OVERFLOW;
    }
    if (!Replies.empty()) {
        Groups.push_back(Replies.subspan(First));
    }
    return Groups;
}

std::vector<std::vector<UCHAR>> EncodeReplies(std::span<const Reply> Replies, bool Batching,
                                              size_t MaximumBytes) {
    std::vector<std::vector<UCHAR>> Buffers;
    for (std::span<const Reply> Group : GroupReplies(Replies, Batching, MaximumBytes)) {
        Buffers.push_back(LayOutReplies(Group));
    }
    return Buffers;
}

// The record does not say whether it answers a write, so IsWrite decides from the serial number;
// with null, each record is read as carrying data.
std::vector<Reply> DecodeReplies(std::span<const UCHAR> Buffer, bool (*IsWrite)(ULONG)) {
    std::vector<Reply> Replies;
    size_t Offset = 0;
    while (Offset + TARVO_REPLY_MINIMUM_SIZE <= Buffer.size()) {
        EVENT_INFORMATION Header;
        std::memcpy(&Header, Buffer.data() + Offset, sizeof(Header));
        Reply R;
        R.SerialNumber = Header.SerialNumber;
        R.Status = Header.Status;
        R.Result = Header.Result;
        R.Context = Header.Context;
        R.ToWrite = IsWrite != nullptr && IsWrite(Header.SerialNumber);
        size_t DataStart = Offset + offsetof(EVENT_INFORMATION, Buffer);
        if (R.ToWrite) {
            R.BufferLength = Header.BufferLength;
        } else {
            size_t Available = Buffer.size() - DataStart;
            size_t Take = std::min<size_t>(Header.BufferLength, Available);
            R.Data.assign(Buffer.begin() + DataStart, Buffer.begin() + DataStart + Take);
            // Keeps the claimed length when the buffer ends early: 500 claimed with 200 present
            // gives 200 bytes of Data and a BufferLength of 500.
            if (Take != Header.BufferLength) {
                R.BufferLength = Header.BufferLength;
            }
        }
        Replies.push_back(R);
        // The step after an overflow reply could land inside its data, which would then be read as
        // a header.
        if (R.Status == STATUS_BUFFER_OVERFLOW) {
            break;
        }
        Offset += ReplyStep(R);
    }
    return Replies;
}

} // namespace tarvo::service
