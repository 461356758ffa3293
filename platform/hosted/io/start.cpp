// Start and stop of the I/O family (called by Boot and Shutdown). Start
// gives empty registries of IRPs, devices, file objects, file systems and
// MDLs and hooks process exit; Stop records what was left behind for the
// verifier's check after it, then forgets it without calling into drivers.
#include <mutex>

#include "hosted/kernel.h"
#include "hosted/process.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

void CurrentLeaks(std::vector<std::string>& Leaks) {
    for (auto* Describe : {DescribeLiveIrps, DescribeLiveFiles, DescribeLiveDevices,
                           DescribeLiveDrivers, DescribeLiveMdls}) {
        std::vector<std::string> Found = Describe();
        Leaks.insert(Leaks.end(), Found.begin(), Found.end());
    }
}

hosted::verifier::LeakSnapshot& Snapshot() {
    static auto* S = new hosted::verifier::LeakSnapshot(CurrentLeaks);
    return *S;
}

void OnProcessExit(PEPROCESS Process) {
    RunDownProcess(Process);
}

void ResetAll() {
    ResetIrps();
    ResetFiles();
    ResetDevices();
    ResetDrivers();
    ResetFileSystems();
    ResetMdls();
    ResetUserRanges();
}

} // namespace

namespace hosted::io {

void Start() {
    static std::once_flag Hooked;
    std::call_once(Hooked, [] {
        hosted::ps::RegisterExitHook(OnProcessExit);
        hosted::ke::RegisterThreadExitHook(RunDownThread);
    });
    ResetAll();
    Snapshot().Start("io");
    StartCompletionWorker();
}

void Stop() {
    StopCompletionWorker();
    std::vector<std::string> Leaks;
    CurrentLeaks(Leaks);
    Snapshot().Stop(Leaks);
    ResetAll();
}

} // namespace hosted::io
