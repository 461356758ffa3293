// The controls a service sends on its volume, and the keepalive handle.
#include "service/volume_channel.h"

#include <cstring>

#include "channel/protocol.h"

namespace tarvo::service {

Outcome<std::unique_ptr<VolumeChannel>> VolumeChannel::Open(const std::u16string& Path,
                                                            bool Batching) {
    HANDLE Handle = nullptr;
    NTSTATUS Status = native::Open(Path, &Handle);
    if (!NT_SUCCESS(Status)) {
        return Failure{Status, "cannot open the mounted volume (status " + StatusText(Status) +
                                   "); the mount went away before the service could attach"};
    }
    // A driver that offers the combined control refuses a reply shorter
    // than one record before it looks at anything else; one that does not
    // refuses the unknown control.
    UCHAR Probe = 0;
    bool ReplyAndWait =
        native::DeviceControl(Handle, IOCTL_EVENT_REPLY_WAIT, &Probe, 1, nullptr, 0).Status ==
        STATUS_BUFFER_TOO_SMALL;
    // In the same way, one that takes the split form of the direct control
    // refuses an input that is not one record by its length; one that does
    // not refuses the empty output, or the unknown control.
    bool SplitReplies =
        native::DeviceControl(Handle, IOCTL_EVENT_REPLY_DIRECT, &Probe, 1, nullptr, 0).Status ==
        STATUS_INFO_LENGTH_MISMATCH;
    return std::unique_ptr<VolumeChannel>(
        new VolumeChannel(Handle, Path, Batching, ReplyAndWait, SplitReplies));
}

VolumeChannel::~VolumeChannel() {
    Close();
}

std::unique_ptr<native::PendingControl> VolumeChannel::StartWait(std::span<UCHAR> Buffer) {
    return native::StartDeviceControl(VolumeHandle, IOCTL_EVENT_WAIT, nullptr, 0, Buffer.data(),
                                      static_cast<ULONG>(Buffer.size()));
}

std::unique_ptr<native::PendingControl>
VolumeChannel::StartReplyAndWait(std::span<const UCHAR> Replies, std::span<UCHAR> Buffer) {
    return native::StartDeviceControl(VolumeHandle, IOCTL_EVENT_REPLY_WAIT, Replies.data(),
                                      static_cast<ULONG>(Replies.size()), Buffer.data(),
                                      static_cast<ULONG>(Buffer.size()));
}

void VolumeChannel::CancelOwnWait() {
    native::CancelOwnIo(VolumeHandle);
}

native::IoResult VolumeChannel::SendReplyBuffer(std::span<const UCHAR> Buffer) {
    if (Buffer.size() >= DirectReplyMinimum && DirectReplies.load(std::memory_order_relaxed)) {
        // The records travel in the output buffer of a METHOD_IN_DIRECT
        // control: the driver reads them, it never writes there.
        native::IoResult Sent = native::DeviceControl(VolumeHandle, IOCTL_EVENT_REPLY_DIRECT,
                                                      nullptr, 0, const_cast<UCHAR*>(Buffer.data()),
                                                      static_cast<ULONG>(Buffer.size()));
        if (Sent.Status != STATUS_NOT_IMPLEMENTED && Sent.Status != STATUS_INVALID_DEVICE_REQUEST) {
            return Sent;
        }
        // A driver without the control has read nothing of it.
        DirectReplies = false;
    }
    return native::DeviceControl(VolumeHandle, IOCTL_EVENT_REPLY, Buffer.data(),
                                 static_cast<ULONG>(Buffer.size()), nullptr, 0);
}

native::IoResult VolumeChannel::SendSplitReply(const Reply& Header, std::span<const uint8_t> Data) {
    std::vector<UCHAR> Record = EncodeReply(Header);
    // METHOD_IN_DIRECT: the driver only reads the output buffer.
    return native::DeviceControl(
        VolumeHandle, IOCTL_EVENT_REPLY_DIRECT, Record.data(), static_cast<ULONG>(Record.size()),
        const_cast<uint8_t*>(Data.data()), static_cast<ULONG>(Data.size()));
}

NTSTATUS VolumeChannel::SendReplies(std::span<Reply> Replies) {
    return SendRepliesKeepingLast(Replies, nullptr);
}

NTSTATUS VolumeChannel::SendRepliesKeepingLast(std::span<Reply> Replies, std::vector<UCHAR>* Kept) {
    NTSTATUS First = STATUS_SUCCESS;
    std::vector<std::span<const Reply>> Groups = GroupReplies(Replies, BatchingEnabled);
    for (size_t Index = 0; Index < Groups.size(); ++Index) {
        std::span<const Reply> Group = Groups[Index];
        Reply& Lead = Replies[static_cast<size_t>(Group.data() - Replies.data())];
        bool FromItsRecord = Group.size() == 1 && !Lead.Record.empty();
        // A record small enough for the I/O manager's copy goes with the
        // next wait too (a 4 KiB read's answer): one control less per read.
        bool Small = !FromItsRecord || ReplyExtent(Lead) < DirectReplyMinimum;
        if (Kept != nullptr && Index + 1 == Groups.size() && Small) {
            std::vector<UCHAR> Laid = LayOutReplies(Group);
            if (FromItsRecord) {
                ReturnRecordBuffer(std::move(Lead.Record));
            }
            if (Laid.size() < DirectReplyMinimum) {
                // Small enough for the I/O manager's copy: it goes with the
                // caller's next wait.
                *Kept = std::move(Laid);
                break;
            }
            native::IoResult Sent = SendReplyBuffer(Laid);
            if (!NT_SUCCESS(Sent.Status) && NT_SUCCESS(First)) {
                First = Sent.Status;
            }
            break;
        }
        native::IoResult Sent;
        if (FromItsRecord) {
            LayReplyHeader(Lead);
            Sent = SendReplyBuffer(Lead.Record);
            ReturnRecordBuffer(std::move(Lead.Record));
        } else {
            Sent = SendReplyBuffer(LayOutReplies(Group));
        }
        if (!NT_SUCCESS(Sent.Status) && NT_SUCCESS(First)) {
            First = Sent.Status;
        }
    }
    return First;
}

Outcome<std::vector<UCHAR>> VolumeChannel::FetchFullRecord(ULONG SerialNumber, ULONG Length) {
    // The driver reads the serial number from a reply-sized input record.
    EVENT_INFORMATION Ask{};
    Ask.SerialNumber = SerialNumber;
    std::vector<UCHAR> Record(Length);
    native::IoResult Got = native::DeviceControl(VolumeHandle, IOCTL_FETCH_REQUEST, &Ask,
                                                 sizeof(Ask), Record.data(), Length);
    if (!NT_SUCCESS(Got.Status)) {
        return Failure{Got.Status, "the full write record " + std::to_string(SerialNumber) +
                                       " could not be fetched"};
    }
    if (Got.Information < TARVO_REQUEST_FIXED_SIZE || Got.Information > Length) {
        return Failure{STATUS_INVALID_PARAMETER, "the full write record " +
                                                     std::to_string(SerialNumber) + " came with " +
                                                     std::to_string(Got.Information) + " bytes"};
    }
    Record.resize(Got.Information);
    return Record;
}

NTSTATUS VolumeChannel::Release() {
    return native::DeviceControl(VolumeHandle, IOCTL_EVENT_RELEASE, nullptr, 0, nullptr, 0).Status;
}

Status VolumeChannel::ArmKeepalive() {
    std::lock_guard Guard(HandleLock);
    if (KeepaliveHandle != nullptr) {
        return Succeeded();
    }
    HANDLE Handle = nullptr;
    NTSTATUS Opened = native::Open(VolumePath + TARVO_KEEPALIVE_FILE_NAME, &Handle);
    if (!NT_SUCCESS(Opened)) {
        return Failure{Opened, "cannot open the keepalive file of the volume"};
    }
    native::IoResult Armed =
        native::FileSystemControl(Handle, FSCTL_ACTIVATE_KEEPALIVE, nullptr, 0, nullptr, 0);
    if (!NT_SUCCESS(Armed.Status)) {
        native::Close(Handle);
        return Failure{Armed.Status,
                       "the driver refused to arm the keepalive handle; arm it only after the "
                       "first wait has reached the driver"};
    }
    KeepaliveHandle = Handle;
    return Succeeded();
}

bool VolumeChannel::KeepaliveArmed() const {
    std::lock_guard Guard(HandleLock);
    return KeepaliveHandle != nullptr;
}

void VolumeChannel::CloseKeepalive() {
    std::lock_guard Guard(HandleLock);
    if (KeepaliveHandle != nullptr) {
        native::Close(KeepaliveHandle);
        KeepaliveHandle = nullptr;
    }
}

void VolumeChannel::Close() {
    CloseKeepalive();
    std::lock_guard Guard(HandleLock);
    if (VolumeHandle != nullptr) {
        native::Close(VolumeHandle);
        VolumeHandle = nullptr;
    }
}

} // namespace tarvo::service
