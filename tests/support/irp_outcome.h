// What became of an IRP a test sends to the driver by hand: the completion
// routine RecordIrpOutcome counts the completions and keeps the status and
// information, and the test waits for them. The routine answers
// STATUS_MORE_PROCESSING_REQUIRED, so the IRP stays the test's to inspect
// and free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/io.h"

namespace tarvo::testing {

struct IrpOutcome {
    std::mutex Lock;
    std::condition_variable Changed;
    int Completions = 0;       // guarded by Lock
    NTSTATUS Status = 0;       // guarded by Lock
    ULONG_PTR Information = 0; // guarded by Lock

    bool WaitDone() {
        std::unique_lock Guard(Lock);
        return Changed.wait_for(Guard, std::chrono::seconds(30), [&] { return Completions > 0; });
    }
    bool Done() {
        std::lock_guard Guard(Lock);
        return Completions > 0;
    }
};

// The completion routine; its context is the IrpOutcome.
inline NTSTATUS RecordIrpOutcome(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* Outcome = static_cast<IrpOutcome*>(Context);
    // Notified under the lock: the waiter may end (and the record go) as
    // soon as the lock is free.
    std::lock_guard Guard(Outcome->Lock);
    Outcome->Completions++;
    Outcome->Status = Irp->IoStatus.Status;
    Outcome->Information = Irp->IoStatus.Information;
    Outcome->Changed.notify_all();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace tarvo::testing
