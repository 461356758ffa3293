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

struct StopRecord {
    std::mutex Lock;
    bool Running = false;
    std::vector<std::string> Leaks;
};

StopRecord& Record() {
    static StopRecord* R = new StopRecord;
    return *R;
}

void CurrentLeaks(std::vector<std::string>& Leaks) {
    for (auto* Describe : {DescribeLiveIrps, DescribeLiveFiles, DescribeLiveDevices,
                           DescribeLiveDrivers, DescribeLiveMdls}) {
        std::vector<std::string> Found = Describe();
        Leaks.insert(Leaks.end(), Found.begin(), Found.end());
    }
}

void IoLeaks(std::vector<std::string>& Leaks) {
    StopRecord& R = Record();
    std::lock_guard<std::mutex> Guard(R.Lock);
    if (R.Running) {
        CurrentLeaks(Leaks);
    } else {
        Leaks.insert(Leaks.end(), R.Leaks.begin(), R.Leaks.end());
    }
}

void OnProcessExit(PEPROCESS Process) {
    CancelRequestsOfProcess(Process);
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
    std::call_once(Hooked, [] { hosted::ps::RegisterExitHook(OnProcessExit); });
    StopRecord& R = Record();
    ResetAll();
    {
        std::lock_guard<std::mutex> Guard(R.Lock);
        R.Leaks.clear();
        R.Running = true;
    }
    hosted::verifier::RegisterLeakCheck("io", IoLeaks);
    StartCompletionWorker();
}

void Stop() {
    StopCompletionWorker();
    StopRecord& R = Record();
    std::vector<std::string> Leaks;
    CurrentLeaks(Leaks);
    {
        std::lock_guard<std::mutex> Guard(R.Lock);
        R.Leaks = Leaks;
        R.Running = false;
    }
    ResetAll();
}

} // namespace hosted::io
