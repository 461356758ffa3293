// memfs's tree and its callback table.
#include "service/memfs/memfs.h"

namespace tarvo::memfs {

// Folds only a to z and leaves every other character as it is, so "Read.txt" and "READ.TXT" share
// the key "READ.TXT". Add and FindLocked must both go through it, or a stored name would not be
// found again.
std::u16string NameKey(const std::u16string& Name) {
    std::u16string Key = Name;
    for (char16_t& C : Key) {
        if (C >= u'a' && C <= u'z') {
            C = static_cast<char16_t>(C - u'a' + u'A');
        }
    }
    return Key;
}

namespace {

// "\a\b" → {"a", "b"}; empty components (doubled or trailing
// backslashes) are dropped, so "\" is the root.
std::vector<std::u16string> Components(const std::u16string& Path) {
    std::vector<std::u16string> Parts;
    size_t Start = 0;
    while (Start <= Path.size()) {
        size_t End = Path.find(u'\\', Start);
        if (End == std::u16string::npos) {
            End = Path.size();
        }
        if (End > Start) {
            Parts.push_back(Path.substr(Start, End - Start));
        }
        // When the last component ends at Path.size(), this steps one past it and ends the loop.
        Start = End + 1;
    }
    return Parts;
}

} // namespace

MemFs::MemFs() : Root(std::make_unique<Node>()) {
    Root->Name.assign(1, u'\\');
    Root->Directory = true;
}

// The caller holds TreeLock, which is not recursive, so this must not take it again. A path
// without components gives the root.
Node* MemFs::FindLocked(const std::u16string& Path) const {
    Node* At = Root.get();
    for (const std::u16string& Part : Components(Path)) {
        auto Child = At->Children.find(NameKey(Part));
        if (Child == At->Children.end()) {
            return nullptr;
        }
        At = Child->second.get();
    }
    return At;
}

const Node* MemFs::Find(const std::u16string& Path) const {
    std::lock_guard Guard(TreeLock);
    return FindLocked(Path);
}

bool MemFs::Add(const std::u16string& Path, bool Directory) {
    std::vector<std::u16string> Parts = Components(Path);
    // The root has no name to add, and Parts.back() below needs at least one part.
    if (Parts.empty()) {
        return false;
    }
    std::lock_guard Guard(TreeLock);
    Node* Parent = Root.get();
    for (size_t I = 0; I + 1 < Parts.size(); ++I) {
        auto Child = Parent->Children.find(NameKey(Parts[I]));
        if (Child == Parent->Children.end() || !Child->second->Directory) {
            return false;
        }
        Parent = Child->second.get();
    }
    if (!Parent->Directory) {
        return false;
    }
    // One lookup both tests for the name and reserves its slot, so "A" is refused when "a" exists.
    // The slot holds a null pointer until the next statement fills it, which the lock hides from
    // FindLocked.
    auto [Slot, Inserted] = Parent->Children.try_emplace(NameKey(Parts.back()));
    if (!Inserted) {
        return false;
    }
    Slot->second = std::make_unique<Node>();
    Slot->second->Name = Parts.back();
    Slot->second->Directory = Directory;
    return true;
}

service::FileSystemTable MemFs::Table() {
    // The callback keeps this, so the MemFs must outlive the table.
    service::FileSystemTable Table;
    // A close carries no reply; memfs keeps nothing per handle yet.
    Table.Close = [this](const service::Call&) {
        std::lock_guard Guard(TreeLock);
        ++ClosesSeen;
        return service::Reply{};
    };
    return Table;
}

} // namespace tarvo::memfs
