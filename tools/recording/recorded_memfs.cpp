// Looking into memfs's tree by path, the way its own walk does: names
// compared by their keys, one directory at a time.
#include "recording/recorded_memfs.h"

namespace tarvo::recording {

namespace {

// The entry Path names under Root; null for the root itself and for a
// path that names nothing.
const memfs::Entry* EntryAt(const memfs::Node& Root, const std::u16string& Path) {
    // A path that SplitPath cannot split gives no Parts, so the loop below never runs and the
    // answer is null, the same as for a missing name.
    std::optional<std::vector<std::u16string_view>> Parts = SplitPath(Path);
    const memfs::Node* At = &Root;
    const memfs::Entry* Found = nullptr;
    for (size_t I = 0; Parts && I < Parts->size(); ++I) {
        // For \dir\file the first pass looks up dir among the root's children and the second looks
        // up file among dir's. Both sides must be keyed with NameKey, or a name that differs only
        // in how it is written would be missed.
        auto Child = At->Children.find(NameKey((*Parts)[I]));
        if (Child == At->Children.end()) {
            return nullptr;
        }
        // Both pointers borrow from the tree: Found points at the value inside the parent's map
        // and At at the node that entry owns. They hold only while the entry stays in place.
        Found = &Child->second;
        At = Found->File.get();
    }
    return Found;
}

const memfs::Node* NodeAt(const memfs::Node& Root, const std::u16string& Path) {
    // The root hangs in no directory, so no entry leads to it and EntryAt would answer null.
    if (Path == u"\\") {
        return &Root;
    }
    const memfs::Entry* E = EntryAt(Root, Path);
    return E != nullptr ? E->File.get() : nullptr;
}

} // namespace

const memfs::Node* RecordedMemFs::Find(const std::u16string& Path) const {
    const memfs::Node* Found = nullptr;
    // Unlike Contents and LocksOf, which copy inside the callback, this lets a pointer into the
    // tree out of Inspect.
    Inspect([&](const memfs::Node& Root, uint64_t) { Found = NodeAt(Root, Path); });
    return Found;
}

std::u16string RecordedMemFs::NameOf(const std::u16string& Path) const {
    std::u16string Name;
    Inspect([&](const memfs::Node& Root, uint64_t) {
        if (const memfs::Entry* E = EntryAt(Root, Path)) {
            Name = E->Name;
        }
    });
    return Name;
}

// The bytes are copied inside the callback, so later writes do not change the result. A missing
// path and a file with no data both give an empty vector.
std::vector<uint8_t> RecordedMemFs::Contents(const std::u16string& Path) const {
    std::vector<uint8_t> Data;
    Inspect([&](const memfs::Node& Root, uint64_t) {
        if (const memfs::Node* N = NodeAt(Root, Path)) {
            Data = N->Data;
        }
    });
    return Data;
}

std::vector<ByteRangeLocks::Held> RecordedMemFs::LocksOf(const std::u16string& Path) const {
    std::vector<ByteRangeLocks::Held> Locks;
    Inspect([&](const memfs::Node& Root, uint64_t) {
        if (const memfs::Node* N = NodeAt(Root, Path)) {
            Locks = N->Locks.Locks();
        }
    });
    return Locks;
}

uint64_t RecordedMemFs::UsedBytes() const {
    uint64_t Bytes = 0;
    Inspect([&](const memfs::Node&, uint64_t Used) { Bytes = Used; });
    return Bytes;
}

bool RecordedMemFs::Add(const std::u16string& Path, bool Directory) {
    OpenRequest Request;
    Request.FileName = Path;
    Request.Disposition = FILE_CREATE;
    Request.CreateOptions = Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
    OpenAnswer Answer;
    // The qualified call takes memfs's own table instead of the recorded one this class puts over
    // it, so the recorder's counters, contexts and journal stay as they were.
    const FileSystem Unseen = MemFs::Table();
    if (!NT_SUCCESS(Unseen.Open(Request, Answer))) {
        return false;
    }
    // The open gave a context that must be given back, or the new entry would stay open. Cleanup
    // comes before Close, the order in which a handle ends.
    HandleRequest Handle;
    Handle.Context = Answer.Context;
    Handle.Directory = Directory;
    Unseen.Cleanup(Handle);
    Unseen.Close(Handle);
    return true;
}

} // namespace tarvo::recording
