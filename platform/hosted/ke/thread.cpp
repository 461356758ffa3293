// Threads: the hosted thread record behind PKTHREAD, created lazily for any
// OS thread that calls in, and system threads on OS threads of their own
// (PsCreateSystemThread, PsTerminateSystemThread). A system thread's object
// is signalled when it ends; threads still running at Stop are leaks.
#include <pthread.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <new>
#include <thread>

#include "hosted/fault.h"
#include "hosted/ke.h"
#include "hosted/object.h"
#include "hosted/process.h"
#include "hosted/simulation.h"
#include "hosted/verifier.h"
#include "internal.h"

namespace {

using namespace hosted::ke::internal;

// Objects of ended system threads that are still referenced, for the leak
// check of referenced thread objects. A thread joins when it ends and leaves
// when its object is deleted.
struct EndedThreads {
    std::mutex Lock;
    std::set<PKTHREAD> Threads;
};

EndedThreads& Ended() {
    static EndedThreads* e = new EndedThreads;
    return *e;
}

void DeleteThreadBody(PVOID Body) {
    auto* t = static_cast<PKTHREAD>(Body);
    {
        std::lock_guard guard(Ended().Lock);
        Ended().Threads.erase(t);
    }
    t->~_KTHREAD();
}

std::atomic<ULONG> NextThreadId{1000};

// Unwinds a system thread out of its start routine (PsTerminateSystemThread).
struct ThreadTermination {
    NTSTATUS Status;
};

// One started system thread. The OS thread is joined once it has ended.
struct SystemThread {
    std::thread Os;
    std::atomic<bool> Done{false};
    ULONG Id = 0;
    PKSTART_ROUTINE Routine = nullptr;
};

struct Registry {
    std::mutex Lock;
    std::vector<std::shared_ptr<SystemThread>> Threads;
    std::atomic<unsigned> Running{0};
};

Registry& TheRegistry() {
    static Registry* r = new Registry;
    return *r;
}

PKTHREAD NewThreadObject(bool System) {
    PVOID body = nullptr;
    if (!NT_SUCCESS(hosted::ob::CreateObject(&HostedThreadType, sizeof(_KTHREAD), &body))) {
        return nullptr;
    }
    PKTHREAD t = new (body) _KTHREAD();
    InitializeHeader(&t->Header, ThreadObject, 0);
    t->Id = NextThreadId.fetch_add(4);
    t->System = System;
    t->Irql = PASSIVE_LEVEL;
    t->PreviousMode = KernelMode;
    t->Priority = 8;
    t->Process = hosted::ps::SystemProcess();
    t->WaitStatus.store(0);
    return t;
}

// The calling OS thread's record. A thread the hosted kernel did not start
// drops its record's reference when the OS thread ends, through a pthread
// key rather than a thread_local destructor: key destructors run after every
// thread_local destructor, any of which may still call in, and the main
// thread, whose static destructors (a rig torn down at exit) run after its
// thread_local ones, keeps its record to the process's end. The record sits
// in trivially destructible variables, so no call, however late, finds a
// destroyed holder or a record already dropped.
thread_local PKTHREAD CurrentRecord = nullptr;
thread_local bool CurrentForeign = false;

void EndForeignRecord(PVOID Record) {
    auto* t = static_cast<PKTHREAD>(Record);
    if (t == nullptr || CurrentRecord != t) {
        return;
    }
    RunDownApcs(t);
    t->Ended.store(true);
    SignalForever(&t->Header);
    CurrentRecord = nullptr;
    CurrentForeign = false;
    ObfDereferenceObject(t);
}

pthread_key_t ForeignRecordKey() {
    static const pthread_key_t Key = [] {
        pthread_key_t k{};
        if (pthread_key_create(&k, EndForeignRecord) != 0) {
            std::fprintf(stderr, "hosted kernel: cannot create the thread record key\n");
            std::abort();
        }
        return k;
    }();
    return Key;
}

void CheckThreadEnd(PKTHREAD t) {
    if (t->Irql != PASSIVE_LEVEL) {
        hosted::verifier::Report("PsTerminateSystemThread", t, "system thread",
                                 "ended at IRQL " + std::to_string(t->Irql));
    }
    if (t->CriticalRegions != 0) {
        hosted::verifier::Report("PsTerminateSystemThread", t, "system thread",
                                 "ended inside " + std::to_string(t->CriticalRegions) +
                                     " critical region(s) (KeEnterCriticalRegion without "
                                     "KeLeaveCriticalRegion)");
    }
    ReportHeldSpinLocks("PsTerminateSystemThread", t, "ended");
    ReportHeldFastMutexes("PsTerminateSystemThread", t, "ended");
    ReportResourcesHeldBy(t);
}

// Lets ThreadCpuTime read the calling OS thread's CPU time through Thread.
void NoteCpuClock(PKTHREAD Thread) {
    if (pthread_getcpuclockid(pthread_self(), &Thread->CpuClock) == 0) {
        Thread->HasCpuClock.store(true);
    }
}

void RunSystemThread(PKTHREAD t, std::shared_ptr<SystemThread> record, PVOID Context,
                     hosted::sim::internal::Thread* Simulated) {
    hosted::sim::internal::Enter(Simulated);
    CurrentRecord = t;
    CurrentForeign = false;
    NoteCpuClock(t);
    try {
        t->StartRoutine(Context);
    } catch (ThreadTermination&) {
        // A raised status never comes this far: one that no guard of the
        // thread takes stops the system where it is raised.
    } catch (...) {
        hosted::verifier::Report("PsCreateSystemThread", t, "system thread",
                                 "start routine threw a C++ exception");
    }
    RunDownApcs(t);
    CheckThreadEnd(t);
    {
        std::lock_guard guard(Ended().Lock);
        Ended().Threads.insert(t);
    }
    record->Done.store(true);
    TheRegistry().Running.fetch_sub(1);
    t->Ended.store(true);
    SignalForever(&t->Header);
    CurrentRecord = nullptr;
    ObfDereferenceObject(t);
    hosted::sim::internal::Leave();
}

} // namespace

OBJECT_TYPE HostedThreadType = {"Thread", DeleteThreadBody, nullptr};
static POBJECT_TYPE ThreadTypeValue = &HostedThreadType;
POBJECT_TYPE* PsThreadType = &ThreadTypeValue;

namespace hosted::ke::internal {

PKTHREAD CurrentThread() {
    if (CurrentRecord == nullptr) {
        PKTHREAD t = NewThreadObject(false);
        if (t == nullptr || pthread_setspecific(ForeignRecordKey(), t) != 0) {
            std::fprintf(stderr, "hosted kernel: cannot create a thread record\n");
            std::abort();
        }
        CurrentRecord = t;
        CurrentForeign = true;
        NoteCpuClock(t);
    }
    return CurrentRecord;
}

void EndForeignThread() {
    PKTHREAD t = CurrentRecord;
    if (t != nullptr && CurrentForeign) {
        pthread_setspecific(ForeignRecordKey(), nullptr);
        EndForeignRecord(t);
    }
}

std::string DescribeThread(PKTHREAD Thread) {
    if (Thread == nullptr) {
        return "no thread";
    }
    return std::string(Thread->System ? "system thread " : "thread ") + std::to_string(Thread->Id);
}

void ForEachEndedSystemThread(const std::function<void(PKTHREAD)>& Visit) {
    std::lock_guard guard(Ended().Lock);
    for (PKTHREAD t : Ended().Threads) {
        Visit(t);
    }
}

void ForgetSystemThreads() {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.Lock);
    for (auto& t : r.Threads) {
        if (t->Done.load() && t->Os.joinable()) {
            t->Os.join();
        }
    }
    r.Threads.clear();
}

void ReapSystemThreads(std::vector<std::string>& Leaks) {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.Lock);
    for (auto& t : r.Threads) {
        if (!t->Os.joinable()) {
            continue;
        }
        if (t->Done.load()) {
            t->Os.join();
        } else {
            char routine[32];
            std::snprintf(routine, sizeof(routine), "%p", reinterpret_cast<void*>(t->Routine));
            Leaks.push_back("system thread " + std::to_string(t->Id) + " (start routine " +
                            routine +
                            ", PsCreateSystemThread) still running at Stop: it was never "
                            "told to end or was not waited for");
            t->Os.detach();
        }
    }
    r.Threads.clear();
}

} // namespace hosted::ke::internal

namespace hosted::ke {

KPROCESSOR_MODE SetPreviousMode(KPROCESSOR_MODE Mode) {
    PKTHREAD t = CurrentThread();
    KPROCESSOR_MODE old = t->PreviousMode;
    t->PreviousMode = Mode;
    return old;
}

unsigned RunningSystemThreads() {
    return TheRegistry().Running.load();
}

const char* BlockedIn(PKTHREAD Thread) {
    return Thread == nullptr ? nullptr : Thread->BlockedIn.load();
}

uint64_t ThreadCpuTime(PKTHREAD Thread) {
    timespec Spent{};
    if (Thread == nullptr || !Thread->HasCpuClock.load() || Thread->Ended.load() ||
        clock_gettime(Thread->CpuClock, &Spent) != 0) {
        return 0;
    }
    return uint64_t(Spent.tv_sec) * 1000000000u + uint64_t(Spent.tv_nsec);
}

ULONG ThreadId(PKTHREAD Thread) {
    return Thread != nullptr ? Thread->Id : 0;
}

ThreadContext CurrentContext() {
    PKTHREAD t = CurrentRecord;
    if (t == nullptr) {
        return ThreadContext{nullptr, nullptr, PASSIVE_LEVEL, false, false};
    }
    return ThreadContext{t, t->Process.load(std::memory_order_relaxed), t->Irql, t->System,
                         t->DpcThread};
}

} // namespace hosted::ke

PKTHREAD KeGetCurrentThread() {
    return CurrentThread();
}
PETHREAD PsGetCurrentThread() {
    return CurrentThread();
}
HANDLE PsGetCurrentThreadId() {
    return reinterpret_cast<HANDLE>(ULONG_PTR(CurrentThread()->Id));
}
BOOLEAN PsIsSystemThread(PETHREAD Thread) {
    return Thread != nullptr && Thread->System;
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              struct _OBJECT_ATTRIBUTES* ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    NTSTATUS status = STATUS_SUCCESS;
    if (hosted::fault::ShouldFail("PsCreateSystemThread", &status)) {
        return status;
    }
    if (ThreadHandle == nullptr || StartRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        hosted::verifier::Report("PsCreateSystemThread",
                                 reinterpret_cast<const void*>(StartRoutine), "start routine",
                                 "called above PASSIVE_LEVEL");
    }
    PKTHREAD t = NewThreadObject(true);
    if (t == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    t->StartRoutine = StartRoutine;

    // The handle always goes to the kernel's table, even when the caller
    // acts for a user process (a service thread in a control request) and
    // forgot OBJ_KERNEL_HANDLE: that process can then neither see nor close
    // the driver's thread handle.
    PEPROCESS owner = nullptr;
    HANDLE handle = nullptr;
    status = hosted::ob::InsertHandle(owner, t, DesiredAccess, &handle);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(t);
        return status;
    }

    auto record = std::make_shared<SystemThread>();
    record->Id = t->Id;
    record->Routine = StartRoutine;
    Registry& r = TheRegistry();
    {
        std::lock_guard guard(r.Lock);
        // Join threads that have ended so the list stays short.
        for (auto it = r.Threads.begin(); it != r.Threads.end();) {
            if ((*it)->Done.load()) {
                (*it)->Os.join();
                it = r.Threads.erase(it);
            } else {
                ++it;
            }
        }
        r.Running.fetch_add(1);
        hosted::sim::internal::Thread* simulated =
            hosted::sim::internal::Adopt("system thread " + std::to_string(t->Id));
        try {
            record->Os = std::thread(RunSystemThread, t, record, StartContext, simulated);
        } catch (...) {
            r.Running.fetch_sub(1);
            hosted::ob::CloseHandle(owner, handle);
            ObfDereferenceObject(t);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        r.Threads.push_back(record);
    }
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = PsGetProcessId(hosted::ps::SystemProcess());
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(ULONG_PTR(t->Id));
    }
    *ThreadHandle = handle;
    hosted::sim::Point("PsCreateSystemThread");
    return STATUS_SUCCESS;
}

void PsTerminateSystemThread(NTSTATUS ExitStatus) {
    PKTHREAD t = CurrentThread();
    if (!t->System) {
        hosted::verifier::Report("PsTerminateSystemThread", t, "thread",
                                 "called on a thread that is not a system thread");
    }
    throw ThreadTermination{ExitStatus};
}
