// What the FUSE bridge translates between the two worlds, kept apart from
// libfuse so that it is tested on its own: NTSTATUS to errno, a file's
// Windows facts (attributes, 100-ns times since 1601, sizes, links) to a
// struct stat, Linux times and mode bits back to what a set of basic
// information carries, and which Linux names a Windows path can hold.
// docs/authoring.md ("Linux programs on a volume") says where the two
// worlds differ.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "platform/ntstatus.h"

namespace tarvo::cli::fuse {

// What a Linux program is told for a status of the volume; EIO for a
// status without a closer errno.
int ErrnoFromStatus(NTSTATUS Status);

// TRUE for a status that means the volume (or the file system behind it)
// does not implement the call: the bridge then answers as if the
// information were not there rather than failing the program.
bool IsUnimplemented(NTSTATUS Status);

// A file's facts as the volume gives them (FileAllInformation, or one
// directory entry).
struct FileFacts {
    uint32_t Attributes = 0;  // FILE_ATTRIBUTE_*
    int64_t CreationTime = 0; // 100-ns units since 1601; 0 = unknown
    int64_t LastAccessTime = 0;
    int64_t LastWriteTime = 0;
    int64_t ChangeTime = 0;
    int64_t EndOfFile = 0;      // bytes
    int64_t AllocationSize = 0; // bytes
    uint32_t NumberOfLinks = 1;
    bool Directory = false;
    uint64_t IndexNumber = 0; // the volume's file id; 0 = none
};

// The stat a program sees. Ino is the bridge's inode number, used as
// st_ino when the volume has no file id. Owner and group are the bridge's
// user; the mode is 0755 for a directory, 0644 for a file (0444 when
// read-only), without other bits.
struct stat StatFromFacts(const FileFacts& Facts, uint64_t Ino, uid_t Uid, gid_t Gid);

// A file time (100-ns units since 1601) and a Linux time. A file time of 0
// or before 1970 is the epoch; a Linux time before 1970 is refused (FALSE),
// since 0 means "leave unchanged" to a set.
timespec TimespecFromFileTime(int64_t FileTime);
bool FileTimeFromTimespec(const timespec& Time, int64_t& FileTime);

// The attributes a chmod to Mode leaves: FILE_ATTRIBUTE_READONLY when no
// write bit is set, cleared when one is; the other bits have no
// counterpart (nor has the directory bit, which a set never carries).
// FILE_ATTRIBUTE_NORMAL when nothing else remains, since 0
// means "leave unchanged" to a set of basic information.
uint32_t AttributesForMode(uint32_t Attributes, mode_t Mode);

// A Linux name a Windows path can carry as one component: not empty, not
// "." or "..", and without '\', ':', '*', '?', '"', '<', '>', '|' or a
// control character.
bool ValidName(const char* Name);

} // namespace tarvo::cli::fuse
