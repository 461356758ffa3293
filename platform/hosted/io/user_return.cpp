// The return to user mode. A thread is in user mode between its calls of
// the user-mode API; leaving the outermost call is where the kernel runs
// what it owes the thread before the caller sees the result: the final
// stages of its completed requests (kernel APCs, which also run whenever
// the thread waits or its IRQL drops) and then the completion callbacks of
// its requests (its user-mode APCs, which run only here).
#include <vector>

#include "internal.h"

namespace hosted::io::internal {
namespace {

struct Callback {
    PIO_APC_ROUTINE Routine;
    PVOID Context;
    PIO_STATUS_BLOCK Iosb;
};

// Only the thread itself queues (its final stages run in it) and runs.
thread_local unsigned CallDepth = 0;
thread_local std::vector<Callback> Callbacks;

void RunCallbacks() {
    while (!Callbacks.empty()) {
        std::vector<Callback> Now;
        Now.swap(Callbacks);
        for (const Callback& C : Now) {
            C.Routine(C.Context, C.Iosb, 0);
        }
    }
}

} // namespace

UserCall::UserCall() {
    ++CallDepth;
}

UserCall::~UserCall() {
    if (--CallDepth != 0) {
        return;
    }
    hosted::ke::DeliverKernelApcs();
    RunCallbacks();
}

void QueueCompletionCallback(PIO_APC_ROUTINE Routine, PVOID Context, PIO_STATUS_BLOCK Iosb) {
    Callbacks.push_back({Routine, Context, Iosb});
}

} // namespace hosted::io::internal
