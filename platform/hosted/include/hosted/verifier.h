// The hosted kernel's verifier: every family reports misuse here (an IRP
// completed twice, a spin lock held across a blocking wait, a resource
// released by a thread that does not hold it, freed pool touched...) and
// registers a leak check that lists what it still holds. Tests end with
// hosted::verifier::Check(), which is empty when all is well.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hosted::verifier {

struct Violation {
    std::string Call;   // the platform call that saw it, e.g. "IoCompleteRequest"
    std::string Object; // the object, e.g. "IRP 0x7f..." or "pool block tag TARV size 64"
    std::string Text;   // what is wrong
};

// Records a violation. By default it is kept for Check(); with
// SetFatal(true) it is printed and the process aborts at once (tools).
void Report(const char* Call, const void* Object, const char* ObjectKind, const std::string& Text);
std::vector<Violation> Violations();
void ClearViolations();
void SetFatal(bool Fatal);

// The verifier's extra checks: those that cost more than a few instructions
// per call. On unless turned off, and on in every test; benchmarks turn them
// off to measure what the kernel itself costs. The cheap checks always run.
void SetExtraChecks(bool On);
bool ExtraChecks();
// What benchmarks and the tool do at their start: TARVO_EXTRA_CHECKS=0 in
// the environment turns the extra checks off; unset or any other value
// turns them on.
void SetExtraChecksFromEnvironment();

// A leak check appends one line per object still held ("pool: 3 blocks tag
// TARV, 480 bytes", "device \Device\X"). Registered once per family.
using LeakCheck = std::function<void(std::vector<std::string>& Leaks)>;
void RegisterLeakCheck(const char* Family, LeakCheck Check);

// The leak check of a family whose Stop forgets its objects: while the
// family runs, Report lists what is live now (through Current, when given);
// after Stop, it lists what Stop found, so the check after Shutdown still
// speaks.
class LeakSnapshot {
  public:
    using Lister = void (*)(std::vector<std::string>& Leaks);
    explicit LeakSnapshot(Lister Current) : Current(Current) {}
    // Forgets the last snapshot and registers the check under Family.
    void Start(const char* Family);
    // Keeps what Stop found (added to what was kept since Start).
    void Stop(const std::vector<std::string>& Found);
    void Report(std::vector<std::string>& Leaks);

  private:
    Lister Current;
    std::mutex Lock;
    bool Running = false;
    std::vector<std::string> Kept;
};

// Violations so far plus every leak check. Empty when clean; otherwise one
// line per finding, each naming the object and the call.
std::vector<std::string> Findings();
// Findings() as one text, "" when clean (for EXPECT_EQ in tests).
std::string Check();

} // namespace hosted::verifier
