// The return to user mode. A thread is in user mode between its calls of
// the user-mode API; leaving the outermost call is where the kernel runs
// what it owes the thread before the caller sees the result: the final
// stages of its completed requests (kernel APCs, which also run whenever
// the thread waits or its IRQL drops) and then the completion callbacks of
// its requests (its user-mode APCs, which run only here). A thread must
// come back to user mode with normal kernel APCs enabled: one still inside
// a critical region is reported.
#include <vector>

#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

struct Callback {
    PIO_APC_ROUTINE Routine;
    PVOID Context;
    PIO_STATUS_BLOCK Iosb;
};

// Only the thread itself queues (its final stages run in it) and runs.
// Plain pointers and counts: they must outlive every other thread-local
// object, since a thread's end still runs its final stages.
thread_local unsigned CallDepth = 0;
thread_local std::vector<Callback>* Callbacks = nullptr;
thread_local bool Ending = false;
// The last request the thread handed a driver during its call.
thread_local PDEVICE_OBJECT LastDevice = nullptr;
thread_local UCHAR LastMajor = 0;

void RunCallbacks() {
    while (Callbacks != nullptr) {
        std::vector<Callback>* Now = Callbacks;
        Callbacks = nullptr;
        for (const Callback& C : *Now) {
            C.Routine(C.Context, C.Iosb, 0);
        }
        delete Now;
    }
}

} // namespace

UserCall::UserCall(const char* Name) : Name(Name) {
    ++CallDepth;
}

UserCall::~UserCall() {
    if (--CallDepth != 0) {
        return;
    }
    hosted::ke::DeliverKernelApcs();
    if (LONG Regions = hosted::ke::CriticalRegionDepth(); Regions > 0) {
        std::string After = LastDevice != nullptr
                                ? ", after " + DescribeDispatch(LastDevice, LastMajor) + " on " +
                                      DeviceName(LastDevice)
                                : std::string();
        verifier::Report(Name, KeGetCurrentThread(), "thread",
                         "returned to user mode inside " + std::to_string(Regions) +
                             " critical region(s) (KeEnterCriticalRegion without "
                             "KeLeaveCriticalRegion)" +
                             After);
        while (hosted::ke::CriticalRegionDepth() > 0) {
            KeLeaveCriticalRegion();
        }
    }
    LastDevice = nullptr;
    RunCallbacks();
}

void NoteRequest(PDEVICE_OBJECT Device, UCHAR Major) {
    LastDevice = Device;
    LastMajor = Major;
}

void QueueCompletionCallback(PIO_APC_ROUTINE Routine, PVOID Context, PIO_STATUS_BLOCK Iosb) {
    // A thread that ends never returns to user mode: its callbacks are
    // dropped, as the kernel flushes an ending thread's user-mode APCs.
    if (Ending) {
        return;
    }
    if (Callbacks == nullptr) {
        Callbacks = new std::vector<Callback>;
    }
    Callbacks->push_back({Routine, Context, Iosb});
}

void EndUserMode() {
    Ending = true;
    delete Callbacks;
    Callbacks = nullptr;
}

} // namespace hosted::io::internal
