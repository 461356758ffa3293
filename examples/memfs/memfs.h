// memfs: the in-memory file system on the service library, the embedded
// default of the demo and the tests. It keeps a tree of directories and
// files, names compared without case and kept in the case they were
// created with, and answers the author's operations: open and create with
// every disposition, reads and writes of the files' data (a file grows by
// a write past its end and by an append, while the volume has room),
// cleanup (where delete-on-close takes effect), close (where the handle's
// context is freed), the volume's size, free space and label, and each
// file's security descriptor (given by its create, else memfs's default),
// and what a file is (its times, attributes and sizes as its node keeps
// them); flushes (nothing is held back, so nothing to write) and, on
// mounts that keep them in the service, byte-range locks; times,
// attributes and sizes set, deletes checked, renames and links (a file may
// have several names; each handle stands for the name it was opened by,
// which follows the handle's renames).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvo/file_system.h"

namespace tarvo::memfs {

// One file or directory.
struct Node : std::enable_shared_from_this<Node> {
    std::u16string Name;           // the last component, in its creation case; "\" for the root
    bool Directory = false;        // fixed at creation
    FileInfo Info;                 // index number, attributes, times, sizes
    std::vector<UCHAR> Data;       // the file's contents; counts against the volume while linked
    std::vector<uint8_t> Security; // self-relative descriptor
    Node* Parent = nullptr;        // the directory holding it; null for the root and once unlinked
    // Further names of a file made by links: each a directory and the
    // name in its creation case there.
    std::vector<std::pair<Node*, std::u16string>> OtherLinks;
    uint32_t OpenHandles = 0;   // handles opened and not yet cleaned up
    bool DeletePending = false; // goes when its last handle is cleaned up
    // Children by NameKey, so that lookups ignore case.
    std::map<std::u16string, std::shared_ptr<Node>> Children;
    // Byte-range locks held on the file (mounts with locks in the service).
    struct HeldLock {
        uint64_t Context = 0; // the owning handle
        uint32_t ProcessId = 0;
        uint32_t Key = 0;
        uint64_t Offset = 0;
        uint64_t Length = 0;
        bool Exclusive = false;
    };
    std::vector<HeldLock> Locks;
};

// What memfs received, for the demo and the tests.
struct Counters {
    uint64_t Opens = 0;              // open requests answered, failures included
    uint64_t Created = 0;            // opens that created a file or directory
    uint64_t Reads = 0;              // read requests, failures included
    uint64_t Writes = 0;             // write requests, failures included
    uint64_t Cleanups = 0;           // cleanup requests
    uint64_t Closes = 0;             // close requests
    uint64_t VolumeQueries = 0;      // volume information requests
    uint64_t SecurityQueries = 0;    // security descriptor queries
    uint64_t SecuritySets = 0;       // security descriptor sets, failures included
    uint64_t InformationQueries = 0; // file-information queries, failures included
    uint64_t OpenContexts = 0;       // contexts handed out and not yet closed
    uint64_t UnknownHandles = 0;     // cleanups and closes naming no context memfs gave
    uint64_t Listings = 0;           // directory listings, failures included
    uint64_t Flushes = 0;            // flush requests
    uint64_t Locks = 0;              // lock requests, refusals included
    uint64_t Unlocks = 0;            // unlock requests, refusals included
    uint64_t InformationSets = 0;    // times, attributes, sizes, delete checks, renames, links
    uint64_t Renames = 0;            // renames that took place
};

// One request as the journal keeps it.
struct Event {
    enum class Kind { Open, Read, Write, Cleanup, Close, SetInformation } What = Kind::Open;
    std::u16string Path; // as opened
    NTSTATUS Status = STATUS_SUCCESS;
    uint32_t Outcome = 0; // FILE_OPENED, FILE_CREATED, ... for an open
    bool Directory = false;
    int64_t Offset = 0;    // of a read or write, as resolved
    uint32_t Length = 0;   // asked for by a read or given by a write
    uint32_t Done = 0;     // bytes read or written
    bool PagingIo = false; // a read or write of the memory manager
};

class MemFs {
  public:
    // Now gives file times (100 ns units since 1601); the system clock by
    // default.
    explicit MemFs(std::function<uint64_t()> Now = {});
    // The bytes of file data the volume holds, together: a write that would
    // take more fails with STATUS_DISK_FULL.
    static constexpr uint64_t DefaultVolumeSize = 1ull << 30;
    // What a file gets when its create brings no descriptor: owned by the
    // administrators, everyone allowed everything.
    static std::vector<uint8_t> DefaultSecurity();
    ~MemFs();
    MemFs(const MemFs&) = delete;
    MemFs& operator=(const MemFs&) = delete;

    // The table to mount with (through the library's FileSystemHandler).
    FileSystem Table();

    // The operations themselves, as the table calls them.
    NTSTATUS Open(const OpenRequest& Request, OpenAnswer& Answer);
    NTSTATUS Read(const ReadRequest& Request, std::span<uint8_t> Data, ReadAnswer& Answer);
    void ReadInPlace(const ReadRequest& Request, const ReadInPlaceAnswer& Answer);
    NTSTATUS Write(const WriteRequest& Request, WriteAnswer& Answer);
    NTSTATUS Cleanup(const HandleRequest& Request);
    void Close(const HandleRequest& Request);
    NTSTATUS QueryVolume(const VolumeRequest& Request, VolumeInfo& Info);
    NTSTATUS GetSecurity(const SecurityRequest& Request, std::vector<uint8_t>& Descriptor);
    NTSTATUS SetSecurity(const SecurityRequest& Request, std::span<const uint8_t> Descriptor);
    NTSTATUS GetFileInformation(const FileInformationRequest& Request, FileInformation& Answer);
    NTSTATUS ListDirectory(const ListDirectoryRequest& Request, const DirectoryFill& Fill);
    // memfs_locks.cpp: a flush (nothing is held back, so nothing to write)
    // and the byte-range locks of mounts that keep them in the service.
    NTSTATUS Flush(const HandleRequest& Request);
    NTSTATUS Lock(const LockRequest& Request);
    NTSTATUS Unlock(const UnlockRequest& Request);
    // The locks held on a file, for tests; empty for a missing file.
    std::vector<Node::HeldLock> LocksOf(const std::u16string& Path) const;
    NTSTATUS SetBasic(const SetBasicRequest& Request);
    NTSTATUS SetSize(const SetSizeRequest& Request);
    NTSTATUS CanDelete(const DeleteRequest& Request);
    NTSTATUS Rename(const RenameRequest& Request);
    NTSTATUS Link(const LinkRequest& Request);

    // Tree access for tests and the demo; the path is from the volume root
    // with a leading backslash ("\dir\file"). Null when absent. The node
    // stays valid until it is deleted.
    const Node* Find(const std::u16string& Path) const;
    // Adds a directory or an empty file under an existing directory; FALSE
    // when the parent is missing or the name is taken or not valid.
    bool Add(const std::u16string& Path, bool Directory);
    // A copy of a file's data; empty for a missing file.
    std::vector<UCHAR> Contents(const std::u16string& Path) const;
    // The volume's size limit (DefaultVolumeSize until set); data already
    // stored stays when it is lowered below it.
    void SetVolumeSize(uint64_t Bytes);
    // The label the volume reports ("MEMFS" until set).
    void SetLabel(std::u16string Label);
    // Bytes of file data the volume holds.
    uint64_t UsedBytes() const;

    Counters Stats() const;
    // Keeps the last Entries requests (none by default).
    void KeepJournal(size_t Entries);
    std::vector<Event> Journal() const;

  private:
    // A directory's entries as one listing of a handle saw them.
    struct ListedEntry {
        std::u16string Name;
        FileInfo Info;
    };
    using Listing = std::vector<ListedEntry>;

    struct Handle {
        std::shared_ptr<Node> File; // held until the close, even once unlinked
        std::u16string Path;        // as opened, for the journal
        bool DeleteOnClose = false; // opened with FILE_DELETE_ON_CLOSE
        bool CleanedUp = false;     // the cleanup came
        uint64_t Position = 0;      // after the handle's last read or write
        // The directory's entries as the listing from the first one saw
        // them: later listings of the handle resume in that picture, so an
        // entry added or removed meanwhile never shifts the others.
        std::shared_ptr<const Listing> Listed;
    };

    // The open handle of a context, null when memfs gave no such context.
    Handle* HandleOf(uint64_t Context);

    NTSTATUS OpenLocked(const OpenRequest& Request, OpenAnswer& Answer);
    // Gives a file Size bytes of data (new bytes zero), taking or giving back
    // room on the volume while it is linked; STATUS_DISK_FULL, with nothing
    // changed, when the volume has no room for the growth.
    NTSTATUS ResizeLocked(Node& N, uint64_t Size);
    // Takes an unlinked node's data off the volume's count.
    void ReleaseLocked(Node& N);
    void CleanUpLocked(Handle& H);
    // Drops the locks the handle holds (its cleanup).
    static void DropHandleLocksLocked(Node& File, uint64_t Context);
    // The directory that would hold Path and the key of its last component;
    // the status of what is wrong with the path otherwise.
    // The directory that holds the last of Parts (the root when there is
    // at most one); STATUS_OBJECT_PATH_NOT_FOUND when one on the way is
    // missing or not a directory.
    NTSTATUS HolderOfLocked(const std::vector<std::u16string_view>& Parts, Node*& Holder) const;
    NTSTATUS ParentOfLocked(std::u16string_view Path, Node*& Parent, std::u16string& Key,
                            std::u16string& Last) const;
    // Takes the handle's name of the file out of its directory: the name it
    // was opened by when the file still has it, else its first. The file is
    // unlinked once it has no name left.
    void UnlinkLocked(Node& N, const std::u16string& ByPath);
    // Rename and link share their checks.
    NTSTATUS NameChangeLocked(const RenameRequest& Request, bool Link);
    void RecordSet(const std::u16string& Path, NTSTATUS Status);
    void Record(Event E);

    std::function<uint64_t()> Now;
    mutable std::mutex TreeLock;
    std::shared_ptr<Node> Root;                   // guarded by TreeLock
    std::unordered_map<uint64_t, Handle> Handles; // by context, guarded by TreeLock
    uint64_t NextContext = 1;                     // guarded by TreeLock
    uint64_t VolumeSize = DefaultVolumeSize;      // guarded by TreeLock
    uint64_t Used = 0;                            // guarded by TreeLock; data of linked files
    std::u16string Label = u"MEMFS";              // guarded by TreeLock
    uint64_t NextIndexNumber = 1;                 // guarded by TreeLock
    Counters Seen;                                // guarded by TreeLock
    size_t JournalEntries = 0;                    // guarded by TreeLock
    std::vector<Event> Events;                    // guarded by TreeLock
};

// Names compare without case: the key a name is stored under.
std::u16string NameKey(std::u16string_view Name);

} // namespace tarvo::memfs
