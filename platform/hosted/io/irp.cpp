// IRP allocation and the registry of live IRPs. Each IRP is allocated with
// a hosted header in front of it; the registry knows every IRP not yet
// freed, so the verifier can name requests that were never completed, and
// freed IRPs stay in a short quarantine so that completing or freeing one
// again is reported instead of touching reused memory. With the extra
// checks on, a completed IRP's body is poisoned from its hand-over to its
// final stage and again once freed: filled with a pattern that is checked
// when the body comes back into use (a write after completion or after the
// free is reported), and in AddressSanitizer builds poisoned as well, so
// that any access faults where it is made.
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
constexpr size_t QuarantineDepth = 512;
// The IRP follows the header at a 16-byte boundary.
constexpr size_t HeaderRoom = (sizeof(IrpHeader) + 15) & ~size_t(15);
// What a poisoned body holds.
constexpr unsigned char PoisonByte = 0xFB;

std::mutex RegistryLock;
std::unordered_set<IrpHeader*> Live;
std::unordered_set<IrpHeader*> Quarantined;
std::deque<IrpHeader*> QuarantineOrder;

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

// Called with RegistryLock held.
void TrimQuarantineLocked() {
    size_t Scanned = 0;
    while (QuarantineOrder.size() > QuarantineDepth && Scanned < QuarantineOrder.size()) {
        IrpHeader* Oldest = QuarantineOrder.front();
        QuarantineOrder.pop_front();
        if (Oldest->Pins.load() != 0) {
            QuarantineOrder.push_back(Oldest);
            ++Scanned;
            continue;
        }
        Quarantined.erase(Oldest);
        ReleaseBlock(Oldest);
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
    IrpHeader* Header = HeaderOf(Irp);
    std::lock_guard<std::mutex> Guard(RegistryLock);
    if (Live.count(Header) != 0) {
        if (Header->Gate.load() & GateCompleted) {
            verifier::Report(Call, Irp, "IRP",
                             "the IRP was already completed (its final stage has not run yet): " +
                                 DescribeIrp(Irp));
            return false;
        }
        return true;
    }
    if (Quarantined.count(Header) != 0) {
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
    std::lock_guard<std::mutex> Guard(RegistryLock);
    for (IrpHeader* Header : Live) {
        Visit(IrpOfHeader(Header));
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
    std::lock_guard<std::mutex> Guard(RegistryLock);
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
    {
        std::lock_guard<std::mutex> Guard(RegistryLock);
        for (IrpHeader* Header : Live) {
            if (!(Header->Gate.load() & GateCompleted) && Match(IrpOfHeader(Header), Context)) {
                Header->Pins.fetch_add(1);
                Picked.push_back(Header);
            }
        }
    }
    for (IrpHeader* Header : Picked) {
        bool StillLive;
        {
            std::lock_guard<std::mutex> Guard(RegistryLock);
            StillLive = Header->State == IrpState::Live;
        }
        // A request completed meanwhile is left alone; its memory is pinned.
        if (StillLive) {
            Visit(IrpOfHeader(Header), Context);
        }
    }
    std::lock_guard<std::mutex> Guard(RegistryLock);
    for (IrpHeader* Header : Picked) {
        Header->Pins.fetch_sub(1);
    }
    TrimQuarantineLocked();
}

void CheckQuarantine() {
    std::lock_guard<std::mutex> Guard(RegistryLock);
    for (IrpHeader* Header : Quarantined) {
        if (Header->Poisoned) {
            UnpoisonBody(Header, "after it was freed");
            PoisonBody(Header);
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
    std::lock_guard<std::mutex> Guard(RegistryLock);
    return HeaderOf(Irp)->State == IrpState::Freed;
}

std::vector<std::string> DescribeLiveIrps() {
    std::vector<std::string> Out;
    std::lock_guard<std::mutex> Guard(RegistryLock);
    for (IrpHeader* Header : Live) {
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
    return Out;
}

std::vector<std::string> DescribeIrpsOnDriver(PDRIVER_OBJECT Driver) {
    std::vector<std::string> Out;
    std::lock_guard<std::mutex> Guard(RegistryLock);
    for (IrpHeader* Header : Live) {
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
    return Out;
}

void ResetIrps() {
    std::lock_guard<std::mutex> Guard(RegistryLock);
    // Live IRPs at a reset were reported already; their memory goes now.
    for (IrpHeader* Header : Live) {
        if (Header->Poisoned) {
            HOSTED_UNPOISON(IrpOfHeader(Header), BodySize(Header));
            Header->Poisoned = false;
        }
        ReleaseBlock(Header);
    }
    Live.clear();
    for (IrpHeader* Header : Quarantined) {
        ReleaseBlock(Header);
    }
    Quarantined.clear();
    QuarantineOrder.clear();
}

// Frees an IRP whose final stage has run, into the quarantine.
void ReleaseIrp(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    for (uint64_t Ticket : Header->UserRanges) {
        UnregisterUserRange(Ticket);
    }
    Header->UserRanges.clear();
    PKTHREAD Thread = Header->Thread;
    {
        std::lock_guard<std::mutex> Guard(RegistryLock);
        Live.erase(Header);
        Header->State = IrpState::Freed;
        if (Header->Shadow != nullptr && verifier::ExtraChecks()) {
            Header->Poisoned = true;
            PoisonBody(Header);
        } else {
            // Poison what a late user would read: the stack pointer and the type.
            Irp->Type = 0;
            Irp->CurrentLocation = (CHAR)(Irp->StackCount + 2);
        }
        Quarantined.insert(Header);
        QuarantineOrder.push_back(Header);
        TrimQuarantineLocked();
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

PIRP hosted::io::internal::AllocateIrp(CCHAR StackSize, bool Injectable) {
    NTSTATUS Ignored;
    if ((Injectable && hosted::fault::ShouldFail("IoAllocateIrp", &Ignored)) || StackSize < 0) {
        return nullptr;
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
    std::lock_guard<std::mutex> Guard(RegistryLock);
    Live.insert(Header);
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
