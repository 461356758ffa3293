// IRP allocation and the registry of live IRPs. Each IRP is allocated with
// a hosted header in front of it; the registry knows every IRP not yet
// freed, so the verifier can name requests that were never completed, and
// freed IRPs stay in a short quarantine so that completing or freeing one
// again is reported instead of touching reused memory.
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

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

std::mutex RegistryLock;
std::unordered_set<IrpHeader*> Live;
std::unordered_set<IrpHeader*> Quarantined;
std::deque<IrpHeader*> QuarantineOrder;

void ReleaseBlock(IrpHeader* Header) {
    Header->~IrpHeader();
    ::operator delete(Header, std::align_val_t(16));
}

// Called with RegistryLock held.
void TrimQuarantineLocked() {
    size_t Scanned = 0;
    while (QuarantineOrder.size() > QuarantineDepth && Scanned < QuarantineOrder.size()) {
        IrpHeader* Oldest = QuarantineOrder.front();
        QuarantineOrder.pop_front();
        if (Oldest->Pins != 0) {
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
        return true;
    }
    if (Quarantined.count(Header) != 0) {
        verifier::Report(Call, Irp, "IRP", "the IRP was already completed or freed");
    } else {
        verifier::Report(Call, Irp, "IRP", "not an IRP allocated by the I/O manager");
    }
    return false;
}

void PublishUserCall(PIRP Irp) {
    // Under the registry lock, which the cancel sweeps hold while they read
    // the header: whatever was written before this is seen by them whole.
    std::lock_guard<std::mutex> Guard(RegistryLock);
    HeaderOf(Irp)->FromUserCall = true;
}

std::string DescribeIrp(PIRP Irp) {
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
    IrpHeader* Header = HeaderOf(Irp);
    if (Header->Process != nullptr) {
        Out += " from process " + std::to_string(hosted::ps::ProcessId(Header->Process));
    }
    return Out;
}

void ForEachLiveIrp(bool (*Match)(PIRP Irp, void* Context), void (*Visit)(PIRP Irp, void* Context),
                    void* Context) {
    std::vector<IrpHeader*> Picked;
    {
        std::lock_guard<std::mutex> Guard(RegistryLock);
        for (IrpHeader* Header : Live) {
            if (Match(IrpOfHeader(Header), Context)) {
                ++Header->Pins;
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
        --Header->Pins;
    }
    TrimQuarantineLocked();
}

std::vector<std::string> DescribeLiveIrps() {
    std::vector<std::string> Out;
    std::lock_guard<std::mutex> Guard(RegistryLock);
    for (IrpHeader* Header : Live) {
        Out.push_back(DescribeIrp(IrpOfHeader(Header)) + " was never completed or freed");
    }
    return Out;
}

std::vector<std::string> DescribeIrpsOnDriver(PDRIVER_OBJECT Driver) {
    std::vector<std::string> Out;
    std::lock_guard<std::mutex> Guard(RegistryLock);
    for (IrpHeader* Header : Live) {
        PIRP Irp = IrpOfHeader(Header);
        if (Irp->CurrentLocation < 1 || Irp->CurrentLocation > Irp->StackCount) {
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
        ReleaseBlock(Header);
    }
    Live.clear();
    for (IrpHeader* Header : Quarantined) {
        ReleaseBlock(Header);
    }
    Quarantined.clear();
    QuarantineOrder.clear();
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
    size_t Bytes = HeaderRoom + IoSizeOfIrp(StackSize);
    void* Block = ::operator new(Bytes, std::align_val_t(16), std::nothrow);
    if (Block == nullptr) {
        return nullptr;
    }
    IrpHeader* Header = new (Block) IrpHeader{};
    Header->Magic = IrpMagic;
    Header->State = IrpState::Live;
    Header->AllocatedStackSize = StackSize;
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
    IrpHeader* Header = HeaderOf(Irp);
    if (IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        hosted::verifier::Report("IoFreeIrp", Irp, "IRP", "freed with a cancel routine still set");
    }
    for (uint64_t Ticket : Header->UserRanges) {
        UnregisterUserRange(Ticket);
    }
    Header->UserRanges.clear();
    std::lock_guard<std::mutex> Guard(RegistryLock);
    Live.erase(Header);
    Header->State = IrpState::Freed;
    // Poison what a late user would read: the stack pointer and the type.
    Irp->Type = 0;
    Irp->CurrentLocation = (CHAR)(Irp->StackCount + 2);
    Quarantined.insert(Header);
    QuarantineOrder.push_back(Header);
    TrimQuarantineLocked();
}

void IoReuseIrp(PIRP Irp, NTSTATUS Status) {
    if (!CheckLiveIrp("IoReuseIrp", Irp)) {
        return;
    }
    IrpHeader* Header = HeaderOf(Irp);
    UCHAR AllocationFlags = Irp->AllocationFlags;
    InitializeIrp(Irp, Header->AllocatedStackSize);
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
