// Executive resources: recursive shared/exclusive locks that know their
// owners, granted as the kernel grants them. A waiter is made an owner by
// the release that frees the resource for it, in this order: when the
// exclusive owner lets go, every shared waiter at once; when the last shared
// owner lets go, the oldest exclusive waiter. New shared acquirers wait
// behind an exclusive waiter (ExAcquireResourceSharedLite when they hold
// nothing yet, ExAcquireSharedWaitForExclusive even when they do), so a
// stream of readers never starves a writer, unless they starve it on
// purpose (ExAcquireSharedStarveExclusive). The exclusive owner may also
// acquire shared, counted with its exclusive holds. Acquisitions made at
// DISPATCH_LEVEL or with normal kernel APCs enabled, releases above
// DISPATCH_LEVEL, releases by a thread that holds nothing, waits that can
// never end, deletes of held resources and resources never deleted are
// reported.
#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "hosted/ke.h"
#include "hosted/simulation.h"
#include "hosted/verifier.h"
#include "internal.h"
#include "platform/ex.h"

using namespace hosted::ke::internal;

namespace {

constexpr uint32_t ResourceMagic = 0x52534552; // "RESR"

struct SharedOwner {
    PKTHREAD Thread;
    ULONG Count;
};

// A thread waiting for the resource; Granted is set (under the state's
// lock) by the release that makes it an owner.
struct Waiter {
    PKTHREAD Thread;
    std::atomic<bool> Granted{false};
};

struct ResourceState {
    uint32_t Magic = ResourceMagic;
    PERESOURCE Resource = nullptr;
    std::mutex Lock;
    std::condition_variable Granted; // a waiter was made an owner
    PKTHREAD Exclusive = nullptr;
    ULONG ExclusiveCount = 0; // exclusive and shared holds of the exclusive owner
    std::vector<SharedOwner> Shared;
    std::vector<Waiter*> SharedWaiters;
    std::deque<Waiter*> ExclusiveWaiters; // oldest first
};

struct Registry {
    std::mutex Lock;
    std::map<PERESOURCE, ResourceState*> Resources;
    std::vector<ResourceState*> Graveyard; // states of earlier runs, kept allocated
};

Registry& Resources() {
    static Registry* r = new Registry;
    return *r;
}

std::string Describe(PERESOURCE R) {
    return DescribeObject("ERESOURCE", R);
}

ResourceState* StateOf(const char* Call, PERESOURCE R) {
    auto* s = static_cast<ResourceState*>(R != nullptr ? R->Hosted : nullptr);
    if (s == nullptr || s->Magic != ResourceMagic || s->Resource != R) {
        hosted::verifier::Report(Call, R, "ERESOURCE",
                                 "used before ExInitializeResourceLite or after "
                                 "ExDeleteResourceLite");
        return nullptr;
    }
    return s;
}

// The IRQL and APC rules of an acquisition: at APC_LEVEL or below, with
// normal kernel APCs disabled (a critical region, or APC_LEVEL), since a
// thread suspended while it owns the resource would hold up every thread
// that waits for it. Caller is the return address into the routine that
// asked.
void CheckAcquire(const char* Call, PERESOURCE R, const void* Caller) {
    PKTHREAD t = CurrentThread();
    if (t->Irql > APC_LEVEL) {
        hosted::verifier::Report(Call, R, Describe(R).c_str(),
                                 "acquired at " + IrqlName(t->Irql) + " by " +
                                     DescribeCode(Caller) + RaisedBy(t) +
                                     "; resources are acquired at APC_LEVEL or below");
    } else if (t->Irql == PASSIVE_LEVEL && t->CriticalRegions == 0) {
        hosted::verifier::Report(Call, R, Describe(R).c_str(),
                                 "acquired by " + DescribeCode(Caller) +
                                     " with normal kernel APCs enabled (no KeEnterCriticalRegion "
                                     "before it)");
    }
}

// Releases and conversions run at DISPATCH_LEVEL or below.
void CheckAtMostDispatch(const char* Call, PERESOURCE R, const void* Caller) {
    if (!hosted::ke::IrqlAtMost(DISPATCH_LEVEL)) {
        hosted::ke::ReportIrql(Call, R, Describe(R), DISPATCH_LEVEL, Caller);
    }
}

SharedOwner* FindShared(ResourceState* s, PKTHREAD t) {
    for (auto& o : s->Shared) {
        if (o.Thread == t) {
            return &o;
        }
    }
    return nullptr;
}

ULONG SharedTotal(ResourceState* s) {
    ULONG total = 0;
    for (auto& o : s->Shared) {
        total += o.Count;
    }
    return total;
}

bool Owned(ResourceState* s) {
    return s->Exclusive != nullptr || !s->Shared.empty();
}

// Mirrors the hosted state into the driver-visible fields (for debugging;
// the driver asks through the Ex calls).
void Publish(PERESOURCE R, ResourceState* s) {
    __atomic_store_n(&R->OwnerThread, reinterpret_cast<ERESOURCE_THREAD>(s->Exclusive),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&R->ActiveCount, LONG(s->ExclusiveCount + SharedTotal(s)), __ATOMIC_RELAXED);
    __atomic_store_n(&R->NumberOfSharedWaiters, ULONG(s->SharedWaiters.size()), __ATOMIC_RELAXED);
    __atomic_store_n(&R->NumberOfExclusiveWaiters, ULONG(s->ExclusiveWaiters.size()),
                     __ATOMIC_RELAXED);
}

void AddShared(ResourceState* s, PKTHREAD t) {
    if (SharedOwner* mine = FindShared(s, t); mine != nullptr) {
        mine->Count++;
    } else {
        s->Shared.push_back({t, 1});
    }
}

// Makes every shared waiter an owner. Called with the state locked.
void GrantSharedWaitersLocked(ResourceState* s) {
    for (Waiter* w : s->SharedWaiters) {
        AddShared(s, w->Thread);
        w->Granted = true;
    }
    bool any = !s->SharedWaiters.empty();
    s->SharedWaiters.clear();
    if (any) {
        s->Granted.notify_all();
    }
}

// Hands a resource that has just become free to its waiters: the shared
// waiters when an exclusive owner let go (they waited behind it, and an
// exclusive waiter queued behind them waits its turn), else the oldest
// exclusive waiter. Called with the state locked.
void GrantFreedLocked(ResourceState* s, bool ExclusiveReleased) {
    if (Owned(s)) {
        return;
    }
    if (ExclusiveReleased || s->ExclusiveWaiters.empty()) {
        GrantSharedWaitersLocked(s);
        if (Owned(s)) {
            return;
        }
    }
    if (!s->ExclusiveWaiters.empty()) {
        Waiter* w = s->ExclusiveWaiters.front();
        s->ExclusiveWaiters.pop_front();
        s->Exclusive = w->Thread;
        s->ExclusiveCount = 1;
        w->Granted = true;
        s->Granted.notify_all();
    }
}

// Queues the calling thread as a waiter and blocks until a release makes it
// an owner. Called and returns with the state locked; the blocking-wait
// check runs unlocked (it may report).
void WaitLocked(const char* Call, PERESOURCE R, ResourceState* s,
                std::unique_lock<std::mutex>& Lock, bool Exclusive) {
    PKTHREAD t = CurrentThread();
    Waiter w{t};
    if (Exclusive) {
        s->ExclusiveWaiters.push_back(&w);
    } else {
        s->SharedWaiters.push_back(&w);
    }
    Publish(R, s);
    Lock.unlock();
    CheckBlockingWait(Call, R);
    t->BlockedIn.store(Call);
    // Under the scheduler the releaser runs only once this thread stops.
    bool Simulated =
        hosted::sim::Controls() && hosted::sim::WaitUntil(Call, [&w] { return w.Granted.load(); });
    Lock.lock();
    if (!Simulated) {
        s->Granted.wait(Lock, [&] { return w.Granted.load(); });
    }
    t->BlockedIn.store(nullptr);
}

void ReportDeadlock(const char* Call, PERESOURCE R, const void* Caller, const char* Why) {
    hosted::verifier::Report(Call, R, Describe(R).c_str(),
                             std::string("waited for by ") + DescribeCode(Caller) + ", " + Why +
                                 " (deadlock: the call fails instead)");
}

BOOLEAN AcquireExclusive(const char* Call, PERESOURCE R, BOOLEAN Wait, const void* Caller) {
    hosted::sim::Point(Call);
    ResourceState* s = StateOf(Call, R);
    if (s == nullptr) {
        return FALSE;
    }
    CheckAcquire(Call, R, Caller);
    PKTHREAD t = CurrentThread();
    std::unique_lock lock(s->Lock);
    if (s->Exclusive == t) {
        s->ExclusiveCount++;
        Publish(R, s);
        return TRUE;
    }
    if (!Owned(s)) {
        s->Exclusive = t;
        s->ExclusiveCount = 1;
        Publish(R, s);
        return TRUE;
    }
    if (!Wait) {
        return FALSE;
    }
    if (FindShared(s, t) != nullptr) {
        // On Windows this waits for ever, for the thread's own shared hold.
        lock.unlock();
        ReportDeadlock(Call, R, Caller, "which holds it shared, for exclusive access");
        return FALSE;
    }
    WaitLocked(Call, R, s, lock, true);
    Publish(R, s);
    return TRUE;
}

enum class SharedKind { Normal, StarveExclusive, WaitForExclusive };

BOOLEAN AcquireShared(const char* Call, PERESOURCE R, BOOLEAN Wait, SharedKind Kind,
                      const void* Caller) {
    hosted::sim::Point(Call);
    ResourceState* s = StateOf(Call, R);
    if (s == nullptr) {
        return FALSE;
    }
    CheckAcquire(Call, R, Caller);
    PKTHREAD t = CurrentThread();
    std::unique_lock lock(s->Lock);
    if (s->Exclusive == t) {
        s->ExclusiveCount++;
        Publish(R, s);
        return TRUE;
    }
    bool exclusiveWaits = !s->ExclusiveWaiters.empty();
    SharedOwner* mine = FindShared(s, t);
    // A shared owner is granted again at once, except that
    // ExAcquireSharedWaitForExclusive waits behind an exclusive waiter even
    // then (which waits for this very hold).
    if (mine != nullptr && (Kind != SharedKind::WaitForExclusive || !exclusiveWaits)) {
        mine->Count++;
        Publish(R, s);
        return TRUE;
    }
    bool grantable =
        s->Exclusive == nullptr && (Kind == SharedKind::StarveExclusive || !exclusiveWaits);
    if (grantable) {
        AddShared(s, t);
        Publish(R, s);
        return TRUE;
    }
    if (!Wait) {
        return FALSE;
    }
    if (mine != nullptr) {
        lock.unlock();
        ReportDeadlock(Call, R, Caller,
                       "which holds it shared, behind an exclusive waiter that waits for that "
                       "hold");
        return FALSE;
    }
    WaitLocked(Call, R, s, lock, false);
    Publish(R, s);
    return TRUE;
}

void ReleaseHold(const char* Call, PERESOURCE R, PKTHREAD Owner, const void* Caller);

// A release is a scheduling point once the state's lock is let go.
void Release(const char* Call, PERESOURCE R, PKTHREAD Owner, const void* Caller) {
    ReleaseHold(Call, R, Owner, Caller);
    hosted::sim::Point(Call);
}

void ReleaseHold(const char* Call, PERESOURCE R, PKTHREAD Owner, const void* Caller) {
    ResourceState* s = StateOf(Call, R);
    if (s == nullptr) {
        return;
    }
    CheckAtMostDispatch(Call, R, Caller);
    std::unique_lock lock(s->Lock);
    if (s->Exclusive == Owner) {
        if (--s->ExclusiveCount == 0) {
            s->Exclusive = nullptr;
            GrantFreedLocked(s, true);
        }
        Publish(R, s);
        return;
    }
    for (auto it = s->Shared.begin(); it != s->Shared.end(); ++it) {
        if (it->Thread == Owner) {
            if (--it->Count == 0) {
                s->Shared.erase(it);
                GrantFreedLocked(s, false);
            }
            Publish(R, s);
            return;
        }
    }
    lock.unlock();
    hosted::verifier::Report(Call, R, Describe(R).c_str(),
                             "released by " + DescribeThread(Owner) + " in " +
                                 DescribeCode(Caller) + ", which does not hold it");
}

void ResourceLeaks(std::vector<std::string>& Leaks) {
    Registry& r = Resources();
    std::lock_guard guard(r.Lock);
    for (auto& [resource, state] : r.Resources) {
        Leaks.push_back(Describe(resource) + " at " + Hex(reinterpret_cast<uintptr_t>(resource)) +
                        " never deleted (ExInitializeResourceLite without ExDeleteResourceLite)");
    }
}

} // namespace

namespace hosted::ke::internal {

void ForgetResources() {
    Registry& r = Resources();
    std::lock_guard guard(r.Lock);
    // States of an earlier run stay allocated: a runaway thread of that run
    // may still hold a pointer to one.
    for (auto& [resource, state] : r.Resources) {
        r.Graveyard.push_back(state);
    }
    r.Resources.clear();
    hosted::verifier::RegisterLeakCheck("resource", ResourceLeaks);
}

bool ResourcesIn(uintptr_t Begin, uintptr_t End, std::string* What) {
    Registry& r = Resources();
    std::lock_guard guard(r.Lock);
    auto it = r.Resources.lower_bound(reinterpret_cast<PERESOURCE>(Begin));
    if (it != r.Resources.end() && reinterpret_cast<uintptr_t>(it->first) < End) {
        *What = "an ERESOURCE at " + Hex(reinterpret_cast<uintptr_t>(it->first)) +
                " that was never deleted";
        return true;
    }
    return false;
}

std::vector<PERESOURCE> ResourcesHeldBy(PKTHREAD Thread) {
    std::vector<PERESOURCE> held;
    Registry& r = Resources();
    std::lock_guard guard(r.Lock);
    for (auto& [resource, s] : r.Resources) {
        std::lock_guard inner(s->Lock);
        if (s->Exclusive == Thread || FindShared(s, Thread) != nullptr) {
            held.push_back(resource);
        }
    }
    return held;
}

void ReportResourcesHeldBy(PKTHREAD Thread) {
    for (PERESOURCE resource : ResourcesHeldBy(Thread)) {
        hosted::verifier::Report("PsTerminateSystemThread", resource, Describe(resource).c_str(),
                                 "still held when " + DescribeThread(Thread) + " ended");
    }
}

} // namespace hosted::ke::internal

NTSTATUS ExInitializeResourceLite(PERESOURCE Resource) {
    Registry& r = Resources();
    std::lock_guard guard(r.Lock);
    if (r.Resources.count(Resource) != 0) {
        hosted::verifier::Report("ExInitializeResourceLite", Resource, "ERESOURCE",
                                 "initialised again without ExDeleteResourceLite");
        // The old state stays allocated: a waiter may still sleep on it.
        r.Graveyard.push_back(r.Resources[Resource]);
    }
    auto* s = new ResourceState;
    s->Resource = Resource;
    InitializeListHead(&Resource->SystemResourcesList);
    Resource->Hosted = s;
    Resource->ActiveCount = 0;
    Resource->Flag = 0;
    Resource->Spare = 0;
    Resource->OwnerThread = 0;
    Resource->NumberOfSharedWaiters = 0;
    Resource->NumberOfExclusiveWaiters = 0;
    r.Resources[Resource] = s;
    return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(PERESOURCE Resource) {
    ResourceState* s = StateOf("ExDeleteResourceLite", Resource);
    if (s == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    bool busy;
    {
        std::lock_guard lock(s->Lock);
        busy = Owned(s) || !s->SharedWaiters.empty() || !s->ExclusiveWaiters.empty();
    }
    if (busy) {
        hosted::verifier::Report("ExDeleteResourceLite", Resource, Describe(Resource).c_str(),
                                 "deleted while held or waited for");
    }
    Registry& r = Resources();
    std::lock_guard guard(r.Lock);
    r.Resources.erase(Resource);
    Resource->Hosted = nullptr;
    s->Magic = 0;
    if (busy) {
        // A waiter may still sleep on it.
        r.Graveyard.push_back(s);
    } else {
        delete s;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ExReinitializeResourceLite(PERESOURCE Resource) {
    ResourceState* s = StateOf("ExReinitializeResourceLite", Resource);
    if (s == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(s->Lock);
    s->Exclusive = nullptr;
    s->ExclusiveCount = 0;
    s->Shared.clear();
    // Threads that waited for the old owners are not left waiting for ever.
    GrantFreedLocked(s, true);
    Publish(Resource, s);
    return STATUS_SUCCESS;
}

BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait) {
    return AcquireExclusive("ExAcquireResourceExclusiveLite", Resource, Wait,
                            __builtin_return_address(0));
}

BOOLEAN ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait) {
    return AcquireShared("ExAcquireResourceSharedLite", Resource, Wait, SharedKind::Normal,
                         __builtin_return_address(0));
}

BOOLEAN ExAcquireSharedStarveExclusive(PERESOURCE Resource, BOOLEAN Wait) {
    return AcquireShared("ExAcquireSharedStarveExclusive", Resource, Wait,
                         SharedKind::StarveExclusive, __builtin_return_address(0));
}

BOOLEAN ExAcquireSharedWaitForExclusive(PERESOURCE Resource, BOOLEAN Wait) {
    return AcquireShared("ExAcquireSharedWaitForExclusive", Resource, Wait,
                         SharedKind::WaitForExclusive, __builtin_return_address(0));
}

void ExReleaseResourceLite(PERESOURCE Resource) {
    Release("ExReleaseResourceLite", Resource, CurrentThread(), __builtin_return_address(0));
}

void ExReleaseResourceForThreadLite(PERESOURCE Resource, ERESOURCE_THREAD ResourceThreadId) {
    Release("ExReleaseResourceForThreadLite", Resource,
            reinterpret_cast<PKTHREAD>(ResourceThreadId), __builtin_return_address(0));
}

void ExConvertExclusiveToSharedLite(PERESOURCE Resource) {
    ResourceState* s = StateOf("ExConvertExclusiveToSharedLite", Resource);
    if (s == nullptr) {
        return;
    }
    const void* caller = __builtin_return_address(0);
    CheckAtMostDispatch("ExConvertExclusiveToSharedLite", Resource, caller);
    PKTHREAD t = CurrentThread();
    std::unique_lock lock(s->Lock);
    if (s->Exclusive != t) {
        lock.unlock();
        hosted::verifier::Report("ExConvertExclusiveToSharedLite", Resource,
                                 Describe(Resource).c_str(),
                                 "converted by " + DescribeThread(t) + " in " +
                                     DescribeCode(caller) + ", which does not hold it exclusively");
        return;
    }
    s->Shared.push_back({t, s->ExclusiveCount});
    s->Exclusive = nullptr;
    s->ExclusiveCount = 0;
    // The shared waiters waited for the exclusive hold only: they join now.
    GrantSharedWaitersLocked(s);
    Publish(Resource, s);
}

BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource) {
    ResourceState* s = StateOf("ExIsResourceAcquiredExclusiveLite", Resource);
    if (s == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(s->Lock);
    return s->Exclusive == CurrentThread() ? TRUE : FALSE;
}

ULONG ExIsResourceAcquiredSharedLite(PERESOURCE Resource) {
    ResourceState* s = StateOf("ExIsResourceAcquiredSharedLite", Resource);
    if (s == nullptr) {
        return 0;
    }
    PKTHREAD t = CurrentThread();
    std::lock_guard lock(s->Lock);
    if (s->Exclusive == t) {
        return s->ExclusiveCount;
    }
    SharedOwner* mine = FindShared(s, t);
    return mine != nullptr ? mine->Count : 0;
}

ULONG ExGetExclusiveWaiterCount(PERESOURCE Resource) {
    ResourceState* s = StateOf("ExGetExclusiveWaiterCount", Resource);
    if (s == nullptr) {
        return 0;
    }
    std::lock_guard lock(s->Lock);
    return ULONG(s->ExclusiveWaiters.size());
}

ULONG ExGetSharedWaiterCount(PERESOURCE Resource) {
    ResourceState* s = StateOf("ExGetSharedWaiterCount", Resource);
    if (s == nullptr) {
        return 0;
    }
    std::lock_guard lock(s->Lock);
    return ULONG(s->SharedWaiters.size());
}

ERESOURCE_THREAD ExGetCurrentResourceThread() {
    return reinterpret_cast<ERESOURCE_THREAD>(CurrentThread());
}

PVOID ExEnterCriticalRegionAndAcquireResourceExclusive(PERESOURCE Resource) {
    KeEnterCriticalRegion();
    AcquireExclusive("ExEnterCriticalRegionAndAcquireResourceExclusive", Resource, TRUE,
                     __builtin_return_address(0));
    return nullptr;
}

PVOID ExEnterCriticalRegionAndAcquireResourceShared(PERESOURCE Resource) {
    KeEnterCriticalRegion();
    AcquireShared("ExEnterCriticalRegionAndAcquireResourceShared", Resource, TRUE,
                  SharedKind::Normal, __builtin_return_address(0));
    return nullptr;
}

void ExReleaseResourceAndLeaveCriticalRegion(PERESOURCE Resource) {
    Release("ExReleaseResourceAndLeaveCriticalRegion", Resource, CurrentThread(),
            __builtin_return_address(0));
    KeLeaveCriticalRegion();
}
