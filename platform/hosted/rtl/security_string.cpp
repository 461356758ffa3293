// Security descriptor definition language strings, as the driver hands them
// to IoCreateDeviceSecure ("D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)..."), parsed into
// self-relative descriptors.
//
// Grammar accepted, each component at most once and in any order:
//   O:<sid>  G:<sid>  D:<flags>(<ace>)(<ace>)...
// flags: any of P (protected), AI (auto-inherited), AR (auto-inherit
// requested). An ACE is "type;flags;rights;;;sid": type A or D; flags
// from CI OI NP IO ID; rights a run of two-letter codes or one 0x hex mask;
// the two object-type fields empty. A SID is a two-letter alias or an
// S-1-... literal. Anything else is refused as a whole.
#include "hex.h"
#include "security_internal.h"

namespace hosted::se {
namespace {

struct Code {
    char16_t Name[3];
    ULONG Value;
};

constexpr Code Rights[] = {
    {u"GA", GENERIC_ALL}, {u"GR", GENERIC_READ}, {u"GW", GENERIC_WRITE}, {u"GX", GENERIC_EXECUTE},
    {u"FA", 0x001F01FF},  {u"FR", 0x00120089},   {u"FW", 0x00120116},    {u"FX", 0x001200A0},
    {u"KA", 0x000F003F},  {u"KR", 0x00020019},   {u"KW", 0x00020006},    {u"KX", 0x00020019},
    {u"SD", DELETE},      {u"RC", READ_CONTROL}, {u"WD", WRITE_DAC},     {u"WO", WRITE_OWNER},
};

constexpr Code AceFlags[] = {
    {u"CI", CONTAINER_INHERIT_ACE}, {u"OI", OBJECT_INHERIT_ACE}, {u"NP", NO_PROPAGATE_INHERIT_ACE},
    {u"IO", INHERIT_ONLY_ACE},      {u"ID", INHERITED_ACE},
};

constexpr Code DaclFlags[] = {
    {u"P", SE_DACL_PROTECTED},
    {u"AI", SE_DACL_AUTO_INHERITED},
    {u"AR", SE_DACL_AUTO_INHERIT_REQ},
};

using View = std::u16string_view;

// A run of codes from Table making up all of Text, OR-ed into Value.
bool ParseCodes(View Text, const Code* Table, size_t Count, ULONG& Value) {
    Value = 0;
    while (!Text.empty()) {
        bool found = false;
        for (size_t i = 0; i < Count; i++) {
            View name(Table[i].Name);
            if (Text.substr(0, name.size()) == name) {
                Value |= Table[i].Value;
                Text.remove_prefix(name.size());
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

bool ParseHexMask(View Text, ULONG& Value) {
    if (Text.size() < 3 || Text.size() > 10 || Text[0] != u'0' ||
        (Text[1] != u'x' && Text[1] != u'X')) {
        return false;
    }
    Value = 0;
    for (char16_t c : Text.substr(2)) {
        int d = hosted::rtl::HexValue(c);
        if (d < 0) {
            return false;
        }
        Value = Value << 4 | static_cast<ULONG>(d);
    }
    return true;
}

bool ParseRights(View Text, ULONG& Value) {
    if (Text.empty()) {
        return false;
    }
    if (Text.size() >= 2 && Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) {
        return ParseHexMask(Text, Value);
    }
    return ParseCodes(Text, Rights, std::size(Rights), Value);
}

bool ParseSid(View Text, Sid& Out) {
    return !Text.empty() && SidFromString(std::u16string(Text), Out);
}

// "type;flags;rights;object;inherited-object;sid"
bool ParseAce(View Text, Ace& Out) {
    View fields[6];
    for (int i = 0; i < 6; i++) {
        size_t semi = Text.find(u';');
        if (i < 5) {
            if (semi == View::npos) {
                return false;
            }
            fields[i] = Text.substr(0, semi);
            Text.remove_prefix(semi + 1);
        } else {
            if (semi != View::npos) {
                return false;
            }
            fields[i] = Text;
        }
    }
    if (fields[0] == u"A") {
        Out.Type = ACCESS_ALLOWED_ACE_TYPE;
    } else if (fields[0] == u"D") {
        Out.Type = ACCESS_DENIED_ACE_TYPE;
    } else {
        return false;
    }
    ULONG flags;
    if (!ParseCodes(fields[1], AceFlags, std::size(AceFlags), flags)) {
        return false;
    }
    Out.Flags = static_cast<UCHAR>(flags);
    if (!ParseRights(fields[2], Out.Mask)) {
        return false;
    }
    if (!fields[3].empty() || !fields[4].empty()) {
        return false;
    }
    return ParseSid(fields[5], Out.Who);
}

// The DACL component after "D:": flags, then parenthesised ACEs.
bool ParseDacl(View Text, Parts& P) {
    size_t open = Text.find(u'(');
    View flags = Text.substr(0, open);
    ULONG control;
    if (!ParseCodes(flags, DaclFlags, std::size(DaclFlags), control)) {
        return false;
    }
    P.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(P.Control | control);
    P.DaclPresent = true;
    P.Dacl.emplace();
    Text.remove_prefix(flags.size());
    size_t aclSize = sizeof(ACL);
    while (!Text.empty()) {
        if (Text[0] != u'(') {
            return false;
        }
        size_t close = Text.find(u')');
        if (close == View::npos) {
            return false;
        }
        View body = Text.substr(1, close - 1);
        if (body.find(u'(') != View::npos) {
            return false;
        }
        Ace ace;
        if (!ParseAce(body, ace)) {
            return false;
        }
        // An ACL's size is 16 bits: refuse what cannot be built.
        aclSize += offsetof(ACCESS_ALLOWED_ACE, SidStart) + ace.Who.size();
        if (aclSize > MAXUSHORT) {
            return false;
        }
        P.Dacl->push_back(std::move(ace));
        Text.remove_prefix(close + 1);
    }
    return true;
}

// Where the component starting at Start ends: at the next "X:" that begins
// a component outside parentheses, or at the end.
size_t ComponentEnd(View Text, size_t Start) {
    int depth = 0;
    for (size_t i = Start; i < Text.size(); i++) {
        char16_t c = Text[i];
        if (c == u'(') {
            depth++;
        } else if (c == u')') {
            depth--;
        } else if (depth == 0 && i + 1 < Text.size() && Text[i + 1] == u':' &&
                   (c == u'O' || c == u'G' || c == u'D' || c == u'S')) {
            return i;
        }
    }
    return Text.size();
}

std::optional<Parts> Parse(View Text) {
    if (Text.empty()) {
        return std::nullopt;
    }
    Parts p;
    bool seenO = false, seenG = false, seenD = false;
    size_t at = 0;
    while (at < Text.size()) {
        if (at + 1 >= Text.size() || Text[at + 1] != u':') {
            return std::nullopt;
        }
        char16_t kind = Text[at];
        size_t end = ComponentEnd(Text, at + 2);
        View body = Text.substr(at + 2, end - at - 2);
        if (kind == u'O' && !seenO) {
            seenO = true;
            p.Owner.emplace();
            if (!ParseSid(body, *p.Owner)) {
                return std::nullopt;
            }
        } else if (kind == u'G' && !seenG) {
            seenG = true;
            p.Group.emplace();
            if (!ParseSid(body, *p.Group)) {
                return std::nullopt;
            }
        } else if (kind == u'D' && !seenD) {
            seenD = true;
            if (!ParseDacl(body, p)) {
                return std::nullopt;
            }
        } else {
            // S: (audit) is not supported; repeats are malformed.
            return std::nullopt;
        }
        at = end;
    }
    return p;
}

} // namespace

NTSTATUS DescriptorFromString(PCUNICODE_STRING Text, PSECURITY_DESCRIPTOR* Descriptor,
                              ULONG* Length) {
    if (Text == nullptr || Descriptor == nullptr || Text->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto parts = Parse(View(Text->Buffer, Text->Length / sizeof(WCHAR)));
    if (!parts) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG length = 0;
    PSECURITY_DESCRIPTOR block = BuildDescriptor(*parts, PagedPool, &length);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Descriptor = block;
    if (Length != nullptr) {
        *Length = length;
    }
    return STATUS_SUCCESS;
}

void FreeDescriptor(PSECURITY_DESCRIPTOR Descriptor) {
    if (Descriptor != nullptr) {
        ExFreePoolWithTag(Descriptor, DescriptorTag);
    }
}

} // namespace hosted::se
