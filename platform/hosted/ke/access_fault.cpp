// The one SIGSEGV handler of the hosted kernel (see hosted/ke.h): faults on
// memory a family keeps out of reach go to that family's handler; any
// other fault goes on to the handler that was there before (a sanitizer's)
// or to the default action, so a real crash is still reported as one.
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "hosted/ke.h"

namespace hosted::ke {
namespace {

constexpr int MaxHandlers = 8;
std::atomic<AccessFaultHandler*> Handlers[MaxHandlers];
struct sigaction Previous;

void PassOn(int Signal, siginfo_t* Info, void* Context) {
    if ((Previous.sa_flags & SA_SIGINFO) && Previous.sa_sigaction != nullptr) {
        Previous.sa_sigaction(Signal, Info, Context);
        return;
    }
    if (Previous.sa_handler != SIG_DFL && Previous.sa_handler != SIG_IGN) {
        Previous.sa_handler(Signal);
        return;
    }
    // The default action: the access runs again and ends the process.
    signal(Signal, SIG_DFL);
}

bool IsWrite(void* Context) {
#if defined(__x86_64__)
    // Bit 1 of the page-fault error code: the access was a write.
    return (static_cast<ucontext_t*>(Context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
    // Without the error code a handler tells a write from the page's state
    // (a fault on a page it made readable).
    (void)Context;
    return false;
#endif
}

void OnFault(int Signal, siginfo_t* Info, void* Context) {
    int savedErrno = errno;
    bool write = IsWrite(Context);
    for (std::atomic<AccessFaultHandler*>& slot : Handlers) {
        AccessFaultHandler* handler = slot.load();
        if (handler == nullptr) {
            break;
        }
        AccessFault answer = handler(Info->si_addr, write);
        if (answer == AccessFault::Resolved) {
            errno = savedErrno;
            return;
        }
        if (answer == AccessFault::Refused) {
            break;
        }
    }
    errno = savedErrno;
    PassOn(Signal, Info, Context);
}

} // namespace

void AddAccessFaultHandler(AccessFaultHandler* Handler) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    for (std::atomic<AccessFaultHandler*>& slot : Handlers) {
        AccessFaultHandler* there = slot.load();
        if (there == Handler) {
            return;
        }
        if (there == nullptr) {
            slot.store(Handler);
            break;
        }
    }
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &Previous);
    });
}

} // namespace hosted::ke
