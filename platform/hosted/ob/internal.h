// Inner declarations of the hosted object manager: the hidden header before
// every object body, handle tables, and the hosted process record behind
// PEPROCESS. Shared by the files of platform/hosted/ob (and read by ke for
// the process a thread acts for).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hosted/object.h"
#include "hosted/process.h"

namespace hosted::ob::internal {

constexpr uint32_t LiveObject = 0x4A424F4C; // "LOBJ"
constexpr uint32_t DeadObject = 0x4A424F44; // "DOBJ"

struct ObjectHeader {
    uint32_t Magic;
    bool Permanent; // a name that stays when the last handle closes
    POBJECT_TYPE Type;
    std::atomic<LONG_PTR> PointerCount;
    std::atomic<LONG_PTR> HandleCount;
    // Namespace fields, guarded by the namespace lock.
    PVOID Directory;     // directory body holding the name, or NULL
    std::u16string Leaf; // the name within Directory, as given
};

constexpr size_t HeaderSize = (sizeof(ObjectHeader) + 15) & ~size_t(15);

inline ObjectHeader* HeaderOf(PVOID Body) {
    return reinterpret_cast<ObjectHeader*>(static_cast<char*>(Body) - HeaderSize);
}
inline PVOID BodyOf(ObjectHeader* Header) {
    return reinterpret_cast<char*>(Header) + HeaderSize;
}

// Checks the magic of Body's header; reports Call and returns NULL when it
// is not a live object.
ObjectHeader* LiveHeader(const char* Call, PVOID Body);
std::string Describe(PVOID Body);

struct HandleEntry {
    PVOID Body = nullptr;
    ACCESS_MASK Access = 0;
    ULONG Attributes = 0;
};

struct HandleTable {
    std::mutex Lock;
    std::vector<HandleEntry> Entries; // index i is handle (i + 1) * 4
    std::vector<ULONG> Free;
};

// Kernel handles carry these high bits, as on 64-bit Windows, so that a
// kernel handle is told apart from a process's handle by its value alone.
constexpr ULONG_PTR KernelHandleBits = 0xFFFFFFFF80000000ull;
inline bool IsKernelHandle(HANDLE Handle) {
    return (reinterpret_cast<ULONG_PTR>(Handle) & KernelHandleBits) == KernelHandleBits &&
           reinterpret_cast<LONG_PTR>(Handle) < -2;
}

// The namespace's own names (directories and the links between them) that
// listings of leftovers skip.
bool IsBuiltInName(const std::u16string& Path);
std::u16string FullName(PVOID Body);
std::u16string Upcase(const std::u16string& Text);
// Removes the name of an object whose last handle closed, unless permanent.
void NameLostLastHandle(PVOID Body);

// The target text of a symbolic link object.
std::u16string LinkTarget(PVOID Link);
PVOID NewSymbolicLink(const std::u16string& Target);
std::u16string ToString(PCUNICODE_STRING Text);

void ResetNamespace();
NTSTATUS InsertNameWith(PCUNICODE_STRING Name, PVOID Body, bool Permanent);
// Clears the permanent mark; the name goes now or when the last handle closes.
void MakeTemporary(PVOID Body);
void ForgetHandleTable(HandleTable& Table);
void ResetProcesses();
void ObjectLeaks(std::vector<std::string>& Leaks);
void HandleLeaks(HandleTable& Table, std::vector<std::string>& Leaks);
void ProcessLeaks(std::vector<std::string>& Leaks);
void LinkLeaks(std::vector<std::string>& Leaks);
// Every live object, for leak listings.
std::vector<PVOID> LiveObjects();

HandleTable& TableOf(PEPROCESS Process);
// The table a new handle goes to: the kernel's (NULL) for OBJ_KERNEL_HANDLE
// or a caller acting for the system process, else the caller's process.
PEPROCESS HandleTableFor(ULONG Attributes);

} // namespace hosted::ob::internal

// The hosted process record. The dispatcher header comes first so that a
// PEPROCESS is waitable (signalled once the process has ended).
struct _KPROCESS {
    DISPATCHER_HEADER Header;
    ULONG Id;
    bool System;
    std::atomic<bool> Terminating;
    std::string Name;
    hosted::ob::internal::HandleTable Handles;
};
