// Memory descriptor lists. An MDL describes a caller's buffer; probing and
// locking checks, for a user-mode buffer, that the range is valid memory of
// the current process (raising STATUS_ACCESS_VIOLATION when not) and marks
// the pages locked; mapping gives the buffer's system address: for a
// request's user view (user_views.cpp) the second mapping of its pages,
// otherwise the buffer itself. A buffer in a mapped view is the memory
// manager's: locking reads its absent pages in and pins them, and the
// system address is the kernel's own mapping of those pages. Live MDLs are
// counted so that one never freed is reported.
#include <mutex>
#include <new>
#include <unordered_map>

#include "hosted/fault.h"
#include "hosted/sections.h"
#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

// Keeps a table of live MDLs and moves each one through states held in its MdlFlags. IoAllocateMdl
// enters an MDL with no pin record, MmProbeAndLockPages stores one for view memory, MmUnlockPages
// takes it back out, and IoFreeMdl removes the entry. Mapping needs pages locked first, or an MDL
// built for nonpaged pool; unlocking also unmaps. MdlsLock covers the table alone, not the MDLs'
// own fields, and pins are released after it is dropped.
std::mutex MdlsLock;
// Live MDLs and the view pages each has locked (NULL when none).
std::unordered_map<PMDL, hosted::mm::PinnedPages*> Mdls;

// Frame numbers here are the buffer's own address shifted right by PAGE_SHIFT. With 4 KB pages,
// StartVa 0x12345000, byte offset 0xF00 and ByteCount 0x200 span two pages, so the array gets
// 0x12345 and 0x12346.
void FillFrames(PMDL Mdl) {
    PPFN_NUMBER Frames = MmGetMdlPfnArray(Mdl);
    ULONG Pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(Mdl), Mdl->ByteCount);
    uintptr_t Page = reinterpret_cast<uintptr_t>(Mdl->StartVa) >> PAGE_SHIFT;
    for (ULONG I = 0; I < Pages; ++I) {
        Frames[I] = Page + I;
    }
}

// The lookup compares the pointer alone, so a stale address can be tested without reading it.
// Report runs while MdlsLock is held, so it must not come back into this table.
bool CheckLiveMdl(const char* Call, PMDL Mdl) {
    std::lock_guard<std::mutex> Guard(MdlsLock);
    if (Mdl != nullptr && Mdls.count(Mdl) != 0) {
        return true;
    }
    verifier::Report(Call, Mdl, "MDL", "not an MDL from IoAllocateMdl, or already freed");
    return false;
}

} // namespace

std::vector<std::string> DescribeLiveMdls() {
    std::vector<std::string> Out;
    std::lock_guard<std::mutex> Guard(MdlsLock);
    // ByteCount is read from the MDL itself, which is why an entry has to leave the table before
    // its memory is freed.
    for (auto& [Mdl, Pinned] : Mdls) {
        Out.push_back("MDL over " + std::to_string(Mdl->ByteCount) + " bytes never freed");
    }
    return Out;
}

// Any MDL pointer kept elsewhere, such as in an IRP, dangles after this.
void ResetMdls() {
    std::lock_guard<std::mutex> Guard(MdlsLock);
    for (auto& [Mdl, Pinned] : Mdls) {
        ::operator delete(Mdl);
    }
    Mdls.clear();
}

} // namespace hosted::io::internal

using namespace hosted::io::internal;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp) {
    NTSTATUS Ignored;
    if (hosted::fault::ShouldFail("IoAllocateMdl", &Ignored)) {
        return nullptr;
    }
    // The frame count must fit the MDL and the end must not wrap.
    if (Length == 0 || Length > MAXULONG - PAGE_SIZE ||
        reinterpret_cast<uintptr_t>(VirtualAddress) + Length <
            reinterpret_cast<uintptr_t>(VirtualAddress)) {
        return nullptr;
    }
    // The size depends on the address as well as the length: there is one frame entry for each
    // page touched, and FillFrames later writes them all.
    SIZE_T Bytes = MmSizeOfMdl(VirtualAddress, Length);
    auto* Mdl = static_cast<PMDL>(::operator new(Bytes, std::nothrow));
    if (Mdl == nullptr) {
        return nullptr;
    }
    MmInitializeMdl(Mdl, VirtualAddress, Length);
    {
        std::lock_guard<std::mutex> Guard(MdlsLock);
        Mdls[Mdl] = nullptr;
    }
    if (Irp != nullptr) {
        // A secondary MDL goes to the end of the IRP's chain; with no chain yet it becomes the
        // first. A primary one replaces MdlAddress, and the chain that was there is not freed.
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            Irp->MdlAddress = Mdl;
        } else {
            PMDL Last = Irp->MdlAddress;
            while (Last->Next != nullptr) {
                Last = Last->Next;
            }
            Last->Next = Mdl;
        }
    }
    return Mdl;
}

void IoFreeMdl(PMDL Mdl) {
    if (!CheckLiveMdl("IoFreeMdl", Mdl)) {
        return;
    }
    // Reported but not refused: the pins are still released and the memory freed below.
    if ((Mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
        hosted::verifier::Report("IoFreeMdl", Mdl, "MDL", "freed while its pages are locked");
    }
    hosted::mm::PinnedPages* Pinned = nullptr;
    {
        std::lock_guard<std::mutex> Guard(MdlsLock);
        // Used without a test because CheckLiveMdl has just found the entry, so the caller must be
        // the only one freeing this MDL.
        auto It = Mdls.find(Mdl);
        Pinned = It->second;
        Mdls.erase(It);
    }
    hosted::mm::UnlockViewPages(Pinned);
    ::operator delete(Mdl);
}

// The buffer counts as mapped at its own address from here on. The flag makes mapping return that
// address at once and makes MmProbeAndLockPages refuse the MDL, so it is never locked or unlocked.
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->Process = nullptr;
    FillFrames(MemoryDescriptorList);
}

// Failure is raised, not returned, and before the frames and flags are set, so an MDL whose probe
// raised is still unlocked and needs only IoFreeMdl.
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                         LOCK_OPERATION Operation) {
    PMDL Mdl = MemoryDescriptorList;
    if (Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) {
        hosted::verifier::Report("MmProbeAndLockPages", Mdl, "MDL", "pages already locked");
        return;
    }
    PVOID Address = MmGetMdlVirtualAddress(Mdl);
    if (AccessMode == UserMode) {
        CheckUserContext("MmProbeAndLockPages", Address, Mdl->ByteCount);
        // The range is checked against the current process, so a user buffer must be locked in the
        // context of the process that owns it.
        if (!IsUserRange(PsGetCurrentProcess(), Address, Mdl->ByteCount)) {
            ExRaiseStatus(STATUS_ACCESS_VIOLATION);
        }
        Mdl->Process = PsGetCurrentProcess();
    } else if (Address == nullptr) {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    // Only memory the arena holds is pinned. For other buffers the table entry stays NULL and
    // locking amounts to the frames and flags.
    if (hosted::mm::ArenaHolds(Address, Mdl->ByteCount)) {
        hosted::mm::PinnedPages* Pinned = nullptr;
        // Kernel callers pass no process. Anything but IoReadAccess asks for write access, so
        // IoModifyAccess counts as a write too.
        NTSTATUS Status =
            hosted::mm::LockViewPages(AccessMode == UserMode ? PsGetCurrentProcess() : nullptr,
                                      Address, Mdl->ByteCount, Operation != IoReadAccess, &Pinned);
        if (!NT_SUCCESS(Status)) {
            ExRaiseStatus(Status);
        }
        std::lock_guard<std::mutex> Guard(MdlsLock);
        Mdls[Mdl] = Pinned;
    }
    FillFrames(Mdl);
    Mdl->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess) {
        Mdl->MdlFlags |= MDL_WRITE_OPERATION;
    }
}

// Only the flag and the address are dropped, since mapping created nothing that has to be torn
// down; the pages stay locked.
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    if (!(MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
        hosted::verifier::Report("MmUnmapLockedPages", MemoryDescriptorList, "MDL",
                                 "the MDL is not mapped");
        return;
    }
    MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    MemoryDescriptorList->MappedSystemVa = nullptr;
}

void MmUnlockPages(PMDL MemoryDescriptorList) {
    if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)) {
        hosted::verifier::Report("MmUnlockPages", MemoryDescriptorList, "MDL",
                                 "the pages are not locked");
        return;
    }
    if (MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        MmUnmapLockedPages(MemoryDescriptorList->MappedSystemVa, MemoryDescriptorList);
    }
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
    // The record is taken out and cleared under the lock, so a later IoFreeMdl finds NULL and does
    // not release the same pins twice.
    hosted::mm::PinnedPages* Pinned = nullptr;
    {
        std::lock_guard<std::mutex> Guard(MdlsLock);
        auto It = Mdls.find(MemoryDescriptorList);
        if (It != Mdls.end()) {
            Pinned = It->second;
            It->second = nullptr;
        }
    }
    hosted::mm::UnlockViewPages(Pinned);
}

// Mapping again returns the address of the first mapping. Failure gives NULL whatever
// BugCheckOnFailure says, so callers must test the result.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
    PMDL Mdl = MemoryDescriptorList;
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    if (!(Mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        hosted::verifier::Report("MmMapLockedPagesSpecifyCache", Mdl, "MDL",
                                 "mapping an MDL whose pages are not locked");
        return nullptr;
    }
    NTSTATUS Ignored;
    // User-mode mappings are not provided; the fault injector is asked only for kernel ones.
    if (AccessMode != KernelMode ||
        hosted::fault::ShouldFail("MmMapLockedPagesSpecifyCache", &Ignored)) {
        return nullptr;
    }
    // A user view's pages have a second mapping: that is the system address.
    PVOID System = SystemAddressOf(MmGetMdlVirtualAddress(Mdl));
    {
        // A pin record takes precedence over the address found above, because pinned view pages
        // have a system address of their own.
        std::lock_guard<std::mutex> Guard(MdlsLock);
        auto It = Mdls.find(Mdl);
        if (It != Mdls.end() && It->second != nullptr) {
            System = hosted::mm::SystemAddressOf(It->second);
        }
    }
    Mdl->MappedSystemVa = System;
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return Mdl->MappedSystemVa;
}

PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode) {
    return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, MmCached, nullptr, TRUE,
                                        HighPagePriority);
}
