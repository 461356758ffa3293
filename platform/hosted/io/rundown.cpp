// Rundown of a thread's and a process's requests. When a thread ends, the
// requests it issued are cancelled and the thread waits for them to come
// back (their final stages are its own, and run as they arrive) before it
// is gone; when a process ends, every request it still has is cancelled and
// the ending waits until their drivers have completed them, before the
// process's handles close, so the cleanup those closes bring never finds a
// request of the process still pending. A request that is not back within
// the cancel time-out (five minutes on the hosted clock, as the kernel
// allows; on the test clock also at most half a minute of real time, so a
// test that forgets the clock sees a report rather than a hang) is reported
// with its device and the dispatch routine it was sent to: it had no cancel
// routine, or its routine did not complete it. It is then given up: its final stage, whenever it
// comes, leaves the caller's memory alone.
#include <algorithm>
#include <mutex>
#include <vector>

#include "hosted/clock.h"
#include "hosted/process.h"
#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

constexpr uint64_t CancelTimeout = 5ull * 60 * 1000 * 10000; // 100-ns units
constexpr unsigned TestClockRealLimitMs = 30 * 1000;

// A thread waiting in a rundown. Every completion while one waits nudges
// it with a kernel APC, so that it looks again.
struct Waiter {
    hosted::ke::KernelApc Nudge; // first: the APC leads back to the waiter
    PKTHREAD Thread;
    std::atomic<bool> Queued{false};
};

std::mutex WaitersLock;
std::vector<Waiter*> Waiters;     // guarded by WaitersLock
std::atomic<unsigned> Waiting{0}; // Waiters.size(), read without the lock

void Nudged(hosted::ke::KernelApc* Apc) {
    reinterpret_cast<Waiter*>(Apc)->Queued.store(false);
}

struct Selection {
    PEPROCESS Process = nullptr; // the process's user calls
    PKTHREAD Thread = nullptr;   // or every request of the thread
};

bool Selected(PIRP Irp, void* Context) {
    auto* S = static_cast<Selection*>(Context);
    IrpHeader* Header = HeaderOf(Irp);
    // Only published requests (the header is whole then; the I/O manager's
    // own cleanup, close and mount requests are waited for by their
    // callers). A request given up already, by an earlier rundown, is left
    // to its driver.
    if (!Header->FromUserCall || Header->CallerGone.load()) {
        return false;
    }
    return S->Thread != nullptr ? Header->Thread == S->Thread : Header->Process == S->Process;
}

// Opens too: the kernel cancels every request on an ending thread's list.
void Cancel(PIRP Irp, void* Context) {
    CancelPinnedIrp(Irp);
}

// What still holds the rundown up: requests not completed yet, and, for a
// thread, its own requests whose final stage has not run.
std::vector<std::string> Outstanding(Selection& S, bool GiveUp) {
    std::vector<std::string> Left;
    ForEachRegisteredIrp([&](PIRP Irp) {
        IrpHeader* Header = HeaderOf(Irp);
        if (!Selected(Irp, &S)) {
            return;
        }
        // A thread waits for its completed requests' final stages too,
        // which are its own; a process only for its drivers.
        if ((Header->Gate.load() & GateCompleted) && S.Thread == nullptr) {
            return;
        }
        Left.push_back(DescribeSent(Irp) + ", sent to " +
                       DescribeDispatch(Header->LastDevice, Header->LastMajor) + ",");
        if (GiveUp) {
            Header->CallerGone.store(true);
        }
    });
    return Left;
}

void RunDown(const char* Call, Selection& S, const std::string& Whom) {
    ForEachLiveIrp(Selected, Cancel, &S);
    Waiter Self;
    Self.Nudge.Routine = Nudged;
    Self.Thread = KeGetCurrentThread();
    {
        std::lock_guard<std::mutex> Guard(WaitersLock);
        Waiters.push_back(&Self);
        Waiting.fetch_add(1);
    }
    uint64_t Due = hosted::clock::InterruptTime() + CancelTimeout;
    bool TimedOut = false;
    for (;;) {
        hosted::ke::DeliverKernelApcs();
        if (Outstanding(S, false).empty()) {
            break;
        }
        if (!hosted::ke::WaitForKernelApc(Due, TestClockRealLimitMs)) {
            TimedOut = true;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> Guard(WaitersLock);
        Waiters.erase(std::find(Waiters.begin(), Waiters.end(), &Self));
        Waiting.fetch_sub(1);
    }
    // A nudge still queued to this thread must run before Self goes.
    if (Self.Queued.load()) {
        hosted::ke::RunKernelApcNow(&Self.Nudge);
    }
    if (!TimedOut) {
        return;
    }
    for (const std::string& Irp : Outstanding(S, true)) {
        hosted::verifier::Report(
            Call, S.Thread != nullptr ? static_cast<void*>(S.Thread) : S.Process,
            S.Thread != nullptr ? "thread" : "process",
            Irp + " was not back " +
                (hosted::clock::IsTestClock() && hosted::clock::InterruptTime() < Due
                     ? std::string("after 30 s of real time (the test clock "
                                   "was not advanced past the cancel "
                                   "time-out)")
                     : std::string("within 5 minutes")) +
                " of its cancellation at the end of " + Whom +
                ": its driver gave it no cancel routine, or its cancel "
                "routine did not complete it; the request is given up");
    }
}

} // namespace

void NudgeRundowns() {
    if (Waiting.load() == 0) {
        return;
    }
    std::lock_guard<std::mutex> Guard(WaitersLock);
    for (Waiter* W : Waiters) {
        if (!W->Queued.exchange(true) && !hosted::ke::QueueKernelApc(W->Thread, &W->Nudge)) {
            W->Queued.store(false);
        }
    }
}

void RunDownThread(PKTHREAD Thread) {
    EndUserMode();
    if (!IssuedRequests()) {
        return;
    }
    Selection S;
    S.Thread = Thread;
    RunDown("IoCancelThreadIo", S, "thread " + std::to_string(hosted::ke::ThreadId(Thread)));
}

void RunDownProcess(PEPROCESS Process) {
    Selection S;
    S.Process = Process;
    RunDown("hosted::ps::TerminateProcess", S,
            std::string("process \"") + hosted::ps::ProcessName(Process) + "\" (id " +
                std::to_string(hosted::ps::ProcessId(Process)) + ")");
}

} // namespace hosted::io::internal
