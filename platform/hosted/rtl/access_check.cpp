// The hosted access check: a process's token against a descriptor's DACL,
// as opens of secured objects (devices created with a security string) are
// checked by the I/O manager.
#include <algorithm>

#include "security_internal.h"

namespace hosted::se {

NTSTATUS AccessCheck(PSECURITY_DESCRIPTOR Descriptor, PEPROCESS Process, ACCESS_MASK DesiredAccess,
                     const GENERIC_MAPPING& Mapping, ACCESS_MASK* Granted) {
    *Granted = 0;
    auto parts = ReadDescriptor(Descriptor, 0);
    if (!parts) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    bool maximum = (DesiredAccess & MAXIMUM_ALLOWED) != 0;
    ACCESS_MASK desired = DesiredAccess & ~MAXIMUM_ALLOWED;
    RtlMapGenericMask(&desired, &Mapping);
    // Auditing rights need a privilege no hosted token carries.
    if ((desired & ACCESS_SYSTEM_SECURITY) != 0) {
        return STATUS_ACCESS_DENIED;
    }

    ACCESS_MASK all = Mapping.GenericAll;
    RtlMapGenericMask(&all, &Mapping);
    if (!parts->Dacl) {
        // No DACL (absent or NULL): nothing is refused.
        *Granted = desired | (maximum ? all : 0);
        return STATUS_SUCCESS;
    }

    std::vector<Sid> token = ProcessToken(Process);
    auto holds = [&token](const Sid& s) {
        return std::find(token.begin(), token.end(), s) != token.end();
    };

    // Each right is decided by the first ACE of the token's SIDs that names
    // it: so a deny ACE works on what no earlier allow ACE has granted.
    ACCESS_MASK allowed = 0;
    ACCESS_MASK denied = 0;
    // The owner may always read and change the DACL.
    if (parts->Owner && holds(*parts->Owner)) {
        allowed |= READ_CONTROL | WRITE_DAC;
    }
    for (const Ace& ace : *parts->Dacl) {
        if ((ace.Flags & INHERIT_ONLY_ACE) != 0 || ace.Who.empty() || !holds(ace.Who)) {
            continue;
        }
        ACCESS_MASK mask = ace.Mask;
        RtlMapGenericMask(&mask, &Mapping);
        if (ace.Type == ACCESS_ALLOWED_ACE_TYPE) {
            allowed |= mask & ~denied;
        } else if (ace.Type == ACCESS_DENIED_ACE_TYPE) {
            denied |= mask & ~allowed;
        }
    }

    if ((desired & ~allowed) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    ACCESS_MASK granted = maximum ? (allowed | desired) : desired;
    if (maximum && granted == 0) {
        return STATUS_ACCESS_DENIED;
    }
    *Granted = granted;
    return STATUS_SUCCESS;
}

} // namespace hosted::se
