// Executive resources: recursive shared/exclusive locks that know their
// owners. The exclusive owner may also acquire shared (counted with its
// exclusive holds); a shared owner acquiring shared again is always granted;
// new shared holders wait behind exclusive waiters unless they starve them
// on purpose. Releases by a thread that holds nothing, deletes of held
// resources and resources never deleted are reported.
#include <map>
#include <vector>

#include "hosted/ke.h"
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

struct ResourceState {
    uint32_t Magic = ResourceMagic;
    PERESOURCE Resource = nullptr;
    std::mutex Lock;
    std::condition_variable Changed;
    PKTHREAD Exclusive = nullptr;
    ULONG ExclusiveCount = 0; // exclusive and shared holds of the exclusive owner
    std::vector<SharedOwner> Shared;
    ULONG SharedWaiters = 0;
    ULONG ExclusiveWaiters = 0;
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
    char text[48];
    std::snprintf(text, sizeof(text), "ERESOURCE %p", static_cast<void*>(R));
    return text;
}

// The IRQL and APC rules of an acquisition: at APC_LEVEL or below, with
// normal kernel APCs disabled (a critical region, or APC_LEVEL), since a
// thread suspended while it owns the resource would hold up every thread
// that waits for it. Caller is the return address into the routine that
// asked.
void CheckAcquire(const char* Call, PERESOURCE R, const void* Caller) {
    PKTHREAD t = CurrentThread();
    if (t->Irql > APC_LEVEL) {
        hosted::verifier::Report(Call, R, DescribeObject("ERESOURCE", R).c_str(),
                                 "acquired at " + IrqlName(t->Irql) + " by " +
                                     DescribeCode(Caller) + RaisedBy(t) +
                                     "; resources are acquired at APC_LEVEL or below");
    } else if (t->Irql == PASSIVE_LEVEL && t->CriticalRegions == 0) {
        hosted::verifier::Report(Call, R, DescribeObject("ERESOURCE", R).c_str(),
                                 "acquired by " + DescribeCode(Caller) +
                                     " with normal kernel APCs enabled (no KeEnterCriticalRegion "
                                     "before it)");
    }
}

// Releases, conversions and queries run at DISPATCH_LEVEL or below.
void CheckAtMostDispatch(const char* Call, PERESOURCE R, const void* Caller) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        hosted::ke::ReportIrql(Call, R, DescribeObject("ERESOURCE", R), DISPATCH_LEVEL, Caller);
    }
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

// Mirrors the hosted state into the driver-visible fields (for debugging;
// the driver asks through the Ex calls).
void Publish(PERESOURCE R, ResourceState* s) {
    __atomic_store_n(&R->OwnerThread, reinterpret_cast<ERESOURCE_THREAD>(s->Exclusive),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&R->ActiveCount, LONG(s->ExclusiveCount + SharedTotal(s)), __ATOMIC_RELAXED);
    __atomic_store_n(&R->NumberOfSharedWaiters, s->SharedWaiters, __ATOMIC_RELAXED);
    __atomic_store_n(&R->NumberOfExclusiveWaiters, s->ExclusiveWaiters, __ATOMIC_RELAXED);
}

// Blocks until Ready holds, counted among Waiters. Called and returns with
// the state locked; the blocking-wait check runs unlocked (it may report).
template <typename Predicate>
void WaitLocked(const char* Call, PERESOURCE R, ResourceState* s,
                std::unique_lock<std::mutex>& Lock, ULONG ResourceState::*Waiters,
                Predicate Ready) {
    Lock.unlock();
    CheckBlockingWait(Call, R);
    Lock.lock();
    (s->*Waiters)++;
    Publish(R, s);
    PKTHREAD t = CurrentThread();
    t->BlockedIn.store(Call);
    s->Changed.wait(Lock, Ready);
    t->BlockedIn.store(nullptr);
    (s->*Waiters)--;
}

BOOLEAN AcquireExclusive(const char* Call, PERESOURCE R, BOOLEAN Wait, const void* Caller) {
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
    bool holdsShared = FindShared(s, t) != nullptr;
    auto free = [&] { return s->Exclusive == nullptr && s->Shared.empty(); };
    if (!free()) {
        if (!Wait) {
            return FALSE;
        }
        if (holdsShared) {
            // On Windows this waits for ever; report it and fail the
            // acquisition so that the test ends with the finding.
            lock.unlock();
            hosted::verifier::Report(Call, R, Describe(R).c_str(),
                                     "exclusive acquisition by a thread that holds it shared "
                                     "(deadlock)");
            return FALSE;
        }
        WaitLocked(Call, R, s, lock, &ResourceState::ExclusiveWaiters, free);
    }
    s->Exclusive = t;
    s->ExclusiveCount = 1;
    Publish(R, s);
    return TRUE;
}

enum class SharedKind { Normal, StarveExclusive, WaitForExclusive };

BOOLEAN AcquireShared(const char* Call, PERESOURCE R, BOOLEAN Wait, SharedKind Kind,
                      const void* Caller) {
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
    // A shared holder is granted again at once whatever the flavour: making
    // it queue behind an exclusive waiter that waits for it would deadlock.
    if (SharedOwner* mine = FindShared(s, t); mine != nullptr) {
        mine->Count++;
        Publish(R, s);
        return TRUE;
    }
    auto grantable = [&] {
        if (s->Exclusive != nullptr) {
            return false;
        }
        return Kind == SharedKind::StarveExclusive || s->ExclusiveWaiters == 0;
    };
    if (!grantable()) {
        if (!Wait) {
            return FALSE;
        }
        WaitLocked(Call, R, s, lock, &ResourceState::SharedWaiters, grantable);
    }
    if (SharedOwner* mine = FindShared(s, t); mine != nullptr) {
        mine->Count++;
    } else {
        s->Shared.push_back({t, 1});
    }
    Publish(R, s);
    return TRUE;
}

void Release(const char* Call, PERESOURCE R, PKTHREAD Owner, const void* Caller) {
    ResourceState* s = StateOf(Call, R);
    if (s == nullptr) {
        return;
    }
    CheckAtMostDispatch(Call, R, Caller);
    std::unique_lock lock(s->Lock);
    if (s->Exclusive == Owner) {
        if (--s->ExclusiveCount == 0) {
            s->Exclusive = nullptr;
            s->Changed.notify_all();
        }
        Publish(R, s);
        return;
    }
    for (auto it = s->Shared.begin(); it != s->Shared.end(); ++it) {
        if (it->Thread == Owner) {
            if (--it->Count == 0) {
                s->Shared.erase(it);
                s->Changed.notify_all();
            }
            Publish(R, s);
            return;
        }
    }
    lock.unlock();
    hosted::verifier::Report(Call, R, Describe(R).c_str(),
                             "released by " + DescribeThread(Owner) + ", which does not hold it");
}

void ResourceLeaks(std::vector<std::string>& Leaks) {
    Registry& r = Resources();
    std::lock_guard guard(r.Lock);
    for (auto& [resource, state] : r.Resources) {
        Leaks.push_back(Describe(resource) +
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
        *What = "an " + Describe(it->first) + " that was never deleted";
        return true;
    }
    return false;
}

void ReportResourcesHeldBy(PKTHREAD Thread) {
    std::vector<PERESOURCE> held;
    {
        Registry& r = Resources();
        std::lock_guard guard(r.Lock);
        for (auto& [resource, s] : r.Resources) {
            std::lock_guard inner(s->Lock);
            if (s->Exclusive == Thread || FindShared(s, Thread) != nullptr) {
                held.push_back(resource);
            }
        }
    }
    for (PERESOURCE resource : held) {
        hosted::verifier::Report("PsTerminateSystemThread", resource, Describe(resource).c_str(),
                                 "still held when " + DescribeThread(Thread) + " ended");
    }
}

} // namespace hosted::ke::internal

NTSTATUS ExInitializeResourceLite(PERESOURCE Resource) {
    Registry& r = Resources();
    std::lock_guard guard(r.Lock);
    if (r.Resources.count(Resource) != 0) {
        hosted::verifier::Report("ExInitializeResourceLite", Resource, Describe(Resource).c_str(),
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
    {
        std::lock_guard lock(s->Lock);
        if (s->Exclusive != nullptr || !s->Shared.empty() || s->SharedWaiters != 0 ||
            s->ExclusiveWaiters != 0) {
            hosted::verifier::Report("ExDeleteResourceLite", Resource, Describe(Resource).c_str(),
                                     "deleted while held or waited for");
        }
    }
    Registry& r = Resources();
    std::lock_guard guard(r.Lock);
    r.Resources.erase(Resource);
    Resource->Hosted = nullptr;
    s->Magic = 0;
    delete s;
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
    Publish(Resource, s);
    s->Changed.notify_all();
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
    CheckAtMostDispatch("ExConvertExclusiveToSharedLite", Resource, __builtin_return_address(0));
    PKTHREAD t = CurrentThread();
    std::unique_lock lock(s->Lock);
    if (s->Exclusive != t) {
        lock.unlock();
        hosted::verifier::Report(
            "ExConvertExclusiveToSharedLite", Resource, Describe(Resource).c_str(),
            "converted by " + DescribeThread(t) + ", which does not hold it exclusively");
        return;
    }
    s->Shared.push_back({t, s->ExclusiveCount});
    s->Exclusive = nullptr;
    s->ExclusiveCount = 0;
    Publish(Resource, s);
    s->Changed.notify_all();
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
    return s->ExclusiveWaiters;
}

ULONG ExGetSharedWaiterCount(PERESOURCE Resource) {
    ResourceState* s = StateOf("ExGetSharedWaiterCount", Resource);
    if (s == nullptr) {
        return 0;
    }
    std::lock_guard lock(s->Lock);
    return s->SharedWaiters;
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
