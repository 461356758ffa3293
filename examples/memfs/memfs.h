// memfs: the in-memory file system on the service library, the embedded
// default of the demo and the tests. It answers every operation on a tree
// of directories and files whose names compare without case and keep the
// case they were given; a file has one name per hard link, each listed as
// it was given, and a handle stands for the name it was opened by. A
// write grows a file while the volume has room; locks are kept only on
// mounts that keep them in the service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvo/file_system.h"

namespace tarvo::memfs {

struct Node;

// A name in a directory, in the case it was given, and what it names.
struct Entry {
    std::u16string Name;
    std::shared_ptr<Node> File;
};

// One file or directory.
struct Node : std::enable_shared_from_this<Node> {
    bool Directory = false;        // fixed at creation
    FileInfo Info;                 // index number, attributes, times, sizes
    std::vector<uint8_t> Data;     // counts against the volume while it has a name
    std::vector<uint8_t> Security; // self-relative descriptor
    // Its names: each the directory holding it and the name's key there.
    // A directory has one (the root none), a file one per link.
    std::vector<std::pair<Node*, std::u16string>> Names;
    uint32_t OpenHandles = 0;                 // handles opened and not yet cleaned up
    bool DeletePending = false;               // goes when its last handle is cleaned up
    std::map<std::u16string, Entry> Children; // by NameKey
    ByteRangeLocks Locks;                     // held on the file (mounts with locks in the service)
};

// The file system. Table() is what mounts; every table made shares the
// tree, which lives as long as the last of them.
class MemFs {
  public:
    // Now gives file times; the system clock by default.
    explicit MemFs(std::function<uint64_t()> Now = {});
    // The bytes of file data the volume holds, together: a write that would
    // take more fails with STATUS_DISK_FULL.
    static constexpr uint64_t DefaultVolumeSize = 1ull << 30;

    FileSystem Table();
    // Runs Look on the root and the bytes of data the volume holds, under
    // the tree's lock: how the demo and the tests look into the tree.
    void Inspect(const std::function<void(const Node& Root, uint64_t Used)>& Look) const;
    // The volume's size limit; data already stored stays when it is lowered.
    void SetVolumeSize(uint64_t Bytes);
    // The label the volume reports ("MEMFS" until set).
    void SetLabel(std::u16string Label);

  private:
    class Tree;
    std::shared_ptr<Tree> State;
};

} // namespace tarvo::memfs
