// Self-relative security descriptors for file-system authors: building one
// from SID text and a simple ACL, checking one that came from elsewhere,
// and the two operations a file system needs to keep one per file (the
// parts a query asks for, and a set's parts merged into what is kept).
// Every reader here follows offsets only after checking them against the
// bytes it was given, so a truncated descriptor, a part pointing into the
// header or past the end, or an ACL whose entries overrun it is refused,
// never read past.
#include <charconv>
#include <cstring>

#include "tarvo/file_system.h"

namespace tarvo {

namespace {

constexpr size_t HeaderBytes = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
constexpr size_t MaximumAclBytes = 0xFFFF;

using Bytes = std::vector<uint8_t>;

// The parts of a descriptor, each as its own bytes.
struct Parts {
    uint16_t Control = 0;
    std::optional<Bytes> Owner;
    std::optional<Bytes> Group;
    bool SaclPresent = false;
    std::optional<Bytes> Sacl; // none with SaclPresent: a null SACL
    bool DaclPresent = false;
    std::optional<Bytes> Dacl; // none with DaclPresent: a null DACL
};

// Bytes of a well-formed SID at the start of Span; 0 when there is none.
size_t SidBytes(std::span<const uint8_t> Span) {
    if (Span.size() < 8 || Span[0] != SID_REVISION || Span[1] > SID_MAX_SUB_AUTHORITIES) {
        return 0;
    }
    size_t Size = 8 + 4 * static_cast<size_t>(Span[1]);
    return Size <= Span.size() ? Size : 0;
}

// Bytes of a well-formed ACL at the start of Span; 0 when there is none.
size_t AclBytes(std::span<const uint8_t> Span) {
    if (Span.size() < sizeof(ACL)) {
        return 0;
    }
    ACL Header;
    std::memcpy(&Header, Span.data(), sizeof(Header));
    if (Header.AclRevision < ACL_REVISION || Header.AclRevision > ACL_REVISION_DS ||
        Header.AclSize < sizeof(ACL) || Header.AclSize > Span.size()) {
        return 0;
    }
    size_t At = sizeof(ACL);
    for (unsigned I = 0; I < Header.AceCount; ++I) {
        if (At + sizeof(ACE_HEADER) > Header.AclSize) {
            return 0;
        }
        ACE_HEADER Ace;
        std::memcpy(&Ace, Span.data() + At, sizeof(Ace));
        if (Ace.AceSize < sizeof(ACE_HEADER) || At + Ace.AceSize > Header.AclSize) {
            return 0;
        }
        if (Ace.AceType == ACCESS_ALLOWED_ACE_TYPE || Ace.AceType == ACCESS_DENIED_ACE_TYPE ||
            Ace.AceType == SYSTEM_AUDIT_ACE_TYPE) {
            constexpr size_t SidStart = offsetof(ACCESS_ALLOWED_ACE, SidStart);
            if (Ace.AceSize < SidStart ||
                SidBytes(Span.subspan(At + SidStart, Ace.AceSize - SidStart)) == 0) {
                return 0;
            }
        }
        At += Ace.AceSize;
    }
    return Header.AclSize;
}

std::optional<Parts> Split(std::span<const uint8_t> Descriptor) {
    if (Descriptor.size() < HeaderBytes) {
        return std::nullopt;
    }
    SECURITY_DESCRIPTOR_RELATIVE Header;
    std::memcpy(&Header, Descriptor.data(), HeaderBytes);
    if (Header.Revision != SECURITY_DESCRIPTOR_REVISION || !(Header.Control & SE_SELF_RELATIVE)) {
        return std::nullopt;
    }
    Parts P;
    P.Control = Header.Control;
    // A part starts after the header and inside the bytes, and is whole.
    auto Take = [&](ULONG Offset, size_t (*Measure)(std::span<const uint8_t>),
                    std::optional<Bytes>& Out) {
        if (Offset == 0) {
            return true;
        }
        if (Offset < HeaderBytes || Offset >= Descriptor.size()) {
            return false;
        }
        size_t Size = Measure(Descriptor.subspan(Offset));
        if (Size == 0) {
            return false;
        }
        Out.emplace(Descriptor.begin() + Offset, Descriptor.begin() + Offset + Size);
        return true;
    };
    P.SaclPresent = (Header.Control & SE_SACL_PRESENT) != 0;
    P.DaclPresent = (Header.Control & SE_DACL_PRESENT) != 0;
    if (!Take(Header.Owner, SidBytes, P.Owner) || !Take(Header.Group, SidBytes, P.Group) ||
        !Take(P.SaclPresent ? Header.Sacl : 0, AclBytes, P.Sacl) ||
        !Take(P.DaclPresent ? Header.Dacl : 0, AclBytes, P.Dacl)) {
        return std::nullopt;
    }
    return P;
}

Bytes Join(const Parts& P) {
    const std::optional<Bytes>* InOrder[] = {&P.Owner, &P.Group, P.SaclPresent ? &P.Sacl : nullptr,
                                             P.DaclPresent ? &P.Dacl : nullptr};
    // Sized once and filled in place: growing the block part by part makes
    // GCC 12 at -O3 see overruns that are not there.
    size_t Total = HeaderBytes;
    for (const std::optional<Bytes>* Part : InOrder) {
        Total += Part != nullptr && *Part ? (*Part)->size() : 0;
    }
    Bytes Out(Total, 0);
    SECURITY_DESCRIPTOR_RELATIVE Header{};
    Header.Revision = SECURITY_DESCRIPTOR_REVISION;
    Header.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(
        (P.Control & ~(SE_SACL_PRESENT | SE_DACL_PRESENT)) | SE_SELF_RELATIVE |
        (P.SaclPresent ? SE_SACL_PRESENT : 0) | (P.DaclPresent ? SE_DACL_PRESENT : 0));
    ULONG* Offsets[] = {&Header.Owner, &Header.Group, &Header.Sacl, &Header.Dacl};
    size_t At = HeaderBytes;
    for (size_t I = 0; I < std::size(InOrder); ++I) {
        if (InOrder[I] != nullptr && *InOrder[I]) {
            const Bytes& Part = **InOrder[I];
            std::memcpy(Out.data() + At, Part.data(), Part.size());
            *Offsets[I] = static_cast<ULONG>(At);
            At += Part.size();
        }
    }
    std::memcpy(Out.data(), &Header, HeaderBytes);
    return Out;
}

// "S-1-5-32-544" → the SID's bytes.
std::optional<Bytes> SidFromText(std::string_view Text) {
    if (Text.size() < 5 || Text.substr(0, 2) != "S-") {
        return std::nullopt;
    }
    std::vector<uint64_t> Numbers;
    const char* At = Text.data() + 2;
    const char* End = Text.data() + Text.size();
    while (true) {
        uint64_t Value = 0;
        auto [Next, Error] = std::from_chars(At, End, Value);
        if (Error != std::errc() || Next == At) {
            return std::nullopt;
        }
        Numbers.push_back(Value);
        if (Next == End) {
            break;
        }
        if (*Next != '-') {
            return std::nullopt;
        }
        At = Next + 1;
    }
    // Revision, authority, then up to 15 sub-authorities of 32 bits.
    if (Numbers.size() < 2 || Numbers.size() > 2 + SID_MAX_SUB_AUTHORITIES ||
        Numbers[0] != SID_REVISION || Numbers[1] >= (1ull << 48)) {
        return std::nullopt;
    }
    Bytes Sid(8 + 4 * (Numbers.size() - 2), 0);
    Sid[0] = SID_REVISION;
    Sid[1] = static_cast<uint8_t>(Numbers.size() - 2);
    for (int I = 0; I < 6; ++I) {
        Sid[2 + I] = static_cast<uint8_t>(Numbers[1] >> (8 * (5 - I)));
    }
    for (size_t I = 2; I < Numbers.size(); ++I) {
        if (Numbers[I] > 0xFFFFFFFFull) {
            return std::nullopt;
        }
        uint32_t Sub = static_cast<uint32_t>(Numbers[I]);
        std::memcpy(Sid.data() + 8 + 4 * (I - 2), &Sub, sizeof(Sub));
    }
    return Sid;
}

std::string SidText(const Bytes& Sid) {
    uint64_t Authority = 0;
    for (int I = 0; I < 6; ++I) {
        Authority = (Authority << 8) | Sid[2 + I];
    }
    std::string Text = "S-1-" + std::to_string(Authority);
    for (size_t I = 0; I < Sid[1]; ++I) {
        uint32_t Sub;
        std::memcpy(&Sub, Sid.data() + 8 + 4 * I, sizeof(Sub));
        Text += "-" + std::to_string(Sub);
    }
    return Text;
}

} // namespace

std::optional<std::vector<uint8_t>> BuildSecurityDescriptor(std::string_view Owner,
                                                            std::string_view Group,
                                                            std::span<const AccessEntry> Entries) {
    Parts P;
    if (!Owner.empty() && !(P.Owner = SidFromText(Owner))) {
        return std::nullopt;
    }
    if (!Group.empty() && !(P.Group = SidFromText(Group))) {
        return std::nullopt;
    }
    Bytes Acl(sizeof(ACL), 0);
    for (const AccessEntry& E : Entries) {
        std::optional<Bytes> Sid = SidFromText(E.Sid);
        if (!Sid) {
            return std::nullopt;
        }
        ACCESS_ALLOWED_ACE Ace{};
        Ace.Header.AceType = E.Allow ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE;
        Ace.Header.AceFlags = E.Flags;
        Ace.Header.AceSize =
            static_cast<USHORT>(offsetof(ACCESS_ALLOWED_ACE, SidStart) + Sid->size());
        Ace.Mask = E.Mask;
        const auto* Fields = reinterpret_cast<const uint8_t*>(&Ace);
        Acl.insert(Acl.end(), Fields, Fields + offsetof(ACCESS_ALLOWED_ACE, SidStart));
        Acl.insert(Acl.end(), Sid->begin(), Sid->end());
        if (Acl.size() > MaximumAclBytes) {
            return std::nullopt;
        }
    }
    ACL Header{};
    Header.AclRevision = ACL_REVISION;
    Header.AclSize = static_cast<USHORT>(Acl.size());
    Header.AceCount = static_cast<USHORT>(Entries.size());
    std::memcpy(Acl.data(), &Header, sizeof(Header));
    P.DaclPresent = true;
    P.Dacl = std::move(Acl);
    return Join(P);
}

bool ValidSecurityDescriptor(std::span<const uint8_t> Descriptor) {
    return Split(Descriptor).has_value();
}

std::optional<std::vector<uint8_t>> SelectSecurityParts(std::span<const uint8_t> Descriptor,
                                                        uint32_t Information) {
    std::optional<Parts> All = Split(Descriptor);
    if (!All) {
        return std::nullopt;
    }
    Parts Asked;
    Asked.Control = All->Control;
    if (Information & OWNER_SECURITY_INFORMATION) {
        Asked.Owner = All->Owner;
    }
    if (Information & GROUP_SECURITY_INFORMATION) {
        Asked.Group = All->Group;
    }
    // An ACL asked for is present in the answer: a descriptor without one
    // has no DACL (no access limit) or no SACL (no audit), as a present
    // null ACL says too.
    if (Information & SACL_SECURITY_INFORMATION) {
        Asked.SaclPresent = true;
        Asked.Sacl = All->Sacl;
    }
    if (Information & DACL_SECURITY_INFORMATION) {
        Asked.DaclPresent = true;
        Asked.Dacl = All->Dacl;
    }
    return Join(Asked);
}

std::optional<std::vector<uint8_t>> MergeSecurityParts(std::span<const uint8_t> Current,
                                                       uint32_t Information,
                                                       std::span<const uint8_t> Given) {
    std::optional<Parts> Kept = Split(Current);
    std::optional<Parts> New = Split(Given);
    if (!Kept || !New) {
        return std::nullopt;
    }
    if (Information & OWNER_SECURITY_INFORMATION) {
        Kept->Owner = New->Owner;
    }
    if (Information & GROUP_SECURITY_INFORMATION) {
        Kept->Group = New->Group;
    }
    constexpr uint16_t DaclBits = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_DEFAULTED;
    constexpr uint16_t SaclBits = SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED | SE_SACL_DEFAULTED;
    if (Information & SACL_SECURITY_INFORMATION) {
        Kept->SaclPresent = New->SaclPresent;
        Kept->Sacl = New->Sacl;
        Kept->Control =
            static_cast<uint16_t>((Kept->Control & ~SaclBits) | (New->Control & SaclBits));
    }
    if (Information & DACL_SECURITY_INFORMATION) {
        Kept->DaclPresent = New->DaclPresent;
        Kept->Dacl = New->Dacl;
        Kept->Control =
            static_cast<uint16_t>((Kept->Control & ~DaclBits) | (New->Control & DaclBits));
    }
    return Join(*Kept);
}

std::string SecurityOwner(std::span<const uint8_t> Descriptor) {
    std::optional<Parts> P = Split(Descriptor);
    if (!P || !P->Owner) {
        return {};
    }
    return SidText(*P->Owner);
}

} // namespace tarvo
