// The I/O manager's worker at PASSIVE_LEVEL, for what completion cannot do
// where it stands: the last stage of a request that has no requesting
// thread to run it (an IRP a driver allocated, or one whose thread has
// ended) when it completes at DISPATCH_LEVEL, and the last reference of a
// file object that a final stage drops (it sends a close and waits for it,
// which the kernel too defers from its completion APC to a worker). Stop
// finishes what is queued before the worker ends.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "hosted/kernel.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

struct Work {
    void (*Routine)(void* Context);
    void* Context;
};

struct Worker {
    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<Work> Queue;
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
        Work Next;
        {
            std::unique_lock<std::mutex> Guard(W.Lock);
            W.Wake.wait(Guard, [&] { return W.Stopping || !W.Queue.empty(); });
            if (W.Queue.empty()) {
                return;
            }
            Next = W.Queue.front();
            W.Queue.pop_front();
            W.Finishing++;
        }
        Next.Routine(Next.Context);
        std::lock_guard<std::mutex> Guard(W.Lock);
        if (--W.Finishing == 0 && W.Queue.empty()) {
            W.Idle.notify_all();
        }
    }
}

void Defer(Work Item) {
    Worker& W = TheWorker();
    std::lock_guard<std::mutex> Guard(W.Lock);
    W.Queue.push_back(Item);
    W.Wake.notify_one();
}

} // namespace

void DeferFinish(PIRP Irp) {
    Defer({[](void* Context) { RunFinalStage(static_cast<PIRP>(Context)); }, Irp});
}

void DeferDereference(PVOID Object) {
    Defer({[](void* Context) { ObfDereferenceObject(Context); }, Object});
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

void hosted::io::WaitForDeferredWork() {
    hosted::io::internal::DrainCompletionWorker();
}
