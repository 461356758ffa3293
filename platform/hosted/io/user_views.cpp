// The second address space (extra checks). On Windows a user-mode buffer
// lies in its process's address space: a driver reaches it by its user
// address only in that process's context, and from anywhere else (a system
// thread, a DPC, another process's thread) through the I/O manager's system
// buffer or an MDL's system address, which maps the same pages elsewhere.
// The hosted kernel shares one address space with its callers, so it makes
// the distinction itself: a buffer that a user-mode request hands the
// driver by address (METHOD_NEITHER controls, reads and writes of devices
// that do neither buffered nor direct I/O, MDL-described buffers) is moved
// into a view of its own: a memory file mapped twice, once as the user
// address the driver sees and once as the system address an MDL over it
// maps to, with the caller's bytes copied in and, at the final stage in the
// requester's thread, copied back.
//
// The user mapping is reachable while the request's dispatch runs in its
// requester's thread. Once the dispatch routine has pended the request, it
// is made unreachable until the final stage: a touch through the user
// address from then on faults, and the fault handler notes the IRP, the
// thread and its context, makes the view reachable again so the access
// goes on, and the final stage reports it with the routine that touched it
// (the first caller in the executable: the fault itself may lie in a
// library routine such as memset). A thread that acts for the request's own
// process below DISPATCH_LEVEL is in the right context, and its touch is not
// reported.
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "hosted/process.h"
#include "hosted/sections.h"
#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {

struct UserView {
    uintptr_t User;   // the user mapping (page aligned)
    uintptr_t System; // the second mapping of the same pages
    size_t Size;      // bytes mapped, whole pages
    size_t Offset;    // of the buffer in its first page (as the caller's)
    void* Caller;     // the caller's own buffer
    size_t Length;    // its length
    bool CopyBack;    // the driver may write it: copied back at the final stage
    int Slot;         // the fault table slot watching it, -1 when none
};

namespace {

// What the fault handler reads: the user mappings in use and the first
// touch of each, with the stack it was made from. Only atomics, written by
// their owner and the handler.
constexpr int SlotCount = 1024;
constexpr int TouchFrames = 16;
struct Slot {
    std::atomic<uintptr_t> Begin{0}; // 0: free
    std::atomic<uintptr_t> End{0};
    std::atomic<PEPROCESS> Process{nullptr}; // the requester's process
    std::atomic<bool> Touched{false};
    std::atomic<uintptr_t> Address{0};
    std::atomic<PKTHREAD> Thread{nullptr};
    std::atomic<PEPROCESS> ToucherProcess{nullptr};
    std::atomic<int> Irql{0};
    std::atomic<bool> System{false};
    std::atomic<bool> Dpc{false};
    std::atomic<int> FrameCount{0};
    std::atomic<void*> Frames[TouchFrames] = {};
};
Slot Slots[SlotCount];

// Views by their user mapping, for MDLs mapped to system addresses.
std::mutex ViewsLock;
std::map<uintptr_t, UserView*> ViewsByAddress; // guarded by ViewsLock

std::once_flag Installed;

size_t PageSize() {
    static size_t Size = size_t(sysconf(_SC_PAGESIZE));
    return Size;
}

// The kernel's access-fault handler hands every fault here first (see
// hosted/ke.h); one outside the views is not this family's.
hosted::ke::AccessFault OnFault(void* Fault, bool) {
    uintptr_t Address = reinterpret_cast<uintptr_t>(Fault);
    for (Slot& S : Slots) {
        uintptr_t Begin = S.Begin.load(std::memory_order_acquire);
        if (Begin == 0 || Address < Begin || Address >= S.End.load(std::memory_order_relaxed)) {
            continue;
        }
        hosted::ke::ThreadContext Now = hosted::ke::CurrentContext();
        bool Proper = Now.Thread != nullptr && !Now.System && !Now.Dpc &&
                      Now.Irql < DISPATCH_LEVEL &&
                      Now.Process == S.Process.load(std::memory_order_relaxed);
        if (!Proper && !S.Touched.exchange(true)) {
            S.Address.store(Address);
            S.Thread.store(Now.Thread);
            S.ToucherProcess.store(Now.Process);
            S.Irql.store(Now.Irql);
            S.System.store(Now.System);
            S.Dpc.store(Now.Dpc);
            // The unwinder was loaded when the handler was installed, so
            // capturing the stack here allocates nothing.
            void* Frames[TouchFrames];
            int Count = backtrace(Frames, TouchFrames);
            for (int I = 0; I < Count; ++I) {
                S.Frames[I].store(Frames[I]);
            }
            S.FrameCount.store(Count);
        }
        mprotect(reinterpret_cast<void*>(Begin), S.End.load() - Begin, PROT_READ | PROT_WRITE);
        return hosted::ke::AccessFault::Resolved;
    }
    return hosted::ke::AccessFault::NotMine;
}

void Install() {
    // The first backtrace loads the unwinder; the handler's must not.
    void* Warm[1];
    backtrace(Warm, 1);
    hosted::ke::AddAccessFaultHandler(OnFault);
}

int TakeSlot(uintptr_t Begin, uintptr_t End, PEPROCESS Process) {
    for (int I = 0; I < SlotCount; ++I) {
        uintptr_t Free = 0;
        // Claimed with a marker first, so the handler never sees a slot whose
        // end is not yet written.
        if (Slots[I].Begin.compare_exchange_strong(Free, 1)) {
            Slots[I].Touched.store(false);
            Slots[I].FrameCount.store(0);
            Slots[I].Process.store(Process);
            Slots[I].End.store(End);
            Slots[I].Begin.store(Begin, std::memory_order_release);
            return I;
        }
    }
    return -1;
}

std::string Where(const Slot& S) {
    std::string Who =
        S.Thread.load() == nullptr
            ? std::string("a thread the kernel does not know")
            : (S.Dpc.load() ? std::string("the DPC thread ")
                            : std::string(S.System.load() ? "system thread " : "thread ")) +
                  std::to_string(hosted::ke::ThreadId(S.Thread.load()));
    return Who + " acting for process " +
           std::to_string(hosted::ps::ProcessId(S.ToucherProcess.load())) + " at IRQL " +
           std::to_string(S.Irql.load());
}

// The routine that touched the view: past the handlers' own frames and the
// signal frame, the first with a name in the executable that links the
// hosted kernel (the driver's code), skipping library routines the access
// went through (memset, or a sanitizer's own copy of it); the first frame
// of the executable when none has a name.
std::string Toucher(const Slot& S) {
    Dl_info Self{};
    if (dladdr(reinterpret_cast<const void*>(&OnFault), &Self) == 0) {
        return std::string();
    }
    int Count = S.FrameCount.load();
    bool PastHandler = false;
    void* Unnamed = nullptr;
    for (int I = 0; I < Count; ++I) {
        void* Frame = S.Frames[I].load();
        Dl_info Info{};
        bool Executable = dladdr(Frame, &Info) != 0 && Info.dli_fbase == Self.dli_fbase;
        if (!Executable) {
            PastHandler = true;
        } else if (PastHandler && Info.dli_sname != nullptr) {
            return " by " + hosted::ke::RoutineName(Frame);
        } else if (PastHandler && Unnamed == nullptr) {
            Unnamed = Frame;
        }
    }
    return Unnamed != nullptr ? " by " + hosted::ke::RoutineName(Unnamed) : std::string();
}

} // namespace

PVOID MakeUserView(PIRP Irp, PVOID Buffer, SIZE_T Length, bool CopyBack) {
    // A buffer in a mapped view is the memory manager's pages already.
    if (!verifier::ExtraChecks() || Length == 0 || !IsPlausibleUserBuffer(Buffer, Length) ||
        hosted::mm::ArenaHolds(Buffer, Length)) {
        return nullptr;
    }
    std::call_once(Installed, Install);
    size_t Page = PageSize();
    size_t Offset = reinterpret_cast<uintptr_t>(Buffer) & (Page - 1);
    size_t Size = (Offset + Length + Page - 1) & ~(Page - 1);
    int Fd = memfd_create("tarvo-user-view", MFD_CLOEXEC);
    if (Fd < 0) {
        return nullptr;
    }
    void* User = MAP_FAILED;
    void* System = MAP_FAILED;
    if (ftruncate(Fd, off_t(Size)) == 0) {
        User = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
        System = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
    }
    close(Fd);
    if (User == MAP_FAILED || System == MAP_FAILED) {
        if (User != MAP_FAILED) {
            munmap(User, Size);
        }
        if (System != MAP_FAILED) {
            munmap(System, Size);
        }
        return nullptr;
    }
    auto* View = new UserView{reinterpret_cast<uintptr_t>(User),
                              reinterpret_cast<uintptr_t>(System),
                              Size,
                              Offset,
                              Buffer,
                              Length,
                              CopyBack,
                              -1};
    memcpy(static_cast<char*>(System) + Offset, Buffer, Length);
    View->Slot = TakeSlot(View->User, View->User + Size, HeaderOf(Irp)->Process);
    HeaderOf(Irp)->Views.push_back(View);
    {
        std::lock_guard<std::mutex> Guard(ViewsLock);
        ViewsByAddress[View->User] = View;
    }
    return static_cast<char*>(User) + Offset;
}

void CloseUserViews(PIRP Irp) {
    for (UserView* View : HeaderOf(Irp)->Views) {
        if (View->Slot >= 0) {
            mprotect(reinterpret_cast<void*>(View->User), View->Size, PROT_NONE);
        }
    }
}

void ReleaseUserViews(PIRP Irp, bool Caller) {
    IrpHeader* Header = HeaderOf(Irp);
    for (UserView* View : Header->Views) {
        if (Caller && View->CopyBack) {
            memcpy(View->Caller, reinterpret_cast<char*>(View->System) + View->Offset,
                   View->Length);
        }
        if (View->Slot >= 0) {
            Slot& S = Slots[View->Slot];
            if (S.Touched.load()) {
                char Address[32];
                snprintf(Address, sizeof(Address), "%p", reinterpret_cast<void*>(S.Address.load()));
                verifier::Report(
                    "user buffer access", Irp, "IRP",
                    std::string("the user buffer of ") + DescribeSent(Irp) + ", sent to " +
                        DescribeDispatch(Header->LastDevice, Header->LastMajor) +
                        ", was touched at " + Address + Toucher(S) + " in " + Where(S) +
                        ", outside its requester's context: from a system thread, "
                        "a DPC or another process a driver reaches a user buffer "
                        "only through the system buffer or an MDL's system address");
            }
            S.Begin.store(0, std::memory_order_release);
        }
        {
            std::lock_guard<std::mutex> Guard(ViewsLock);
            ViewsByAddress.erase(View->User);
        }
        munmap(reinterpret_cast<void*>(View->User), View->Size);
        munmap(reinterpret_cast<void*>(View->System), View->Size);
        delete View;
    }
    Header->Views.clear();
}

PVOID SystemAddressOf(PVOID Address) {
    uintptr_t At = reinterpret_cast<uintptr_t>(Address);
    std::lock_guard<std::mutex> Guard(ViewsLock);
    auto It = ViewsByAddress.upper_bound(At);
    if (It == ViewsByAddress.begin()) {
        return Address;
    }
    --It;
    UserView* View = It->second;
    if (At >= View->User + View->Size) {
        return Address;
    }
    return reinterpret_cast<PVOID>(View->System + (At - View->User));
}

} // namespace hosted::io::internal
