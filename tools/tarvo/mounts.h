// The memfs volumes a `tarvo` session has mounted: each one is a memfs
// tree served by the service library from its own hosted process, known by
// the mount point the operator gave.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ke.h"
#include "service/file_system.h"
#include "recording/recorded_memfs.h"
#include "service/service.h"

namespace tarvo::cli {

// The file systems a volume of the tool can serve: "memfs" (the default;
// "memfs:SIZE" holds at most SIZE bytes of file data),
// "hello" (the example with one read-only file) and "passthrough:PATH"
// (the example that serves the host directory PATH).
bool KnownFileSystem(const std::string& Name);
// The volume size of "memfs" (memfs's default) or "memfs:SIZE" (bytes, or
// with K, M or G); nothing for another name or a size that is not one.
std::optional<uint64_t> MemfsVolumeSize(const std::string& Name);

struct Mount {
    std::u16string MountPoint;                    // as the operator gave it ("M:", "C:\mnt\x")
    std::string FileSystem;                       // "memfs", "hello" or "passthrough:PATH"
    std::unique_ptr<recording::RecordedMemFs> Fs; // memfs's tree; null for hello
    std::unique_ptr<service::FileSystemHandler> Handler;
    std::unique_ptr<service::Service> Service;
};

class Mounts {
  public:
    Mounts();
    ~Mounts();
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;

    // Mounts a fresh volume of FileSystem (see KnownFileSystem); on
    // failure Error says what went wrong and what to do.
    bool Add(const service::MountOptions& Options, const std::string& FileSystem,
             std::string& Error);
    // Unmounts by mount point; FALSE when nothing is mounted there.
    bool Remove(const std::u16string& MountPoint, NTSTATUS& Status);
    Mount* Find(const std::u16string& MountPoint);
    // Drops a volume the driver unmounted by itself (its service stopped
    // and its keepalive handle closed); FALSE when nothing is mounted there.
    bool Forget(const std::u16string& MountPoint);
    const std::vector<std::unique_ptr<Mount>>& All() const { return List; }
    // Unmounts everything still mounted and ends the service process.
    void Clear();

    PEPROCESS ServiceProcess() const { return Process; }

  private:
    PEPROCESS Process = nullptr; // the service's process, shared by every mount
    std::vector<std::unique_ptr<Mount>> List;
};

// Waits (in real time, at most 5 seconds) until memfs has seen Closes
// closes (FALSE if it has not): a close travels to the service without
// anyone waiting for it, so a command that closed handles of a memfs volume
// waits for their closes before it reports what memfs holds, or before the
// next command counts closes of its own.
bool WaitForCloses(const recording::RecordedMemFs& Fs, uint64_t Closes);

// Mount points compare without case and without a trailing backslash
// ("m:\" names "M:").
bool SameMountPoint(const std::u16string& A, const std::u16string& B);

} // namespace tarvo::cli
