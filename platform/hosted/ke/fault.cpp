// Fault injection (hosted/fault.h): armed failures per named site and for
// pool allocations, the per-site call counters tests use to find the steps
// of a routine, and the one-shot hooks that run a test's action at a chosen
// call. Every hosted routine that can fail asks here first.
#include "hosted/fault.h"

#include <atomic>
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

// A test's action waiting for the Nth call of its site (about Object, when
// one is given).
struct Hook {
    std::string Site;
    const void* Object;
    ULONG Remaining; // calls to go; the action runs on the one that brings it to 0
    std::function<void()> Action;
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
    std::vector<Hook> Hooks;
    // Read without the lock by the hook points of hot routines.
    std::atomic<size_t> HookCount{0};
};

State& TheState() {
    static State* s = new State;
    return *s;
}

// Counts this call against the hooks of Site and takes out the one whose
// turn it is. Called with the state locked.
std::function<void()> TakeDueHookLocked(State& s, std::string_view Site, const void* Object) {
    for (auto it = s.Hooks.begin(); it != s.Hooks.end(); ++it) {
        if (it->Site != Site || (it->Object != nullptr && it->Object != Object)) {
            continue;
        }
        if (--it->Remaining == 0) {
            std::function<void()> Action = std::move(it->Action);
            s.Hooks.erase(it);
            s.HookCount.store(s.Hooks.size());
            return Action;
        }
    }
    return nullptr;
}

} // namespace

void OnCall(const char* Site, ULONG Nth, std::function<void()> Action, const void* Object) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Hooks.push_back({Site, Object, Nth == 0 ? 1 : Nth, std::move(Action)});
    s.HookCount.store(s.Hooks.size());
}

void Reached(const char* Site, const void* Object) {
    State& s = TheState();
    if (s.HookCount.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::function<void()> Action;
    {
        std::lock_guard guard(s.Lock);
        Action = TakeDueHookLocked(s, Site, Object);
    }
    if (Action) {
        Action();
    }
}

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
    s.Hooks.clear();
    s.HookCount.store(0);
}

BOOLEAN ShouldFail(const char* Site, NTSTATUS* Status) {
    State& s = TheState();
    if (s.HookCount.load(std::memory_order_relaxed) != 0) {
        Reached(Site);
    }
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
