// Hosted processes: the system process (whose handle table is the kernel's)
// and user processes for applications and services, each with an id and a
// handle table. Ending a process runs the exit hooks (the I/O manager
// cancels the process's IRPs there), closes every handle it still has and
// signals the process object.
#include <new>
#include <set>

#include "../ke/internal.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::ob::internal;

namespace {

// Creates process objects and carries out their end. One shared state holds the user processes,
// the exit hooks and the next id; the system process is kept outside that set. Ending and
// releasing are separate steps: TerminateProcess closes handles and signals the object, while
// ReleaseProcess drops the creator's reference, and DeleteProcess runs once the last reference is
// gone. The current process is read from the thread record, which AttachThread changes.
void DeleteProcess(PVOID Body);

struct ProcessState {
    std::mutex Lock;
    std::set<PEPROCESS> User;
    std::vector<hosted::ps::ProcessExitHook*> Hooks;
    std::atomic<ULONG> NextId{100};
};

ProcessState& Processes() {
    static ProcessState* s = new ProcessState;
    return *s;
}

PEPROCESS NewProcess(const char* Name, bool System) {
    PVOID body = nullptr;
    if (!NT_SUCCESS(hosted::ob::CreateObject(&HostedProcessType, sizeof(_KPROCESS), &body))) {
        return nullptr;
    }
    auto* p = new (body) _KPROCESS();
    hosted::ke::internal::InitializeHeader(&p->Header, ProcessObject, 0);
    p->System = System;
    // The system process has id 4; user processes get 100, 104, 108 and so on. The counter is
    // atomic because no lock is held here.
    p->Id = System ? 4 : Processes().NextId.fetch_add(4);
    p->Name = Name != nullptr ? Name : "";
    p->Terminating.store(false);
    return p;
}

void DeleteProcess(PVOID Body) {
    auto* p = static_cast<PEPROCESS>(Body);
    {
        ProcessState& s = Processes();
        std::lock_guard guard(s.Lock);
        // Untracked under the lock before the destructor runs, so ProcessLeaks cannot read the
        // name of a destroyed process. Erasing one that ResetProcesses already forgot does
        // nothing.
        s.User.erase(p);
    }
    p->~_KPROCESS();
}

} // namespace

OBJECT_TYPE HostedProcessType = {"Process", DeleteProcess, nullptr};
static POBJECT_TYPE ProcessTypeValue = &HostedProcessType;
POBJECT_TYPE* PsProcessType = &ProcessTypeValue;

namespace hosted::ob::internal {

void ResetProcesses() {
    ProcessState& s = Processes();
    std::lock_guard guard(s.Lock);
    // Processes of an earlier run that were never released were reported
    // then; they are no longer tracked.
    s.User.clear();
}

// A process leaves the set only when it is deleted or the set is reset, so one found here still
// has references, even if it was terminated.
void ProcessLeaks(std::vector<std::string>& Leaks) {
    ProcessState& s = Processes();
    std::lock_guard guard(s.Lock);
    for (PEPROCESS p : s.User) {
        Leaks.push_back("process \"" + p->Name + "\" (id " + std::to_string(p->Id) + ")" +
                        (p->Terminating.load() ? "" : " still running,") +
                        " never released (hosted::ps::CreateProcess without ReleaseProcess)");
    }
}

} // namespace hosted::ob::internal

namespace hosted::ps {

PEPROCESS SystemProcess() {
    // Made once and never deleted: every thread record points at it.
    static PEPROCESS system = NewProcess("System", true);
    return system;
}

PEPROCESS CreateProcess(const char* Name) {
    PEPROCESS p = NewProcess(Name, false);
    if (p != nullptr) {
        ProcessState& s = Processes();
        std::lock_guard guard(s.Lock);
        s.User.insert(p);
    }
    return p;
}

void TerminateProcess(PEPROCESS Process) {
    if (Process == nullptr || Process->System) {
        hosted::verifier::Report("hosted::ps::TerminateProcess", Process, "process",
                                 "the system process cannot end");
        return;
    }
    // The exchange lets only the first caller go on; later or concurrent calls return at once,
    // possibly before the ending is complete.
    if (Process->Terminating.exchange(true)) {
        return;
    }
    std::vector<ProcessExitHook*> hooks;
    {
        ProcessState& s = Processes();
        std::lock_guard guard(s.Lock);
        // The hooks are copied and called without the lock, so a hook may use calls that take it,
        // such as RegisterExitHook.
        hooks = s.Hooks;
    }
    for (ProcessExitHook* hook : hooks) {
        hook(Process);
    }
    // The hooks have run while the handles were still open. The signal comes last, so a waiter
    // that wakes finds the handles already closed.
    hosted::ob::CloseAllHandles(Process);
    hosted::ke::internal::SignalForever(&Process->Header);
}

void ReleaseProcess(PEPROCESS Process) {
    if (Process != nullptr) {
        ObfDereferenceObject(Process);
    }
}

ULONG ProcessId(PEPROCESS Process) {
    return Process != nullptr ? Process->Id : 0;
}

const char* ProcessName(PEPROCESS Process) {
    return Process != nullptr ? Process->Name.c_str() : "";
}

BOOLEAN IsTerminating(PEPROCESS Process) {
    return Process != nullptr && Process->Terminating.load() ? TRUE : FALSE;
}

// A null thread counts as belonging to the system process.
PEPROCESS ThreadProcess(PETHREAD Thread) {
    return Thread != nullptr ? Thread->Process.load() : SystemProcess();
}

// Returns the process the thread had before, which the caller passes back to undo the switch. Null
// selects the system process. Only the pointer is stored, without a reference.
PEPROCESS AttachThread(PEPROCESS Process) {
    PKTHREAD t = hosted::ke::internal::CurrentThread();
    PEPROCESS previous = t->Process;
    t->Process = Process != nullptr ? Process : SystemProcess();
    return previous;
}

// Registering the same hook again has no effect, so it runs once per ending process. Hooks run in
// the order they were added and survive ResetProcesses, which clears only the process set.
void RegisterExitHook(ProcessExitHook* Hook) {
    ProcessState& s = Processes();
    std::lock_guard guard(s.Lock);
    for (ProcessExitHook* h : s.Hooks) {
        if (h == Hook) {
            return;
        }
    }
    s.Hooks.push_back(Hook);
}

} // namespace hosted::ps

PEPROCESS PsGetCurrentProcess() {
    return hosted::ke::internal::CurrentThread()->Process.load();
}
PEPROCESS IoGetCurrentProcess() {
    return PsGetCurrentProcess();
}
HANDLE PsGetCurrentProcessId() {
    return PsGetProcessId(PsGetCurrentProcess());
}
// The result is the id number carried in a HANDLE, not an entry in a handle table; a null process
// gives 0.
HANDLE PsGetProcessId(PEPROCESS Process) {
    return reinterpret_cast<HANDLE>(ULONG_PTR(hosted::ps::ProcessId(Process)));
}
