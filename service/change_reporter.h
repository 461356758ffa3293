// Change reports from the file system to the volume's watchers: the record
// a report travels in (FSCTL_NOTIFY_PATH's input), checked and laid out
// here, and the reporter the library hands the file system once the volume
// is served. The reporter sends on a handle of its own, to the volume's
// notification file, which it opens at its first report; the driver takes
// the change into its change notifications as if it had been made through
// the volume.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ke.h"
#include "service/outcome.h"
#include "tarvo/file_system.h"

namespace tarvo::service {

// The record of one change report; refused with the status
// ChangeReporter::Report documents when the path, action or change is not
// one the volume can take.
Outcome<std::vector<UCHAR>> EncodeChangeReport(std::u16string_view Path, ChangeAction Action,
                                               Changed What);

class VolumeChangeReporter final : public ChangeReporter {
  public:
    // Reports on the volume at VolumePath ("\Device\Volume{GUID}"), acting
    // for Process. Make it only once a wait of the service has reached the
    // driver: before that the notification file opens with nothing behind
    // it, and every report on it is refused.
    VolumeChangeReporter(std::u16string VolumePath, PEPROCESS Process)
        : VolumePath(std::move(VolumePath)), Process(Process) {}
    ~VolumeChangeReporter() override;

    NTSTATUS Report(std::u16string_view Path, ChangeAction Action, Changed What) override;

    // Closes the handle; every later report answers STATUS_NO_SUCH_DEVICE.
    // A report in flight finishes first. Process is not touched after this
    // returns, so the reporter may outlive it.
    void Close();

  private:
    const std::u16string VolumePath;
    PEPROCESS const Process;
    std::mutex Lock;         // serialises reports, the handle's open and Close
    HANDLE Handle = nullptr; // the notification file, guarded by Lock
    bool Closed = false;     // guarded by Lock
};

} // namespace tarvo::service
