// Wait buffer → request record views.
#include "service/request_records.h"

#include <cstring>

#include "hosted/irp_names.h"
#include "platform/io.h"

namespace tarvo::service {

// Builds the name from byte pairs, low byte first, so the payload needs no alignment. It ends at
// the first zero unit, at TARVO_DEVICE_NAME_CHARS units or at the end of the payload, whichever
// comes first; an odd last byte is ignored.
std::u16string RequestView::NoticeDeviceName() const {
    std::u16string Name;
    std::span<const UCHAR> Text = Payload();
    for (size_t At = 0; At + 1 < Text.size() && Name.size() < TARVO_DEVICE_NAME_CHARS; At += 2) {
        char16_t C = static_cast<char16_t>(Text[At] | (Text[At + 1] << 8));
        if (C == 0) {
            break;
        }
        Name += C;
    }
    return Name;
}

Outcome<std::vector<RequestView>> SplitRequestRecords(std::span<const UCHAR> Delivered) {
    std::vector<RequestView> Records;
    size_t Offset = 0;
    while (Offset < Delivered.size()) {
        size_t Left = Delivered.size() - Offset;
        if (Left < TARVO_REQUEST_FIXED_SIZE) {
            return Failure{STATUS_INVALID_PARAMETER,
                           "wait delivered " + std::to_string(Left) +
                               " trailing bytes, fewer than a request record"};
        }
        RequestView View;
        std::memcpy(&View.Header, Delivered.data() + Offset, sizeof(View.Header));
        // The lower bound also keeps the loop moving: a Length of 0 would leave Offset where it is
        // for good. The upper bound keeps the subspan below inside Delivered. With 376 bytes and a
        // first Length of 200, 176 are left, just enough for one more record.
        if (View.Header.Length < TARVO_REQUEST_FIXED_SIZE || View.Header.Length > Left) {
            return Failure{STATUS_INVALID_PARAMETER,
                           "request record at byte " + std::to_string(Offset) + " has length " +
                               std::to_string(View.Header.Length) + " with " +
                               std::to_string(Left) + " bytes left"};
        }
        // The view borrows from Delivered, so the wait buffer must stay alive and unchanged while
        // the records are in use.
        View.Bytes = Delivered.subspan(Offset, View.Header.Length);
        Records.push_back(View);
        Offset += View.Header.Length;
    }
    return Records;
}

ULONG WriteNoticeFullLength(const RequestView& Record) {
    if (Record.Header.MajorFunction != IRP_MJ_WRITE) {
        return 0;
    }
    // Reads offsets 56 to 59, which SplitRequestRecords guarantees by its minimum record size; a
    // view built any other way must be as long.
    ULONG Length;
    std::memcpy(&Length, Record.Bytes.data() + WriteRequestLengthOffset, sizeof(Length));
    return Length;
}

std::string MajorFunctionName(UCHAR Major) {
    return hosted::IrpMajorFunctionName(Major);
}

} // namespace tarvo::service
