// What a worker thread hands each request record to. The file-system table
// (file_system.h) is the usual handler; the scripted service of the tests is
// another, one that can also answer late, never, or wrongly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/reply_batch.h"
#include "service/request_records.h"
#include "tarvo/file_system.h"

namespace tarvo::service {

class VolumeChannel;

// Where the library reports what goes wrong (refused waits, replies and
// records), one line at a time.
using Logger = std::function<void(const std::string& Line)>;

class RequestHandler {
  public:
    virtual ~RequestHandler() = default;

    // Called on a worker thread for every record that belongs to the mount.
    // Returns the reply to send with the others of the same wait, or nothing
    // (no reply is due, or the handler sends its own later through Volume).
    virtual std::optional<Reply> Handle(const RequestView& Request, VolumeChannel& Volume) = 0;

    // The driver unmounted a volume by itself ("\Volume{GUID}").
    virtual void UnmountNotice(std::u16string_view DeviceName) {}

    // One wait delivered Records records (before they are handled).
    virtual void Delivered(size_t Records) {}

    // The volume is served (a wait has reached the driver); Reporter
    // carries change reports until the service stops.
    virtual void Mounted(std::shared_ptr<ChangeReporter> Reporter) {}
};

} // namespace tarvo::service
