// What the I/O manager takes from the security subsystem for an open: the
// creator's descriptor captured into the kernel's own copy, and the token
// flags of the open's access state.
#include "hosted/security.h"
#include "security_internal.h"

namespace hosted::se {

NTSTATUS CaptureDescriptor(PSECURITY_DESCRIPTOR Descriptor, PSECURITY_DESCRIPTOR* Captured) {
    *Captured = nullptr;
    if (Descriptor == nullptr) {
        return STATUS_SUCCESS;
    }
    auto header = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(Descriptor);
    if (header->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    std::optional<Parts> parts = ReadDescriptor(Descriptor, 0);
    if (!parts) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    PSECURITY_DESCRIPTOR copy = BuildDescriptor(*parts, PagedPool, nullptr);
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Captured = copy;
    return STATUS_SUCCESS;
}

ULONG AccessStateFlags(PEPROCESS Process) {
    ULONG flags = TOKEN_HAS_TRAVERSE_PRIVILEGE;
    Sid system;
    SidFromString(u"SY", system);
    for (const Sid& s : ProcessToken(Process)) {
        if (s == system) {
            flags |= TOKEN_HAS_BACKUP_PRIVILEGE | TOKEN_HAS_RESTORE_PRIVILEGE;
        }
    }
    return flags;
}

} // namespace hosted::se
