// Fault injection (hosted/fault.h): armed failures per named site and for
// pool allocations, and the per-site call counters tests use to find the
// steps of a routine. Every hosted routine that can fail asks here first.
#include "hosted/fault.h"

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hosted::fault {
namespace {

struct SiteArm {
    std::string Site;
    ULONG First; // call number (since Reset) of the first failing call
    ULONG Count;
    NTSTATUS Status;
};

// Looked up by the site's text without building a string on every call:
// pool allocations pass through here.
struct SiteHash {
    using is_transparent = void;
    size_t operator()(std::string_view Text) const { return std::hash<std::string_view>{}(Text); }
};

struct State {
    std::mutex Lock;
    std::unordered_map<std::string, ULONG, SiteHash, std::equal_to<>> CallCounts;
    std::vector<SiteArm> Arms;
    ULONG Allocations = 0;
    std::vector<ULONG> FailingAllocations; // allocation numbers since Reset
    std::vector<size_t> FailingSizes;
    std::vector<ULONG> FailingTags;
};

State& TheState() {
    static State* s = new State;
    return *s;
}

} // namespace

void FailNth(const char* Site, ULONG Nth, NTSTATUS Status, ULONG Count) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    auto it = s.CallCounts.find(std::string_view(Site));
    ULONG sofar = it == s.CallCounts.end() ? 0 : it->second;
    s.Arms.push_back({Site, sofar + (Nth == 0 ? 1 : Nth), Count == 0 ? 1 : Count, Status});
}

void FailNthAllocation(ULONG Nth) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.FailingAllocations.push_back(s.Allocations + (Nth == 0 ? 1 : Nth));
}

void FailAllocationsOfSize(size_t Size) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.FailingSizes.push_back(Size);
}

void FailAllocationsWithTag(ULONG Tag) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.FailingTags.push_back(Tag);
}

void Reset() {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.CallCounts.clear();
    s.Arms.clear();
    s.Allocations = 0;
    s.FailingAllocations.clear();
    s.FailingSizes.clear();
    s.FailingTags.clear();
}

BOOLEAN ShouldFail(const char* Site, NTSTATUS* Status) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    auto it = s.CallCounts.find(std::string_view(Site));
    if (it == s.CallCounts.end()) {
        it = s.CallCounts.emplace(Site, 0).first;
    }
    ULONG call = ++it->second;
    for (const SiteArm& arm : s.Arms) {
        if (arm.Site == Site && call >= arm.First && call - arm.First < arm.Count) {
            if (Status != nullptr) {
                *Status = arm.Status;
            }
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN ShouldFailAllocation(size_t Size, ULONG Tag) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    ULONG n = ++s.Allocations;
    for (ULONG failing : s.FailingAllocations) {
        if (failing == n) {
            return TRUE;
        }
    }
    for (size_t size : s.FailingSizes) {
        if (size == Size) {
            return TRUE;
        }
    }
    for (ULONG tag : s.FailingTags) {
        if (tag == Tag) {
            return TRUE;
        }
    }
    return FALSE;
}

ULONG Calls(const char* Site) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    auto it = s.CallCounts.find(std::string_view(Site));
    return it == s.CallCounts.end() ? 0 : it->second;
}

} // namespace hosted::fault
