// memfs with a recorder in front, and the look into its tree that the
// tool's demo and the tests use: what memfs serves through Table() is
// counted and journaled, and Find, Contents and the rest read the tree
// under memfs's lock.
#pragma once

#include "memfs.h"
#include "recording/recorder.h"

namespace tarvo::recording {

class RecordedMemFs : public memfs::MemFs {
  public:
    explicit RecordedMemFs(std::function<uint64_t()> Now = {})
        : MemFs(std::move(Now)), Seen(MemFs::Table()) {}

    // The recorded table, to mount with.
    FileSystem Table() { return Seen.Table(); }
    Counters Stats() const { return Seen.Stats(); }
    void KeepJournal(size_t Entries) { Seen.KeepJournal(Entries); }
    std::vector<Event> Journal() const { return Seen.Journal(); }

    // Paths from the volume root ("\dir\file"). The node of a path, null
    // when absent; valid until it is deleted.
    const memfs::Node* Find(const std::u16string& Path) const;
    // The name as its directory lists it; empty when absent.
    std::u16string NameOf(const std::u16string& Path) const;
    // Adds a directory or an empty file under an existing directory, unseen
    // by the recorder; FALSE when the parent is missing or the name is
    // taken or not valid.
    bool Add(const std::u16string& Path, bool Directory);
    // A copy of a file's data; empty for a missing file.
    std::vector<uint8_t> Contents(const std::u16string& Path) const;
    // The locks held on a file; empty for a missing file.
    std::vector<ByteRangeLocks::Held> LocksOf(const std::u16string& Path) const;
    // Bytes of file data the volume holds.
    uint64_t UsedBytes() const;

  private:
    Recorder Seen;
};

} // namespace tarvo::recording
