// A tiny stand-in for the driver's channel, loaded into the hosted kernel,
// so the service library's mount, wait/reply loop and shutdown can be
// tested on their own: a global device that answers IOCTL_EVENT_START by
// creating a volume device, volume devices that park IOCTL_EVENT_WAIT until
// the test delivers records, keep every reply buffer they receive, hand out
// full write records on IOCTL_FETCH_REQUEST, keep the change reports sent
// on the notification file, and cancel their waits on IOCTL_EVENT_RELEASE
// or when an armed keepalive handle is cleaned up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "channel/protocol.h"
#include "platform/io.h"

namespace tarvo::testing::fake {

// Loads the stand-in as "\Driver\FakeChannel".
NTSTATUS Load();
// Unloads it: every device and link goes.
void Unload();

// The next IOCTL_EVENT_START is failed with Status (no result written), or
// answered with this EVENT_START_RESULT Status (1 mounts, 3 refuses).
void FailNextStart(NTSTATUS Status);
void AnswerNextStart(ULONG ResultStatus, ULONG ResultFlags = 0);
// The last mount request as received.
EVENT_START_REQUEST LastStartRequest();

// The volume of the Nth mount (1-based): "\Device\Volume{fake-N}".
std::u16string VolumeDeviceName(ULONG MountId);

// Waits parked on a volume now.
size_t ParkedWaits(ULONG MountId);
// Blocks until Count waits are parked (FALSE after a real-time safety
// limit: a hang, not a time-out under test).
bool WaitForParkedWaits(ULONG MountId, size_t Count);
// Completes the oldest parked wait with Records (laid back to back). When
// they do not fit its buffer the wait is completed with
// STATUS_INSUFFICIENT_RESOURCES and nothing, as the driver does, and the
// records are kept for the next wait. FALSE when no wait is parked.
bool Deliver(ULONG MountId, const std::vector<UCHAR>& Records);
// Makes a full write record available to IOCTL_FETCH_REQUEST.
void OfferFullRecord(ULONG MountId, ULONG SerialNumber, std::vector<UCHAR> Record);

// Reply buffers received on a volume, in arrival order.
std::vector<std::vector<UCHAR>> Replies(ULONG MountId);
bool WaitForReplies(ULONG MountId, size_t Count);

// Releases received: on the volume, or on the global device by name.
size_t VolumeReleases(ULONG MountId);
std::vector<std::u16string> GlobalReleases();
// TRUE once the volume was released (by a control or the keepalive).
bool Released(ULONG MountId);
// TRUE while the keepalive of the volume is armed.
bool KeepaliveArmed(ULONG MountId);
// FSCTL_NOTIFY_PATH inputs taken on the volume's notification file, in
// arrival order.
std::vector<std::vector<UCHAR>> ChangeReports(ULONG MountId);

// A request record of Length bytes with the header fields given.
std::vector<UCHAR> MakeRecord(ULONG Length, ULONG MountId, ULONG Serial, UCHAR Major);

} // namespace tarvo::testing::fake
