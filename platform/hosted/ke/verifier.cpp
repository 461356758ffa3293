// The verifier's record of violations and its registry of leak checks
// (hosted/verifier.h). Families report misuse as it happens; leak checks run
// when a test asks for the findings, normally after Shutdown.
#include "hosted/verifier.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace hosted::verifier {
namespace {

// Beyond this many stored violations only a count is kept, so that a fault
// in a loop cannot exhaust memory before the test reads the findings.
constexpr size_t MaxStored = 2000;

struct State {
    std::mutex Lock;
    std::vector<Violation> List;
    size_t Dropped = 0;
    bool Fatal = false;
    std::map<std::string, LeakCheck> Checks;
};

std::atomic<bool> ExtraChecksOn{true};

State& TheState() {
    static State* s = new State;
    return *s;
}

std::string Line(const Violation& v) {
    return v.Call + ": " + v.Object + ": " + v.Text;
}

} // namespace

void Report(const char* Call, const void* Object, const char* ObjectKind, const std::string& Text) {
    Violation v;
    v.Call = Call != nullptr ? Call : "?";
    char address[32];
    std::snprintf(address, sizeof(address), "%p", Object);
    v.Object = std::string(ObjectKind != nullptr ? ObjectKind : "object") + " " + address;
    v.Text = Text;
    State& s = TheState();
    bool fatal;
    {
        std::lock_guard guard(s.Lock);
        fatal = s.Fatal;
        if (s.List.size() < MaxStored) {
            s.List.push_back(v);
        } else {
            s.Dropped++;
        }
    }
    if (fatal) {
        std::fprintf(stderr, "verifier: %s\n", Line(v).c_str());
        std::fflush(stderr);
        std::abort();
    }
}

std::vector<Violation> Violations() {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    return s.List;
}

void ClearViolations() {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.List.clear();
    s.Dropped = 0;
}

void SetFatal(bool Fatal) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Fatal = Fatal;
}

void SetExtraChecks(bool On) {
    ExtraChecksOn.store(On, std::memory_order_relaxed);
}

bool ExtraChecks() {
    return ExtraChecksOn.load(std::memory_order_relaxed);
}

void SetExtraChecksFromEnvironment() {
    const char* Text = std::getenv("TARVO_EXTRA_CHECKS");
    SetExtraChecks(Text == nullptr || std::strcmp(Text, "0") != 0);
}

void RegisterLeakCheck(const char* Family, LeakCheck Check) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Checks[Family] = std::move(Check);
}

void LeakSnapshot::Start(const char* Family) {
    {
        std::lock_guard guard(Lock);
        Kept.clear();
        Running = true;
    }
    RegisterLeakCheck(Family, [this](std::vector<std::string>& Leaks) { Report(Leaks); });
}

void LeakSnapshot::Stop(const std::vector<std::string>& Found) {
    std::lock_guard guard(Lock);
    Kept.insert(Kept.end(), Found.begin(), Found.end());
    Running = false;
}

void LeakSnapshot::Report(std::vector<std::string>& Leaks) {
    std::lock_guard guard(Lock);
    if (Running && Current != nullptr) {
        Current(Leaks);
    }
    Leaks.insert(Leaks.end(), Kept.begin(), Kept.end());
}

std::vector<std::string> Findings() {
    State& s = TheState();
    std::vector<std::pair<std::string, LeakCheck>> checks;
    {
        std::lock_guard guard(s.Lock);
        checks.assign(s.Checks.begin(), s.Checks.end());
    }
    // Leak checks run first and outside the lock: some of them report what
    // they find on the way (freed pool found touched) as violations.
    std::vector<std::string> leaks;
    for (auto& [family, check] : checks) {
        std::vector<std::string> lines;
        check(lines);
        for (auto& line : lines) {
            leaks.push_back(family + " leak: " + line);
        }
    }
    std::vector<std::string> out;
    {
        std::lock_guard guard(s.Lock);
        for (auto& v : s.List) {
            out.push_back(Line(v));
        }
        if (s.Dropped != 0) {
            out.push_back("verifier: " + std::to_string(s.Dropped) + " more violations not kept");
        }
    }
    out.insert(out.end(), leaks.begin(), leaks.end());
    return out;
}

std::string Check() {
    std::string text;
    for (auto& line : Findings()) {
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace hosted::verifier
