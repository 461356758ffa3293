// The volume as the FUSE bridge's Windows application sees it: each call
// is what a Windows program would make through the hosted Nt API (open,
// read, write, query and set information, directory query, flush, lock,
// volume information, close), acting for the bridge's own hosted process.
// Paths are from the volume root ("\dir\a.txt", "\" for the root); every
// call returns the volume's status and leaves its meaning to the caller.
// Calls are safe from several threads at once.
#pragma once

#include <string>
#include <vector>

#include "platform/io.h"
#include "tarvo/fuse_mapping.h"

namespace tarvo::cli::fuse {

// One name of a directory listing.
struct ListedName {
    std::u16string Name;
    FileFacts Facts;
};

// What statfs reports.
struct VolumeFacts {
    uint64_t BytesPerUnit = 4096;
    uint64_t TotalUnits = 0;
    uint64_t FreeUnits = 0;      // free for anyone
    uint64_t AvailableUnits = 0; // free for the caller
    uint64_t MaximumNameLength = 255;
};

class Volume {
  public:
    // Root: the volume's NT path ("\??\M:"); Process: the hosted process the
    // calls act for.
    Volume(std::u16string Root, PEPROCESS Process) : Root(std::move(Root)), Process(Process) {}

    // An open for synchronous I/O (the rights it needs to answer queries and
    // wait are added to Access); sharing read, write and delete, as Linux
    // programs expect of each other.
    NTSTATUS Open(const std::u16string& Path, ACCESS_MASK Access, ULONG Disposition, ULONG Options,
                  HANDLE* Handle) const;
    void Close(HANDLE Handle) const;

    // Read: the bytes read in Done (STATUS_END_OF_FILE at or past the end).
    // Write: at Offset, or at the end of the file when Append.
    NTSTATUS Read(HANDLE Handle, void* Buffer, uint32_t Length, int64_t Offset,
                  uint32_t& Done) const;
    NTSTATUS Write(HANDLE Handle, const void* Buffer, uint32_t Length, int64_t Offset, bool Append,
                   uint32_t& Done) const;

    // FileAllInformation of an open file.
    NTSTATUS Query(HANDLE Handle, FileFacts& Facts) const;
    // Every name of an open directory but "." and "..", from the start.
    NTSTATUS List(HANDLE Handle, std::vector<ListedName>& Names) const;

    // Sets of information on an open file: the size; the attributes (0 =
    // unchanged) and times (0 = unchanged); the deletion on its last close;
    // a rename or link to Target (a path from the volume root).
    NTSTATUS SetSize(HANDLE Handle, int64_t Size) const;
    NTSTATUS SetBasic(HANDLE Handle, uint32_t Attributes, int64_t LastAccessTime,
                      int64_t LastWriteTime, int64_t ChangeTime) const;
    NTSTATUS Delete(HANDLE Handle) const;
    NTSTATUS Rename(HANDLE Handle, const std::u16string& Target, bool Replace) const;
    NTSTATUS Link(HANDLE Handle, const std::u16string& Target) const;

    NTSTATUS Flush(HANDLE Handle) const;
    // A byte-range lock of [Offset, Offset + Length), waiting for it unless
    // FailImmediately; and its release.
    NTSTATUS Lock(HANDLE Handle, int64_t Offset, int64_t Length, bool Exclusive,
                  bool FailImmediately) const;
    NTSTATUS Unlock(HANDLE Handle, int64_t Offset, int64_t Length) const;
    // Cancels the requests of the bridge waiting on Handle (a lock's wait),
    // from any thread.
    void CancelWaits(HANDLE Handle) const;

    // Sizes and the longest name, from an open handle of the volume.
    NTSTATUS QueryVolume(HANDLE Handle, VolumeFacts& Facts) const;

  private:
    NTSTATUS SetName(HANDLE Handle, FILE_INFORMATION_CLASS Class, const std::u16string& Target,
                     ULONG Flags) const;

    std::u16string Root;
    PEPROCESS Process;
};

} // namespace tarvo::cli::fuse
