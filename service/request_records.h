// Reading the request records a completed IOCTL_EVENT_WAIT delivered: one
// record, or with batching several laid back to back, each starting where
// the previous one's Length ends. A record is handed on as a view over the
// wait buffer together with its decoded header; nothing is copied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "channel/protocol.h"
#include "service/outcome.h"

namespace tarvo::service {

// One request record as delivered.
struct RequestView {
    EVENT_REQUEST Header;         // the fixed part, copied out (aligned access)
    std::span<const UCHAR> Bytes; // the whole record, Header.Length bytes

    // The unmount notice of a volume the driver unmounted by itself: a
    // record that belongs to no mount and expects no reply.
    bool IsUnmountNotice() const { return Header.MountId == 0 && Header.SerialNumber == 0; }
    // A record that expects a reply (a close is sent without one).
    bool ExpectsReply() const { return Header.SerialNumber != 0; }
    // The volume named by an unmount notice ("\Volume{GUID}").
    std::u16string NoticeDeviceName() const;
    // Payload bytes from record offset 40 on.
    std::span<const UCHAR> Payload() const { return Bytes.subspan(TARVO_REQUEST_HEADER_SIZE); }
};

// Splits Information bytes of a wait buffer into records. Fails, and hands
// back nothing, when a record's Length is below the fixed 176 bytes or runs
// past the bytes delivered: the buffer cannot be trusted past that point.
Outcome<std::vector<RequestView>> SplitRequestRecords(std::span<const UCHAR> Delivered);

// Record offset of RequestLength in a WRITE record: nonzero in a write
// notice, where it is the size of the full write record to fetch.
inline constexpr size_t WriteRequestLengthOffset = 56;
// For a WRITE record, the size of the full record the notice stands for;
// 0 when the record already is the full one (or is not a write).
ULONG WriteNoticeFullLength(const RequestView& Record);

// "CREATE", "READ"..., or the number, for messages and listings.
std::string MajorFunctionName(UCHAR Major);

} // namespace tarvo::service
