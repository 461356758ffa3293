// Opens on the system volume's tree: the name is walked component by
// component; a component that holds a reparse point ends the walk with
// STATUS_REPARSE (unless it is the last one and the open asked for the point
// itself), a missing directory on the way gives STATUS_OBJECT_PATH_NOT_FOUND,
// and the disposition decides what happens to the last component.
#include "sysvol_tree.h"

#include <cstring>

#include "names.h"
#include "platform/reparse.h"

namespace hosted::sysvol {
namespace {

// Longest name of one directory entry, in characters.
constexpr size_t MaximumComponent = 255;

// Callers hold Lock_, since the scan reads a vector that an open may grow. OpenLocked adds a child
// only after this search misses, so it never creates two siblings that differ just in case.
Node* FindChild(const Node* Parent, const std::u16string& Name) {
    for (const std::unique_ptr<Node>& Child : Parent->Children) {
        if (hosted::mountmgr::EqualNoCase(Child->Name, Name)) {
            return Child.get();
        }
    }
    return nullptr;
}

// One component of a name and the index just after it.
struct Component {
    std::u16string Text;
    // Index of the backslash that ended the component, or the name's size. In "\mnt\x" read from
    // index 1, "mnt" ends at 4 and "x" at 6.
    size_t End;
};

// Splits Name (from Start on) at backslashes. FALSE for an empty component
// in the middle; a single trailing backslash is allowed and reported.
bool Split(const std::u16string& Name, size_t Start, std::vector<Component>* Parts,
           bool* TrailingSlash) {
    *TrailingSlash = false;
    size_t At = Start;
    // With nothing after Start ("\" from index 1, or an empty relative name) the loop does not
    // run: the result is TRUE with no parts, which callers take as the starting node itself.
    while (At < Name.size()) {
        size_t Next = Name.find(u'\\', At);
        if (Next == std::u16string::npos) {
            Next = Name.size();
        }
        // Two backslashes in a row land here, because the next search begins on the second one.
        // Parts found before it stay in Parts.
        if (Next == At) {
            return false;
        }
        Parts->push_back({Name.substr(At, Next - At), Next});
        if (Next + 1 == Name.size()) {
            *TrailingSlash = true;
            break;
        }
        At = Next + 1;
    }
    return true;
}

std::u16string SubstituteName(const Bytes& Reparse) {
    if (Reparse.size() < offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer)) {
        return {};
    }
    REPARSE_DATA_BUFFER Header;
    // Only the fixed fields before PathBuffer are copied, because a record may be shorter than the
    // whole structure. SubstituteNameOffset counts bytes from PathBuffer, hence the sum below.
    std::memcpy(&Header, Reparse.data(),
                offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer));
    size_t Offset = offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer) +
                    Header.MountPointReparseBuffer.SubstituteNameOffset;
    size_t Length = Header.MountPointReparseBuffer.SubstituteNameLength;
    if (Offset + Length > Reparse.size()) {
        return {};
    }
    // An odd byte length is rounded down to whole characters: 7 bytes give 3 characters, and 6
    // bytes are copied.
    std::u16string Text(Length / sizeof(WCHAR), u'\0');
    std::memcpy(Text.data(), Reparse.data() + Offset, Text.size() * sizeof(WCHAR));
    return Text;
}

// Adds each child before descending into it, which puts parents first. N itself is not added, so a
// listing begun at the root has no line for "\". The caller holds the tree's lock.
void ListInto(const Node* N, std::vector<std::u16string>& Out) {
    for (const std::unique_ptr<Node>& Child : N->Children) {
        std::u16string Line = DirectoryTree::PathOf(Child.get());
        if (Child->Directory) {
            Line += u'\\';
        }
        if (!Child->Reparse.empty()) {
            Line += u" -> " + SubstituteName(Child->Reparse);
        }
        Out.push_back(Line);
        ListInto(Child.get(), Out);
    }
}

} // namespace

bool IsValidComponent(const std::u16string& Name) {
    // "." and ".." are refused because the walk gives them no special meaning; they would
    // otherwise become ordinary entry names.
    if (Name.empty() || Name.size() > MaximumComponent || Name == u"." || Name == u"..") {
        return false;
    }
    for (char16_t C : Name) {
        if (C < 0x20 || C == u'"' || C == u'*' || C == u'/' || C == u':' || C == u'<' ||
            C == u'>' || C == u'?' || C == u'\\' || C == u'|') {
            return false;
        }
    }
    return true;
}

DirectoryTree::DirectoryTree() {
    // A node starts out as a file. Without this, opening "\" with FILE_DIRECTORY_FILE would fail
    // with STATUS_NOT_A_DIRECTORY.
    Root_.Directory = true;
}

// Frees every node below the root, so a pointer obtained earlier from Open or Find must not be
// used afterwards, except one to the root itself.
void DirectoryTree::Clear() {
    std::lock_guard<std::mutex> Guard(Lock_);
    Root_.Children.clear();
    Root_.Reparse.clear();
}

std::u16string DirectoryTree::PathOf(const Node* N) {
    // The loop below would leave the root's path empty, as it stops at the node without a parent.
    if (N->Parent == nullptr) {
        return u"\\";
    }
    std::u16string Path;
    for (; N->Parent != nullptr; N = N->Parent) {
        Path = u"\\" + N->Name + Path;
    }
    return Path;
}

std::vector<std::u16string> DirectoryTree::Listing() {
    std::lock_guard<std::mutex> Guard(Lock_);
    std::vector<std::u16string> Out;
    ListInto(&Root_, Out);
    return Out;
}

// The path must be absolute. A trailing backslash is accepted and has no effect, so "\mnt\" finds
// the same node as "\mnt", and "\" gives the root.
Node* DirectoryTree::Find(const std::u16string& Path) {
    std::lock_guard<std::mutex> Guard(Lock_);
    if (Path.empty() || Path[0] != u'\\') {
        return nullptr;
    }
    std::vector<Component> Parts;
    bool Trailing;
    if (!Split(Path, 1, &Parts, &Trailing)) {
        return nullptr;
    }
    Node* N = &Root_;
    for (const Component& Part : Parts) {
        N = FindChild(N, Part.Text);
        if (N == nullptr) {
            return nullptr;
        }
    }
    return N;
}

// One lock covers both the lookup and the creation, so two opens creating the same name cannot
// both miss it. The reparse data in the answer is a copy and stays usable once the lock is
// released.
OpenAnswer DirectoryTree::Open(const OpenRequest& Request) {
    std::lock_guard<std::mutex> Guard(Lock_);
    return OpenLocked(Request);
}

OpenAnswer DirectoryTree::OpenLocked(const OpenRequest& R) {
    OpenAnswer A;
    const std::u16string& Name = R.Name;
    Node* Current;
    size_t Start;
    if (R.Base != nullptr) {
        if (!Name.empty() && Name[0] == u'\\') {
            A.Status = STATUS_OBJECT_NAME_INVALID;
            return A;
        }
        Current = const_cast<Node*>(R.Base);
        Start = 0;
    } else {
        if (Name.empty() || Name[0] != u'\\') {
            A.Status = STATUS_OBJECT_NAME_INVALID;
            return A;
        }
        Current = &Root_;
        Start = 1;
    }
    std::vector<Component> Parts;
    bool Trailing;
    if (!Split(Name, Start, &Parts, &Trailing)) {
        A.Status = STATUS_OBJECT_NAME_INVALID;
        return A;
    }
    // Every component is checked before the walk, so "\missing\a*b" fails with
    // STATUS_OBJECT_NAME_INVALID even when "\missing" does not exist.
    for (const Component& Part : Parts) {
        if (!IsValidComponent(Part.Text)) {
            A.Status = STATUS_OBJECT_NAME_INVALID;
            return A;
        }
    }
    bool WantDirectory = Trailing || (R.Options & FILE_DIRECTORY_FILE);

    // Walk to the parent of the last component.
    for (size_t I = 0; I + 1 < Parts.size(); ++I) {
        Node* Child = FindChild(Current, Parts[I].Text);
        if (Child == nullptr || !Child->Directory) {
            A.Status = STATUS_OBJECT_PATH_NOT_FOUND;
            return A;
        }
        // FILE_OPEN_REPARSE_POINT is not consulted here: it concerns the last component only, and
        // a point on the way always redirects.
        if (!Child->Reparse.empty()) {
            A.Status = STATUS_REPARSE;
            A.Reparse = Child->Reparse;
            // For "\mnt\x" with the point on "mnt" this is (6 - 4) * 2 = 4 bytes, the text "\x"
            // with its backslash.
            A.UnparsedBytes = (USHORT)((Name.size() - Parts[I].End) * sizeof(WCHAR));
            return A;
        }
        Current = Child;
    }

    Node* Target = Parts.empty() ? Current : FindChild(Current, Parts.back().Text);
    if (Target != nullptr) {
        // With no parts the open names the starting node itself, which is opened even if it holds
        // a reparse point.
        if (!Target->Reparse.empty() && !(R.Options & FILE_OPEN_REPARSE_POINT) && !Parts.empty()) {
            A.Status = STATUS_REPARSE;
            A.Reparse = Target->Reparse;
            A.UnparsedBytes = (USHORT)((Name.size() - Parts.back().End) * sizeof(WCHAR));
            return A;
        }
        if (R.Disposition == FILE_CREATE) {
            A.Status = STATUS_OBJECT_NAME_COLLISION;
        } else if (WantDirectory && !Target->Directory) {
            A.Status = STATUS_NOT_A_DIRECTORY;
        } else if ((R.Options & FILE_NON_DIRECTORY_FILE) && Target->Directory) {
            A.Status = STATUS_FILE_IS_A_DIRECTORY;
        } else if (Target->Directory && R.Disposition != FILE_OPEN &&
                   R.Disposition != FILE_OPEN_IF) {
            // A directory has no data to overwrite or supersede.
            A.Status = STATUS_FILE_IS_A_DIRECTORY;
        } else {
            A.Opened = Target;
            // Directories were turned away above for every disposition but FILE_OPEN and
            // FILE_OPEN_IF, so the superseded and overwritten results can only concern files.
            A.Information = R.Disposition == FILE_SUPERSEDE      ? FILE_SUPERSEDED
                            : R.Disposition == FILE_OVERWRITE    ? FILE_OVERWRITTEN
                            : R.Disposition == FILE_OVERWRITE_IF ? FILE_OVERWRITTEN
                                                                 : FILE_OPENED;
        }
        return A;
    }

    if (R.Disposition == FILE_OPEN || R.Disposition == FILE_OVERWRITE) {
        A.Status = STATUS_OBJECT_NAME_NOT_FOUND;
        return A;
    }
    // A trailing backslash can name an existing directory, but creating one also takes
    // FILE_DIRECTORY_FILE.
    if (Trailing && !(R.Options & FILE_DIRECTORY_FILE)) {
        A.Status = STATUS_OBJECT_NAME_INVALID;
        return A;
    }
    auto Fresh = std::make_unique<Node>();
    // Parts cannot be empty here: without parts Target is the starting node, and the branch above
    // has returned.
    Fresh->Name = Parts.back().Text;
    Fresh->Directory = (R.Options & FILE_DIRECTORY_FILE) != 0;
    Fresh->Parent = Current;
    // Taken before the move below empties Fresh. The node lives on the heap, so its address holds
    // when Children grows.
    A.Opened = Fresh.get();
    A.Information = FILE_CREATED;
    Current->Children.push_back(std::move(Fresh));
    return A;
}

} // namespace hosted::sysvol
