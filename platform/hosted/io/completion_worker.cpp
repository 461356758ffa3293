// The last stage of completing a request, when a driver completes it at
// DISPATCH_LEVEL (holding a spin lock, or from a DPC) in another thread
// than the one that issued it. That stage may drop the last reference to a
// file object, which sends a close and waits for it, and runs the caller's
// completion callback; the kernel runs it later in the requester's
// context, and the hosted kernel runs it on this worker at PASSIVE_LEVEL
// (a request completed in its own requester's thread finishes there, once
// the IRQL drops). Stop finishes what is queued before the worker ends.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal.h"

namespace hosted::io::internal {
namespace {

struct Worker {
    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<PIRP> Queue;
    unsigned Finishing = 0; // taken off the queue, not finished yet
    std::condition_variable Idle;
    bool Stopping = false;
    std::thread Thread;
};

Worker& TheWorker() {
    static Worker* W = new Worker;
    return *W;
}

void Run() {
    Worker& W = TheWorker();
    for (;;) {
        PIRP Irp;
        {
            std::unique_lock<std::mutex> Guard(W.Lock);
            W.Wake.wait(Guard, [&] { return W.Stopping || !W.Queue.empty(); });
            if (W.Queue.empty()) {
                return;
            }
            Irp = W.Queue.front();
            W.Queue.pop_front();
            W.Finishing++;
        }
        FinishIrp(Irp);
        std::lock_guard<std::mutex> Guard(W.Lock);
        if (--W.Finishing == 0 && W.Queue.empty()) {
            W.Idle.notify_all();
        }
    }
}

} // namespace

void DeferFinish(PIRP Irp) {
    Worker& W = TheWorker();
    std::lock_guard<std::mutex> Guard(W.Lock);
    W.Queue.push_back(Irp);
    W.Wake.notify_one();
}

void DrainCompletionWorker() {
    Worker& W = TheWorker();
    std::unique_lock<std::mutex> Guard(W.Lock);
    if (!W.Thread.joinable() || W.Thread.get_id() == std::this_thread::get_id()) {
        return;
    }
    W.Idle.wait(Guard, [&] { return W.Queue.empty() && W.Finishing == 0; });
}

void StartCompletionWorker() {
    Worker& W = TheWorker();
    std::lock_guard<std::mutex> Guard(W.Lock);
    if (W.Thread.joinable()) {
        return;
    }
    W.Stopping = false;
    W.Thread = std::thread(Run);
}

void StopCompletionWorker() {
    Worker& W = TheWorker();
    {
        std::lock_guard<std::mutex> Guard(W.Lock);
        if (!W.Thread.joinable()) {
            return;
        }
        W.Stopping = true;
        W.Wake.notify_one();
    }
    W.Thread.join();
}

} // namespace hosted::io::internal
