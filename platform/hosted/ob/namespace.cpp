// The object namespace: a tree of directory objects from "\" with "\Device",
// "\Driver", "\FileSystem" and "\??", where "\DosDevices", "\??\Global" and
// "\GLOBAL??" are symbolic links back to "\??". Names compare without regard
// to case. A lookup follows symbolic links in every prefix of the name (and,
// for ResolveName, in the whole name) and stops at the first object that is
// neither a directory nor a link, handing back what is left of the name.
#include <cstdio>
#include <map>
#include <new>

#include "internal.h"

using namespace hosted::ob::internal;

namespace {

// Keeps the tree of names through which objects are found. One state holds the root and a mutex;
// functions ending in Locked expect that mutex to be held, and the tree is built on first use.
// Lookups and insertions both go through WalkLocked, which walks from the root one component at a
// time. A directory's map entry and the Directory and Leaf fields in the object's header describe
// the same name, so they must change together. Removing a name happens under the mutex, but its
// reference is dropped only after the mutex is released.
struct DirectoryBody {
    std::map<std::u16string, PVOID> Entries; // upcased leaf -> body
};

// The map was built with placement new in raw object memory, so its destructor has to be called by
// hand; the memory itself is freed later by the object manager.
void DeleteDirectory(PVOID Body) {
    static_cast<DirectoryBody*>(Body)->~DirectoryBody();
}

struct NamespaceState {
    std::mutex Lock;
    PVOID Root = nullptr;
};

// Allocated once and never deleted, so the namespace stays usable while other static objects are
// destroyed at exit.
NamespaceState& Names() {
    static NamespaceState* s = new NamespaceState;
    return *s;
}

DirectoryBody* Dir(PVOID Body) {
    return static_cast<DirectoryBody*>(Body);
}

// Returns a directory with one reference that the caller must drop, or null when allocation fails.
// Zeroed memory is not a valid std::map, hence the placement new.
PVOID NewDirectory() {
    PVOID body = nullptr;
    if (!NT_SUCCESS(hosted::ob::CreateObject(&HostedDirectoryType, sizeof(DirectoryBody), &body))) {
        return nullptr;
    }
    new (body) DirectoryBody();
    return body;
}

// Links in the middle of a path are followed in each mode. Follow also replaces a link in the last
// component, NoFollowLast returns that link itself, and Parent stops before looking the last
// component up, so it may or may not exist.
enum class Mode { Follow, NoFollowLast, Parent };

// Parent mode fills Parent and Leaf; the other two fill Body and Remaining. The pointers carry no
// reference, so they may be used only under the lock until the caller takes one.
struct WalkResult {
    PVOID Body = nullptr;
    std::u16string Remaining;
    PVOID Parent = nullptr;
    std::u16string Leaf;
};

void BuildLocked(NamespaceState& s);

NTSTATUS WalkLocked(std::u16string Path, Mode How, WalkResult* Out) {
    NamespaceState& s = Names();
    if (s.Root == nullptr) {
        BuildLocked(s);
    }
    if (Path.empty() || Path[0] != u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    PVOID dir = s.Root;
    size_t pos = 1;
    // Counted over the whole walk, not per component: 32 replacements are allowed and the next one
    // fails, which ends a link that leads back to itself.
    int reparses = 0;
    for (;;) {
        // Reached for "\" alone and when the last component was a directory, with or without a
        // trailing backslash. Parent mode has no leaf to return here.
        if (pos >= Path.size()) {
            if (How == Mode::Parent) {
                return STATUS_OBJECT_NAME_INVALID;
            }
            Out->Body = dir;
            Out->Remaining.clear();
            return STATUS_SUCCESS;
        }
        size_t end = Path.find(u'\\', pos);
        if (end == std::u16string::npos) {
            end = Path.size();
        }
        std::u16string leaf = Path.substr(pos, end - pos);
        // Two backslashes in a row give an empty component, as in "\Device\\x".
        if (leaf.empty()) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        bool last = end == Path.size();
        if (How == Mode::Parent && last) {
            Out->Parent = dir;
            Out->Leaf = leaf;
            return STATUS_SUCCESS;
        }
        auto found = Dir(dir)->Entries.find(Upcase(leaf));
        if (found == Dir(dir)->Entries.end()) {
            // The status tells a missing final name from a missing directory on the way to it.
            return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        PVOID object = found->second;
        POBJECT_TYPE type = HeaderOf(object)->Type;
        if (type == &HostedSymbolicLinkType && !(last && How == Mode::NoFollowLast)) {
            if (++reparses > 32) {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            Path = LinkTarget(object) + Path.substr(end);
            // A target must be a full path, because the walk restarts at the root.
            if (Path.empty() || Path[0] != u'\\') {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            dir = s.Root;
            pos = 1;
            continue;
        }
        if (type == &HostedDirectoryType) {
            dir = object;
            pos = end + 1;
            continue;
        }
        // Here the object is neither a directory nor a link to follow. Only Follow accepts text
        // after it; the other modes treat it as a broken path.
        if (last || How == Mode::Follow) {
            Out->Body = object;
            Out->Remaining = Path.substr(end);
            return STATUS_SUCCESS;
        }
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
}

// Builds the name by climbing the Directory fields. Only the current root yields "\", so an object
// below an unnamed directory, or in a tree dropped by ResetNamespace, gets an empty name.
std::u16string FullNameLocked(PVOID Body) {
    ObjectHeader* h = HeaderOf(Body);
    if (h->Directory == nullptr) {
        return Body == Names().Root ? u"\\" : u"";
    }
    std::u16string parent = FullNameLocked(h->Directory);
    if (parent.empty()) {
        return u"";
    }
    // The root's own backslash is left out, so a child of the root becomes "\Device" and not
    // "\\Device".
    return (parent == u"\\" ? u"" : parent) + u"\\" + h->Leaf;
}

// Names an object in Parent; the name holds a reference.
void LinkNameLocked(PVOID Parent, const std::u16string& Leaf, PVOID Body, bool Permanent) {
    // This would overwrite an existing entry without dropping its reference, so the caller must
    // make sure the name is free. The key is upcased while the header keeps the spelling given.
    Dir(Parent)->Entries[Upcase(Leaf)] = Body;
    ObjectHeader* h = HeaderOf(Body);
    h->Directory = Parent;
    h->Leaf = Leaf;
    h->Permanent = Permanent;
    ObfReferenceObject(Body);
}

// Hands the name's reference over to the caller, who must drop it outside the lock. Null means
// there was no name and so nothing to drop.
PVOID UnlinkNameLocked(PVOID Body) {
    ObjectHeader* h = HeaderOf(Body);
    if (h->Directory == nullptr) {
        return nullptr;
    }
    // The map key is computed from Leaf, so the entry must go before Leaf is cleared.
    Dir(h->Directory)->Entries.erase(Upcase(h->Leaf));
    h->Directory = nullptr;
    h->Leaf.clear();
    return Body;
}

NTSTATUS InsertLocked(const std::u16string& Name, PVOID Body, bool Permanent) {
    WalkResult w;
    NTSTATUS status = WalkLocked(Name, Mode::Parent, &w);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Dir(w.Parent)->Entries.count(Upcase(w.Leaf)) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // A header has room for one directory and one leaf, so an object can have only one name. The
    // root has no Directory either and needs its own test.
    if (HeaderOf(Body)->Directory != nullptr || Body == Names().Root) {
        return STATUS_INVALID_PARAMETER;
    }
    LinkNameLocked(w.Parent, w.Leaf, Body, Permanent);
    return STATUS_SUCCESS;
}

void ListLocked(PVOID Directory, std::vector<hosted::ob::NameEntry>& Out) {
    for (auto& [key, body] : Dir(Directory)->Entries) {
        hosted::ob::NameEntry entry;
        entry.Name = FullNameLocked(body);
        entry.Type = HeaderOf(body)->Type->Name;
        if (HeaderOf(body)->Type == &HostedSymbolicLinkType) {
            entry.Target = LinkTarget(body);
        }
        Out.push_back(entry);
        if (HeaderOf(body)->Type == &HostedDirectoryType) {
            ListLocked(body, Out);
        }
    }
}

NTSTATUS InsertLocked(const std::u16string& Name, PVOID Body, bool Permanent);

// A fresh tree with the system's own directories and links.
void BuildLocked(NamespaceState& s) {
    PVOID root = NewDirectory();
    // Root must be set before the links go in: InsertLocked calls WalkLocked, which would start
    // building again on a null root.
    s.Root = root;
    for (const char16_t* name : {u"Device", u"Driver", u"FileSystem", u"??"}) {
        PVOID dir = NewDirectory();
        LinkNameLocked(root, name, dir, true);
        // Linking raised the count from 1 to 2; dropping the creation reference leaves the name as
        // the only holder.
        ObfDereferenceObject(dir);
    }
    struct {
        const char16_t* Name;
        const char16_t* Target;
    } links[] = {{u"\\DosDevices", u"\\??"}, {u"\\??\\Global", u"\\??"}, {u"\\GLOBAL??", u"\\??"}};
    for (auto& l : links) {
        PVOID link = NewSymbolicLink(l.Target);
        InsertLocked(l.Name, link, true);
        ObfDereferenceObject(link);
    }
}

// Written in upper case because IsBuiltInName compares them with an upcased path.
const char16_t* const BuiltInNames[] = {u"\\",   u"\\DEVICE",     u"\\DRIVER",     u"\\FILESYSTEM",
                                        u"\\??", u"\\DOSDEVICES", u"\\??\\GLOBAL", u"\\GLOBAL??"};

} // namespace

OBJECT_TYPE HostedDirectoryType = {"Directory", DeleteDirectory, nullptr};

namespace hosted::ob::internal {

// Folds one UTF-16 unit to one unit, so the length never changes. Characters outside these ranges
// must match exactly.
std::u16string Upcase(const std::u16string& Text) {
    std::u16string out = Text;
    for (char16_t& c : out) {
        // 0xF7 is the division sign, which lies among the letters but has no capital.
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
            c = char16_t(c - 0x20);
        } else if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) { // Greek
            c = char16_t(c - 0x20);
        } else if (c >= 0x430 && c <= 0x44F) { // Cyrillic
            c = char16_t(c - 0x20);
        } else if (c >= 0x450 && c <= 0x45F) {
            // These letters lie 0x50 above their capitals, not 0x20: 0x451 becomes 0x401, while
            // 0x430 above becomes 0x410.
            c = char16_t(c - 0x50);
        }
    }
    return out;
}

// Length counts bytes, so 10 bytes give 5 characters and no terminator is needed. A null string
// becomes empty, which WalkLocked rejects as bad syntax.
std::u16string ToString(PCUNICODE_STRING Text) {
    if (Text == nullptr || Text->Buffer == nullptr) {
        return u"";
    }
    return std::u16string(Text->Buffer, Text->Length / sizeof(WCHAR));
}

bool IsBuiltInName(const std::u16string& Path) {
    std::u16string upper = Upcase(Path);
    for (const char16_t* name : BuiltInNames) {
        if (upper == name) {
            return true;
        }
    }
    return false;
}

std::u16string FullName(PVOID Body) {
    NamespaceState& s = Names();
    std::lock_guard guard(s.Lock);
    return FullNameLocked(Body);
}

// Takes the name away only if it is temporary and no handle is open at the moment the lock is
// held.
void NameLostLastHandle(PVOID Body) {
    NamespaceState& s = Names();
    PVOID unnamed = nullptr;
    {
        std::lock_guard guard(s.Lock);
        ObjectHeader* h = HeaderOf(Body);
        if (h->Directory != nullptr && !h->Permanent && h->HandleCount.load() == 0) {
            unnamed = UnlinkNameLocked(Body);
        }
    }
    // This may be the last reference and run the type's Delete, and an error report would ask for
    // the name through the same lock, so it must come after the guard's scope.
    if (unnamed != nullptr) {
        ObfDereferenceObject(unnamed);
    }
}

void ResetNamespace() {
    NamespaceState& s = Names();
    // The tree of an earlier boot is dropped without deleting its objects:
    // what was left in it was reported then, and may still be referenced.
    std::lock_guard guard(s.Lock);
    BuildLocked(s);
}

NTSTATUS InsertNameWith(PCUNICODE_STRING Name, PVOID Body, bool Permanent) {
    if (Name == nullptr || (Name->Length & 1) != 0 ||
        LiveHeader("hosted::ob::InsertName", Body) == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NamespaceState& s = Names();
    std::lock_guard guard(s.Lock);
    if (s.Root == nullptr) {
        BuildLocked(s);
    }
    return InsertLocked(ToString(Name), Body, Permanent);
}

// With handles still open only the flag changes, and NameLostLastHandle can remove the name later.
// Without handles the name goes at once, so the caller needs a reference of its own to keep using
// Body.
void MakeTemporary(PVOID Body) {
    NamespaceState& s = Names();
    PVOID unnamed = nullptr;
    {
        std::lock_guard guard(s.Lock);
        ObjectHeader* h = HeaderOf(Body);
        h->Permanent = false;
        if (h->Directory != nullptr && h->HandleCount.load() == 0) {
            unnamed = UnlinkNameLocked(Body);
        }
    }
    if (unnamed != nullptr) {
        ObfDereferenceObject(unnamed);
    }
}

// Must be called without the namespace lock, which ListNames takes. Characters beyond ASCII are
// printed as question marks.
void LinkLeaks(std::vector<std::string>& Leaks) {
    for (auto& entry : hosted::ob::ListNames()) {
        if (entry.Type != HostedSymbolicLinkType.Name || IsBuiltInName(entry.Name)) {
            continue;
        }
        std::string text = "symbolic link ";
        for (char16_t c : entry.Name) {
            text += c < 0x80 ? char(c) : '?';
        }
        text += " -> ";
        for (char16_t c : entry.Target) {
            text += c < 0x80 ? char(c) : '?';
        }
        Leaks.push_back(text + " left (created and never deleted: IoDeleteSymbolicLink or "
                               "ZwMakeTemporaryObject missing)");
    }
}

} // namespace hosted::ob::internal

namespace hosted::ob {

NTSTATUS InsertName(PCUNICODE_STRING Name, PVOID Body) {
    return internal::InsertNameWith(Name, Body, true);
}

// Removes the name even if it is permanent or handles are open.
NTSTATUS RemoveName(PVOID Body) {
    if (LiveHeader("hosted::ob::RemoveName", Body) == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NamespaceState& s = Names();
    PVOID unnamed;
    {
        std::lock_guard guard(s.Lock);
        unnamed = UnlinkNameLocked(Body);
    }
    if (unnamed == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    ObfDereferenceObject(unnamed);
    return STATUS_SUCCESS;
}

NTSTATUS LookupName(PCUNICODE_STRING Name, PVOID* Body) {
    if (Name == nullptr || Body == nullptr || (Name->Length & 1) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NamespaceState& s = Names();
    std::lock_guard guard(s.Lock);
    WalkResult w;
    NTSTATUS status = WalkLocked(ToString(Name), Mode::NoFollowLast, &w);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!w.Remaining.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Taken while the lock is still held, so the name cannot be removed and the object deleted in
    // between. The caller must drop it.
    ObfReferenceObject(w.Body);
    *Body = w.Body;
    return STATUS_SUCCESS;
}

// Unlike LookupName, this follows a link in the last place and accepts text after the object
// found, which goes to Remaining if the caller wants it.
NTSTATUS ResolveName(PCUNICODE_STRING Name, PVOID* Body, std::u16string* Remaining) {
    if (Name == nullptr || Body == nullptr || (Name->Length & 1) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NamespaceState& s = Names();
    std::lock_guard guard(s.Lock);
    WalkResult w;
    NTSTATUS status = WalkLocked(ToString(Name), Mode::Follow, &w);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ObfReferenceObject(w.Body);
    *Body = w.Body;
    if (Remaining != nullptr) {
        *Remaining = w.Remaining;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateDirectory(PCUNICODE_STRING Name) {
    PVOID dir = NewDirectory();
    if (dir == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = InsertName(Name, dir);
    // After a successful insert the name keeps the directory alive; after a failed one this is the
    // last reference and deletes it.
    ObfDereferenceObject(dir);
    return status;
}

std::vector<NameEntry> ListNames() {
    NamespaceState& s = Names();
    std::lock_guard guard(s.Lock);
    if (s.Root == nullptr) {
        BuildLocked(s);
    }
    std::vector<NameEntry> out;
    ListLocked(s.Root, out);
    return out;
}

} // namespace hosted::ob
