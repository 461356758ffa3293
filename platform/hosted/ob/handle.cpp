// Handle tables: one per process, the system process's being the kernel's
// own (kernel handles carry the high bits 0xFFFFFFFF8... as on 64-bit
// Windows). A handle holds one reference and counts in the object's handle
// count; closing it runs the type's CloseHandle with the handles left, so
// the last close of a file object sends cleanup. Also the driver-facing
// calls over handles: ObReferenceObjectByHandle (type and access checks),
// ObOpenObjectByPointer, ZwWaitForSingleObject and ZwClose.
#include "hosted/fault.h"
#include "hosted/ke.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::ob::internal;

namespace {

// These two values stand for the caller's own process and thread. They have no table entry, and
// IsKernelHandle excludes them although their high bits are set.
HANDLE const CurrentProcessHandle = reinterpret_cast<HANDLE>(LONG_PTR(-1));
HANDLE const CurrentThreadHandle = reinterpret_cast<HANDLE>(LONG_PTR(-2));

bool IsPseudoHandle(HANDLE Handle) {
    return Handle == CurrentProcessHandle || Handle == CurrentThreadHandle;
}

// Turns generic rights into the type's own. A type whose GenericAll is zero has no mapping and
// keeps the generic bits. InsertHandle and the user-mode check in ObReferenceObjectByHandle both
// use this, so granted and wanted rights are compared in the same form.
ACCESS_MASK MapGeneric(POBJECT_TYPE Type, ACCESS_MASK Access) {
    ACCESS_MASK mapped =
        Access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    bool typed = Type->GenericAll != 0;
    if (Access & GENERIC_READ) {
        mapped |= typed ? Type->GenericRead : GENERIC_READ;
    }
    if (Access & GENERIC_WRITE) {
        mapped |= typed ? Type->GenericWrite : GENERIC_WRITE;
    }
    if (Access & GENERIC_EXECUTE) {
        mapped |= typed ? Type->GenericExecute : GENERIC_EXECUTE;
    }
    // MAXIMUM_ALLOWED is treated as a request for everything. For a type without a mapping the
    // generic read, write and execute bits are included, so that a later check for one of them
    // passes.
    if (Access & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        mapped |= typed ? Type->GenericAll
                        : ACCESS_MASK(STANDARD_RIGHTS_ALL | 0xFFFF | GENERIC_READ | GENERIC_WRITE |
                                      GENERIC_EXECUTE);
    }
    return mapped;
}

// Inverse of EncodeHandle: 8 gives index 1, and so does 0xFFFFFFFF80000008 once the kernel bits
// are removed. Zero is refused because index 0 is encoded as 4, so a null handle never names an
// entry.
bool DecodeHandle(HANDLE Handle, ULONG* Index) {
    auto value = reinterpret_cast<ULONG_PTR>(Handle);
    ULONG_PTR low = IsKernelHandle(Handle) ? (value & ~KernelHandleBits) : value;
    if (low == 0 || (low & 3) != 0 || low > 0x7FFFFFFF) {
        return false;
    }
    *Index = ULONG(low / 4 - 1);
    return true;
}

HANDLE EncodeHandle(bool Kernel, ULONG Index) {
    ULONG_PTR value = ULONG_PTR(Index + 1) * 4;
    return reinterpret_cast<HANDLE>(Kernel ? (value | KernelHandleBits) : value);
}

// The table a handle value belongs to when used by Process (NULL = system).
PEPROCESS OwnerFor(PEPROCESS Process, HANDLE Handle) {
    if (IsKernelHandle(Handle) || Process == nullptr) {
        return hosted::ps::SystemProcess();
    }
    return Process;
}

// After Take the caller owns the table's reference and handle count and must pass the entry to
// CloseEntry. After Reference it owns one extra reference and must drop it.
enum class Use { Take, Reference };

// Finds Handle in Owner's table. Take removes the entry; Reference leaves it
// and adds the caller's reference under the table lock, so that a close on
// another thread cannot drop the object in between.
bool UseEntry(PEPROCESS Owner, HANDLE Handle, Use How, HandleEntry* Out) {
    ULONG index;
    if (!DecodeHandle(Handle, &index)) {
        return false;
    }
    // A small handle never names the kernel's table, and a kernel handle
    // only that table.
    if (IsKernelHandle(Handle) != (Owner == hosted::ps::SystemProcess())) {
        return false;
    }
    HandleTable& table = TableOf(Owner);
    std::lock_guard guard(table.Lock);
    // A closed slot stays in the vector with a null Body, so both tests are needed to recognise a
    // handle that is not open.
    if (index >= table.Entries.size() || table.Entries[index].Body == nullptr) {
        return false;
    }
    *Out = table.Entries[index];
    if (How == Use::Take) {
        // Clearing the slot under the lock lets only one of two racing closes succeed. The slot
        // may then be reused, so an old handle value can later name another object.
        table.Entries[index] = HandleEntry{};
        table.Free.push_back(index);
    } else {
        ObfReferenceObject(Out->Body);
    }
    return true;
}

// Runs without the table lock. The reference is dropped last because the type's callback and the
// name removal still need the body. With two handles open, the first close passes 1 to the
// callback; the second passes 0 and then removes the name.
void CloseEntry(PEPROCESS Owner, const HandleEntry& Entry) {
    ObjectHeader* h = HeaderOf(Entry.Body);
    LONG_PTR left = h->HandleCount.fetch_sub(1) - 1;
    if (h->Type->CloseHandle != nullptr) {
        // The clamp keeps a negative count from turning into a huge unsigned one.
        h->Type->CloseHandle(Entry.Body, Owner, ULONG(left < 0 ? 0 : left));
    }
    if (left == 0) {
        NameLostLastHandle(Entry.Body);
    }
    ObfDereferenceObject(Entry.Body);
}

} // namespace

namespace hosted::ob::internal {

// A null result means the system process, whose table is the kernel's; InsertHandle and TableOf
// both read null that way.
PEPROCESS HandleTableFor(ULONG Attributes) {
    PEPROCESS current = PsGetCurrentProcess();
    if ((Attributes & OBJ_KERNEL_HANDLE) != 0 || current == hosted::ps::SystemProcess()) {
        return nullptr;
    }
    return current;
}

HandleTable& TableOf(PEPROCESS Process) {
    return (Process == nullptr ? hosted::ps::SystemProcess() : Process)->Handles;
}

// Drops the entries without running CloseHandle or releasing references, so the objects' counts
// stay as they were. CloseAllHandles is the call that really closes them.
void ForgetHandleTable(HandleTable& Table) {
    std::lock_guard guard(Table.Lock);
    Table.Entries.clear();
    Table.Free.clear();
}

void HandleLeaks(HandleTable& Table, std::vector<std::string>& Leaks) {
    std::lock_guard guard(Table.Lock);
    for (size_t i = 0; i < Table.Entries.size(); i++) {
        const HandleEntry& e = Table.Entries[i];
        if (e.Body == nullptr) {
            continue;
        }
        char handle[32];
        // Entries are always printed as kernel handles, so the table passed in should be the
        // system process's. Slot 0 prints as the kernel bits plus 4.
        std::snprintf(handle, sizeof(handle), "%p", EncodeHandle(true, ULONG(i)));
        Leaks.push_back("kernel handle " + std::string(handle) + " to " + Describe(e.Body) +
                        " left open (never passed to ZwClose)");
    }
}

} // namespace hosted::ob::internal

namespace hosted::ob {

// The new handle takes its own reference; the one the caller holds is left alone and remains the
// caller's to drop.
NTSTATUS InsertHandle(PEPROCESS Process, PVOID Body, ACCESS_MASK GrantedAccess, PHANDLE Handle) {
    ObjectHeader* h = LiveHeader("hosted::ob::InsertHandle", Body);
    if (h == nullptr || Handle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PEPROCESS owner = Process == nullptr ? hosted::ps::SystemProcess() : Process;
    if (owner->Terminating.load() && !owner->System) {
        return STATUS_PROCESS_IS_TERMINATING;
    }
    HandleTable& table = owner->Handles;
    // Both counts rise before the entry becomes visible in the table, so a close from another
    // thread finds them already there to take back.
    ObfReferenceObject(Body);
    h->HandleCount.fetch_add(1);
    ULONG index;
    {
        std::lock_guard guard(table.Lock);
        // The slot freed last is reused first: if handle 8 was the last one closed, the next
        // insert returns 8 again.
        if (!table.Free.empty()) {
            index = table.Free.back();
            table.Free.pop_back();
        } else {
            index = ULONG(table.Entries.size());
            table.Entries.emplace_back();
        }
        table.Entries[index] = HandleEntry{Body, MapGeneric(h->Type, GrantedAccess), 0};
    }
    *Handle = EncodeHandle(owner->System, index);
    return STATUS_SUCCESS;
}

// On success the caller owns a reference to Body. On failure none is held and neither output is
// written. Granted access is reported but not checked; that is left to the caller.
NTSTATUS ReferenceByHandle(PEPROCESS Process, HANDLE Handle, POBJECT_TYPE Type, PVOID* Body,
                           ACCESS_MASK* GrantedAccess) {
    HandleEntry entry;
    if (!UseEntry(OwnerFor(Process, Handle), Handle, Use::Reference, &entry)) {
        return STATUS_INVALID_HANDLE;
    }
    if (Type != nullptr && HeaderOf(entry.Body)->Type != Type) {
        ObfDereferenceObject(entry.Body);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *Body = entry.Body;
    if (GrantedAccess != nullptr) {
        *GrantedAccess = entry.Access;
    }
    return STATUS_SUCCESS;
}

// The entry leaves the table first and is closed after the table lock is released, so the type's
// callback may itself use handles.
NTSTATUS CloseHandle(PEPROCESS Process, HANDLE Handle) {
    PEPROCESS owner = OwnerFor(Process, Handle);
    HandleEntry entry;
    if (!UseEntry(owner, Handle, Use::Take, &entry)) {
        return STATUS_INVALID_HANDLE;
    }
    CloseEntry(owner, entry);
    return STATUS_SUCCESS;
}

void CloseAllHandles(PEPROCESS Process) {
    PEPROCESS owner = Process == nullptr ? hosted::ps::SystemProcess() : Process;
    HandleTable& table = owner->Handles;
    // Closing an object may run code that opens new handles in this table, so passes repeat until
    // one finds the table empty.
    for (;;) {
        std::vector<HandleEntry> entries;
        {
            // Entries are copied out and closed only after the lock is released: std::mutex is not
            // recursive, and a callback that touched this table would otherwise deadlock.
            std::lock_guard guard(table.Lock);
            for (auto& e : table.Entries) {
                if (e.Body != nullptr) {
                    entries.push_back(e);
                }
            }
            table.Entries.clear();
            table.Free.clear();
        }
        if (entries.empty()) {
            break;
        }
        for (auto& e : entries) {
            CloseEntry(owner, e);
        }
    }
}

} // namespace hosted::ob

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
    NTSTATUS status = STATUS_SUCCESS;
    if (hosted::fault::ShouldFail("ObReferenceObjectByHandle", &status)) {
        return status;
    }
    if (Object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = nullptr;
    PVOID body = nullptr;
    ACCESS_MASK granted = 0;
    // The current process and thread are resolved without a table and get full access. They still
    // gain a reference, so callers release them like any other object.
    if (Handle == CurrentProcessHandle || Handle == CurrentThreadHandle) {
        body = Handle == CurrentProcessHandle ? static_cast<PVOID>(PsGetCurrentProcess())
                                              : static_cast<PVOID>(PsGetCurrentThread());
        if (ObjectType != nullptr && HeaderOf(body)->Type != ObjectType) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        ObfReferenceObject(body);
        granted = STANDARD_RIGHTS_ALL | 0xFFFF;
    } else {
        // Without this test OwnerFor would send the value to the system process's table, and a
        // user-mode caller could reach the kernel's handles.
        if (AccessMode == UserMode && IsKernelHandle(Handle)) {
            return STATUS_INVALID_HANDLE;
        }
        status = hosted::ob::ReferenceByHandle(PsGetCurrentProcess(), Handle, ObjectType, &body,
                                               &granted);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // As on Windows, kernel-mode callers are trusted with any access; a
    // user-mode caller gets only what its handle was granted.
    if (AccessMode == UserMode) {
        // MAXIMUM_ALLOWED is removed first, because MapGeneric would widen it to full access and
        // refuse a handle with fewer rights.
        ACCESS_MASK wanted = MapGeneric(HeaderOf(body)->Type, DesiredAccess & ~MAXIMUM_ALLOWED);
        // Every wanted bit must be granted: with 0x1 granted and 0x3 wanted the result is 0x1, and
        // access is denied.
        if ((granted & wanted) != wanted) {
            ObfDereferenceObject(body);
            return STATUS_ACCESS_DENIED;
        }
    }
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    *Object = body;
    return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PVOID PassedAccessState,
                               ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                               KPROCESSOR_MODE AccessMode, PHANDLE Handle) {
    ObjectHeader* h = LiveHeader("ObOpenObjectByPointer", Object);
    if (h == nullptr || Handle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ObjectType != nullptr && h->Type != ObjectType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // DesiredAccess becomes the new handle's granted access once generic rights are mapped. The
    // caller's own reference to Object is not consumed.
    return hosted::ob::InsertHandle(HandleTableFor(HandleAttributes), Object, DesiredAccess,
                                    Handle);
}

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    PVOID body = nullptr;
    ACCESS_MASK granted = 0;
    NTSTATUS status =
        hosted::ob::ReferenceByHandle(PsGetCurrentProcess(), Handle, nullptr, &body, &granted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = KeWaitForSingleObject(body, Executive, KernelMode, Alertable, Timeout);
    ObfDereferenceObject(body);
    return status;
}

NTSTATUS ZwClose(HANDLE Handle) {
    // A call at too high an IRQL is reported, and the close then goes ahead.
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwClose", Handle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    if (IsPseudoHandle(Handle)) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = hosted::ob::CloseHandle(PsGetCurrentProcess(), Handle);
    // Only a bad kernel handle is reported to the verifier; for a process's own handle the caller
    // just gets STATUS_INVALID_HANDLE.
    if (!NT_SUCCESS(status) && IsKernelHandle(Handle)) {
        hosted::verifier::Report("ZwClose", Handle, "kernel handle", "is not open");
    }
    return status;
}
