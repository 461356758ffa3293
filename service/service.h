// A mounted volume and the service that answers it: Mount sends the mount
// request to the driver's global device, opens the new volume, starts the
// worker threads, waits until one of their waits has reached the driver,
// arms the keepalive (unless told not to) and hands the handler its change
// reporter; Unmount releases the volume; Stop ends the workers and closes
// every handle. This is the entry point of the library for a file system
// and for the tests' scripted service.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/change_reporter.h"
#include "service/mount_options.h"
#include "service/start_result.h"
#include "service/volume_channel.h"
#include "service/worker_pool.h"

namespace tarvo::service {

// The global control device's link, as the service opens it.
inline constexpr char16_t GlobalDevicePath[] = TARVO_GLOBAL_DEVICE_LINK;

struct ServiceSettings {
    // Where the library reports what goes wrong after the mount (refused
    // waits and replies); nothing by default.
    Logger Log;
    // Arm the keepalive once the first wait has reached the driver, so that
    // closing the service's handles (or its process ending) unmounts: a
    // service that dies takes its volume down instead of leaving it to
    // fail every request at the time-out.
    bool Keepalive = true;
    size_t WaitBufferBytes = WorkerPool::DefaultWaitBuffer;
    // The process the service acts for (its workers and its own calls, from
    // whichever thread they are made); the caller's when null. It must
    // outlive the service.
    PEPROCESS Process = nullptr;
};

// Opens the global device and sends one prepared mount request; the raw
// start without workers (tests of the mount path use it).
Outcome<MountedVolume> SendStartRequest(const StartRequest& Request);

// IOCTL_EVENT_RELEASE on the global device, naming a mount point as the
// mount request named it (a drive letter or a directory).
NTSTATUS UnmountByMountPoint(const std::u16string& MountPoint);

class Service {
  public:
    // Mounts a volume for Handler, which must outlive the service.
    static Outcome<std::unique_ptr<Service>>
    Mount(const MountOptions& Options, RequestHandler& Handler, ServiceSettings Settings = {});
    // Unmounts (as Unmount) unless the service was stopped or unmounted.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const MountedVolume& Volume() const { return Mounted; }
    VolumeChannel& Channel() { return *Channel_; }
    bool Batching() const { return Channel_->Batching(); }

    // Releases the volume (IOCTL_EVENT_RELEASE on it), then stops. The
    // status is the release's.
    NTSTATUS Unmount();
    // Ends the workers (each cancels its wait) and closes the handles,
    // without a release, as a service that dies does: an armed keepalive
    // unmounts by its close, an unarmed one leaves the driver to time out
    // what is still asked. The keepalive's unmount gives the service 10 ms
    // of the kernel's clock to take its unmount notice; on the test clock
    // the test advances it (Unmount needs no clock).
    void Stop();

    // The change reporter the handler was given; it answers
    // STATUS_NO_SUCH_DEVICE once the service has stopped.
    std::shared_ptr<ChangeReporter> Reporter() const { return Reports; }

    // Blocks until a worker's first wait has reached the driver: from then on
    // the volume hands opens to the service. FALSE when the volume went away
    // first.
    bool WaitUntilWaiting() { return Workers && Workers->WaitForFirstWait(); }

    // TRUE while some worker still serves the volume.
    bool Serving() const { return Workers && Workers->Running() != 0; }
    // Blocks until every worker has ended because the volume went away.
    void WaitUntilVolumeGone();
    // The same for at most Limit of real time; FALSE when some worker still
    // serves then (the volume is still there, or a worker hangs).
    bool WaitUntilVolumeGone(std::chrono::milliseconds Limit);

  private:
    Service(MountedVolume Mounted, std::unique_ptr<VolumeChannel> Channel, PEPROCESS Process)
        : Mounted(std::move(Mounted)), Channel_(std::move(Channel)), Process(Process) {}

    MountedVolume Mounted;
    std::unique_ptr<VolumeChannel> Channel_;
    std::unique_ptr<WorkerPool> Workers;
    std::shared_ptr<VolumeChangeReporter> Reports;
    PEPROCESS Process;
    bool Stopped = false;
};

// The hosted kernel's descriptor language parser, for BuildStartRequest.
Outcome<std::vector<UCHAR>> HostedDescriptorParser(const std::u16string& Text);

} // namespace tarvo::service
