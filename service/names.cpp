// Names on a volume: components checked and split, keys for comparing
// without case (the kernel's upcase table, so a file system and the
// driver's pattern matching agree on what is the same name), and handle
// names carried through renames.
#include "tarvo/names.h"

#include "service/native_calls.h"

namespace tarvo {

bool ValidName(std::u16string_view Name) {
    if (Name.empty() || Name.size() > MaximumNameLength || Name == u"." || Name == u"..") {
        return false;
    }
    for (char16_t C : Name) {
        if (C < 0x20 || C == u'\\' || C == u'/' || C == u':' || C == u'*' || C == u'?' ||
            C == u'"' || C == u'<' || C == u'>' || C == u'|') {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<std::u16string_view>> SplitPath(std::u16string_view Path) {
    if (Path.empty() || Path[0] != u'\\') {
        return std::nullopt;
    }
    std::vector<std::u16string_view> Parts;
    if (Path.size() == 1) {
        return Parts; // the root
    }
    for (size_t Start = 1;;) {
        const size_t End = Path.find(u'\\', Start);
        std::u16string_view Part = Path.substr(Start, End == Path.npos ? Path.npos : End - Start);
        if (!ValidName(Part)) {
            return std::nullopt;
        }
        Parts.push_back(Part);
        if (End == Path.npos) {
            return Parts;
        }
        Start = End + 1;
    }
}

std::u16string NameKey(std::u16string_view Name) {
    std::u16string Key(Name);
    for (char16_t& C : Key) {
        C = service::native::UpcaseCharacter(C);
    }
    return Key;
}

std::optional<std::u16string> RenamedPath(std::u16string_view Path, std::u16string_view Old,
                                          std::u16string_view New, bool CaseSensitive) {
    if (Path.size() < Old.size() || (Path.size() > Old.size() && Path[Old.size()] != u'\\')) {
        return std::nullopt;
    }
    const std::u16string_view Head = Path.substr(0, Old.size());
    if (CaseSensitive ? Head != Old : !SameName(Head, Old)) {
        return std::nullopt;
    }
    return std::u16string(New) + std::u16string(Path.substr(Old.size()));
}

} // namespace tarvo
