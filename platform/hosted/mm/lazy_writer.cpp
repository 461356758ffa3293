// The lazy writer: a thread that writes dirty section pages back while
// they exist, once per second of the hosted clock (so a test moves it with
// the test clock). It sleeps untimed while nothing is dirty, so it counts
// as a timed waiter only while it has work. A file whose write-back cannot
// acquire it now (STATUS_CANT_WAIT) keeps its pages dirty for the next pass.
#include <atomic>
#include <chrono>
#include <thread>

#include "state.h"

namespace hosted::mm {
namespace {

struct Writer {
    KEVENT Work; // set when a page became dirty
    KEVENT Stop;
    std::thread Thread;
    std::mutex PassLock;
    std::condition_variable PassDone;
    uint64_t Passes = 0; // under PassLock
};

Writer& TheWriter() {
    static auto* w = new Writer;
    return *w;
}

bool AnyDirty() {
    std::lock_guard guard(Lock());
    for (Section* s : AllSections()) {
        if (s->DirtyPages != 0) {
            return true;
        }
    }
    return false;
}

void Pass() {
    std::vector<Section*> dirty;
    {
        std::lock_guard guard(Lock());
        for (Section* s : AllSections()) {
            if (s->DirtyPages != 0 && s->FileObject != nullptr) {
                Hold(s);
                dirty.push_back(s);
            }
        }
    }
    for (Section* s : dirty) {
        WriteDirty(s, 0, -1, WriteBack::LazyWriter, nullptr);
        Deferred after;
        std::lock_guard guard(Lock());
        Drop(s, after);
    }
}

void Run() {
    Writer& w = TheWriter();
    PVOID objects[2] = {&w.Work, &w.Stop};
    for (;;) {
        // Nothing to do: wait untimed for dirty pages or the stop.
        if (!AnyDirty()) {
            NTSTATUS woken = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                      FALSE, nullptr, nullptr);
            if (woken == STATUS_WAIT_1) {
                return;
            }
        }
        KeClearEvent(&w.Work);
        LARGE_INTEGER second;
        second.QuadPart = -10000000;
        if (KeWaitForSingleObject(&w.Stop, Executive, KernelMode, FALSE, &second) ==
            STATUS_SUCCESS) {
            return;
        }
        Pass();
        std::lock_guard guard(w.PassLock);
        w.Passes++;
        w.PassDone.notify_all();
    }
}

} // namespace

void WakeLazyWriter() {
    KeSetEvent(&TheWriter().Work, IO_NO_INCREMENT, FALSE);
}

void StartLazyWriter() {
    Writer& w = TheWriter();
    KeInitializeEvent(&w.Work, NotificationEvent, FALSE);
    KeInitializeEvent(&w.Stop, NotificationEvent, FALSE);
    {
        std::lock_guard guard(w.PassLock);
        w.Passes = 0;
    }
    w.Thread = std::thread(Run);
}

void StopLazyWriter() {
    Writer& w = TheWriter();
    if (!w.Thread.joinable()) {
        return;
    }
    KeSetEvent(&w.Stop, IO_NO_INCREMENT, FALSE);
    w.Thread.join();
}

uint64_t LazyWriterPasses() {
    Writer& w = TheWriter();
    std::lock_guard guard(w.PassLock);
    return w.Passes;
}

bool WaitForLazyWriterPasses(uint64_t Count) {
    Writer& w = TheWriter();
    std::unique_lock lock(w.PassLock);
    return w.PassDone.wait_for(lock, std::chrono::seconds(20), [&] { return w.Passes >= Count; });
}

} // namespace hosted::mm
