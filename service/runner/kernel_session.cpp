// Boots the hosted kernel on the real clock, loads the driver through
// DriverEntry, and on stop unloads it and collects the verifier's findings.
#include "service/runner/kernel_session.h"

#include <cstdio>

#include "core/driver.h"
#include "core/message_table.h"
#include "hosted/debugger.h"
#include "hosted/eventlog.h"
#include "hosted/kernel.h"
#include "hosted/verifier.h"

namespace tarvo::runner {

Session::Session(const SessionOptions& Options) : Options_(Options) {}

Session::~Session() {
    if (Booted_) {
        Stop();
    }
}

bool Session::Start() {
    hosted::BootOptions Boot;
    Boot.MajorVersion = Options_.MajorVersion;
    Boot.MinorVersion = Options_.MinorVersion;
    Boot.BuildNumber = Options_.BuildNumber;
    Boot.TestClock = false;
    hosted::Boot(Boot);
    Booted_ = true;
    hosted::debugger::SetEcho(Options_.Verbose);
    // What an installer does: the event viewer renders the driver's entries
    // through the message table of its image.
    hosted::eventlog::RegisterMessageTable(u"\\Driver\\VantorQuillon", TarvoMessageTable,
                                           TARVO_MESSAGE_COUNT);

    NTSTATUS Status = hosted::LoadDriver(u"VantorQuillon", DriverEntry, &Driver_);
    if (!NT_SUCCESS(Status)) {
        char Text[96];
        std::snprintf(Text, sizeof(Text), "the driver did not load: DriverEntry returned 0x%08X",
                      static_cast<unsigned>(Status));
        Error_ = Text;
        Driver_ = nullptr;
        return false;
    }
    return true;
}

std::vector<std::string> Session::Stop() {
    if (!Booted_) {
        return {};
    }
    if (Driver_ != nullptr) {
        hosted::UnloadDriver(Driver_);
        Driver_ = nullptr;
    }
    hosted::Shutdown();
    Booted_ = false;
    return hosted::verifier::Findings();
}

} // namespace tarvo::runner
