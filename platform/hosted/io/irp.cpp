// IRP allocation and the registry of live IRPs. Each IRP is allocated with
// a hosted header in front of it; the registry knows every IRP not yet
// freed, so the verifier can name requests that were never completed, and
// freed IRPs stay in a short quarantine so that completing or freeing one
// again is reported instead of touching reused memory. With the extra
// checks on, a completed IRP's body is poisoned from its hand-over to its
// final stage and again once freed: filled with a pattern that is checked
// when the body comes back into use (a write after completion or after the
// free is reported), and in AddressSanitizer builds poisoned as well, so
// that any access faults where it is made. With the extra checks off, a
// thread keeps the last few IRPs whose final stage it ran and hands them out
// again for its next requests: they stay in the registry as freed (a second
// free or completion is still reported) but skip the quarantine and the
// allocator. With the checks on, no IRP is kept: every one goes through the
// quarantine, so that a late use of one is caught.
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HOSTED_POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define HOSTED_UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#else
#define HOSTED_POISON(Address, Size) ((void)(Address), (void)(Size))
#define HOSTED_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

#include "hosted/fault.h"
#include "hosted/irp_names.h"
#include "hosted/process.h"
#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

constexpr uint64_t IrpMagic = 0x70524974736f48ull; // "HostIRp"
// The registry is split into shards by header address, each with its own
// lock, so that IRPs allocated, checked and freed on different threads do
// not meet on one lock. Each shard keeps its own quarantine.
constexpr size_t ShardCount = 16;
constexpr size_t QuarantineDepth = 512 / ShardCount;
// The IRP follows the header at a 16-byte boundary.
constexpr size_t HeaderRoom = (sizeof(IrpHeader) + 15) & ~size_t(15);
// What a poisoned body holds.
constexpr unsigned char PoisonByte = 0xFB;

// IRPs one thread keeps for reuse.
constexpr size_t CachedIrps = 4;

struct alignas(64) Shard {
    std::mutex Lock;
    std::unordered_set<IrpHeader*> Live;        // allocated, not yet freed (Lock)
    std::unordered_set<IrpHeader*> Quarantined; // freed, memory kept (Lock)
    std::deque<IrpHeader*> QuarantineOrder;     // quarantined, oldest first (Lock)
    // Quarantined IRPs past the depth that were pinned when their turn came:
    // released once unpinned, without being scanned again on every free (Lock).
    std::vector<IrpHeader*> PinnedOut;
};

Shard Shards[ShardCount];

// Counts the resets of the registry: an IRP kept by a thread before a reset
// was released by it.
std::atomic<uint64_t> Resets{0};

// A thread's kept IRPs: freed, in their shard's Quarantined set but not in
// its QuarantineOrder, so the quarantine never releases them.
struct IrpCache {
    struct Entry {
        IrpHeader* Header;
        uint64_t Reset;  // Resets when it was kept
        CCHAR StackSize; // its AllocatedStackSize, read without touching it
    };
    Entry Kept[CachedIrps] = {};
    size_t Count = 0;
    ~IrpCache();
};
thread_local IrpCache Cache;
// Set once the thread's cache is gone: IRPs freed later in the thread's end
// go to the quarantine.
thread_local bool CacheGone = false;

Shard& ShardOf(IrpHeader* Header) {
    uintptr_t Key = reinterpret_cast<uintptr_t>(Header) >> 4;
    return Shards[(Key * 0x9E3779B97F4A7C15ull) >> 60];
}
static_assert(ShardCount == 16, "ShardOf takes the top four bits of the hash");

size_t BodySize(IrpHeader* Header) {
    return IoSizeOfIrp(Header->AllocatedStackSize);
}

// Fills and poisons the body. Whoever calls owns the body exclusively.
void PoisonBody(IrpHeader* Header) {
    PIRP Irp = IrpOfHeader(Header);
    memset(Irp, PoisonByte, BodySize(Header));
    HOSTED_POISON(Irp, BodySize(Header));
}

// Unpoisons the body and reports the first byte that is not the pattern
// any more: someone wrote to it while it was poisoned.
void UnpoisonBody(IrpHeader* Header, const char* When) {
    PIRP Irp = IrpOfHeader(Header);
    size_t Size = BodySize(Header);
    HOSTED_UNPOISON(Irp, Size);
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(Irp);
    for (size_t At = 0; At < Size; ++At) {
        if (Bytes[At] != PoisonByte) {
            verifier::Report("IoCompleteRequest", Irp, "IRP",
                             std::string("written ") + When + " (byte " + std::to_string(At) +
                                 " of the IRP): a driver touched " + DescribeIrp(Irp) +
                                 " after completing it");
            return;
        }
    }
}

void ReleaseBlock(IrpHeader* Header) {
    if (Header->State == IrpState::Freed && Header->Poisoned) {
        UnpoisonBody(Header, "after it was freed");
    }
    Header->~IrpHeader();
    ::operator delete(Header, std::align_val_t(16));
}

IrpCache::~IrpCache() {
    CacheGone = true;
    for (size_t At = 0; At < Count; ++At) {
        IrpHeader* Header = Kept[At].Header;
        Shard& S = ShardOf(Header);
        std::lock_guard<std::mutex> Guard(S.Lock);
        // Under the shard's lock: a reset that had begun would have counted
        // itself first, and releases the block itself.
        if (Kept[At].Reset == Resets.load()) {
            S.Quarantined.erase(Header);
            ReleaseBlock(Header);
        }
    }
    Count = 0;
}

// Releases the blocks of PinnedOut that nobody pins any more. Called with
// the shard's lock held.
void ReleaseUnpinnedLocked(Shard& S) {
    size_t Kept = 0;
    for (IrpHeader* Header : S.PinnedOut) {
        if (Header->Pins.load() != 0) {
            S.PinnedOut[Kept++] = Header;
            continue;
        }
        S.Quarantined.erase(Header);
        ReleaseBlock(Header);
    }
    S.PinnedOut.resize(Kept);
}

// Keeps the quarantine at its depth: the oldest block goes, or, when it is
// pinned, waits in PinnedOut. Constant work per free. Called with the
// shard's lock held.
void TrimQuarantineLocked(Shard& S) {
    while (S.QuarantineOrder.size() > QuarantineDepth) {
        IrpHeader* Oldest = S.QuarantineOrder.front();
        S.QuarantineOrder.pop_front();
        if (Oldest->Pins.load() != 0) {
            S.PinnedOut.push_back(Oldest);
            continue;
        }
        S.Quarantined.erase(Oldest);
        ReleaseBlock(Oldest);
    }
    // A pin taken while the dispatch routine runs ends soon: the newest
    // pinned block is looked at again on each free.
    if (!S.PinnedOut.empty() && S.PinnedOut.back()->Pins.load() == 0) {
        IrpHeader* Header = S.PinnedOut.back();
        S.PinnedOut.pop_back();
        S.Quarantined.erase(Header);
        ReleaseBlock(Header);
    }
}

} // namespace

IrpHeader* HeaderOf(PIRP Irp) {
    return reinterpret_cast<IrpHeader*>(reinterpret_cast<char*>(Irp) - HeaderRoom);
}

PIRP IrpOfHeader(IrpHeader* Header) {
    return reinterpret_cast<PIRP>(reinterpret_cast<char*>(Header) + HeaderRoom);
}

bool CheckLiveIrp(const char* Call, PIRP Irp) {
    if (Irp == nullptr) {
        verifier::Report(Call, nullptr, "IRP", "called with a NULL IRP");
        return false;
    }
    // The header is found in the registry by its address before anything
    // is read through it: a bogus pointer is reported, never dereferenced.
    IrpHeader* Header = HeaderOf(Irp);
    Shard& S = ShardOf(Header);
    std::lock_guard<std::mutex> Guard(S.Lock);
    if (S.Live.count(Header) != 0) {
        if (Header->Gate.load() & GateCompleted) {
            verifier::Report(Call, Irp, "IRP",
                             "the IRP was already completed (its final stage has not run yet): " +
                                 DescribeIrp(Irp));
            return false;
        }
        return true;
    }
    if (S.Quarantined.count(Header) != 0) {
        verifier::Report(Call, Irp, "IRP", "the IRP was already completed or freed");
    } else {
        verifier::Report(Call, Irp, "IRP", "not an IRP allocated by the I/O manager");
    }
    return false;
}

namespace {
thread_local bool Issued = false; // the thread has issued a request since it began
} // namespace

bool IssuedRequests() {
    return Issued;
}

void ForEachRegisteredIrp(const std::function<void(PIRP Irp)>& Visit) {
    for (Shard& S : Shards) {
        std::lock_guard<std::mutex> Guard(S.Lock);
        for (IrpHeader* Header : S.Live) {
            Visit(IrpOfHeader(Header));
        }
    }
}

void AssociateThread(PIRP Irp) {
    Issued = true;
    IrpHeader* Header = HeaderOf(Irp);
    Header->Process = PsGetCurrentProcess();
    Header->Thread = KeGetCurrentThread();
    ObfReferenceObject(Header->Thread);
    Irp->Tail.Overlay.Thread = Header->Thread;
}

void PublishUserCall(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    // Under the registry lock, which the cancel sweeps hold while they read
    // the header: whatever was written before this is seen by them whole.
    std::lock_guard<std::mutex> Guard(ShardOf(Header).Lock);
    Header->File = Irp->Tail.Overlay.OriginalFileObject;
    Header->Iosb = Irp->UserIosb;
    Header->Create = (Irp->Flags & IRP_CREATE_OPERATION) != 0;
    Header->LastMajor = Next->MajorFunction;
    Header->FromUserCall = true;
}

void PoisonCompleted(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    if (Header->Shadow == nullptr || !verifier::ExtraChecks()) {
        return;
    }
    memcpy(Header->Shadow, Irp, BodySize(Header));
    Header->Poisoned = true;
    PoisonBody(Header);
}

void UnpoisonCompleted(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    if (!Header->Poisoned) {
        return;
    }
    UnpoisonBody(Header, "after its completion");
    memcpy(Irp, Header->Shadow, BodySize(Header));
    Header->Poisoned = false;
}

namespace {

std::string FromProcess(IrpHeader* Header) {
    if (Header->Process == nullptr) {
        return "";
    }
    return " from process " + std::to_string(hosted::ps::ProcessId(Header->Process));
}

} // namespace

std::string DescribeSent(PIRP Irp) {
    char Text[64];
    snprintf(Text, sizeof(Text), "IRP %p (", static_cast<void*>(Irp));
    IrpHeader* Header = HeaderOf(Irp);
    std::string Out = Text + IrpMajorFunctionName(Header->LastMajor);
    if (Header->LastDevice != nullptr) {
        Out += " on " + DeviceName(Header->LastDevice);
    }
    return Out + ")" + FromProcess(Header);
}

std::string DescribeIrp(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    // The body is not read once the IRP is handed over: it may be poisoned.
    if ((Header->Gate.load() & GateCompleted) || Header->Poisoned) {
        std::string Out = DescribeSent(Irp);
        return Out.insert(Out.find(')'), ", completed");
    }
    char Text[64];
    snprintf(Text, sizeof(Text), "IRP %p", static_cast<void*>(Irp));
    std::string Out = Text;
    if (Irp->CurrentLocation >= 1 && Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
        Out += " (";
        Out += IrpMajorFunctionName(Stack->MajorFunction);
        if (Stack->DeviceObject != nullptr) {
            Out += " on " + DeviceName(Stack->DeviceObject);
        }
        Out += ")";
    } else {
        Out += " (not sent to a driver)";
    }
    return Out + FromProcess(Header);
}

void ForEachLiveIrp(bool (*Match)(PIRP Irp, void* Context), void (*Visit)(PIRP Irp, void* Context),
                    void* Context) {
    std::vector<IrpHeader*> Picked;
    for (Shard& S : Shards) {
        std::lock_guard<std::mutex> Guard(S.Lock);
        for (IrpHeader* Header : S.Live) {
            if (!(Header->Gate.load() & GateCompleted) && Match(IrpOfHeader(Header), Context)) {
                Header->Pins.fetch_add(1);
                Picked.push_back(Header);
            }
        }
    }
    for (IrpHeader* Header : Picked) {
        bool StillLive;
        {
            std::lock_guard<std::mutex> Guard(ShardOf(Header).Lock);
            StillLive = Header->State == IrpState::Live;
        }
        // A request completed meanwhile is left alone; its memory is pinned.
        if (StillLive) {
            Visit(IrpOfHeader(Header), Context);
        }
    }
    for (IrpHeader* Header : Picked) {
        Header->Pins.fetch_sub(1);
    }
    for (Shard& S : Shards) {
        std::lock_guard<std::mutex> Guard(S.Lock);
        ReleaseUnpinnedLocked(S);
        TrimQuarantineLocked(S);
    }
}

void CheckQuarantine() {
    for (Shard& S : Shards) {
        std::lock_guard<std::mutex> Guard(S.Lock);
        for (IrpHeader* Header : S.Quarantined) {
            if (Header->Poisoned) {
                UnpoisonBody(Header, "after it was freed");
                PoisonBody(Header);
            }
        }
    }
}

void PinIrp(PIRP Irp) {
    HeaderOf(Irp)->Pins.fetch_add(1);
}

void UnpinIrp(PIRP Irp) {
    HeaderOf(Irp)->Pins.fetch_sub(1);
}

bool IsFreed(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    std::lock_guard<std::mutex> Guard(ShardOf(Header).Lock);
    return Header->State == IrpState::Freed;
}

namespace {

void DescribeLiveIrp(IrpHeader* Header, std::vector<std::string>& Out) {
    PIRP Irp = IrpOfHeader(Header);
    if (Header->Gate.load() & GateCompleted) {
        Out.push_back(DescribeIrp(Irp) + " was completed, but its final stage never ran in " +
                      "thread " + std::to_string(hosted::ke::ThreadId(Header->Thread)) +
                      ", which issued it (the thread never waited, lowered its IRQL or "
                      "returned from a call again)");
    } else {
        Out.push_back(DescribeIrp(Irp) + " was never completed or freed");
    }
}

} // namespace

std::vector<std::string> DescribeLiveIrps() {
    std::vector<std::string> Out;
    for (Shard& S : Shards) {
        std::lock_guard<std::mutex> Guard(S.Lock);
        for (IrpHeader* Header : S.Live) {
            DescribeLiveIrp(Header, Out);
        }
    }
    return Out;
}

std::vector<std::string> DescribeIrpsOnDriver(PDRIVER_OBJECT Driver) {
    std::vector<std::string> Out;
    for (Shard& S : Shards) {
        std::lock_guard<std::mutex> Guard(S.Lock);
        for (IrpHeader* Header : S.Live) {
            PIRP Irp = IrpOfHeader(Header);
            if ((Header->Gate.load() & GateCompleted) || Irp->CurrentLocation < 1 ||
                Irp->CurrentLocation > Irp->StackCount) {
                continue;
            }
            PDEVICE_OBJECT Device = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            if (Device != nullptr && Device->DriverObject == Driver) {
                Out.push_back(DescribeIrp(Irp));
            }
        }
    }
    return Out;
}

void ResetIrps() {
    Resets.fetch_add(1);
    for (Shard& S : Shards) {
        std::lock_guard<std::mutex> Guard(S.Lock);
        // Live IRPs at a reset were reported already; their memory goes now.
        for (IrpHeader* Header : S.Live) {
            if (Header->Poisoned) {
                HOSTED_UNPOISON(IrpOfHeader(Header), BodySize(Header));
                Header->Poisoned = false;
            }
            ReleaseBlock(Header);
        }
        S.Live.clear();
        for (IrpHeader* Header : S.Quarantined) {
            ReleaseBlock(Header);
        }
        S.Quarantined.clear();
        S.QuarantineOrder.clear();
        S.PinnedOut.clear();
    }
}

// Frees an IRP whose final stage has run, into the quarantine.
void ReleaseIrp(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    for (uint64_t Ticket : Header->UserRanges) {
        UnregisterUserRange(Ticket);
    }
    Header->UserRanges.clear();
    PKTHREAD Thread = Header->Thread;
    bool Checks = verifier::ExtraChecks();
    {
        Shard& S = ShardOf(Header);
        std::lock_guard<std::mutex> Guard(S.Lock);
        // The registry's node moves from one set to the other.
        auto Node = S.Live.extract(Header);
        Header->State = IrpState::Freed;
        if (Header->Shadow != nullptr && Checks) {
            Header->Poisoned = true;
            PoisonBody(Header);
        } else {
            // Poison what a late user would read: the stack pointer and the type.
            Irp->Type = 0;
            Irp->CurrentLocation = (CHAR)(Irp->StackCount + 2);
        }
        if (Node.empty()) {
            S.Quarantined.insert(Header);
        } else {
            S.Quarantined.insert(std::move(Node));
        }
        // A pinned IRP is still looked at by whoever pinned it, which must
        // find it freed, not handed out again.
        if (!Checks && !CacheGone && Header->Shadow == nullptr && Header->Pins.load() == 0 &&
            Cache.Count < CachedIrps) {
            Cache.Kept[Cache.Count++] = {Header, Resets.load(), Header->AllocatedStackSize};
        } else {
            S.QuarantineOrder.push_back(Header);
            TrimQuarantineLocked(S);
        }
    }
    // Last: the thread record may go with this reference.
    if (Thread != nullptr) {
        ObfDereferenceObject(Thread);
    }
}

} // namespace hosted::io::internal

using namespace hosted::io::internal;

USHORT IoSizeOfIrp(CCHAR StackSize) {
    return (USHORT)(sizeof(IRP) + (StackSize > 0 ? StackSize : 0) * sizeof(IO_STACK_LOCATION));
}

namespace {

void InitializeIrp(PIRP Irp, CCHAR StackSize) {
    memset(Irp, 0, IoSizeOfIrp(StackSize));
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = IoSizeOfIrp(StackSize);
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = (CHAR)(StackSize + 1);
    Irp->ApcEnvironment = 0;
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<char*>(Irp) + sizeof(IRP)) +
        StackSize;
}

} // namespace

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    return hosted::io::internal::AllocateIrp(StackSize, true);
}

namespace {

// An IRP of StackSize locations that the calling thread kept, live again;
// nullptr when it keeps none.
PIRP TakeCachedIrp(CCHAR StackSize) {
    // IRPs kept before a reset were released by it: dropped unread.
    uint64_t Now = Resets.load();
    size_t Valid = 0;
    for (size_t At = 0; At < Cache.Count; ++At) {
        if (Cache.Kept[At].Reset == Now) {
            Cache.Kept[Valid++] = Cache.Kept[At];
        }
    }
    Cache.Count = Valid;
    for (size_t At = Cache.Count; At-- > 0;) {
        if (Cache.Kept[At].StackSize != StackSize) {
            continue;
        }
        IrpHeader* Header = Cache.Kept[At].Header;
        Cache.Kept[At] = Cache.Kept[--Cache.Count];
        Shard& S = ShardOf(Header);
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (Resets.load() != Now) {
            // A reset began meanwhile: it releases every kept IRP.
            Cache.Count = 0;
            return nullptr;
        }
        auto Node = S.Quarantined.extract(Header);
        Header->~IrpHeader();
        new (Header) IrpHeader{};
        Header->Magic = IrpMagic;
        Header->State = IrpState::Live;
        Header->AllocatedStackSize = StackSize;
        PIRP Irp = IrpOfHeader(Header);
        InitializeIrp(Irp, StackSize);
        if (Node.empty()) {
            S.Live.insert(Header);
        } else {
            S.Live.insert(std::move(Node));
        }
        return Irp;
    }
    return nullptr;
}

} // namespace

PIRP hosted::io::internal::AllocateIrp(CCHAR StackSize, bool Injectable) {
    NTSTATUS Ignored;
    if ((Injectable && hosted::fault::ShouldFail("IoAllocateIrp", &Ignored)) || StackSize < 0) {
        return nullptr;
    }
    if (!hosted::verifier::ExtraChecks() && !CacheGone) {
        if (PIRP Irp = TakeCachedIrp(StackSize)) {
            return Irp;
        }
    }
    size_t Body = IoSizeOfIrp(StackSize);
    bool Shadowed = hosted::verifier::ExtraChecks();
    size_t Bytes = HeaderRoom + Body + (Shadowed ? Body : 0);
    void* Block = ::operator new(Bytes, std::align_val_t(16), std::nothrow);
    if (Block == nullptr) {
        return nullptr;
    }
    IrpHeader* Header = new (Block) IrpHeader{};
    Header->Magic = IrpMagic;
    Header->State = IrpState::Live;
    Header->AllocatedStackSize = StackSize;
    Header->Shadow = Shadowed ? static_cast<char*>(Block) + HeaderRoom + Body : nullptr;
    PIRP Irp = IrpOfHeader(Header);
    InitializeIrp(Irp, StackSize);
    Shard& S = ShardOf(Header);
    std::lock_guard<std::mutex> Guard(S.Lock);
    // A block of the quarantine released just now may come back at the same
    // address: it is live again.
    S.Live.insert(Header);
    return Irp;
}

void IoFreeIrp(PIRP Irp) {
    if (!CheckLiveIrp("IoFreeIrp", Irp)) {
        return;
    }
    if (IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        hosted::verifier::Report("IoFreeIrp", Irp, "IRP", "freed with a cancel routine still set");
    }
    ReleaseIrp(Irp);
}

void IoReuseIrp(PIRP Irp, NTSTATUS Status) {
    if (!CheckLiveIrp("IoReuseIrp", Irp)) {
        return;
    }
    IrpHeader* Header = HeaderOf(Irp);
    UCHAR AllocationFlags = Irp->AllocationFlags;
    InitializeIrp(Irp, Header->AllocatedStackSize);
    Header->PendingRules.store(0);
    Irp->AllocationFlags = AllocationFlags;
    Irp->IoStatus.Status = Status;
}

PEPROCESS IoGetRequestorProcess(PIRP Irp) {
    return Irp != nullptr ? HeaderOf(Irp)->Process : nullptr;
}

ULONG IoGetRequestorProcessId(PIRP Irp) {
    PEPROCESS Process = IoGetRequestorProcess(Irp);
    return Process != nullptr ? hosted::ps::ProcessId(Process) : 0;
}

BOOLEAN IoIsOperationSynchronous(PIRP Irp) {
    // IRP_SYNCHRONOUS_PAGING_IO shares its bit with IRP_INPUT_OPERATION, so
    // it counts only on paging I/O.
    if (Irp->Flags & IRP_PAGING_IO) {
        return (Irp->Flags & IRP_SYNCHRONOUS_PAGING_IO) ? TRUE : FALSE;
    }
    if (Irp->Flags & IRP_SYNCHRONOUS_API) {
        return TRUE;
    }
    PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return (FileObject != nullptr && (FileObject->Flags & FO_SYNCHRONOUS_IO)) ? TRUE : FALSE;
}

namespace {
thread_local PIRP TopLevelIrp = nullptr;
}

PIRP IoGetTopLevelIrp() {
    return TopLevelIrp;
}
void IoSetTopLevelIrp(PIRP Irp) {
    TopLevelIrp = Irp;
}
