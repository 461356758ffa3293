// SIDs: the binary form's checks (RtlValidSid, RtlLengthSid, RtlEqualSid)
// and the text forms the descriptor strings use, "S-1-5-18" literals and
// two-letter aliases of well-known SIDs.
#include <cstdio>
#include <cstring>
#include <string>

#include "hex.h"
#include "security_internal.h"

namespace hosted::se {
namespace {

// Name holds the two letters and their NUL, so SidFromString can compare it as a terminated
// string. Text goes through the same parser as a literal given by a caller.
struct Alias {
    char16_t Name[3];
    const char* Text;
};

constexpr Alias Aliases[] = {
    {u"SY", "S-1-5-18"}, {u"BA", "S-1-5-32-544"}, {u"BU", "S-1-5-32-545"}, {u"BG", "S-1-5-32-546"},
    {u"WD", "S-1-1-0"},  {u"RC", "S-1-5-12"},     {u"AU", "S-1-5-11"},     {u"LS", "S-1-5-19"},
    {u"NS", "S-1-5-20"}, {u"AN", "S-1-5-7"},      {u"IU", "S-1-5-4"},      {u"SU", "S-1-5-6"},
    {u"NU", "S-1-5-2"},  {u"CO", "S-1-3-0"},      {u"CG", "S-1-3-1"},
};

// "S-1-<authority>-<sub>..." with decimal parts (the authority may also be
// 0x-prefixed hex), at most SID_MAX_SUB_AUTHORITIES sub-authorities.
bool ParseLiteral(const std::u16string& t, Sid& Out) {
    if (t.size() < 4 || t[0] != u'S' || t[1] != u'-') {
        return false;
    }
    std::vector<uint64_t> numbers;
    size_t i = 2;
    // The bound is <= so that a trailing '-' gets one more pass, finds no digits and is rejected.
    // For "S-1-5-" i reaches 6, the size, and the pass fails; after a last digit i ends one past
    // the size and the loop stops.
    while (i <= t.size()) {
        bool hex = i + 1 < t.size() && t[i] == u'0' && (t[i + 1] == u'x' || t[i + 1] == u'X') &&
                   numbers.size() == 1;
        if (hex) {
            i += 2;
        }
        uint64_t v = 0;
        size_t digits = 0;
        for (; i < t.size() && t[i] != u'-'; i++, digits++) {
            int d = hex ? hosted::rtl::HexValue(t[i])
                        : (t[i] >= u'0' && t[i] <= u'9' ? t[i] - u'0' : -1);
            if (d < 0) {
                return false;
            }
            v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
            // 48 bits is the width of the authority field. Testing after each digit also keeps v
            // small enough that the next multiplication by 16 cannot wrap 64 bits.
            if (v > 0xFFFFFFFFFFFFull) {
                return false;
            }
        }
        if (digits == 0) {
            return false;
        }
        numbers.push_back(v);
        i++; // past '-' (or past the end)
    }
    // Revision, authority, then 1..15 sub-authorities.
    if (numbers.size() < 3 || numbers.size() > 2 + SID_MAX_SUB_AUTHORITIES ||
        numbers[0] != SID_REVISION) {
        return false;
    }
    size_t count = numbers.size() - 2;
    Out.assign(8 + 4 * count, 0);
    Out[0] = SID_REVISION;
    Out[1] = static_cast<UCHAR>(count);
    // The authority is stored high byte first, so authority 5 gives five zero bytes and then 5 in
    // Out[7]. The sub-authorities below are copied in the machine's own byte order.
    for (int b = 0; b < 6; b++) {
        Out[2 + b] = static_cast<UCHAR>(numbers[1] >> (40 - 8 * b));
    }
    for (size_t k = 0; k < count; k++) {
        // The loop above lets a number have 48 bits, but a sub-authority has only 32. Out is
        // already partly written here, so its content counts only when the result is true.
        if (numbers[2 + k] > 0xFFFFFFFFu) {
            return false;
        }
        auto v = static_cast<ULONG>(numbers[2 + k]);
        memcpy(&Out[8 + 4 * k], &v, 4);
    }
    return true;
}

} // namespace

// Returns 0 for anything malformed or cut short. A count of 2 needs 16 bytes, so Available 12
// gives 0. A count of zero is accepted here with length 8, although ParseLiteral wants at least
// one sub-authority.
size_t SidLength(const UCHAR* S, size_t Available) {
    if (S == nullptr || Available < 8 || S[0] != SID_REVISION || S[1] > SID_MAX_SUB_AUTHORITIES) {
        return 0;
    }
    size_t length = 8 + 4 * static_cast<size_t>(S[1]);
    return length <= Available ? length : 0;
}

// Aliases match the whole text and are case-sensitive. "SY" becomes "S-1-5-18", which parses to 12
// bytes: an 8-byte header and one sub-authority.
bool SidFromString(const std::u16string& Text, Sid& Out) {
    for (const Alias& a : Aliases) {
        if (Text == a.Name) {
            std::string s(a.Text);
            return ParseLiteral(std::u16string(s.begin(), s.end()), Out);
        }
    }
    return ParseLiteral(Text, Out);
}

std::string SidToString(const void* S, size_t Length) {
    auto b = static_cast<const UCHAR*>(S);
    size_t n = SidLength(b, Length);
    if (n == 0) {
        return {};
    }
    uint64_t authority = 0;
    for (int i = 0; i < 6; i++) {
        authority = authority << 8 | b[2 + i];
    }
    std::string out = "S-1-" + std::to_string(authority);
    for (int k = 0; k < b[1]; k++) {
        ULONG v;
        // Copied rather than read through a ULONG pointer, since the SID may lie at an unaligned
        // address.
        memcpy(&v, b + 8 + 4 * k, 4);
        out += "-" + std::to_string(v);
    }
    return out;
}

} // namespace hosted::se

// No buffer size is passed in, so the largest SID size stands in for it; the revision and the
// count then decide. The caller must own the bytes that the count claims.
BOOLEAN RtlValidSid(PSID Sid) {
    return hosted::se::SidLength(static_cast<const UCHAR*>(Sid), SECURITY_MAX_SID_SIZE) != 0
               ? TRUE
               : FALSE;
}

// Trusts the count byte without checking it, so the pointer must be non-null and the SID already
// known to be valid.
ULONG RtlLengthSid(PSID Sid) {
    auto b = static_cast<const UCHAR*>(Sid);
    return static_cast<ULONG>(8 + 4 * static_cast<ULONG>(b[1]));
}

BOOLEAN RtlEqualSid(PSID Sid1, PSID Sid2) {
    // Equal lengths are required first, which keeps memcmp within both SIDs.
    ULONG n1 = RtlLengthSid(Sid1);
    return n1 == RtlLengthSid(Sid2) && memcmp(Sid1, Sid2, n1) == 0 ? TRUE : FALSE;
}
