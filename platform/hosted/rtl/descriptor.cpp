// Security descriptors: reading and building the self-relative form, the
// run-time checks the driver calls on descriptors it receives
// (RtlLengthSecurityDescriptor, RtlValidRelativeSecurityDescriptor), and the
// descriptor of a new object (SeAssignSecurity, SeDeassignSecurity).
#include <cstring>

#include "hosted/fault.h"
#include "platform/io.h"
#include "security_internal.h"

namespace hosted::se {
namespace {

// Turns security descriptors from raw bytes into Parts and back, and rests validation and the
// assignment of new descriptors on that pair. ReadDescriptor bounds-checks the header, SIDs and
// DACL and copies them out; BuildDescriptor lays Parts out again as one pool block that the caller
// owns. SeAssignSecurity chains the two, filling in owner, group and DACL between them, and
// SeDeassignSecurity frees the block. The SACL stays outside Parts, so the validity calls check it
// on their own and a built descriptor carries none.
ULONG ReadUlong(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// An ACL of at most Available bytes; empty when malformed.
std::optional<std::vector<Ace>> ReadAcl(const UCHAR* A, size_t Available, size_t* Size) {
    if (Available < sizeof(ACL)) {
        return std::nullopt;
    }
    ACL header;
    memcpy(&header, A, sizeof(header));
    // AclSize must fit in Available here, because the loop below checks ACEs against AclSize
    // alone.
    if (header.AclSize < sizeof(ACL) || header.AclSize > Available ||
        header.AclRevision < ACL_REVISION || header.AclRevision > ACL_REVISION_DS) {
        return std::nullopt;
    }
    std::vector<Ace> aces;
    // With one-subauthority SIDs of 12 bytes an ACE takes 20, so the first lies at 8, the second
    // at 28, and AclSize must be at least 48.
    size_t at = sizeof(ACL);
    for (USHORT i = 0; i < header.AceCount; i++) {
        if (at + sizeof(ACE_HEADER) > header.AclSize) {
            return std::nullopt;
        }
        ACE_HEADER h;
        memcpy(&h, A + at, sizeof(h));
        // The lower bound also guarantees progress: an AceSize of 0 would otherwise read the same
        // ACE again until AceCount ran out.
        if (h.AceSize < sizeof(ACE_HEADER) || at + h.AceSize > header.AclSize) {
            return std::nullopt;
        }
        // ACE types other than allow and deny stay in the list with no mask and an empty Who,
        // which is how AccessCheck knows to skip them.
        Ace ace{h.AceType, h.AceFlags, 0, {}};
        if (h.AceType == ACCESS_ALLOWED_ACE_TYPE || h.AceType == ACCESS_DENIED_ACE_TYPE) {
            constexpr size_t sidStart = offsetof(ACCESS_ALLOWED_ACE, SidStart);
            if (h.AceSize < sidStart) {
                return std::nullopt;
            }
            // The SID may use only what its own ACE has left, so its length cannot reach into the
            // next ACE. Zero means no valid SID, and the whole ACL is then refused.
            size_t n = SidLength(A + at + sidStart, h.AceSize - sidStart);
            if (n == 0) {
                return std::nullopt;
            }
            ace.Mask = ReadUlong(A + at + offsetof(ACCESS_ALLOWED_ACE, Mask));
            ace.Who.assign(A + at + sidStart, A + at + sidStart + n);
        }
        aces.push_back(std::move(ace));
        // Steps by the stated size rather than the bytes used, so padding after a SID is passed
        // over.
        at += h.AceSize;
    }
    if (Size != nullptr) {
        *Size = header.AclSize;
    }
    return aces;
}

// A part at Offset of a self-relative descriptor of Length bytes.
bool PartInBounds(ULONG Offset, size_t Length) {
    // Parts may not overlap the header, and Offset < Length keeps the later `length - offset` from
    // wrapping. With Length 100, offset 20 leaves a span of 80 and offset 100 is refused.
    return Offset >= sizeof(SECURITY_DESCRIPTOR_RELATIVE) && Offset < Length;
}

// One more than the largest AclSize a USHORT can hold, so an ACL reached by pointer is never
// refused for its size alone.
constexpr size_t TrustedSpan = 0x10000; // bound of parts of in-kernel descriptors

} // namespace

// Length 0 says the caller vouches for the memory, and it also admits the absolute form; other
// values are the exact size of the buffer. A caller with a measured buffer must therefore turn
// away size 0 itself. The result holds copies and does not point into Descriptor.
std::optional<Parts> ReadDescriptor(const void* Descriptor, size_t Length) {
    if (Descriptor == nullptr) {
        return std::nullopt;
    }
    bool trusted = Length == 0;
    size_t length = trusted ? TrustedSpan : Length;
    if (length < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) {
        return std::nullopt;
    }
    auto base = static_cast<const UCHAR*>(Descriptor);
    // Revision and Control lie at the same offsets in both forms, so this one copy serves to tell
    // them apart. Copying also spares any need for alignment.
    SECURITY_DESCRIPTOR_RELATIVE r;
    memcpy(&r, base, sizeof(r));
    if (r.Revision != SECURITY_DESCRIPTOR_REVISION) {
        return std::nullopt;
    }
    Parts p;
    p.Control = r.Control;
    const UCHAR* owner = nullptr;
    const UCHAR* group = nullptr;
    const UCHAR* dacl = nullptr;
    size_t ownerSpan = TrustedSpan, groupSpan = TrustedSpan, daclSpan = TrustedSpan;
    if ((r.Control & SE_SELF_RELATIVE) != 0) {
        // Offset 0 means the part is missing, which is fine: the pointer stays null. Only an
        // offset out of bounds fails.
        auto part = [&](ULONG offset, const UCHAR*& at, size_t& span) {
            if (offset == 0) {
                return true;
            }
            if (!PartInBounds(offset, length)) {
                return false;
            }
            at = base + offset;
            span = length - offset;
            return true;
        };
        if (!part(r.Owner, owner, ownerSpan) || !part(r.Group, group, groupSpan) ||
            !part(r.Dacl, dacl, daclSpan)) {
            return std::nullopt;
        }
        // Only the offset is checked, flag or no flag. RtlValidRelativeSecurityDescriptor relies
        // on this when it subtracts the offset from the length.
        if (r.Sacl != 0 && !PartInBounds(r.Sacl, length)) {
            return std::nullopt;
        }
    } else {
        // The absolute form only ever comes from kernel memory.
        if (!trusted) {
            return std::nullopt;
        }
        // Here the parts are pointers to separate memory, so each keeps the full default span set
        // above.
        SECURITY_DESCRIPTOR a;
        memcpy(&a, base, sizeof(a));
        owner = static_cast<const UCHAR*>(a.Owner);
        group = static_cast<const UCHAR*>(a.Group);
        dacl = reinterpret_cast<const UCHAR*>(a.Dacl);
    }
    if (owner != nullptr) {
        size_t n = SidLength(owner, ownerSpan);
        if (n == 0) {
            return std::nullopt;
        }
        p.Owner = Sid(owner, owner + n);
    }
    if (group != nullptr) {
        size_t n = SidLength(group, groupSpan);
        if (n == 0) {
            return std::nullopt;
        }
        p.Group = Sid(group, group + n);
    }
    // Three cases must stay apart: no DACL, a NULL DACL (DaclPresent set, Dacl empty) and a list
    // of ACEs, which may have no entries. Without the flag a DACL offset is bounds-checked but its
    // contents are not read.
    if ((r.Control & SE_DACL_PRESENT) != 0) {
        p.DaclPresent = true;
        if (dacl != nullptr) {
            p.Dacl = ReadAcl(dacl, daclSpan, nullptr);
            if (!p.Dacl) {
                return std::nullopt;
            }
        }
    }
    return p;
}

// Returns null both when the DACL is too large and when the pool allocation fails, so callers
// cannot tell the two apart. The block carries DescriptorTag and must be freed with it.
PSECURITY_DESCRIPTOR BuildDescriptor(const Parts& P, POOL_TYPE PoolType, ULONG* Length) {
    // Header space is reserved first so that out.size() is always the next part's offset; the
    // header itself is copied in last. With 12-byte SIDs the owner lands at 20, the group at 32
    // and the DACL at 44.
    std::vector<UCHAR> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 0);
    SECURITY_DESCRIPTOR_RELATIVE r{};
    r.Revision = SECURITY_DESCRIPTOR_REVISION;
    // Both presence bits are dropped: the DACL's returns below if there is one, the SACL's does
    // not, as no SACL is written. Other control bits carry over.
    r.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(
        (P.Control & ~(SE_SACL_PRESENT | SE_DACL_PRESENT)) | SE_SELF_RELATIVE);
    if (P.Owner) {
        r.Owner = static_cast<ULONG>(out.size());
        out.insert(out.end(), P.Owner->begin(), P.Owner->end());
    }
    if (P.Group) {
        r.Group = static_cast<ULONG>(out.size());
        out.insert(out.end(), P.Group->begin(), P.Group->end());
    }
    if (P.DaclPresent) {
        r.Control |= SE_DACL_PRESENT;
        if (P.Dacl) {
            r.Dacl = static_cast<ULONG>(out.size());
            // Kept as an index, not a pointer, since the inserts below may reallocate the vector.
            size_t start = out.size();
            out.resize(start + sizeof(ACL), 0);
            for (const Ace& a : *P.Dacl) {
                ACCESS_ALLOWED_ACE ace{};
                ace.Header.AceType = a.Type;
                ace.Header.AceFlags = a.Flags;
                ace.Header.AceSize =
                    static_cast<USHORT>(offsetof(ACCESS_ALLOWED_ACE, SidStart) + a.Who.size());
                ace.Mask = a.Mask;
                const auto* bytes = reinterpret_cast<const UCHAR*>(&ace);
                // Stops at SidStart, because that member is already the first four bytes of the
                // SID; copying the whole struct would put four stray bytes before it.
                out.insert(out.end(), bytes, bytes + offsetof(ACCESS_ALLOWED_ACE, SidStart));
                out.insert(out.end(), a.Who.begin(), a.Who.end());
            }
            // Must come before the casts to USHORT, which would cut a larger size short. It bounds
            // AceCount too, since each ACE takes at least 8 bytes.
            if (out.size() - start > MAXUSHORT) {
                return nullptr; // more ACEs than an ACL can hold
            }
            ACL acl{};
            acl.AclRevision = ACL_REVISION;
            acl.AclSize = static_cast<USHORT>(out.size() - start);
            acl.AceCount = static_cast<USHORT>(P.Dacl->size());
            memcpy(&out[start], &acl, sizeof(acl));
        }
    }
    memcpy(out.data(), &r, sizeof(r));
    auto block = ExAllocatePoolWithTag(PoolType, out.size(), DescriptorTag);
    if (block == nullptr) {
        return nullptr;
    }
    memcpy(block, out.data(), out.size());
    if (Length != nullptr) {
        *Length = static_cast<ULONG>(out.size());
    }
    return block;
}

} // namespace hosted::se

// Replaces generic bits in place by the rights they map to and leaves specific ones alone. With
// GenericRead 0x3, GENERIC_READ | 0x4 becomes 0x7. Mapping a second time changes nothing, so masks
// mapped by SeAssignSecurity may pass through AccessCheck's mapping again.
void RtlMapGenericMask(PACCESS_MASK AccessMask, const GENERIC_MAPPING* GenericMapping) {
    ACCESS_MASK m = *AccessMask;
    if ((m & GENERIC_READ) != 0) {
        m |= GenericMapping->GenericRead;
    }
    if ((m & GENERIC_WRITE) != 0) {
        m |= GenericMapping->GenericWrite;
    }
    if ((m & GENERIC_EXECUTE) != 0) {
        m |= GenericMapping->GenericExecute;
    }
    if ((m & GENERIC_ALL) != 0) {
        m |= GenericMapping->GenericAll;
    }
    *AccessMask = m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Takes offsets, pointers and sizes as it finds them, with no bounds to check against, so the
// descriptor must be non-null and already known to be valid. Unlike BuildDescriptor it counts the
// SACL.
ULONG RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    auto base = static_cast<const UCHAR*>(SecurityDescriptor);
    SECURITY_DESCRIPTOR_RELATIVE r;
    memcpy(&r, base, sizeof(r));
    if ((r.Control & SE_SELF_RELATIVE) == 0) {
        // Absolute: what the self-relative copy of it would take.
        SECURITY_DESCRIPTOR a;
        memcpy(&a, base, sizeof(a));
        ULONG n = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
        if (a.Owner != nullptr) {
            n += RtlLengthSid(a.Owner);
        }
        if (a.Group != nullptr) {
            n += RtlLengthSid(a.Group);
        }
        if (a.Dacl != nullptr && (a.Control & SE_DACL_PRESENT) != 0) {
            n += a.Dacl->AclSize;
        }
        if (a.Sacl != nullptr && (a.Control & SE_SACL_PRESENT) != 0) {
            n += a.Sacl->AclSize;
        }
        return n;
    }
    // Self-relative: to the end of the last part, wherever the parts lie.
    ULONG end = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    // Keeps the furthest end, since parts may come in any order, share bytes or leave gaps. A DACL
    // at 20 of 28 bytes and an owner at 48 of 12 give 60.
    auto extend = [&end](ULONG offset, ULONG size) {
        if (offset != 0 && offset + size > end) {
            end = offset + size;
        }
    };
    if (r.Owner != 0) {
        extend(r.Owner, RtlLengthSid(const_cast<UCHAR*>(base + r.Owner)));
    }
    if (r.Group != 0) {
        extend(r.Group, RtlLengthSid(const_cast<UCHAR*>(base + r.Group)));
    }
    if (r.Dacl != 0 && (r.Control & SE_DACL_PRESENT) != 0) {
        // Copied out because an offset need not be aligned for an ACL.
        ACL acl;
        memcpy(&acl, base + r.Dacl, sizeof(acl));
        extend(r.Dacl, acl.AclSize);
    }
    if (r.Sacl != 0 && (r.Control & SE_SACL_PRESENT) != 0) {
        ACL acl;
        memcpy(&acl, base + r.Sacl, sizeof(acl));
        extend(r.Sacl, acl.AclSize);
    }
    return end;
}

BOOLEAN RtlValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptorInput,
                                           ULONG SecurityDescriptorLength,
                                           SECURITY_INFORMATION RequiredInformation) {
    // The length test also keeps 0 from reaching ReadDescriptor, where it would lift the caller's
    // bound.
    if (SecurityDescriptorInput == nullptr ||
        SecurityDescriptorLength < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) {
        return FALSE;
    }
    auto base = static_cast<const UCHAR*>(SecurityDescriptorInput);
    SECURITY_DESCRIPTOR_RELATIVE r;
    memcpy(&r, base, sizeof(r));
    if ((r.Control & SE_SELF_RELATIVE) == 0) {
        return FALSE;
    }
    auto parts = hosted::se::ReadDescriptor(base, SecurityDescriptorLength);
    if (!parts) {
        return FALSE;
    }
    if (r.Sacl != 0 && (r.Control & SE_SACL_PRESENT) != 0) {
        size_t available = SecurityDescriptorLength - r.Sacl;
        if (!hosted::se::ReadAcl(base + r.Sacl, available, nullptr)) {
            return FALSE;
        }
    }
    // RequiredInformation asks for presence only. A NULL DACL satisfies DACL_SECURITY_INFORMATION,
    // because the flag is tested and not the list.
    if ((RequiredInformation & OWNER_SECURITY_INFORMATION) != 0 && !parts->Owner) {
        return FALSE;
    }
    if ((RequiredInformation & GROUP_SECURITY_INFORMATION) != 0 && !parts->Group) {
        return FALSE;
    }
    if ((RequiredInformation & DACL_SECURITY_INFORMATION) != 0 && !parts->DaclPresent) {
        return FALSE;
    }
    if ((RequiredInformation & SACL_SECURITY_INFORMATION) != 0 &&
        (r.Control & SE_SACL_PRESENT) == 0) {
        return FALSE;
    }
    return TRUE;
}

// Takes either form, and having no length argument, it reads under the in-kernel bound.
BOOLEAN RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (SecurityDescriptor == nullptr) {
        return FALSE;
    }
    auto parts = hosted::se::ReadDescriptor(SecurityDescriptor, 0);
    if (!parts) {
        return FALSE;
    }
    // The SACL, which ReadDescriptor passes over.
    auto base = static_cast<const UCHAR*>(SecurityDescriptor);
    SECURITY_DESCRIPTOR_RELATIVE r;
    memcpy(&r, base, sizeof(r));
    if ((r.Control & SE_SACL_PRESENT) == 0) {
        return TRUE;
    }
    const UCHAR* sacl = nullptr;
    if ((r.Control & SE_SELF_RELATIVE) != 0) {
        sacl = r.Sacl != 0 ? base + r.Sacl : nullptr;
    } else {
        SECURITY_DESCRIPTOR a;
        memcpy(&a, base, sizeof(a));
        sacl = reinterpret_cast<const UCHAR*>(a.Sacl);
    }
    // A SACL flagged present but null is valid, as a NULL DACL is.
    return sacl == nullptr || hosted::se::ReadAcl(sacl, hosted::se::TrustedSpan, nullptr) ? TRUE
                                                                                          : FALSE;
}

// PrimaryToken holds the process object itself, which SeAssignSecurity casts back to PEPROCESS.
// ClientToken is null, as no impersonation is recorded.
void SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    SubjectContext->ClientToken = nullptr;
    SubjectContext->ImpersonationLevel = SecurityAnonymous;
    SubjectContext->PrimaryToken = PsGetCurrentProcess();
    SubjectContext->ProcessAuditId = nullptr;
}

// With PrimaryToken cleared, a later SeAssignSecurity on this context falls back to the current
// process.
void SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    SubjectContext->PrimaryToken = nullptr;
}

// Takes each part from the explicit descriptor first, then the DACL from the parent's inheritable
// ACEs, then defaults. *NewDescriptor is written only on success; the caller frees it through
// SeDeassignSecurity.
NTSTATUS SeAssignSecurity(PSECURITY_DESCRIPTOR ParentDescriptor,
                          PSECURITY_DESCRIPTOR ExplicitDescriptor,
                          PSECURITY_DESCRIPTOR* NewDescriptor, BOOLEAN IsDirectoryObject,
                          PSECURITY_SUBJECT_CONTEXT SubjectContext, PGENERIC_MAPPING GenericMapping,
                          POOL_TYPE PoolType) {
    using namespace hosted::se;
    NTSTATUS status;
    if (hosted::fault::ShouldFail("SeAssignSecurity", &status)) {
        return status;
    }
    if (NewDescriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Parts result;
    if (ExplicitDescriptor != nullptr) {
        auto given = ReadDescriptor(ExplicitDescriptor, 0);
        if (!given) {
            return STATUS_INVALID_SECURITY_DESCR;
        }
        result = *given;
    }
    PEPROCESS process = SubjectContext != nullptr && SubjectContext->PrimaryToken != nullptr
                            ? static_cast<PEPROCESS>(SubjectContext->PrimaryToken)
                            : PsGetCurrentProcess();
    std::vector<Sid> token = ProcessToken(process);
    // Owner and group both default to the first SID of the token.
    if (!result.Owner && !token.empty()) {
        result.Owner = token.front();
    }
    if (!result.Group && !token.empty()) {
        result.Group = token.front();
    }
    // Tests the flag, so an explicit NULL DACL is kept and not replaced by inherited ACEs.
    if (!result.DaclPresent) {
        std::optional<Parts> parent;
        if (ParentDescriptor != nullptr) {
            // A parent that cannot be read is no error: it counts as having nothing to pass on.
            parent = ReadDescriptor(ParentDescriptor, 0);
        }
        std::vector<Ace> aces;
        if (parent && parent->Dacl) {
            // Inherit what the parent passes on to this kind of child.
            UCHAR wanted = IsDirectoryObject ? CONTAINER_INHERIT_ACE : OBJECT_INHERIT_ACE;
            for (const Ace& a : *parent->Dacl) {
                if ((a.Flags & wanted) != 0 && !a.Who.empty()) {
                    Ace child = a;
                    // A directory passes the ACE on again unless told not to propagate, and
                    // INHERIT_ONLY goes because the ACE now applies to the child itself. Parent
                    // flags 0x0B (object, container, inherit-only) become 0x13 on a directory and
                    // 0x10 on any other object.
                    bool keep = IsDirectoryObject && (a.Flags & NO_PROPAGATE_INHERIT_ACE) == 0;
                    child.Flags = static_cast<UCHAR>((keep ? a.Flags & ~INHERIT_ONLY_ACE : 0) |
                                                     INHERITED_ACE);
                    aces.push_back(child);
                }
            }
        }
        // Also reached when the parent has a DACL but none of its ACEs suits this kind of child.
        // An empty list would refuse everyone, so system and the owner get full access.
        if (aces.empty()) {
            Sid system;
            SidFromString(u"SY", system);
            aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, system});
            if (result.Owner) {
                aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, *result.Owner});
            }
        }
        result.DaclPresent = true;
        result.Dacl = std::move(aces);
    }
    // Explicit, inherited and default ACEs alike are stored with specific rights.
    if (GenericMapping != nullptr && result.Dacl) {
        for (Ace& a : *result.Dacl) {
            RtlMapGenericMask(&a.Mask, GenericMapping);
        }
    }
    PSECURITY_DESCRIPTOR block = BuildDescriptor(result, PoolType, nullptr);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *NewDescriptor = block;
    return STATUS_SUCCESS;
}

NTSTATUS SeDeassignSecurity(PSECURITY_DESCRIPTOR* SecurityDescriptor) {
    if (SecurityDescriptor != nullptr && *SecurityDescriptor != nullptr) {
        // The tag must match the one BuildDescriptor allocated with. Clearing the pointer
        // afterwards makes a second call do nothing.
        ExFreePoolWithTag(*SecurityDescriptor, hosted::se::DescriptorTag);
        *SecurityDescriptor = nullptr;
    }
    return STATUS_SUCCESS;
}
