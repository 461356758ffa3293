// Symbolic link objects: the hosted calls behind IoCreateSymbolicLink and
// IoDeleteSymbolicLink, and the Zw calls on links by handle. A link made
// with OBJ_PERMANENT (or through CreateSymbolicLink) keeps its name until it
// is made temporary; a temporary link loses its name with its last handle.
#include <cstring>
#include <new>

#include "hosted/fault.h"
#include "hosted/ke.h"
#include "internal.h"

using namespace hosted::ob::internal;

namespace {

// Creates, opens, reads and removes symbolic links. A link is an object whose body holds only the
// target text; the target is not looked up here but when a namespace walk meets the link.
// NewSymbolicLink gives one reference, InsertNameWith adds the name and, in the Zw calls,
// InsertHandle adds the handle. Each call then drops its own reference, so a failed creation
// deletes the link by itself. Removal goes through MakeTemporary, which leaves the name in place
// while handles are open.
struct LinkBody {
    std::u16string Target;
};

// Frees the target string, which releasing the raw object memory would not do.
void DeleteLink(PVOID Body) {
    static_cast<LinkBody*>(Body)->~LinkBody();
}

// Length is in bytes and must be even, nonzero and within MaximumLength; an odd value would cut a
// UTF-16 unit in half.
bool ValidName(PCUNICODE_STRING Name) {
    return Name != nullptr && Name->Length != 0 && (Name->Length & 1) == 0 &&
           Name->Buffer != nullptr && Name->Length <= Name->MaximumLength;
}

} // namespace

OBJECT_TYPE HostedSymbolicLinkType = {"SymbolicLink", DeleteLink, nullptr};

namespace hosted::ob::internal {

// The cast is unchecked, so the caller must know that the object is a link. Returning a copy lets
// the text outlive the link.
std::u16string LinkTarget(PVOID Link) {
    return static_cast<LinkBody*>(Link)->Target;
}

// Returns a link with one reference owned by the caller, or null when memory runs out. The string
// is constructed in place because zeroed bytes are not a valid one.
PVOID NewSymbolicLink(const std::u16string& Target) {
    PVOID body = nullptr;
    if (!NT_SUCCESS(hosted::ob::CreateObject(&HostedSymbolicLinkType, sizeof(LinkBody), &body))) {
        return nullptr;
    }
    new (body) LinkBody{Target};
    return body;
}

} // namespace hosted::ob::internal

namespace hosted::ob {

NTSTATUS CreateSymbolicLink(PCUNICODE_STRING Link, PCUNICODE_STRING Target) {
    if (!ValidName(Link) || !ValidName(Target)) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID link = NewSymbolicLink(ToString(Target));
    if (link == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = InsertNameWith(Link, link, true);
    // On success the name's reference remains, so the count goes from 2 to 1; on failure it goes
    // from 1 to 0 and the link is deleted.
    ObfDereferenceObject(link);
    return status;
}

NTSTATUS DeleteSymbolicLink(PCUNICODE_STRING Link) {
    if (!ValidName(Link)) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID link = nullptr;
    // LookupName does not follow a link in the last place, so this finds the link itself and not
    // its target.
    NTSTATUS status = LookupName(Link, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (HeaderOf(link)->Type != &HostedSymbolicLinkType) {
        ObfDereferenceObject(link);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Removes the name now if no handle is open. The reference from LookupName keeps the link
    // valid during the call even when the name held the only other one.
    MakeTemporary(link);
    ObfDereferenceObject(link);
    return STATUS_SUCCESS;
}

} // namespace hosted::ob

NTSTATUS ZwCreateSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, PUNICODE_STRING Target) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwCreateSymbolicLinkObject", ObjectAttributes, "symbolic link",
                               PASSIVE_LEVEL, __builtin_return_address(0));
    }
    NTSTATUS status = STATUS_SUCCESS;
    // An injected failure returns before anything is created, so there is nothing to undo.
    if (hosted::fault::ShouldFail("ZwCreateSymbolicLinkObject", &status)) {
        return status;
    }
    // Names relative to a root directory handle are not supported and are refused.
    if (LinkHandle == nullptr || ObjectAttributes == nullptr || !ValidName(Target) ||
        !ValidName(ObjectAttributes->ObjectName) || ObjectAttributes->RootDirectory != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID link = NewSymbolicLink(ToString(Target));
    if (link == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bool permanent = (ObjectAttributes->Attributes & OBJ_PERMANENT) != 0;
    // The name goes in first, so a collision is found before a handle exists.
    status = InsertNameWith(ObjectAttributes->ObjectName, link, permanent);
    if (NT_SUCCESS(status)) {
        status = hosted::ob::InsertHandle(HandleTableFor(ObjectAttributes->Attributes), link,
                                          DesiredAccess, LinkHandle);
        if (!NT_SUCCESS(status)) {
            // Takes back the name, even a permanent one, so that a failed call leaves no link
            // behind.
            hosted::ob::RemoveName(link);
        }
    }
    ObfDereferenceObject(link);
    return status;
}

NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwOpenSymbolicLinkObject", ObjectAttributes, "symbolic link",
                               PASSIVE_LEVEL, __builtin_return_address(0));
    }
    if (LinkHandle == nullptr || ObjectAttributes == nullptr ||
        !ValidName(ObjectAttributes->ObjectName) || ObjectAttributes->RootDirectory != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID link = nullptr;
    NTSTATUS status = hosted::ob::LookupName(ObjectAttributes->ObjectName, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (HeaderOf(link)->Type != &HostedSymbolicLinkType) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        // The handle refers to the link itself, so ZwQuerySymbolicLinkObject can read its target.
        status = hosted::ob::InsertHandle(HandleTableFor(ObjectAttributes->Attributes), link,
                                          DesiredAccess, LinkHandle);
    }
    ObfDereferenceObject(link);
    return status;
}

// For "\Device\X", 9 characters or 18 bytes, a MaximumLength of 16 fails and reports 20 as needed,
// 18 succeeds without a terminator and returns 18, and 20 adds the terminator and returns 20.
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget,
                                   PULONG ReturnedLength) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwQuerySymbolicLinkObject", LinkHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    if (LinkTarget == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID link = nullptr;
    NTSTATUS status = hosted::ob::ReferenceByHandle(PsGetCurrentProcess(), LinkHandle,
                                                    &HostedSymbolicLinkType, &link, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Copied before the reference is dropped, since the link may be deleted right after.
    std::u16string target = hosted::ob::internal::LinkTarget(link);
    ObfDereferenceObject(link);
    ULONG bytes = ULONG(target.size() * sizeof(WCHAR));
    // Length is a USHORT, so the text plus its terminator must fit in 65535 bytes. ReturnedLength
    // is left untouched in this case.
    if (bytes > MAXUSHORT - sizeof(WCHAR)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (LinkTarget->Buffer == nullptr || LinkTarget->MaximumLength < bytes) {
        if (ReturnedLength != nullptr) {
            *ReturnedLength = bytes + sizeof(WCHAR);
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(LinkTarget->Buffer, target.data(), bytes);
    LinkTarget->Length = USHORT(bytes);
    ULONG returned = bytes;
    // The terminator is optional and is counted in the returned size but not in Length.
    if (LinkTarget->MaximumLength >= bytes + sizeof(WCHAR)) {
        LinkTarget->Buffer[target.size()] = 0;
        returned += sizeof(WCHAR);
    }
    if (ReturnedLength != nullptr) {
        *ReturnedLength = returned;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwMakeTemporaryObject(HANDLE Handle) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwMakeTemporaryObject", Handle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    PVOID body = nullptr;
    // The null type lets this work on any object, not just links.
    NTSTATUS status =
        hosted::ob::ReferenceByHandle(PsGetCurrentProcess(), Handle, nullptr, &body, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The handle passed in is itself open, so the name normally stays until the last handle is
    // closed.
    MakeTemporary(body);
    ObfDereferenceObject(body);
    return STATUS_SUCCESS;
}
