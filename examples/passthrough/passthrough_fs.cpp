// passthrough's operations over the host's *at calls. The root directory
// stays open for the life of the table; a path is walked one component at
// a time with O_NOFOLLOW, so neither "..", nor a link, nor a name another
// program swapped for a link meanwhile can lead outside it.
#include "passthrough_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace passthrough {
namespace {

// Serves a directory of the host through a table of callbacks that share one Passthrough object.
// Open resolves a name with Walk, lets PlanOpen settle the outcome, opens or creates the host file
// and stores a Handle, whose key goes back as the Context of later requests. Those requests look
// the key up under Lock, and most copy the descriptor out and make their host calls with the lock
// released. Walk is used again wherever a name matters more than a descriptor: renaming, linking
// and the delete at cleanup. Cleanup does that delete while the handle still exists, and Close
// then drops the handle and its descriptor.
constexpr uint32_t WriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;

tarvo::FileInfo InfoOf(const struct stat& St) {
    tarvo::FileInfo Info;
    Info.IndexNumber = St.st_ino;
    bool Directory = S_ISDIR(St.st_mode);
    Info.Attributes = Directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Read-only means that nobody may write: 0444 gets the attribute, while 0464 does not, since
    // its group can still write. CanDelete applies the same test and SetBasic sets the same bits,
    // so the three have to change together.
    if ((St.st_mode & 0222) == 0) {
        Info.Attributes |= FILE_ATTRIBUTE_READONLY;
    }
    // The host's stat structure has no creation time, so the time of the last status change is
    // given here as well as in ChangeTime. A chmod or a rename can therefore move the reported
    // creation time.
    Info.CreationTime = tarvo::FileTimeFromUnix(St.st_ctim);
    Info.LastAccessTime = tarvo::FileTimeFromUnix(St.st_atim);
    Info.LastWriteTime = tarvo::FileTimeFromUnix(St.st_mtim);
    Info.ChangeTime = tarvo::FileTimeFromUnix(St.st_ctim);
    Info.FileSize = Directory ? 0 : static_cast<uint64_t>(St.st_size);
    // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 blocks are
    // 4096 bytes. A sparse file can thus show less allocated than its size.
    Info.AllocationSize = static_cast<uint64_t>(St.st_blocks) * 512;
    return Info;
}

// A descriptor closed when it goes.
struct Fd {
    int Value = -1;
    explicit Fd(int V = -1) : Value(V) {}
    // The source is left at -1, which the destructor skips, so a descriptor has one owner and is
    // closed once.
    Fd(Fd&& O) noexcept : Value(O.Value) { O.Value = -1; }
    // Swapping hands the old descriptor to the source, whose destructor closes it. Walk relies on
    // this: when Parent takes over Next, the directory above it is closed as Next leaves the loop
    // body.
    Fd& operator=(Fd&& O) noexcept {
        std::swap(Value, O.Value);
        return *this;
    }
    ~Fd() {
        if (Value >= 0) {
            close(Value);
        }
    }
};

// One open handle: the host descriptor, and the file's name from the
// directory's root (kept up to date by renames) for a delete at cleanup.
struct Handle {
    Fd File;
    std::u16string Path;
    bool Directory = false;
    // Set by the open and cleared by the cleanup that acts on it. A delete can also be asked for
    // by the cleanup request itself.
    bool DeleteOnClose = false;
    uint64_t Position = 0; // where a write "at the current position" goes
};

// The state behind one table. Root does not change after construction, so Walk and QueryVolume use
// it without the lock; the handles, with their paths and positions, are read and changed under it.
class Passthrough {
  public:
    explicit Passthrough(Fd Root) : Root(std::move(Root)) {}

    NTSTATUS Open(const tarvo::OpenRequest& Request, tarvo::OpenAnswer& Answer);
    NTSTATUS Read(const tarvo::ReadRequest& Request, std::span<uint8_t> Data,
                  tarvo::ReadAnswer& Answer);
    NTSTATUS Write(const tarvo::WriteRequest& Request, tarvo::WriteAnswer& Answer);
    NTSTATUS Cleanup(const tarvo::HandleRequest& Request);
    void Close(const tarvo::HandleRequest& Request);
    NTSTATUS QueryVolume(tarvo::VolumeInfo& Info) const;
    NTSTATUS SetBasic(const tarvo::SetBasicRequest& Request);
    NTSTATUS SetSize(const tarvo::SetSizeRequest& Request);
    NTSTATUS CanDelete(const tarvo::DeleteRequest& Request);
    NTSTATUS Rename(const tarvo::RenameRequest& Request, bool Link);
    NTSTATUS GetFileInformation(const tarvo::FileInformationRequest& Request,
                                tarvo::FileInformation& Answer);
    NTSTATUS ListDirectory(const tarvo::ListDirectoryRequest& Request,
                           const tarvo::DirectoryFill& Fill);

  private:
    // The descriptor of a file's handle (the handle stays until its close,
    // which no transfer of the handle overlaps).
    NTSTATUS FileOf(uint64_t Context, int& File);
    // The descriptor of any handle, a directory's too.
    NTSTATUS HandleFile(uint64_t Context, int& File);

    NTSTATUS Walk(std::u16string_view Path, Fd& Parent, std::string& Last) const;

    Fd Root;
    // Not recursive: FileOf and HandleFile take it themselves, so they must not be called with it
    // held. Walk does not take it, which lets Cleanup walk a path under it.
    std::mutex Lock;
    tarvo::HandleTable<Handle> Handles; // guarded by Lock
};

// Opens the directory holding the last component of Path (the root for
// "\", with Last empty) and gives that component's name.
NTSTATUS Passthrough::Walk(std::u16string_view Path, Fd& Parent, std::string& Last) const {
    // Components are names a file may have: no "..", no '/', no NUL.
    std::optional<std::vector<std::u16string_view>> Names = tarvo::SplitPath(Path);
    // A name that cannot be split is refused before any directory is opened.
    if (!Names) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::vector<std::string> Parts;
    for (std::u16string_view Name : *Names) {
        Parts.push_back(tarvo::Utf8(Name));
    }
    // A duplicate, so that closing Parent leaves Root open. Both share one directory position, one
    // reason a listing opens a descriptor of its own.
    Parent = Fd(dup(Root.Value));
    // Stops before the last component: for \a\b\c it opens a, then b inside it, and leaves c in
    // Last. Written as I + 1 < size because size - 1 would wrap around for the root, which has no
    // components.
    for (size_t I = 0; I + 1 < Parts.size(); ++I) {
        // O_NOFOLLOW applies to the final component of a path only, so each directory is opened by
        // its single name, relative to the one before.
        Fd Next(openat(Parent.Value, Parts[I].c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (Next.Value < 0) {
            // A file, a link or nothing on the way.
            return errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        Parent = std::move(Next);
    }
    Last = Parts.empty() ? std::string() : Parts.back();
    return Parent.Value < 0 ? tarvo::StatusFromLastErrno() : STATUS_SUCCESS;
}

// Runs in three steps: look at what the name is now, let PlanOpen decide from that, then carry the
// plan out on the host. The handle enters the table at the very end, so on an earlier return the
// Fd destructors close whatever was opened.
NTSTATUS Passthrough::Open(const tarvo::OpenRequest& Request, tarvo::OpenAnswer& Answer) {
    const bool DeleteOnClose = Request.HasOption(FILE_DELETE_ON_CLOSE);
    if (Request.Contradictory()) {
        return STATUS_INVALID_PARAMETER;
    }
    Fd Parent;
    std::string Name;
    if (NTSTATUS Walked = Walk(Request.FileName, Parent, Name); !NT_SUCCESS(Walked)) {
        return Walked;
    }
    const bool IsRoot = Name.empty();
    struct stat St {};
    bool Exists = IsRoot ? fstat(Parent.Value, &St) == 0
                         : fstatat(Parent.Value, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0;
    // ENOENT is the one failure that may go on, since the plan may create the file. The root has
    // to exist already.
    if (!Exists && (IsRoot || errno != ENOENT)) {
        return tarvo::StatusFromLastErrno();
    }
    if (Exists && S_ISLNK(St.st_mode)) {
        return STATUS_ACCESS_DENIED; // a link could lead outside the directory
    }
    // What the name is decides the outcome: the host's mode bits give
    // FILE_ATTRIBUTE_READONLY, so a file without write bits is refused
    // for writing and deleting as the volume shows it.
    const tarvo::FileInfo Existing = InfoOf(St);
    // A missing file is passed as null; Existing is then built from a zeroed stat and describes
    // nothing.
    const tarvo::OpenPlan Plan = tarvo::PlanOpen(Request, Exists ? &Existing : nullptr);
    // Set before the status is checked, so a refused open reports its outcome too.
    Answer.Outcome = Plan.Outcome;
    if (!NT_SUCCESS(Plan.Status)) {
        return Plan.Status;
    }
    if (Request.OpenTargetDirectory) {
        if (IsRoot) {
            return STATUS_ACCESS_DENIED;
        }
        // The plan above was made for the named file, but what is opened is the directory holding
        // it. The empty name sends the code below down the same branch as the root.
        Name.clear(); // the handle is the parent directory
    } else if (IsRoot && DeleteOnClose) {
        return STATUS_CANNOT_DELETE;
    }

    Handle H;
    // Either right, writing or appending, needs a descriptor open for writing.
    const bool Writes = (Request.DesiredAccess & WriteAccess) != 0;
    if (Name.empty()) {
        // The root, or the target directory of a rename.
        H.File = std::move(Parent);
        H.Directory = true;
    } else if (Plan.Creates()) {
        H.Directory = Request.HasOption(FILE_DIRECTORY_FILE);
        if (H.Directory) {
            // mkdirat gives no descriptor, so the new directory is opened in a second call;
            // O_NOFOLLOW and O_DIRECTORY make that call fail if the name has become a link or a
            // file meanwhile.
            if (mkdirat(Parent.Value, Name.c_str(), 0755) != 0) {
                return tarvo::StatusFromLastErrno();
            }
            H.File = Fd(openat(Parent.Value, Name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        } else {
            // O_EXCL makes the call fail if another program has created the name since the
            // look-up, rather than open a file the plan knew nothing of.
            H.File = Fd(openat(Parent.Value, Name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        }
    } else {
        H.Directory = S_ISDIR(St.st_mode);
        // Replacing truncates the file, which needs a writable descriptor even when the caller
        // asked for no write access. Other opens without write access stay O_RDONLY, so they also
        // work on files the process may only read.
        int Flags = O_NOFOLLOW | O_CLOEXEC |
                    (H.Directory ? O_RDONLY | O_DIRECTORY
                                 : (Writes || Plan.Replaces() ? O_RDWR : O_RDONLY));
        H.File = Fd(openat(Parent.Value, Name.c_str(), Plan.Replaces() ? Flags | O_TRUNC : Flags));
    }
    if (H.File.Value < 0) {
        return tarvo::StatusFromLastErrno();
    }
    // Asked of the descriptor, not the name, so the answer describes the file really opened, after
    // any creation or truncation.
    if (fstat(H.File.Value, &St) != 0) {
        return tarvo::StatusFromLastErrno();
    }
    H.Path = Request.FileName;
    // For a target directory, Path still holds the name inside it while the handle is the parent.
    // Keeping the flag would make Cleanup remove by that name something this handle never opened.
    H.DeleteOnClose = DeleteOnClose && !Request.OpenTargetDirectory;
    Answer.Directory = H.Directory;
    Answer.Info = InfoOf(St);
    std::lock_guard Guard(Lock);
    Answer.Context = Handles.Add(std::move(H));
    return STATUS_SUCCESS;
}

NTSTATUS Passthrough::HandleFile(uint64_t Context, int& File) {
    std::lock_guard Guard(Lock);
    Handle* H = Handles.Find(Context);
    if (H == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    File = H->File.Value;
    return STATUS_SUCCESS;
}

NTSTATUS Passthrough::FileOf(uint64_t Context, int& File) {
    std::lock_guard Guard(Lock);
    Handle* H = Handles.Find(Context);
    if (H == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Data and size calls go through here, so directories are refused; calls that also suit
    // directories use HandleFile.
    if (H->Directory) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    File = H->File.Value;
    return STATUS_SUCCESS;
}

// Reads at the request's own offset with pread, so the descriptor's position plays no part and
// reads on one handle do not disturb each other. Data must have room for Request.Length bytes. A
// read crossing the end returns what is there: 100 bytes asked for at offset 950 of a 1000-byte
// file give 50.
NTSTATUS Passthrough::Read(const tarvo::ReadRequest& Request, std::span<uint8_t> Data,
                           tarvo::ReadAnswer& Answer) {
    int File = -1;
    if (NTSTATUS Found = FileOf(Request.Context, File); !NT_SUCCESS(Found)) {
        return Found;
    }
    ssize_t Done = pread(File, Data.data(), Request.Length, Request.Offset);
    if (Done < 0) {
        return tarvo::StatusFromLastErrno();
    }
    // Nothing read means the offset is at or past the end, which callers expect as a status, not
    // as a success of zero bytes.
    if (Done == 0) {
        return STATUS_END_OF_FILE;
    }
    Answer.BytesRead = static_cast<uint32_t>(Done);
    return STATUS_SUCCESS;
}

// Picks the offset in order of precedence: the end of the file, then the handle's stored position,
// then the offset in the request.
NTSTATUS Passthrough::Write(const tarvo::WriteRequest& Request, tarvo::WriteAnswer& Answer) {
    int File = -1;
    if (NTSTATUS Found = FileOf(Request.Context, File); !NT_SUCCESS(Found)) {
        return Found;
    }
    off_t Offset = Request.Offset;
    if (Request.WriteToEndOfFile) {
        struct stat St {};
        if (fstat(File, &St) != 0) {
            return tarvo::StatusFromLastErrno();
        }
        Offset = St.st_size;
    } else if (Request.AtCurrentPosition) {
        std::lock_guard Guard(Lock);
        Offset = static_cast<off_t>(Handles.Find(Request.Context)->Position);
    }
    ssize_t Done = pwrite(File, Request.Data.data(), Request.Data.size(), Offset);
    if (Done < 0) {
        return tarvo::StatusFromLastErrno();
    }
    // The host may take fewer bytes than offered, so the count and the position follow Done, not
    // the size of the data.
    Answer.BytesWritten = static_cast<uint32_t>(Done);
    // A write of 100 bytes at offset 50 gives position 150, where the next write at the current
    // position starts. Writes at an explicit offset or at the end move the position too.
    Answer.NewPosition = static_cast<uint64_t>(Offset) + static_cast<uint64_t>(Done);
    std::lock_guard Guard(Lock);
    if (Handle* H = Handles.Find(Request.Context)) {
        H->Position = *Answer.NewPosition;
    }
    return STATUS_SUCCESS;
}

// Carries out a pending delete, by name, because the host removes names and not descriptors. The
// lock is held throughout, so Path cannot be changed by a rename while it is walked. The handle
// itself stays in the table until Close.
NTSTATUS Passthrough::Cleanup(const tarvo::HandleRequest& Request) {
    std::lock_guard Guard(Lock);
    Handle* Found = Handles.Find(Request.Context);
    if (Found == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    Handle& H = *Found;
    if (H.DeleteOnClose || Request.DeleteOnClose) {
        // Cleared before the attempt, so a failed delete is not repeated on the strength of this
        // flag.
        H.DeleteOnClose = false;
        Fd Parent;
        std::string Name;
        if (NTSTATUS Walked = Walk(H.Path, Parent, Name); !NT_SUCCESS(Walked)) {
            return Walked;
        }
        // A directory needs AT_REMOVEDIR, and the host refuses to remove one that is not empty.
        // The descriptor still open in the handle does not prevent the removal.
        if (Name.empty() ||
            unlinkat(Parent.Value, Name.c_str(), H.Directory ? AT_REMOVEDIR : 0) != 0) {
            return Name.empty() ? STATUS_CANNOT_DELETE : tarvo::StatusFromLastErrno();
        }
    }
    return STATUS_SUCCESS;
}

void Passthrough::Close(const tarvo::HandleRequest& Request) {
    std::lock_guard Guard(Lock);
    Handles.Remove(Request.Context); // the descriptors close with it
}

// The directory's names in byte order (the same order every time, however
// the host orders them), without "." and "..", links (which no open
// follows) and names that are not UTF-8 (which no open could name).
NTSTATUS Passthrough::ListDirectory(const tarvo::ListDirectoryRequest& Request,
                                    const tarvo::DirectoryFill& Fill) {
    int Directory = -1;
    {
        std::lock_guard Guard(Lock);
        Handle* H = Handles.Find(Request.Context);
        if (H == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        if (!H->Directory) {
            return STATUS_INVALID_PARAMETER;
        }
        Directory = H->File.Value;
    }
    // A descriptor of its own: reading a directory moves its position.
    DIR* Listing = fdopendir(openat(Directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (Listing == nullptr) {
        return tarvo::StatusFromLastErrno();
    }
    std::vector<std::string> Names;
    while (const dirent* Entry = readdir(Listing)) {
        if (std::strcmp(Entry->d_name, ".") != 0 && std::strcmp(Entry->d_name, "..") != 0) {
            Names.emplace_back(Entry->d_name);
        }
    }
    // Start is a count of entries to skip, so a listing continued by a later call depends on the
    // order being the same each time.
    std::sort(Names.begin(), Names.end());
    uint32_t Index = 0;
    for (const std::string& Name : Names) {
        struct stat St {};
        std::optional<std::u16string> Wide = tarvo::Utf16(Name);
        // The order of these tests matters: Index goes up only for names that can be shown, so
        // Start counts shown entries. With a, a link b, c and d, and Start at 2, a is 0 and c is
        // 1, both skipped, b is not counted, and d is the first one given. A name deleted since
        // readdir fails its fstatat and is left out.
        if (!Wide || fstatat(dirfd(Listing), Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISLNK(St.st_mode) || Index++ < Request.Start) {
            continue;
        }
        // False from Fill ends the listing early, and the call still succeeds.
        if (!Fill(tarvo::DirectoryEntry{*Wide, InfoOf(St)})) {
            break;
        }
    }
    // Also closes the descriptor opened for the listing, which is why dirfd is used only before
    // this point.
    closedir(Listing);
    return STATUS_SUCCESS;
}

NTSTATUS Passthrough::GetFileInformation(const tarvo::FileInformationRequest& Request,
                                         tarvo::FileInformation& Answer) {
    int File = -1;
    {
        std::lock_guard Guard(Lock);
        Handle* H = Handles.Find(Request.Context);
        if (H == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        File = H->File.Value;
    }
    struct stat St {};
    if (fstat(File, &St) != 0) {
        return tarvo::StatusFromLastErrno();
    }
    Answer.Info = InfoOf(St);
    // On many host file systems a directory's link count includes the ".." of each subdirectory,
    // so the raw number would suggest hard links that do not exist.
    Answer.NumberOfLinks = S_ISDIR(St.st_mode) ? 1 : static_cast<uint32_t>(St.st_nlink);
    return STATUS_SUCCESS;
}

namespace {

// A time left as it is (or one before 1970, which the host cannot hold)
// is omitted.
timespec HostTime(std::optional<uint64_t> Time) {
    std::optional<timespec> Host = Time ? tarvo::UnixFromFileTime(*Time) : std::nullopt;
    // UTIME_OMIT in the nanoseconds tells futimens to leave that time alone; the seconds are then
    // ignored.
    return Host.value_or(timespec{0, UTIME_OMIT});
}

} // namespace

// Times become the host file's, and FILE_ATTRIBUTE_READONLY its write bits;
// the other attributes have no place on the host.
NTSTATUS Passthrough::SetBasic(const tarvo::SetBasicRequest& Request) {
    int File = -1;
    if (NTSTATUS Found = HandleFile(Request.Context, File); !NT_SUCCESS(Found)) {
        return Found;
    }
    // futimens takes the access time first and the write time second.
    const timespec Times[2] = {HostTime(Request.LastAccessTime), HostTime(Request.LastWriteTime)};
    if (futimens(File, Times) != 0) {
        return tarvo::StatusFromLastErrno();
    }
    if (Request.Attributes) {
        struct stat St {};
        if (fstat(File, &St) != 0) {
            return tarvo::StatusFromLastErrno();
        }
        const bool ReadOnly = (*Request.Attributes & FILE_ATTRIBUTE_READONLY) != 0;
        // Setting read-only takes every write bit away, clearing it gives back the owner's alone:
        // 0664 becomes 0444, and then 0644, not 0664.
        const mode_t Mode = ReadOnly ? St.st_mode & ~0222 : St.st_mode | 0200;
        // The mask drops the file type bits and keeps the permissions with the set-id and sticky
        // bits. Directories keep their mode, since write bits there govern creating and removing
        // names inside.
        if (!S_ISDIR(St.st_mode) && fchmod(File, Mode & 07777) != 0) {
            return tarvo::StatusFromLastErrno();
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Passthrough::SetSize(const tarvo::SetSizeRequest& Request) {
    int File = -1;
    if (NTSTATUS Found = FileOf(Request.Context, File); !NT_SUCCESS(Found)) {
        return Found;
    }
    struct stat St {};
    if (fstat(File, &St) != 0) {
        return tarvo::StatusFromLastErrno();
    }
    // An allocation size only ever cuts what lies past it.
    const bool Cut = Request.What == tarvo::SetSizeRequest::Kind::EndOfFile ||
                     Request.Size < static_cast<uint64_t>(St.st_size);
    if (Cut && ftruncate(File, static_cast<off_t>(Request.Size)) != 0) {
        return tarvo::StatusFromLastErrno();
    }
    return STATUS_SUCCESS;
}

// Only answers whether a delete may go ahead; nothing is removed here, and Cleanup does the
// removal later. It looks at the open descriptor, except that the root is recognised by its name.
NTSTATUS Passthrough::CanDelete(const tarvo::DeleteRequest& Request) {
    int File = -1;
    if (NTSTATUS Found = HandleFile(Request.Context, File); !NT_SUCCESS(Found)) {
        return Found;
    }
    if (Request.FileName == u"\\") {
        return STATUS_CANNOT_DELETE;
    }
    struct stat St {};
    if (fstat(File, &St) != 0) {
        return tarvo::StatusFromLastErrno();
    }
    if (!S_ISDIR(St.st_mode)) {
        return (St.st_mode & 0222) == 0 ? STATUS_CANNOT_DELETE : STATUS_SUCCESS;
    }
    // Opened afresh through ".", so the check neither depends on nor moves the position of the
    // handle's own descriptor.
    DIR* Listing = fdopendir(openat(File, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (Listing == nullptr) {
        return tarvo::StatusFromLastErrno();
    }
    bool Empty = true;
    while (const dirent* Entry = readdir(Listing)) {
        Empty = Empty &&
                (std::strcmp(Entry->d_name, ".") == 0 || std::strcmp(Entry->d_name, "..") == 0);
    }
    closedir(Listing);
    return Empty ? STATUS_SUCCESS : STATUS_DIRECTORY_NOT_EMPTY;
}

// A rename moves the host file (and what the handles of it and under it
// call it); a link gives it a second name.
NTSTATUS Passthrough::Rename(const tarvo::RenameRequest& Request, bool Link) {
    // Each name gets its own parent directory, so a file can move between directories in one host
    // call.
    Fd FromParent, ToParent;
    std::string From, To;
    if (NTSTATUS Walked = Walk(Request.FileName, FromParent, From); !NT_SUCCESS(Walked)) {
        return Walked;
    }
    if (NTSTATUS Walked = Walk(Request.NewFileName, ToParent, To); !NT_SUCCESS(Walked)) {
        return Walked;
    }
    if (From.empty() || To.empty()) {
        return STATUS_ACCESS_DENIED; // the root is never renamed, nor replaced
    }
    struct stat Target {};
    // A failed look-up is taken as a free name; if something else is wrong, the link or rename
    // below reports it.
    if (fstatat(ToParent.Value, To.c_str(), &Target, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!Request.ReplaceIfExists) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (S_ISDIR(Target.st_mode)) {
            return STATUS_ACCESS_DENIED;
        }
        // linkat fails when the new name exists, so a link has to clear the way first. renameat
        // replaces a file by itself.
        if (Link && unlinkat(ToParent.Value, To.c_str(), 0) != 0) {
            return tarvo::StatusFromLastErrno();
        }
    }
    const int Done = Link ? linkat(FromParent.Value, From.c_str(), ToParent.Value, To.c_str(), 0)
                          : renameat(FromParent.Value, From.c_str(), ToParent.Value, To.c_str());
    if (Done != 0) {
        return tarvo::StatusFromLastErrno();
    }
    if (!Link) {
        std::lock_guard Guard(Lock);
        // After \docs becomes \old, a handle on \docs\a.txt must say \old\a.txt, or its delete at
        // cleanup would look under the old name. A link skips this because the old name stays
        // valid.
        for (auto& [Context, H] : Handles) {
            // Host names compare with case.
            if (auto Renamed =
                    tarvo::RenamedPath(H.Path, Request.FileName, Request.NewFileName, true)) {
                H.Path = std::move(*Renamed);
            }
        }
    }
    return STATUS_SUCCESS;
}

// The host file system's sizes under the directory; names compare with
// case, as the host compares them.
NTSTATUS Passthrough::QueryVolume(tarvo::VolumeInfo& Info) const {
    struct statvfs Sv {};
    if (fstatvfs(Root.Value, &Sv) != 0) {
        return tarvo::StatusFromLastErrno();
    }
    // The block counts are in units of f_frsize; f_bsize is used when that is zero.
    const uint64_t Unit = Sv.f_frsize != 0 ? Sv.f_frsize : Sv.f_bsize;
    Info.TotalBytes = static_cast<uint64_t>(Sv.f_blocks) * Unit;
    // f_bavail leaves out the blocks the host reserves for privileged users, so free space can be
    // less than total minus used.
    Info.FreeBytes = static_cast<uint64_t>(Sv.f_bavail) * Unit;
    Info.BytesPerSector = 512;
    // A unit of 4096 bytes gives 8 sectors of 512; the lower bound of 1 keeps a unit below 512
    // bytes from giving zero.
    Info.SectorsPerAllocationUnit = static_cast<uint32_t>(std::max<uint64_t>(Unit / 512, 1));
    Info.MaximumComponentNameLength = static_cast<uint32_t>(Sv.f_namemax);
    Info.FileSystemAttributes =
        FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    return STATUS_SUCCESS;
}

} // namespace

std::unique_ptr<tarvo::FileSystem> FileSystem(const std::string& Root, std::string& Error) {
    // Opened without O_NOFOLLOW, so the served directory may itself be named through a link; the
    // ban on links applies to names below it.
    Fd Directory(open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (Directory.Value < 0) {
        Error = "cannot open " + Root + " as a directory: " + std::strerror(errno);
        return nullptr;
    }
    // Shared because each callback holds a copy: the object, and with it the root descriptor,
    // lives until the last callback is gone, even if the table is copied.
    auto Fs = std::make_shared<Passthrough>(std::move(Directory));
    auto Table = std::make_unique<tarvo::FileSystem>();
    Table->Open = [Fs](const tarvo::OpenRequest& R, tarvo::OpenAnswer& A) {
        return Fs->Open(R, A);
    };
    Table->Read = [Fs](const tarvo::ReadRequest& R, std::span<uint8_t> D, tarvo::ReadAnswer& A) {
        return Fs->Read(R, D, A);
    };
    Table->Write = [Fs](const tarvo::WriteRequest& R, tarvo::WriteAnswer& A) {
        return Fs->Write(R, A);
    };
    Table->Cleanup = [Fs](const tarvo::HandleRequest& R) { return Fs->Cleanup(R); };
    Table->Close = [Fs](const tarvo::HandleRequest& R) { Fs->Close(R); };
    Table->ListDirectory = [Fs](const tarvo::ListDirectoryRequest& R,
                                const tarvo::DirectoryFill& F) { return Fs->ListDirectory(R, F); };
    Table->GetFileInformation = [Fs](const tarvo::FileInformationRequest& R,
                                     tarvo::FileInformation& A) {
        return Fs->GetFileInformation(R, A);
    };
    Table->SetBasic = [Fs](const tarvo::SetBasicRequest& R) { return Fs->SetBasic(R); };
    Table->SetSize = [Fs](const tarvo::SetSizeRequest& R) { return Fs->SetSize(R); };
    Table->CanDelete = [Fs](const tarvo::DeleteRequest& R) { return Fs->CanDelete(R); };
    Table->Rename = [Fs](const tarvo::RenameRequest& R) { return Fs->Rename(R, false); };
    // Links take the same road as renames, with the flag choosing linkat and leaving the paths of
    // open handles as they are.
    Table->Link = [Fs](const tarvo::LinkRequest& R) { return Fs->Rename(R, true); };
    Table->QueryVolume = [Fs](const tarvo::VolumeRequest&, tarvo::VolumeInfo& Info) {
        return Fs->QueryVolume(Info);
    };
    return Table;
}

} // namespace passthrough
