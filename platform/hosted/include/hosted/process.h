// Hosted processes: each has an id and a handle table. An OS thread acts for
// one process at a time (the system process unless attached), and that is
// the process the Nt calls and IoGetRequestorProcessId see. Ending a process
// runs the exit hooks (the I/O manager cancels the process's IRPs there) and
// closes every handle it still has, as Windows does.
#pragma once

#include "platform/ke.h"

namespace hosted::ps {

// A new user process, referenced once for the caller.
PEPROCESS CreateProcess(const char* Name);
// Ends the process: exit hooks, then every handle closed. Idempotent.
void TerminateProcess(PEPROCESS Process);
// Drops the caller's reference from CreateProcess.
void ReleaseProcess(PEPROCESS Process);
PEPROCESS SystemProcess();
ULONG ProcessId(PEPROCESS Process);
const char* ProcessName(PEPROCESS Process);
BOOLEAN IsTerminating(PEPROCESS Process);

// The process Thread acts for now (the system process for system threads
// unless attached), for IoGetRequestorProcessId and the I/O manager.
PEPROCESS ThreadProcess(PETHREAD Thread);

// Makes the calling OS thread act for Process (NULL = system process) and
// returns the process it acted for before.
PEPROCESS AttachThread(PEPROCESS Process);

// Scoped attach for tests and tools.
struct Attach {
    explicit Attach(PEPROCESS Process) : Previous(AttachThread(Process)) {}
    ~Attach() { AttachThread(Previous); }
    Attach(const Attach&) = delete;
    Attach& operator=(const Attach&) = delete;
    PEPROCESS Previous;
};

typedef void ProcessExitHook(PEPROCESS Process);
void RegisterExitHook(ProcessExitHook* Hook);

} // namespace hosted::ps
