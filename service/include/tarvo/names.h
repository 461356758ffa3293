// Names on a volume, for file systems that keep their own tree or walk a
// host's: a path from the volume root split into its components (each
// checked to be a name a file may have), the key a name is stored under
// when names compare without case, and a handle's name after a rename of
// it or of a directory above it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// The longest component a name may have, in characters.
inline constexpr size_t MaximumNameLength = 255;

// TRUE for a name a file may have: 1 to MaximumNameLength characters, not
// "." or "..", none of them a control character or one of \ / : * ? " < > |
// (':' names a stream, which no file system here keeps).
bool ValidName(std::u16string_view Name);

// "\a\b" gives {"a", "b"} and "\" gives {}; empty when Path does not start
// with a backslash or holds a component ValidName refuses ("\a\\b",
// "\a\", "\a\..", "\a:s"). The views point into Path.
std::optional<std::vector<std::u16string_view>> SplitPath(std::u16string_view Path);

// Name in upper case as the volume compares names without case: two names
// are the same file's when their keys are equal.
std::u16string NameKey(std::u16string_view Name);
inline bool SameName(std::u16string_view A, std::u16string_view B) {
    return NameKey(A) == NameKey(B);
}

// What Path is called once Old became New: New for Old itself, New and the
// rest for a name below Old; empty when the rename leaves Path alone.
// Without CaseSensitive, Old matches in any case.
std::optional<std::u16string> RenamedPath(std::u16string_view Path, std::u16string_view Old,
                                          std::u16string_view New, bool CaseSensitive = false);

} // namespace tarvo
