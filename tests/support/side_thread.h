// A second thread of a test for races made deterministic: the test starts
// the other party of a race from a hook (hosted::fault::OnCall) at a known
// point of the driver, lets it run until it is held up in the kernel (a
// spin lock, a resource, a wait) or has finished, and only then lets the
// first party go on. Nothing is timed: the only clock is a hang guard that
// turns a deadlock into a failure (a thread that never finishes aborts the
// run with the call it is stuck in).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "hosted/ke.h"
#include "platform/ke.h"

namespace tarvo::testing {

// How long a test waits for another thread before it calls it a hang.
inline constexpr auto SideThreadHangGuard = std::chrono::seconds(20);

class SideThread {
  public:
    explicit SideThread(std::function<void()> Action)
        : Os([this, Action = std::move(Action)] {
              Thread.store(KeGetCurrentThread());
              Action();
              Finished.store(true);
          }) {}
    ~SideThread() { Join(); }
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;

    // Waits until the action is blocked in a kernel call (returned by name)
    // or has finished (nullptr). Also nullptr, after the hang guard, for an
    // action that neither blocks nor ends; Done() tells the two apart.
    const char* WaitBlockedOrDone() {
        auto Until = std::chrono::steady_clock::now() + SideThreadHangGuard;
        while (std::chrono::steady_clock::now() < Until) {
            if (Finished.load()) {
                return nullptr;
            }
            if (const char* Call = hosted::ke::BlockedIn(Thread.load())) {
                return Call;
            }
            std::this_thread::yield();
        }
        return nullptr;
    }
    bool Done() const { return Finished.load(); }
    // Joins the thread; one that does not finish within the hang guard (a
    // deadlock the driver walked into) ends the test run with a message
    // instead of hanging it.
    void Join() {
        if (!Os.joinable()) {
            return;
        }
        auto Until = std::chrono::steady_clock::now() + SideThreadHangGuard;
        while (!Finished.load() && std::chrono::steady_clock::now() < Until) {
            std::this_thread::yield();
        }
        if (!Finished.load()) {
            std::fprintf(stderr, "a side thread of the test never finished; blocked in %s\n",
                         hosted::ke::BlockedIn(Thread.load()) != nullptr
                             ? hosted::ke::BlockedIn(Thread.load())
                             : "no kernel call");
            std::abort();
        }
        Os.join();
    }

  private:
    std::atomic<PKTHREAD> Thread{nullptr};
    std::atomic<bool> Finished{false};
    std::thread Os;
};

} // namespace tarvo::testing
