// The service's worker threads: each loops on IOCTL_EVENT_WAIT, splits what
// it received into request records, hands each to the request handler and
// sends the replies back (one per IOCTL_EVENT_REPLY, or batched when the
// mount is). When the driver offers IOCTL_EVENT_REPLY_WAIT, the last reply
// buffer of a round goes with the worker's next wait, in one call. A worker ends when the volume is
// gone (its wait is refused for good) or when the pool is stopped; a stopped worker cancels its own
// wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/request_handler.h"
#include "service/volume_channel.h"

namespace tarvo::service {

class WorkerPool {
  public:
    // Buffer bytes per wait. A record that fits no buffer makes the driver
    // fail the wait with nothing in it; the worker then doubles its buffer,
    // up to MaximumWaitBuffer.
    static constexpr size_t DefaultWaitBuffer = 64 * 1024;
    static constexpr size_t MaximumWaitBuffer = 4 * 1024 * 1024;

    WorkerPool(VolumeChannel& Volume, RequestHandler& Handler, Logger Log);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts Count workers acting for Process.
    void Start(unsigned Count, PEPROCESS Process, size_t WaitBuffer = DefaultWaitBuffer);
    // Tells every worker to end: a worker in a wait cancels it, one handling
    // records finishes them (their replies still go out) and ends.
    void Stop();
    // Joins every worker (after Stop, or once the volume is gone).
    void Join();

    // Blocks until a wait of some worker has reached the driver, or every
    // worker has ended; TRUE in the first case.
    bool WaitForFirstWait();
    // Workers still running.
    unsigned Running() const { return Alive.load(); }
    // Blocks until every worker has ended.
    void WaitUntilEnded();
    // The same for at most Limit of real time; FALSE when some worker still
    // runs then.
    bool WaitUntilEnded(std::chrono::milliseconds Limit);

  private:
    struct Slot {
        native::PendingControl* Pending = nullptr; // the wait in flight, guarded by StateLock
    };

    void Work(Slot& Mine, PEPROCESS Process, size_t WaitBuffer);
    // Handles the records and sends their replies; returns the reply buffer
    // left for the next wait to carry (empty when everything was sent).
    std::vector<UCHAR> HandleRecords(std::span<const UCHAR> Delivered);

    VolumeChannel& Volume;
    RequestHandler& Handler;
    Logger Log;
    std::vector<std::thread> Threads;
    std::vector<std::unique_ptr<Slot>> Slots;
    std::atomic<bool> Stopping{false};
    std::atomic<unsigned> Alive{0};
    std::mutex StateLock;
    std::condition_variable StateChanged;
    bool AnyWaitIssued = false; // guarded by StateLock
};

} // namespace tarvo::service
