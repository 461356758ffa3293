// Inner helpers of the hosted security pieces: walking a self-relative
// descriptor's parts with bounds checked, and building one from parts.
#pragma once

#include <optional>
#include <vector>

#include "hosted/security.h"

namespace hosted::se {

// Pool tag of descriptors the security code hands out.
constexpr ULONG DescriptorTag = POOL_TAG('S', 'e', 'S', 'd');

// One ACE of a DACL as the access check reads it.
struct Ace {
    UCHAR Type;
    UCHAR Flags;
    ACCESS_MASK Mask;
    Sid Who;
};

// The parts of a descriptor, copied out.
struct Parts {
    SECURITY_DESCRIPTOR_CONTROL Control = 0;
    std::optional<Sid> Owner;
    std::optional<Sid> Group;
    bool DaclPresent = false; // present with no ACL = a NULL DACL (everyone allowed)
    std::optional<std::vector<Ace>> Dacl;
};

// Length of a well-formed SID within Available bytes, 0 when it is not one.
size_t SidLength(const UCHAR* Sid, size_t Available);
// Copies the parts out of a descriptor (self-relative when Length is
// given, or either form when Length is 0 and the memory is trusted).
// Empty when malformed.
std::optional<Parts> ReadDescriptor(const void* Descriptor, size_t Length);
// Builds the self-relative form of Parts in pool of PoolType with
// DescriptorTag. NULL when out of memory.
PSECURITY_DESCRIPTOR BuildDescriptor(const Parts& P, POOL_TYPE PoolType, ULONG* Length);

} // namespace hosted::se
