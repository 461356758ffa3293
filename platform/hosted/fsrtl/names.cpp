// Name helpers of FsRtl: whether a name holds wildcards, and the matching
// of a name against a search expression with the wildcards of directory
// queries (* ? and the DOS forms < > "). The user-mode API offers the same
// two calls under their run-time library names.
//
// Matching runs the expression as a set of states (the positions in the
// expression reached so far), one step per character of the name, so that
// no expression takes more than length(expression) x length(name) steps.
#include <vector>

#include "hosted/user.h"
#include "platform/fsrtl.h"
#include "platform/rtl.h"

namespace {

// The states reachable from the positions in Now without taking a
// character: a * or < may match nothing; a > may match nothing at a period
// or at the end of the name; a " may match nothing at the end. AtPeriod /
// AtEnd: where in the name the match stands.
void Close(const WCHAR* Expr, size_t Length, std::vector<bool>& Now, bool AtPeriod, bool AtEnd) {
    for (size_t E = 0; E < Length; ++E) {
        if (!Now[E]) {
            continue;
        }
        WCHAR C = Expr[E];
        if (C == u'*' || C == DOS_STAR || (C == DOS_QM && (AtPeriod || AtEnd)) ||
            (C == DOS_DOT && AtEnd)) {
            Now[E + 1] = true;
        }
    }
}

bool Matches(const WCHAR* Expr, size_t ExprLength, const WCHAR* Name, size_t NameLength,
             bool IgnoreCase, const WCHAR* Upcase) {
    if (ExprLength == 0 || NameLength == 0) {
        return ExprLength == 0 && NameLength == 0;
    }
    // The last period of the name: a DOS_STAR takes every character before
    // it, and a period only when another one follows.
    size_t LastPeriod = NameLength;
    for (size_t I = NameLength; I-- > 0;) {
        if (Name[I] == u'.') {
            LastPeriod = I;
            break;
        }
    }
    std::vector<bool> Now(ExprLength + 1, false), Next(ExprLength + 1, false);
    Now[0] = true;
    for (size_t N = 0; N < NameLength; ++N) {
        WCHAR C = Name[N];
        if (IgnoreCase) {
            C = Upcase != nullptr ? Upcase[C] : RtlUpcaseUnicodeChar(C);
        }
        Close(Expr, ExprLength, Now, Name[N] == u'.', false);
        bool Any = false;
        for (size_t E = 0; E < ExprLength; ++E) {
            if (!Now[E]) {
                continue;
            }
            WCHAR X = Expr[E];
            if (X == u'*') {
                Next[E] = true;
            } else if (X == DOS_STAR) {
                if (C != u'.' || N < LastPeriod) {
                    Next[E] = true;
                }
            } else if (X == u'?') {
                Next[E + 1] = true;
            } else if (X == DOS_QM) {
                if (C != u'.') {
                    Next[E + 1] = true;
                }
            } else if (X == DOS_DOT) {
                if (C == u'.') {
                    Next[E + 1] = true;
                }
            } else if (X == C) {
                Next[E + 1] = true;
            }
        }
        for (size_t E = 0; E <= ExprLength; ++E) {
            Any = Any || Next[E];
        }
        if (!Any) {
            return false;
        }
        Now.swap(Next);
        std::fill(Next.begin(), Next.end(), false);
    }
    Close(Expr, ExprLength, Now, false, true);
    return Now[ExprLength];
}

bool ValidString(PUNICODE_STRING S) {
    return S != nullptr && (S->Length & 1) == 0 && (S->Length == 0 || S->Buffer != nullptr);
}

} // namespace

BOOLEAN FsRtlDoesNameContainWildCards(PUNICODE_STRING Name) {
    if (!ValidString(Name)) {
        return FALSE;
    }
    for (size_t I = Name->Length / sizeof(WCHAR); I-- > 0;) {
        WCHAR C = Name->Buffer[I];
        if (C == u'\\') {
            break;
        }
        if (FsRtlIsUnicodeCharacterWild(C)) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN FsRtlIsNameInExpression(PUNICODE_STRING Expression, PUNICODE_STRING Name,
                                BOOLEAN IgnoreCase, PWCH UpcaseTable) {
    if (!ValidString(Expression) || !ValidString(Name)) {
        return FALSE;
    }
    return Matches(Expression->Buffer, Expression->Length / sizeof(WCHAR), Name->Buffer,
                   Name->Length / sizeof(WCHAR), IgnoreCase != FALSE, UpcaseTable)
               ? TRUE
               : FALSE;
}

BOOLEAN RtlIsNameInExpression(PUNICODE_STRING Expression, PUNICODE_STRING Name, BOOLEAN IgnoreCase,
                              PWCH UpcaseTable) {
    return FsRtlIsNameInExpression(Expression, Name, IgnoreCase, UpcaseTable);
}

BOOLEAN RtlDoesNameContainWildCards(PUNICODE_STRING Name) {
    return FsRtlDoesNameContainWildCards(Name);
}
