// A file system in front of another that forwards every operation and
// keeps count of what it received, and on request a journal of the last
// requests: what the tool's demo shows and what the tests read, kept out
// of the file systems themselves. Contexts are the inner file system's;
// the recorder follows them from the open to the close, so it also counts
// requests that name a context no open gave.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvo/file_system.h"

namespace tarvo::recording {

// What the file system received.
struct Counters {
    uint64_t Opens = 0;              // open requests, failures included
    uint64_t Created = 0;            // opens that created a file or directory
    uint64_t Reads = 0;              // read requests, failures included
    uint64_t Writes = 0;             // write requests, failures included
    uint64_t Cleanups = 0;           // cleanup requests
    uint64_t Closes = 0;             // close requests
    uint64_t VolumeQueries = 0;      // volume information requests
    uint64_t SecurityQueries = 0;    // security descriptor queries
    uint64_t SecuritySets = 0;       // security descriptor sets, failures included
    uint64_t InformationQueries = 0; // file-information queries, failures included
    uint64_t OpenContexts = 0;       // contexts opens gave and no close ended yet
    uint64_t UnknownHandles = 0;     // requests naming no open context (or cleaned up twice)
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
    std::u16string Path; // the handle's name (as opened, through renames)
    NTSTATUS Status = STATUS_SUCCESS;
    uint32_t Outcome = 0; // FILE_OPENED, FILE_CREATED, ... for an open
    bool Directory = false;
    int64_t Offset = 0;    // of a read or write (where a write went, once done)
    uint32_t Length = 0;   // asked for by a read or given by a write
    uint32_t Done = 0;     // bytes read or written
    bool PagingIo = false; // a read or write of the memory manager
};

class Recorder {
  public:
    explicit Recorder(FileSystem Inner) : Inner(std::move(Inner)) {}
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The table to mount with: the inner one's operations, recorded. An
    // operation the inner table leaves empty stays empty.
    FileSystem Table();

    Counters Stats() const;
    // Keeps the last Entries requests (none by default).
    void KeepJournal(size_t Entries);
    std::vector<Event> Journal() const;

  private:
    struct Opened {
        std::u16string Path;
        bool CleanedUp = false;
    };
    // Counts Counter and, for a context no open gave, an unknown handle;
    // gives the handle's name (empty then). Takes the lock.
    std::u16string Saw(uint64_t Counters::*Counter, uint64_t Context);
    // Op, counted under Counter.
    template <typename Result, typename... Args>
    std::function<Result(Args...)> Counted(uint64_t Counters::*Counter,
                                           const std::function<Result(Args...)>& Op);
    // A set-information operation, counted and journaled; Renames: one
    // that moves the handles' names.
    template <bool Renames, typename Request>
    std::function<NTSTATUS(const Request&)> Set(const std::function<NTSTATUS(const Request&)>& Op);
    void Record(Event E); // with the lock held

    const FileSystem Inner;
    mutable std::mutex Lock;
    Counters Seen;                                 // guarded by Lock
    std::unordered_map<uint64_t, Opened> Contexts; // guarded by Lock
    size_t JournalEntries = 0;                     // guarded by Lock
    std::vector<Event> Events;                     // guarded by Lock
};

} // namespace tarvo::recording
