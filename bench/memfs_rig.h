// The driver loaded on the hosted kernel (real clock) and memfs mounted at
// M: by the service library, its workers waiting: the rig of the
// benchmarks that run applications' calls through the whole road. Its
// teardown unmounts, unloads and prints the verifier's findings, if any.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/driver.h"
#include "hosted/kernel.h"
#include "hosted/process.h"
#include "hosted/verifier.h"
#include "platform/io.h"
#include "service/file_system.h"
#include "recording/recorded_memfs.h"
#include "service/native_calls.h"
#include "service/service.h"

namespace tarvo_bench {

namespace native = tarvo::service::native;

class MemFsRig {
  public:
    // Flags: mount flags by name ("locks-in-service").
    explicit MemFsRig(unsigned ServiceThreads, std::vector<std::string> Flags = {}) {
        hosted::BootOptions Options;
        Options.TestClock = false;
        // TARVO_EXTRA_CHECKS=0 measures the kernel without the verifier's
        // expensive checks, as the round-trip benchmark does.
        hosted::verifier::SetExtraChecksFromEnvironment();
        hosted::Boot(Options);
        if (!NT_SUCCESS(hosted::LoadDriver(u"VantorQuillon", DriverEntry, &Driver))) {
            Why = "the driver did not load";
            Driver = nullptr;
            return;
        }
        ServiceProcess = hosted::ps::CreateProcess("memfs");
        Application = hosted::ps::CreateProcess("application");
        Handler = std::make_unique<tarvo::service::FileSystemHandler>(Fs.Table());
        tarvo::service::MountOptions Mount;
        Mount.MountPoint = u"M:";
        Mount.Threads = ServiceThreads;
        Mount.Flags = std::move(Flags);
        tarvo::service::ServiceSettings Settings;
        Settings.Process = ServiceProcess;
        auto Mounted = tarvo::service::Service::Mount(Mount, *Handler, Settings);
        if (!Mounted) {
            Why = Mounted.Error().Message;
            return;
        }
        Served = std::move(Mounted.Value());
        if (!Served->WaitUntilWaiting()) {
            Why = "the volume went away before the service's first wait";
        }
    }

    ~MemFsRig() {
        if (Served) {
            Served->Unmount();
            Served.reset();
        }
        for (PEPROCESS P : {Application, ServiceProcess}) {
            if (P != nullptr) {
                hosted::ps::TerminateProcess(P);
                hosted::ps::ReleaseProcess(P);
            }
        }
        if (Driver != nullptr) {
            hosted::UnloadDriver(Driver);
        }
        hosted::Shutdown();
        std::string Findings = hosted::verifier::Check();
        if (!Findings.empty()) {
            std::fprintf(stderr, "verifier:\n%s", Findings.c_str());
        }
    }

    bool Ready() const { return Why.empty(); }

    // Opens a file of the volume from the application process.
    HANDLE Open(const std::u16string& Name) {
        native::FileOpen Request;
        Request.Path = u"\\??\\M:" + Name;
        HANDLE Handle = nullptr;
        return NT_SUCCESS(native::OpenFile(Request, &Handle).Status) ? Handle : nullptr;
    }

    std::string Why;
    tarvo::recording::RecordedMemFs Fs;
    PEPROCESS Application = nullptr;

  private:
    PDRIVER_OBJECT Driver = nullptr;
    PEPROCESS ServiceProcess = nullptr;
    std::unique_ptr<tarvo::service::FileSystemHandler> Handler;
    std::unique_ptr<tarvo::service::Service> Served;
};

} // namespace tarvo_bench
