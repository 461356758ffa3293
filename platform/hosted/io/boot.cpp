// Booting and shutting down the hosted kernel: each family starts in order
// (kernel, object manager, I/O, run-time library) and stops in reverse.
// Between the two the namespace, processes, clock mode and reported Windows
// version are those of this boot; after Shutdown the verifier's leak checks
// report what the boot left behind.
#include <mutex>

#include "hosted/kernel.h"
#include "hosted/verifier.h"

namespace hosted {
namespace {

std::mutex BootLock;
bool Booted = false;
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
    rtl::Start();
    Booted = true;
}

void Shutdown() {
    std::lock_guard<std::mutex> Guard(BootLock);
    if (!Booted) {
        return;
    }
    rtl::Stop();
    io::Stop();
    ob::Stop();
    ke::Stop();
    Booted = false;
}

bool IsBooted() {
    std::lock_guard<std::mutex> Guard(BootLock);
    return Booted;
}

const BootOptions& CurrentBootOptions() {
    return Current;
}

} // namespace hosted
