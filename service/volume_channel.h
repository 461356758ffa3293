// The service's side of one mounted volume's channel: a handle on the volume
// and the controls sent on it (wait for request records, send replies,
// fetch the full record of a large write, release the volume), plus the
// keepalive handle. Every call goes through the user-mode API of the
// process the service runs in; nothing here touches the driver directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "service/native_calls.h"
#include "service/outcome.h"
#include "service/reply_batch.h"

namespace tarvo::service {

class VolumeChannel {
  public:
    // Opens Path (the volume device, "\Device\Volume{GUID}", or its link).
    static Outcome<std::unique_ptr<VolumeChannel>> Open(const std::u16string& Path, bool Batching);
    ~VolumeChannel();
    VolumeChannel(const VolumeChannel&) = delete;
    VolumeChannel& operator=(const VolumeChannel&) = delete;

    bool Batching() const { return BatchingEnabled; }
    const std::u16string& Path() const { return VolumePath; }

    // IOCTL_EVENT_WAIT, asynchronous: returns once the wait is with the
    // driver; its result gives the bytes delivered into Buffer.
    std::unique_ptr<native::PendingControl> StartWait(std::span<UCHAR> Buffer);
    // Whether the driver offers IOCTL_EVENT_REPLY_WAIT (asked once, at Open).
    bool OffersReplyAndWait() const { return ReplyAndWait; }
    // Whether the driver takes the split form of IOCTL_EVENT_REPLY_DIRECT
    // (asked once, at Open).
    bool OffersSplitReplies() const { return SplitReplies; }
    // IOCTL_EVENT_REPLY_WAIT, asynchronous: the driver applies the encoded
    // reply buffer Replies, then parks the wait as StartWait does. When the
    // replies are refused the result carries their status and nothing was
    // parked.
    std::unique_ptr<native::PendingControl> StartReplyAndWait(std::span<const UCHAR> Replies,
                                                              std::span<UCHAR> Buffer);
    // Cancels the wait the calling thread has in flight.
    void CancelOwnWait();
    // IOCTL_EVENT_REPLY with one encoded reply buffer; a large one goes as
    // IOCTL_EVENT_REPLY_DIRECT, which the driver reads where it lies, when
    // the driver knows that control.
    native::IoResult SendReplyBuffer(std::span<const UCHAR> Buffer);
    // Encodes Replies (batched when the mount is) and sends them; returns the
    // first failure, or STATUS_SUCCESS. A reply that carries its own Record
    // and travels alone is sent from it, its header written in place.
    NTSTATUS SendReplies(std::span<Reply> Replies);
    // The same, but the last reply buffer, when smaller than
    // DirectReplyMinimum (a reply with its own Record too, copied out), is
    // not sent: it is left in *Kept for the caller's next StartReplyAndWait.
    NTSTATUS SendRepliesKeepingLast(std::span<Reply> Replies, std::vector<UCHAR>* Kept);
    // The split form of IOCTL_EVENT_REPLY_DIRECT: the reply to a read, whose
    // data (BufferLength of them) the driver copies from Data, where they
    // lie, into the application's buffer.
    native::IoResult SendSplitReply(const Reply& Header, std::span<const uint8_t> Data);

    // Reply buffers from this size on are sent with the direct control:
    // below it the I/O manager's copy costs less than describing the pages.
    static constexpr size_t DirectReplyMinimum = 16 * 1024;
    // IOCTL_FETCH_REQUEST: the full write record behind a write notice.
    Outcome<std::vector<UCHAR>> FetchFullRecord(ULONG SerialNumber, ULONG Length);
    // IOCTL_EVENT_RELEASE on the volume: unmounts it.
    NTSTATUS Release();

    // Opens the keepalive file of the volume and arms it with
    // FSCTL_ACTIVATE_KEEPALIVE: from then on closing that handle (or the
    // process ending) unmounts the volume.
    Status ArmKeepalive();
    bool KeepaliveArmed() const;
    // Closes the keepalive handle alone, as the end of a service that dies
    // does: an armed one unmounts the volume (the workers see their waits
    // refused and end). The volume handle stays until Close.
    void CloseKeepalive();

    // Closes the handles; later calls fail with STATUS_INVALID_HANDLE.
    void Close();

  private:
    VolumeChannel(HANDLE Volume, std::u16string Path, bool Batching, bool ReplyAndWait,
                  bool SplitReplies)
        : VolumeHandle(Volume), VolumePath(std::move(Path)), BatchingEnabled(Batching),
          ReplyAndWait(ReplyAndWait), SplitReplies(SplitReplies) {}

    HANDLE VolumeHandle;
    HANDLE KeepaliveHandle = nullptr;
    std::u16string VolumePath;
    bool BatchingEnabled;
    // Cleared for good once the driver refuses the direct reply control as
    // unknown (STATUS_NOT_IMPLEMENTED or STATUS_INVALID_DEVICE_REQUEST).
    std::atomic<bool> DirectReplies{true};
    bool ReplyAndWait;             // the driver offers IOCTL_EVENT_REPLY_WAIT
    bool SplitReplies;             // and the split form of IOCTL_EVENT_REPLY_DIRECT
    mutable std::mutex HandleLock; // guards closing against the keepalive's open
};

} // namespace tarvo::service
