// One run of the hosted kernel with the driver loaded: every subcommand of
// `tarvo`, and an author's file system served by tarvo::Serve, works inside
// such a session, since the hosted kernel lives in the process itself. Opening boots the kernel and loads the driver; closing
// unloads it, shuts the kernel down and asks the verifier for its verdict.
#pragma once

#include <string>
#include <vector>

#include "platform/io.h"

namespace tarvo::runner {

struct SessionOptions {
    unsigned MajorVersion = 10; // the Windows version the kernel reports
    unsigned MinorVersion = 0;
    unsigned BuildNumber = 19045;
    bool Verbose = false; // echo debugger output as it is printed
};

class Session {
  public:
    explicit Session(const SessionOptions& Options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Loads the driver; false (with Error() set) when DriverEntry failed.
    bool Start();
    // Unloads and shuts down; returns the verifier's findings (empty when clean).
    std::vector<std::string> Stop();

    PDRIVER_OBJECT Driver() const { return Driver_; }
    const std::string& Error() const { return Error_; }

  private:
    SessionOptions Options_;
    PDRIVER_OBJECT Driver_ = nullptr;
    bool Booted_ = false;
    std::string Error_;
};

} // namespace tarvo::runner
