// Name helpers shared by the mount manager's files (see names.h).
#include "names.h"

namespace hosted::mountmgr {

// Moves a-z down by 0x20, so 'e' (0x65) becomes 'E' (0x45). Accented letters come back unchanged
// and match only themselves.
char16_t Upcase(char16_t C) {
    return (C >= u'a' && C <= u'z') ? char16_t(C - u'a' + u'A') : C;
}

bool EqualNoCase(const std::u16string& A, const std::u16string& B) {
    if (A.size() != B.size()) {
        return false;
    }
    for (size_t I = 0; I < A.size(); ++I) {
        if (Upcase(A[I]) != Upcase(B[I])) {
            return false;
        }
    }
    return true;
}

// Lengths are in bytes, without a terminator: "C:" gives 4. The 16-bit length limits Text to 32767
// characters, and the buffer must not be written through.
UNICODE_STRING CountedString(const std::u16string& Text) {
    UNICODE_STRING Counted;
    Counted.Length = (USHORT)(Text.size() * sizeof(WCHAR));
    Counted.MaximumLength = Counted.Length;
    Counted.Buffer = const_cast<PWSTR>(Text.data());
    return Counted;
}

std::string Narrow(const std::u16string& Text) {
    std::string Out;
    for (char16_t C : Text) {
        Out += (C >= 0x20 && C < 0x7F) ? char(C) : '?';
    }
    return Out;
}

} // namespace hosted::mountmgr
