// Fault injection (hosted/fault.h): armed failures per named site and for
// pool allocations, the per-site call counters tests use to find the steps
// of a routine, and the one-shot hooks that run a test's action at a chosen
// call. Every hosted routine that can fail asks here first, so a site must
// cost next to nothing while no fault is armed: it then counts the call in
// the calling thread's own table and takes no lock (the tables are summed
// when a test asks how many calls a site had); once anything is armed,
// every call is counted and decided under the lock, so that "the Nth call
// from now" means one call on one counter.
#include "hosted/fault.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
// one is given; on Thread, when that is not the empty id).
struct Hook {
    std::string Site;
    const void* Object;
    std::thread::id Thread;
    ULONG Remaining; // calls to go; the action runs on the one that brings it to 0
    std::function<void()> Action;
};

// Looked up by the site's text without building a string on every call:
// pool allocations pass through here.
struct SiteHash {
    using is_transparent = void;
    size_t operator()(std::string_view Text) const { return std::hash<std::string_view>{}(Text); }
};

// One thread's call counts while nothing is armed, by the address of the
// site's text. Only the owner writes a slot; the fields are atomic because
// a test's thread reads them when it sums the tables. The table of a thread
// that ended goes back to a free list with its counts, for the next thread.
struct CallTable {
    static constexpr size_t Slots = 128; // a power of two, above the number of sites
    struct Slot {
        std::atomic<const char*> Site{nullptr};
        std::atomic<ULONG> Count{0};
    };
    // The Reset generation the counts belong to: a table of an older one
    // holds nothing, and is cleared by its owner at its next call.
    std::atomic<uint64_t> Generation{0};
    Slot Table[Slots];
};

struct State {
    std::mutex Lock;
    // Calls counted while something was armed (Lock).
    std::unordered_map<std::string, ULONG, SiteHash, std::equal_to<>> CallCounts;
    std::vector<SiteArm> Arms;
    ULONG Allocations = 0;
    std::vector<ULONG> FailingAllocations; // allocation numbers since Reset
    std::vector<size_t> FailingSizes;
    std::vector<ULONG> FailingTags;
    std::vector<Hook> Hooks;
    // Read without the lock by the hook points of hot routines.
    std::atomic<size_t> HookCount{0};
    // Nonzero while any failure is armed: read without the lock by every site.
    std::atomic<bool> Armed{false};
    std::atomic<uint64_t> Generation{1};
    // Every thread's table, and those of ended threads free to reuse (Lock).
    std::vector<std::unique_ptr<CallTable>> Tables;
    std::vector<CallTable*> FreeTables;
};

State& TheState() {
    static State* s = new State;
    return *s;
}

// Counts this call against the hooks of Site and takes out the one whose
// turn it is. Called with the state locked.
std::function<void()> TakeDueHookLocked(State& s, std::string_view Site, const void* Object) {
    for (auto it = s.Hooks.begin(); it != s.Hooks.end(); ++it) {
        if (it->Site != Site || (it->Object != nullptr && it->Object != Object) ||
            (it->Thread != std::thread::id{} && it->Thread != std::this_thread::get_id())) {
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

// Hands the calling thread's table back when the thread ends.
struct TableLease {
    CallTable* Table = nullptr;
    ~TableLease() {
        if (Table != nullptr) {
            State& s = TheState();
            std::lock_guard guard(s.Lock);
            s.FreeTables.push_back(Table);
        }
    }
};
thread_local TableLease Lease;

CallTable& MyTable(State& s) {
    if (Lease.Table == nullptr) {
        std::lock_guard guard(s.Lock);
        if (!s.FreeTables.empty()) {
            Lease.Table = s.FreeTables.back();
            s.FreeTables.pop_back();
        } else {
            s.Tables.push_back(std::make_unique<CallTable>());
            Lease.Table = s.Tables.back().get();
        }
    }
    return *Lease.Table;
}

// Counts one call of Site in the calling thread's table; false when the
// table is full and the call must be counted under the lock.
bool CountUnarmed(State& s, const char* Site) {
    CallTable& t = MyTable(s);
    uint64_t generation = s.Generation.load(std::memory_order_relaxed);
    if (t.Generation.load(std::memory_order_relaxed) != generation) {
        for (CallTable::Slot& slot : t.Table) {
            slot.Count.store(0, std::memory_order_relaxed);
        }
        t.Generation.store(generation, std::memory_order_relaxed);
    }
    size_t at = (reinterpret_cast<uintptr_t>(Site) >> 3) * 0x9E3779B97F4A7C15ull >> 57;
    for (size_t probe = 0; probe < CallTable::Slots; ++probe) {
        CallTable::Slot& slot = t.Table[(at + probe) & (CallTable::Slots - 1)];
        const char* owner = slot.Site.load(std::memory_order_relaxed);
        if (owner == nullptr) {
            slot.Site.store(Site, std::memory_order_relaxed);
            owner = Site;
        }
        if (owner == Site) {
            slot.Count.store(slot.Count.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}
static_assert(CallTable::Slots == 128, "CountUnarmed takes the top seven bits of the hash");

// The calls of Site counted in the threads' tables of this generation; the
// same text may sit at several addresses. Called with the state locked.
ULONG UnarmedCallsLocked(State& s, const char* Site) {
    uint64_t generation = s.Generation.load(std::memory_order_relaxed);
    ULONG total = 0;
    for (const auto& t : s.Tables) {
        if (t->Generation.load(std::memory_order_relaxed) != generation) {
            continue;
        }
        for (const CallTable::Slot& slot : t->Table) {
            const char* owner = slot.Site.load(std::memory_order_relaxed);
            if (owner != nullptr && std::strcmp(owner, Site) == 0) {
                total += slot.Count.load(std::memory_order_relaxed);
            }
        }
    }
    return total;
}

void AddHook(Hook New) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Hooks.push_back(std::move(New));
    s.HookCount.store(s.Hooks.size());
}

} // namespace

void OnCall(const char* Site, ULONG Nth, std::function<void()> Action, const void* Object) {
    AddHook({Site, Object, std::thread::id{}, Nth == 0 ? 1 : Nth, std::move(Action)});
}

void OnCallOnThisThread(const char* Site, ULONG Nth, std::function<void()> Action) {
    AddHook({Site, nullptr, std::this_thread::get_id(), Nth == 0 ? 1 : Nth, std::move(Action)});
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
    s.Armed.store(true);
}

void FailNthAllocation(ULONG Nth) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    // Allocations are numbered only while something is armed: from now on.
    s.FailingAllocations.push_back(s.Allocations + (Nth == 0 ? 1 : Nth));
    s.Armed.store(true);
}

void FailAllocationsOfSize(size_t Size) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.FailingSizes.push_back(Size);
    s.Armed.store(true);
}

void FailAllocationsWithTag(ULONG Tag) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.FailingTags.push_back(Tag);
    s.Armed.store(true);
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
    s.Armed.store(false);
    s.Generation.fetch_add(1);
}

BOOLEAN ShouldFail(const char* Site, NTSTATUS* Status) {
    State& s = TheState();
    if (s.HookCount.load(std::memory_order_relaxed) != 0) {
        Reached(Site);
    }
    if (!s.Armed.load(std::memory_order_relaxed) && CountUnarmed(s, Site)) {
        return FALSE;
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
    if (!s.Armed.load(std::memory_order_relaxed)) {
        return FALSE;
    }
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
    return (it == s.CallCounts.end() ? 0 : it->second) + UnarmedCallsLocked(s, Site);
}

} // namespace hosted::fault
