// Reply records → IOCTL_EVENT_REPLY buffers, and back for inspection.
#include "service/reply_batch.h"

#include <algorithm>
#include <cstring>

namespace tarvo::service {

size_t ReplyStep(const Reply& R) {
    if (R.ToWrite || R.Status == STATUS_BUFFER_OVERFLOW) {
        return TARVO_REPLY_MINIMUM_SIZE;
    }
    return std::max<size_t>(TARVO_REPLY_MINIMUM_SIZE, TARVO_REPLY_HEADER_SIZE + R.Data.size());
}

size_t ReplyExtent(const Reply& R) {
    if (R.ToWrite) {
        return TARVO_REPLY_MINIMUM_SIZE;
    }
    return std::max<size_t>(TARVO_REPLY_MINIMUM_SIZE, TARVO_REPLY_HEADER_SIZE + R.Data.size());
}

namespace {

void Put(std::vector<UCHAR>& Buffer, size_t At, const Reply& R) {
    if (Buffer.size() < At + ReplyExtent(R)) {
        Buffer.resize(At + ReplyExtent(R), 0);
    }
    EVENT_INFORMATION Header{};
    Header.SerialNumber = R.SerialNumber;
    Header.Status = R.Status;
    Header.Result = R.Result;
    Header.Context = R.Context;
    Header.BufferLength = R.BufferLengthField();
    std::memcpy(Buffer.data() + At, &Header, TARVO_REPLY_HEADER_SIZE);
    if (!R.ToWrite && !R.Data.empty()) {
        std::memcpy(Buffer.data() + At + offsetof(EVENT_INFORMATION, Buffer), R.Data.data(),
                    R.Data.size());
    }
}

} // namespace

std::vector<UCHAR> EncodeReply(const Reply& R) {
    std::vector<UCHAR> Buffer;
    Put(Buffer, 0, R);
    return Buffer;
}

std::vector<std::vector<UCHAR>> EncodeReplies(std::span<const Reply> Replies, bool Batching,
                                              size_t MaximumBytes) {
    std::vector<std::vector<UCHAR>> Buffers;
    if (!Batching) {
        for (const Reply& R : Replies) {
            Buffers.push_back(EncodeReply(R));
        }
        return Buffers;
    }
    std::vector<UCHAR>* Current = nullptr;
    size_t Offset = 0; // where the next record of the current buffer starts
    ULONG Previous = 0;
    bool Closed = true;
    for (const Reply& R : Replies) {
        bool Fits = Offset + ReplyExtent(R) <= MaximumBytes;
        if (Closed || R.SerialNumber < Previous || !Fits) {
            Buffers.emplace_back();
            Current = &Buffers.back();
            Offset = 0;
        }
        Put(*Current, Offset, R);
        Offset += ReplyStep(R);
        Previous = R.SerialNumber;
        Closed = R.Status == STATUS_BUFFER_OVERFLOW;
        // A step shorter than the data (an overflow reply) leaves the data
        // in the buffer; the buffer ends there since the batch is closed.
    }
    return Buffers;
}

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
            if (Take != Header.BufferLength) {
                R.BufferLength = Header.BufferLength;
            }
        }
        Replies.push_back(R);
        if (R.Status == STATUS_BUFFER_OVERFLOW) {
            break;
        }
        Offset += ReplyStep(R);
    }
    return Replies;
}

} // namespace tarvo::service
