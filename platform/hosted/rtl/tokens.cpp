// Process tokens of the hosted security model: each process acts with a
// list of SIDs. Unless a test sets one, the system process holds
// {SY, BA, WD, AU} and a user process {its user SID, BU, WD, AU}, the user
// SID being S-1-5-21-1000-1000-1000-<1000 + process id>. Tokens are kept by
// process id and forgotten at each boot.
#include <map>
#include <mutex>

#include "family.h"
#include "hosted/process.h"
#include "security_internal.h"

namespace hosted::se {
namespace {

struct State {
    std::mutex Lock;
    std::map<ULONG, std::vector<Sid>> Tokens; // by process id
};

State& TheState() {
    static State* s = new State;
    return *s;
}

Sid Named(const char16_t* Text) {
    Sid s;
    SidFromString(Text, s);
    return s;
}

std::vector<Sid> DefaultToken(PEPROCESS Process) {
    if (Process == nullptr || Process == hosted::ps::SystemProcess()) {
        return {Named(u"SY"), Named(u"BA"), Named(u"WD"), Named(u"AU")};
    }
    return {UserSid(Process), Named(u"BU"), Named(u"WD"), Named(u"AU")};
}

ULONG KeyOf(PEPROCESS Process) {
    return Process == nullptr ? hosted::ps::ProcessId(hosted::ps::SystemProcess())
                              : hosted::ps::ProcessId(Process);
}

} // namespace

Sid UserSid(PEPROCESS Process) {
    std::string text = "S-1-5-21-1000-1000-1000-" + std::to_string(1000 + KeyOf(Process));
    return Named(std::u16string(text.begin(), text.end()).c_str());
}

void SetProcessToken(PEPROCESS Process, const std::vector<Sid>& Sids) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Tokens[KeyOf(Process)] = Sids;
}

std::vector<Sid> ProcessToken(PEPROCESS Process) {
    {
        State& s = TheState();
        std::lock_guard guard(s.Lock);
        auto it = s.Tokens.find(KeyOf(Process));
        if (it != s.Tokens.end()) {
            return it->second;
        }
    }
    return DefaultToken(Process);
}

void ResetProcessToken(PEPROCESS Process) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Tokens.erase(KeyOf(Process));
}

} // namespace hosted::se

namespace hosted::rtl {

void StartSecurity() {
    auto& s = hosted::se::TheState();
    std::lock_guard guard(s.Lock);
    s.Tokens.clear();
}

} // namespace hosted::rtl
