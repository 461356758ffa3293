// The model of user memory. The hosted kernel shares one address space with
// its callers, so "valid user memory of a process" is a registry: the
// buffers a process passes to the user-mode API are registered for the life
// of the request they belong to, and probes of user addresses check against
// it. A no-access region, never registered and never readable, gives tests
// pointers that are certainly bad. Mapped views are the memory manager's:
// an address in its view arena is valid only inside a view the process has
// mapped now, whatever was registered.
#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "hosted/process.h"
#include "hosted/sections.h"
#include "hosted/user.h"
#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

struct Range {
    PEPROCESS Process;
    uintptr_t Begin;
    uintptr_t End;
};

std::mutex RangesLock;
std::unordered_map<uint64_t, Range> Ranges;
uint64_t NextTicket = 1;

constexpr size_t NoAccessSize = 1 << 20;

uintptr_t NoAccessBase() {
    static uintptr_t Base = [] {
        void* Region = mmap(nullptr, NoAccessSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return Region == MAP_FAILED ? uintptr_t(0) : reinterpret_cast<uintptr_t>(Region);
    }();
    return Base;
}

bool Overlaps(uintptr_t Begin, uintptr_t End, uintptr_t OtherBegin, uintptr_t OtherEnd) {
    return Begin < OtherEnd && OtherBegin < End;
}

} // namespace

bool IsPlausibleUserBuffer(const void* Address, SIZE_T Length) {
    if (Length == 0) {
        return true;
    }
    uintptr_t Begin = reinterpret_cast<uintptr_t>(Address);
    if (Begin == 0 || Begin + Length < Begin) {
        return false;
    }
    uintptr_t Bad = NoAccessBase();
    return !Overlaps(Begin, Begin + Length, Bad, Bad + NoAccessSize);
}

uint64_t RegisterUserRange(PEPROCESS Process, const void* Address, SIZE_T Length) {
    if (Length == 0 || !IsPlausibleUserBuffer(Address, Length)) {
        return 0;
    }
    if (hosted::mm::ArenaHolds(Address, Length) &&
        !hosted::mm::IsViewRange(Process, Address, Length, false)) {
        return 0;
    }
    uintptr_t Begin = reinterpret_cast<uintptr_t>(Address);
    std::lock_guard<std::mutex> Guard(RangesLock);
    uint64_t Ticket = NextTicket++;
    Ranges[Ticket] = Range{Process, Begin, Begin + Length};
    return Ticket;
}

void UnregisterUserRange(uint64_t Ticket) {
    std::lock_guard<std::mutex> Guard(RangesLock);
    Ranges.erase(Ticket);
}

bool IsUserRange(PEPROCESS Process, const void* Address, SIZE_T Length) {
    uintptr_t Begin = reinterpret_cast<uintptr_t>(Address);
    if (Begin + Length < Begin) {
        return false;
    }
    if (hosted::mm::ArenaHolds(Address, Length)) {
        return hosted::mm::IsViewRange(Process, Address, Length, false);
    }
    std::lock_guard<std::mutex> Guard(RangesLock);
    for (auto& [Ticket, R] : Ranges) {
        if (R.Process == Process && R.Begin <= Begin && Begin + Length <= R.End) {
            return true;
        }
    }
    return false;
}

PEPROCESS UserRangeOwner(const void* Address, SIZE_T Length, PEPROCESS Preferred) {
    uintptr_t Begin = reinterpret_cast<uintptr_t>(Address);
    if (Begin + Length < Begin) {
        return nullptr;
    }
    std::lock_guard<std::mutex> Guard(RangesLock);
    PEPROCESS Owner = nullptr;
    for (auto& [Ticket, R] : Ranges) {
        if (R.Begin <= Begin && Begin + Length <= R.End) {
            if (R.Process == Preferred) {
                return Preferred;
            }
            Owner = R.Process;
        }
    }
    return Owner;
}

void CheckUserContext(const char* Call, const void* Address, SIZE_T Length) {
    PEPROCESS Current = PsGetCurrentProcess();
    // The processes share one host heap, so a buffer the current process
    // registered may lie where another process's buffer was (or still is
    // registered, until that request's IRP is freed): a range of the current
    // process makes the address its own.
    PEPROCESS Owner = UserRangeOwner(Address, Length, Current);
    KIRQL Irql = KeGetCurrentIrql();
    if (Owner == nullptr || (Owner == Current && Irql < DISPATCH_LEVEL)) {
        return;
    }
    hosted::ke::ThreadContext Now = hosted::ke::CurrentContext();
    std::string Who = Now.Dpc ? "the DPC thread " : Now.System ? "system thread " : "thread ";
    verifier::Report(Call, Address, "user buffer",
                     "a user buffer of process " + std::to_string(hosted::ps::ProcessId(Owner)) +
                         " reached from " + Who + std::to_string(hosted::ke::ThreadId(Now.Thread)) +
                         " acting for process " + std::to_string(hosted::ps::ProcessId(Current)) +
                         " at IRQL " + std::to_string(Irql) +
                         ": a user address is valid only in its own process's context");
}

void ForgetUserRangesOf(PEPROCESS Process) {
    std::lock_guard<std::mutex> Guard(RangesLock);
    for (auto It = Ranges.begin(); It != Ranges.end();) {
        It = It->second.Process == Process ? Ranges.erase(It) : std::next(It);
    }
}

std::vector<std::string> DescribeUserRanges() {
    std::vector<std::string> Out;
    std::lock_guard<std::mutex> Guard(RangesLock);
    for (auto& [Ticket, R] : Ranges) {
        Out.push_back("user buffer of " + std::to_string(R.End - R.Begin) + " bytes of process " +
                      std::to_string(hosted::ps::ProcessId(R.Process)) + " still registered");
    }
    return Out;
}

void ResetUserRanges() {
    std::lock_guard<std::mutex> Guard(RangesLock);
    Ranges.clear();
}

} // namespace hosted::io::internal

namespace hosted::user {

PVOID NoAccessAddress(SIZE_T Offset) {
    using namespace hosted::io::internal;
    return reinterpret_cast<PVOID>(NoAccessBase() + (Offset % NoAccessSize));
}

UserMemory::UserMemory(const void* Address, SIZE_T Length)
    : Ticket(hosted::io::internal::RegisterUserRange(PsGetCurrentProcess(), Address, Length)) {}

UserMemory::~UserMemory() {
    if (Ticket != 0) {
        hosted::io::internal::UnregisterUserRange(Ticket);
    }
}

} // namespace hosted::user
