// memfs: the in-memory file system on the service library, the embedded
// default of the demo and the tests. It holds a tree of directories and
// files in memory and answers through a FileSystemTable; the operations are
// filled in as the driver's operations arrive, and until then the table
// leaves their slots empty so the library answers
// STATUS_INVALID_DEVICE_REQUEST for them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/file_system.h"

namespace tarvo::memfs {

// One file or directory. Children are keyed by their upper-cased name so
// that lookups ignore case, as the volume's names do.
struct Node {
    std::u16string Name;
    bool Directory = false;
    std::vector<UCHAR> Data;
    std::map<std::u16string, std::unique_ptr<Node>> Children;
};

class MemFs {
  public:
    MemFs();

    // The callback table to mount with (through FileSystemHandler).
    service::FileSystemTable Table();

    // Tree access for tests and the demo; the path is from the volume root
    // with a leading backslash ("\dir\file"). Null when absent.
    const Node* Find(const std::u16string& Path) const;
    // Adds a directory or an empty file under an existing directory; FALSE
    // when the parent is missing or the name is taken.
    bool Add(const std::u16string& Path, bool Directory);

    // Close requests seen so far (the handle's context is released there).
    uint64_t Closes() const { return ClosesSeen; }

  private:
    Node* FindLocked(const std::u16string& Path) const;

    mutable std::mutex TreeLock;
    std::unique_ptr<Node> Root;
    uint64_t ClosesSeen = 0; // guarded by TreeLock
};

// Names compare without case: the key a name is stored under.
std::u16string NameKey(const std::u16string& Name);

} // namespace tarvo::memfs
