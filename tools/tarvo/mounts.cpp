// Mounting and unmounting memfs volumes for the operator. The service runs
// in a hosted process of its own, as a real service would, so the driver
// sees its requests come from another process than the tool's.
#include "tarvo/mounts.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "hello_fs.h"
#include "passthrough_fs.h"
#include "hosted/process.h"
#include "tarvo/show.h"

namespace tarvo::cli {

namespace {

// Builds the key two mount points are compared by, so "c:\mnt\x\" and "C:\MNT\X" give the same
// one. Only a to z are folded; other letters must match exactly.
std::u16string Canonical(const std::u16string& MountPoint) {
    std::u16string Out = MountPoint;
    // The size check keeps a lone backslash and stops back() from being called on an empty string.
    while (Out.size() > 1 && Out.back() == u'\\') {
        Out.pop_back();
    }
    for (auto& C : Out) {
        if (C >= u'a' && C <= u'z') {
            C = static_cast<char16_t>(C - u'a' + u'A');
        }
    }
    return Out;
}

} // namespace

std::optional<uint64_t> MemfsVolumeSize(const std::string& Name) {
    if (Name == "memfs") {
        return memfs::MemFs::DefaultVolumeSize;
    }
    if (!Name.starts_with("memfs:")) {
        return std::nullopt;
    }
    // std::size counts the literal's closing null, so 7 - 1 skips the six characters of the
    // prefix.
    const char* At = Name.data() + std::size("memfs:") - 1;
    const char* End = Name.data() + Name.size();
    uint64_t Count = 0;
    auto [Next, Error] = std::from_chars(At, End, Count);
    if (Error != std::errc() || Next == At) {
        return std::nullopt;
    }
    unsigned Shift = 0;
    if (Next != End) {
        const std::string_view Suffix(Next, static_cast<size_t>(End - Next));
        // The whole rest must be one capital letter, so "64MB" and "64m" are refused. 64 marks an
        // unknown suffix and must not reach the shifts below, which are undefined for a 64-bit
        // value.
        Shift = Suffix == "K" ? 10 : Suffix == "M" ? 20 : Suffix == "G" ? 30 : 64;
        if (Shift == 64) {
            return std::nullopt;
        }
    }
    // Refuses a count whose high bits the shift would drop: with G the largest is 17179869183.
    // "memfs:64M" passes and gives 64 << 20 = 67108864.
    if (Count > (UINT64_MAX >> Shift)) {
        return std::nullopt;
    }
    return Count << Shift;
}

bool KnownFileSystem(const std::string& Name) {
    return MemfsVolumeSize(Name).has_value() || Name == "hello" ||
           (Name.starts_with("passthrough:") && Name.size() > std::size("passthrough:") - 1);
}

bool SameMountPoint(const std::u16string& A, const std::u16string& B) {
    return Canonical(A) == Canonical(B);
}

Mounts::Mounts() {}

Mounts::~Mounts() {
    Clear();
}

// Builds the volume in a local Mount that enters List only once its service is waiting, so every
// earlier return destroys the half-built one. FileSystem must be a name KnownFileSystem accepts,
// because the memfs branch dereferences the parsed size unchecked.
bool Mounts::Add(const service::MountOptions& Options, const std::string& FileSystem,
                 std::string& Error) {
    if (Find(Options.MountPoint) != nullptr) {
        Error = "a volume is already mounted at " + Narrow(Options.MountPoint) +
                " in this session; unmount it first";
        return false;
    }
    // Created by the first Add and kept even if that mount fails; Clear ends it.
    if (Process == nullptr) {
        Process = hosted::ps::CreateProcess("memfs");
    }
    auto M = std::make_unique<Mount>();
    M->MountPoint = Options.MountPoint;
    M->FileSystem = FileSystem;
    if (FileSystem == "hello") {
        M->Handler = std::make_unique<service::FileSystemHandler>(hello::FileSystem());
    } else if (FileSystem.starts_with("passthrough:")) {
        // Cuts at the first colon only, so "passthrough:C:\data" serves "C:\data".
        auto Table = passthrough::FileSystem(FileSystem.substr(FileSystem.find(':') + 1), Error);
        if (Table == nullptr) {
            return false;
        }
        M->Handler = std::make_unique<service::FileSystemHandler>(*Table);
    } else {
        M->Fs = std::make_unique<recording::RecordedMemFs>();
        M->Fs->SetVolumeSize(*MemfsVolumeSize(FileSystem));
        // The handler is built on the tree's table. Mount declares Fs, Handler and Service in that
        // order, so destruction runs backwards and the tree goes last.
        M->Handler = std::make_unique<service::FileSystemHandler>(M->Fs->Table());
    }
    service::ServiceSettings Settings;
    Settings.Process = Process;
    auto Mounted = service::Service::Mount(Options, *M->Handler, Settings);
    if (!Mounted) {
        Error = Mounted.Error().Message;
        return false;
    }
    M->Service = std::move(*Mounted);
    if (!M->Service->WaitUntilWaiting()) {
        Error = "the volume went away before the service's first wait; see the event log";
        return false;
    }
    List.push_back(std::move(M));
    return true;
}

// The pointer stays valid while List grows, since each Mount has its own allocation, but not after
// Remove, Forget or Clear drops that volume.
Mount* Mounts::Find(const std::u16string& MountPoint) {
    for (auto& M : List) {
        if (SameMountPoint(M->MountPoint, MountPoint)) {
            return M.get();
        }
    }
    return nullptr;
}

bool Mounts::Remove(const std::u16string& MountPoint, NTSTATUS& Status) {
    for (auto It = List.begin(); It != List.end(); ++It) {
        if (SameMountPoint((*It)->MountPoint, MountPoint)) {
            // The entry is erased whatever Unmount answers; the caller learns of a failure only
            // through Status, which stays untouched when nothing matches.
            Status = (*It)->Service->Unmount();
            List.erase(It);
            return true;
        }
    }
    return false;
}

bool Mounts::Forget(const std::u16string& MountPoint) {
    for (auto It = List.begin(); It != List.end(); ++It) {
        if (SameMountPoint((*It)->MountPoint, MountPoint)) {
            List.erase(It);
            return true;
        }
    }
    return false;
}

// Volumes go newest first, and the process they share ends only after the last one. Resetting
// Process makes a second call harmless, as when the destructor follows an explicit Clear, and lets
// a later Add start a new process.
void Mounts::Clear() {
    while (!List.empty()) {
        List.back()->Service->Unmount();
        List.pop_back();
    }
    if (Process != nullptr) {
        hosted::ps::TerminateProcess(Process);
        hosted::ps::ReleaseProcess(Process);
        Process = nullptr;
    }
}

// Closes is a running total, not a number of new closes: a caller notes the count before its open
// and passes that plus one. The 5 seconds are 500 sleeps of 10 ms.
bool WaitForCloses(const recording::RecordedMemFs& Fs, uint64_t Closes) {
    for (int Tries = 0; Tries < 500; ++Tries) {
        if (Fs.Stats().Closes >= Closes) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace tarvo::cli
