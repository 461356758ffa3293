// Page faults on user views. A view page the memory manager has not made
// accessible faults when touched (SIGSEGV, through the hosted kernel's one
// access-fault handler); the handler hands the fault to a pager thread and
// sleeps until it is resolved, then returns and the access runs again. The handler itself does only
// what a signal handler may: it links a record on its own stack into a lock-free list, posts a
// semaphore and waits on another, so a fault can come from any code, under
// any lock, with the sanitizers watching. The pager does the rest in an
// ordinary thread: finds the view, reads the page in with a paging read
// through the file system or marks it dirty, and changes the protection.
//
// Faults on addresses no view maps now, writes to read-only views, and
// pages whose paging read failed are refused (hosted/ke.h): the process
// ends, as a Windows application does on an access violation or an in-page
// error it does not handle. An in-page error is reported through the
// verifier first.
//
// Real faults are used instead of an explicit touch call because they make
// mapped memory behave as on Windows for every caller, tests and tools
// alike, including the copies the kernel itself makes from user buffers.
#include <semaphore.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "hosted/ke.h"
#include "hosted/verifier.h"
#include "state.h"

namespace hosted::mm {
namespace {

enum class Outcome : int { Pending, Resolved, Refused };

struct Fault {
    void* Address;
    bool Write;
    sem_t Done;
    std::atomic<int> Result; // an Outcome
    Fault* Next;
};

std::atomic<Fault*> Incoming{nullptr};
sem_t Work;
std::atomic<bool> Serving{false}; // pagers run: faults in the arena are ours

hosted::ke::AccessFault OnFault(void* Address, bool Write) {
    if (!Serving.load() || !ArenaContains(Address, 1)) {
        return hosted::ke::AccessFault::NotMine;
    }
    Fault f;
    f.Address = Address;
    f.Write = Write;
    f.Result.store(static_cast<int>(Outcome::Pending));
    sem_init(&f.Done, 0, 0);
    Fault* head = Incoming.load();
    do {
        f.Next = head;
    } while (!Incoming.compare_exchange_weak(head, &f));
    sem_post(&Work);
    while (sem_wait(&f.Done) != 0) {
    }
    sem_destroy(&f.Done);
    return f.Result.load() == static_cast<int>(Outcome::Resolved)
               ? hosted::ke::AccessFault::Resolved
               : hosted::ke::AccessFault::Refused;
}

// The pagers share what they took off the incoming list, oldest first.
std::mutex TakenLock;
std::deque<Fault*> Taken;
std::vector<std::thread> Pagers;
constexpr unsigned PagerCount = 4;

Fault* TakeOne() {
    std::lock_guard guard(TakenLock);
    if (Taken.empty()) {
        std::vector<Fault*> newestFirst;
        for (Fault* f = Incoming.exchange(nullptr); f != nullptr; f = f->Next) {
            newestFirst.push_back(f);
        }
        Taken.insert(Taken.end(), newestFirst.rbegin(), newestFirst.rend());
    }
    if (Taken.empty()) {
        return nullptr;
    }
    Fault* f = Taken.front();
    Taken.pop_front();
    return f;
}

Outcome Resolve(void* Address, bool Write) {
    Section* s;
    MappedView* v;
    LONGLONG page;
    {
        std::lock_guard guard(Lock());
        v = ViewAt_locked(nullptr, Address);
        if (v == nullptr) {
            return Outcome::Refused; // not mapped (any more): an access violation
        }
        s = v->Owner;
        page = (v->Offset + (static_cast<char*>(Address) - v->Base)) / PAGE_SIZE;
        if (!Write && s->Pages[page].State != PageState::Absent &&
            s->Pages[page].State != PageState::Reading) {
#if !defined(__x86_64__)
            Write = true; // a readable page faulted: the access wrote
#endif
        }
        if (Write && v->Protection == ViewProtection::ReadOnly) {
            return Outcome::Refused;
        }
        Hold(s);
    }
    NTSTATUS status = ResolvePage(s, v, page, Write);
    {
        Deferred after;
        std::lock_guard guard(Lock());
        Drop(s, after);
    }
    if (!NT_SUCCESS(status)) {
        char text[160];
        snprintf(text, sizeof text,
                 "in-page error: the paging read of file offset 0x%llx failed with 0x%08X",
                 static_cast<unsigned long long>(page * PAGE_SIZE), static_cast<unsigned>(status));
        hosted::verifier::Report("page fault", Address, "view", text);
        return Outcome::Refused;
    }
    return Outcome::Resolved;
}

void Serve() {
    for (;;) {
        while (sem_wait(&Work) != 0) {
        }
        Fault* f = TakeOne();
        if (f == nullptr) {
            if (!Serving.load()) {
                return; // woken to stop
            }
            continue;
        }
        Outcome outcome = Resolve(f->Address, f->Write);
        f->Result.store(static_cast<int>(outcome));
        sem_post(&f->Done);
    }
}

void Install() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        sem_init(&Work, 0, 0);
        hosted::ke::AddAccessFaultHandler(OnFault);
    });
}

} // namespace

void StartPager() {
    Install();
    if (!Pagers.empty()) {
        return;
    }
    for (unsigned i = 0; i < PagerCount; ++i) {
        Pagers.emplace_back(Serve);
    }
    Serving.store(true);
}

void StopPager() {
    if (Pagers.empty()) {
        return;
    }
    Serving.store(false);
    for (size_t i = 0; i < Pagers.size(); ++i) {
        sem_post(&Work);
    }
    for (std::thread& t : Pagers) {
        t.join();
    }
    Pagers.clear();
}

} // namespace hosted::mm
