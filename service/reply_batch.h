// Encoding of reply records (EVENT_INFORMATION) into the input buffers of
// IOCTL_EVENT_REPLY. Without batching every reply travels alone; with
// batching replies share a buffer, each taking its step (48 bytes, or 40
// plus its data when that is longer; exactly 48 for a write reply), in
// ascending serial order. A reply with STATUS_BUFFER_OVERFLOW ends a batch
// because the driver stops reading there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "channel/protocol.h"
#include "platform/ntstatus.h"

namespace tarvo::service {

// An allocator whose resize leaves new bytes as the memory held them: a
// record buffer taken again for a large read is cleared only where its
// reply needs it, not over the whole megabyte on every read.
template <typename T> struct LeftAsTheyWere : std::allocator<T> {
    LeftAsTheyWere() noexcept = default;
    template <typename U> LeftAsTheyWere(const LeftAsTheyWere<U>&) noexcept {}
    template <typename U> void construct(U* At) noexcept { ::new (static_cast<void*>(At)) U; }
    template <typename U, typename... Arguments> void construct(U* At, Arguments&&... Values) {
        ::new (static_cast<void*>(At)) U(std::forward<Arguments>(Values)...);
    }
};

// A reply record's own buffer (see Reply::Record).
using RecordBuffer = std::vector<UCHAR, LeftAsTheyWere<UCHAR>>;

struct Reply {
    ULONG SerialNumber = 0;
    NTSTATUS Status = STATUS_SUCCESS;
    ULONGLONG Result = 0;
    ULONGLONG Context = 0;
    // Operation data placed in Buffer.
    std::vector<UCHAR> Data;
    // Or the record itself, with the data already in place at the offset
    // of EVENT_INFORMATION's Buffer (a read's callback fills them there),
    // TARVO_REPLY_HEADER_SIZE bytes longer than the data and at least
    // TARVO_REPLY_MINIMUM_SIZE: a reply sent alone goes as it stands, its
    // header written over the start (LayReplyHeader). Data is empty then.
    RecordBuffer Record;
    // The BufferLength field when it is not the data size: a write reply
    // carries the number of bytes written there and no data.
    std::optional<ULONG> BufferLength;
    // A reply to a WRITE request: always 48 bytes in a batch.
    bool ToWrite = false;

    // The data, wherever they lie.
    std::span<const UCHAR> Bytes() const {
        if (!Record.empty()) {
            return std::span<const UCHAR>(Record).subspan(offsetof(EVENT_INFORMATION, Buffer),
                                                          Record.size() - TARVO_REPLY_HEADER_SIZE);
        }
        return Data;
    }
    ULONG BufferLengthField() const {
        return BufferLength.value_or(static_cast<ULONG>(Bytes().size()));
    }
};

// A reply with a status and the handle's context, and nothing else yet.
// Every reply to a handle's request names its context: the driver stores
// the reply's context for the handle whatever the status, so a reply that
// sent 0 would lose it for every later request.
Reply ContextReply(NTSTATUS Status, ULONGLONG Context);

// The bytes the driver advances over this reply within a batch.
size_t ReplyStep(const Reply& R);
// The bytes the record itself covers (header and data, at least 48).
size_t ReplyExtent(const Reply& R);

// Lays Replies out into reply buffers, in the order given. Without batching
// one buffer per reply. With batching as many per buffer as fit in
// MaximumBytes, starting a new buffer after a STATUS_BUFFER_OVERFLOW reply
// and wherever a serial number is lower than the one before (the counter
// wrapped, or the caller answered out of order): the driver walks its queue
// forward only and would not find such a reply.
std::vector<std::vector<UCHAR>> EncodeReplies(std::span<const Reply> Replies, bool Batching,
                                              size_t MaximumBytes = 256 * 1024);
// The same rule, as the runs of Replies that share a buffer.
std::vector<std::span<const Reply>> GroupReplies(std::span<const Reply> Replies, bool Batching,
                                                 size_t MaximumBytes = 256 * 1024);
// One buffer holding Group back to back.
std::vector<UCHAR> LayOutReplies(std::span<const Reply> Group);
// Writes the header of a reply that carries its Record over its start.
void LayReplyHeader(Reply& R);

// Record buffers are kept once sent, for the next replies: a fresh
// megabyte for each large read costs more in page faults than the read
// itself. TakeRecordBuffer gives Size bytes as an earlier reply left them:
// the caller clears what it does not overwrite. ReturnRecordBuffer keeps
// up to 8 buffers of up to 4 MiB.
RecordBuffer TakeRecordBuffer(size_t Size);
void ReturnRecordBuffer(RecordBuffer Buffer);

// One reply on its own, as a buffer.
std::vector<UCHAR> EncodeReply(const Reply& R);

// Reads replies back out of a buffer by the driver's own stepping rule
// (without knowing the requests, WRITE replies must be marked by the
// caller through IsWrite). For tests and tools that look at what was sent.
std::vector<Reply> DecodeReplies(std::span<const UCHAR> Buffer,
                                 bool (*IsWrite)(ULONG SerialNumber) = nullptr);

} // namespace tarvo::service
