// The system volume's directory tree: directories and empty files, names
// compared without case, and reparse data kept on a node. The volume's
// device answers opens by walking it (sysvol_tree.cpp) and reparse-point
// controls by changing it (sysvol_reparse.cpp). Nodes are never removed
// while the volume lives, so an open may keep a pointer to its node.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io.h"

namespace hosted::sysvol {

using Bytes = std::vector<UCHAR>;

struct Node {
    std::u16string Name; // as created; empty for the root
    bool Directory = false;
    Node* Parent = nullptr;
    std::vector<std::unique_ptr<Node>> Children;
    Bytes Reparse; // the REPARSE_DATA_BUFFER as set; empty when none
};

// What an open asks of the tree.
struct OpenRequest {
    const Node* Base = nullptr; // relative opens: the related file's node
    std::u16string Name;        // the name left after the device
    ULONG Disposition = FILE_OPEN;
    ULONG Options = 0; // create options (FILE_DIRECTORY_FILE, FILE_OPEN_REPARSE_POINT...)
};

// Its answer. On STATUS_REPARSE, Reparse is the point's data and
// UnparsedBytes the byte count at the end of the name after the component
// that holds it; the I/O manager appends those to the substitute name.
struct OpenAnswer {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0; // FILE_OPENED, FILE_CREATED...
    Node* Opened = nullptr;
    Bytes Reparse;
    USHORT UnparsedBytes = 0;
};

class DirectoryTree {
  public:
    DirectoryTree();

    void Clear();
    OpenAnswer Open(const OpenRequest& Request);

    // The tree's lock; the reparse controls hold it while they change a node.
    std::mutex& Lock() { return Lock_; }
    Node& Root() { return Root_; }

    // Path of a node ("\mnt\x"; "\" for the root).
    static std::u16string PathOf(const Node* N);
    // Every path, parents first (see hosted::sysvol::Tree).
    std::vector<std::u16string> Listing();
    // The node at Path, without following reparse points; nullptr if none.
    Node* Find(const std::u16string& Path);

  private:
    OpenAnswer OpenLocked(const OpenRequest& Request);

    std::mutex Lock_;
    Node Root_;
};

// TRUE for a name a directory entry may have.
bool IsValidComponent(const std::u16string& Name);

} // namespace hosted::sysvol
