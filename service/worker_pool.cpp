// The wait/reply loop of the service's worker threads.
#include "service/worker_pool.h"

#include <cstdio>

#include "platform/io.h"

namespace tarvo::service {

WorkerPool::WorkerPool(VolumeChannel& Volume, RequestHandler& Handler, Logger Log)
    : Volume(Volume), Handler(Handler), Log(std::move(Log)) {
    if (!this->Log) {
        this->Log = [](const std::string&) {};
    }
}

WorkerPool::~WorkerPool() {
    Stop();
    Join();
}

void WorkerPool::Start(unsigned Count, PEPROCESS Process, size_t WaitBuffer) {
    for (unsigned I = 0; I < Count; ++I) {
        Slots.push_back(std::make_unique<Slot>());
        Slot& Mine = *Slots.back();
        Alive.fetch_add(1);
        Threads.emplace_back(
            [this, &Mine, Process, WaitBuffer] { Work(Mine, Process, WaitBuffer); });
    }
}

void WorkerPool::Stop() {
    Stopping = true;
    std::lock_guard Guard(StateLock);
    for (const std::unique_ptr<Slot>& S : Slots) {
        if (S->Pending != nullptr) {
            S->Pending->Wake();
        }
    }
    StateChanged.notify_all();
}

void WorkerPool::Join() {
    for (std::thread& T : Threads) {
        if (T.joinable()) {
            T.join();
        }
    }
}

bool WorkerPool::WaitForFirstWait() {
    std::unique_lock Guard(StateLock);
    StateChanged.wait(Guard, [this] { return AnyWaitIssued || Alive.load() == 0; });
    return AnyWaitIssued;
}

void WorkerPool::WaitUntilEnded() {
    std::unique_lock Guard(StateLock);
    StateChanged.wait(Guard, [this] { return Alive.load() == 0; });
}

bool WorkerPool::WaitUntilEnded(std::chrono::milliseconds Limit) {
    std::unique_lock Guard(StateLock);
    return StateChanged.wait_for(Guard, Limit, [this] { return Alive.load() == 0; });
}

void WorkerPool::Work(Slot& Mine, PEPROCESS Process, size_t WaitBuffer) {
    std::shared_ptr<void> Acting = native::ActFor(Process);
    std::vector<UCHAR> Buffer(WaitBuffer);
    std::vector<UCHAR> Carried; // replies for the next wait to hand over
    // The replies the wait in flight carries: the caller's buffer of a
    // request stays the caller's until the request completes, so it is
    // freed or reused only after that.
    std::vector<UCHAR> Sending;
    while (!Stopping) {
        Sending = std::move(Carried);
        Carried.clear();
        std::unique_ptr<native::PendingControl> Pending =
            Sending.empty() ? Volume.StartWait(Buffer) : Volume.StartReplyAndWait(Sending, Buffer);
        {
            // Registered under the lock that Stop wakes under, and Stopping
            // read after: either Stop sees this wait, or this worker sees
            // Stopping; a wait is never left parked by a stopped pool.
            std::lock_guard Guard(StateLock);
            Mine.Pending = Pending.get();
            AnyWaitIssued = true;
            StateChanged.notify_all();
        }
        while (!Pending->Completed() && !Stopping) {
            Pending->WaitOrWake();
        }
        if (!Pending->Completed()) {
            Volume.CancelOwnWait();
        }
        native::IoResult Got = Pending->Finish();
        {
            std::lock_guard Guard(StateLock);
            Mine.Pending = nullptr;
        }

        if (NT_SUCCESS(Got.Status)) {
            Carried = HandleRecords(std::span<const UCHAR>(Buffer.data(), Got.Information));
            continue;
        }
        if (Got.Status == STATUS_INSUFFICIENT_RESOURCES && Got.Information == 0 &&
            Buffer.size() < MaximumWaitBuffer) {
            // A record longer than the buffer stays queued for a larger one.
            Buffer.resize(Buffer.size() * 2);
            continue;
        }
        if (Got.Status == STATUS_CANCELLED) {
            // Stop, an unmount or the process ending; the next wait, if any,
            // tells which.
            continue;
        }
        Log("worker ends: the wait was refused with " + StatusText(Got.Status) +
            " (the volume is gone or the handle closed, or the replies it carried were refused)");
        break;
    }
    if (!Carried.empty()) {
        // Stopped before the next wait: the answers still go out.
        native::IoResult Sent = Volume.SendReplyBuffer(Carried);
        if (!NT_SUCCESS(Sent.Status)) {
            Log("reply refused with " + StatusText(Sent.Status));
        }
    }
    std::lock_guard Guard(StateLock);
    Alive.fetch_sub(1);
    StateChanged.notify_all();
}

std::vector<UCHAR> WorkerPool::HandleRecords(std::span<const UCHAR> Delivered) {
    Outcome<std::vector<RequestView>> Records = SplitRequestRecords(Delivered);
    if (!Records) {
        Log("wait delivered records that cannot be read: " + Records.Error().Message);
        return {};
    }
    Handler.Delivered(Records->size());
    std::vector<Reply> Replies;
    for (const RequestView& Record : *Records) {
        if (Record.IsUnmountNotice()) {
            Handler.UnmountNotice(Record.NoticeDeviceName());
            continue;
        }
        std::optional<Reply> Answer;
        try {
            Answer = Handler.Handle(Record, Volume);
        } catch (...) {
            // A handler that throws still owes the driver an answer.
            Answer = Reply{};
            Answer->Status = STATUS_INTERNAL_ERROR;
            Answer->SerialNumber = Record.Header.SerialNumber;
            Answer->ToWrite = Record.Header.MajorFunction == IRP_MJ_WRITE;
        }
        if (Answer && Record.ExpectsReply()) {
            Replies.push_back(std::move(*Answer));
        }
    }
    if (Replies.empty()) {
        return {};
    }
    std::vector<UCHAR> Kept;
    NTSTATUS Sent =
        Volume.SendRepliesKeepingLast(Replies, Volume.OffersReplyAndWait() ? &Kept : nullptr);
    if (!NT_SUCCESS(Sent)) {
        Log("reply refused with " + StatusText(Sent));
    }
    return Kept;
}

} // namespace tarvo::service
