// Booting and shutting down the hosted kernel: each family starts in order
// (kernel, object manager, I/O, memory manager, run-time library), then the mount manager
// and the system volume, which are loaded as drivers; shutdown goes in
// reverse.
// Between the two the namespace, processes, clock mode and reported Windows
// version are those of this boot; after Shutdown the verifier's leak checks
// report what the boot left behind.
#include <atomic>
#include <mutex>

#include "hosted/kernel.h"
#include "hosted/mountmgr.h"
#include "hosted/verifier.h"

namespace hosted {
namespace {

std::mutex BootLock; // serialises Boot and Shutdown
std::atomic<bool> Booted{false};
BootOptions Current;

} // namespace

void Boot(const BootOptions& Options) {
    std::lock_guard<std::mutex> Guard(BootLock);
    if (Booted) {
        verifier::Report("Boot", nullptr, "kernel", "booted twice without a shutdown");
        return;
    }
    Current = Options;
    ke::Start();
    ob::Start();
    io::Start();
    mm::Start();
    rtl::Start();
    // Drivers may load from here on.
    Booted = true;
    mountmgr::Start();
}

void Shutdown() {
    std::lock_guard<std::mutex> Guard(BootLock);
    if (!Booted) {
        return;
    }
    mountmgr::Stop();
    Booted = false;
    rtl::Stop();
    mm::Stop();
    io::Stop();
    ob::Stop();
    ke::Stop();
}

bool IsBooted() {
    return Booted;
}

const BootOptions& CurrentBootOptions() {
    return Current;
}

} // namespace hosted
