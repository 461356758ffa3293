// The FUSE bridge: see fuse_bridge.h. libfuse's multi-threaded loop runs
// the operations, so a program blocked in a lock never holds up the
// others; the inode table and the set of open handles are guarded by one
// mutex, never held across a call into the volume. Every call into the
// volume is a Windows application's call (fuse_volume.h), acting for a
// hosted process of the bridge's own ("fuse").
#include "tarvo/fuse_bridge.h"

#include <csignal>

#include "hosted/process.h"
#include "service/text.h"

#ifdef TARVO_HAVE_FUSE
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "tarvo/fuse_mapping.h"
#include "tarvo/fuse_volume.h"
#endif

namespace tarvo::cli {

void BlockBridgeSignals() {
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGINT);
    sigaddset(&Signals, SIGTERM);
    sigaddset(&Signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
}

#ifndef TARVO_HAVE_FUSE

bool FuseBridgeBuilt() {
    return false;
}

bool RunFuseBridge(const std::u16string&, const std::string&, std::string& Error) {
    Error = "this tarvo was built without libfuse 3 (install libfuse3-dev and fuse3, then "
            "configure again)";
    return false;
}

#else

bool FuseBridgeBuilt() {
    return true;
}

namespace {

using namespace fuse;

struct OpenFile;

// One name the kernel knows by inode number.
struct Inode {
    std::u16string Path; // from the volume root, "\" for the root; empty once the name is gone
    bool Directory = false;
    uint64_t Lookups = 0;      // the kernel's references, which forget drops
    std::set<OpenFile*> Opens; // its open handles, which still answer once the name is gone
};

// A handle the kernel holds (an open file description), in fuse_file_info's
// fh.
struct OpenFile {
    HANDLE Handle = nullptr;
    fuse_ino_t Ino = 0;
    bool Directory = false;
    bool Writable = false;
    bool Append = false;             // O_APPEND: every write goes to the end of the file
    const Volume* Vol = nullptr;     // for the cancel of an interrupted wait
    std::mutex Lock;                 // guards the two below
    std::vector<ListedName> Listing; // a directory's names, read at offset 0
    int Flock = 0;                   // LOCK_SH, LOCK_EX or 0: what flock holds
};

struct Bridge {
    explicit Bridge(Volume V) : Vol(std::move(V)) {}
    Volume Vol;
    std::mutex TableLock; // guards the four below
    std::unordered_map<fuse_ino_t, Inode> Inodes;
    std::map<std::u16string, fuse_ino_t> ByPath;
    fuse_ino_t NextInode = FUSE_ROOT_ID + 1;
    std::set<OpenFile*> Handles;       // not yet released: closed when the loop ends
    int Closing = 0;                   // released handles whose close is under way
    uint64_t Releases = 0;             // releases whose close is done
    std::condition_variable Released;  // each release's close done, under TableLock
    std::atomic<uint64_t> SetAside{0}; // numbers the names replaced files are set aside under
};

Bridge& Of(fuse_req_t Request) {
    return *static_cast<Bridge*>(fuse_req_userdata(Request));
}

OpenFile* FileOf(const fuse_file_info* Fi) {
    return Fi != nullptr ? reinterpret_cast<OpenFile*>(Fi->fh) : nullptr;
}

std::u16string Child(const std::u16string& Parent, const char* Name) {
    return (Parent == u"\\" ? Parent : Parent + u"\\") + service::Widen(Name);
}

// The path of Ino; ENOENT when the bridge does not know it or its name is
// gone.
int PathOf(Bridge& B, fuse_ino_t Ino, std::u16string& Path) {
    std::lock_guard Guard(B.TableLock);
    auto It = B.Inodes.find(Ino);
    if (It == B.Inodes.end() || It->second.Path.empty()) {
        return ENOENT;
    }
    Path = It->second.Path;
    return 0;
}

// The parent's path and the child's, or an errno.
int ChildPath(Bridge& B, fuse_ino_t Parent, const char* Name, std::u16string& Path) {
    if (int Error = PathOf(B, Parent, Path); Error != 0) {
        return Error;
    }
    if (!ValidName(Name)) {
        return EINVAL;
    }
    Path = Child(Path, Name);
    return 0;
}

struct stat StatOf(fuse_ino_t Ino, const FileFacts& Facts) {
    return StatFromFacts(Facts, Ino, getuid(), getgid());
}

// Enters Path in the table (or takes one more reference to it) and gives
// the entry the kernel is told.
fuse_entry_param Enter(Bridge& B, const std::u16string& Path, const FileFacts& Facts) {
    std::lock_guard Guard(B.TableLock);
    fuse_ino_t Ino;
    if (auto It = B.ByPath.find(Path); It != B.ByPath.end()) {
        Ino = It->second;
    } else {
        Ino = B.NextInode++;
        B.ByPath[Path] = Ino;
        B.Inodes[Ino].Path = Path;
    }
    Inode& Node = B.Inodes[Ino];
    Node.Directory = Facts.Directory;
    ++Node.Lookups;
    fuse_entry_param Entry{};
    Entry.ino = Ino;
    Entry.attr = StatOf(Ino, Facts);
    // Nothing is cached: another program on the volume may change it.
    Entry.attr_timeout = 0;
    Entry.entry_timeout = 0;
    return Entry;
}

// Path's name is gone (deleted, or replaced by a rename): its inode keeps
// answering through its open handles only, and the name may come back as
// a new inode.
void Forget_locked(Bridge& B, const std::u16string& Path) {
    if (auto It = B.ByPath.find(Path); It != B.ByPath.end()) {
        B.Inodes[It->second].Path.clear();
        B.ByPath.erase(It);
    }
}

void Gone(Bridge& B, const std::u16string& Path) {
    std::lock_guard Guard(B.TableLock);
    Forget_locked(B, Path);
}

// A rename from From to To, in the table: To's old inode is gone, and From
// and every name under it move.
void Moved(Bridge& B, const std::u16string& From, const std::u16string& To) {
    std::lock_guard Guard(B.TableLock);
    if (From == To) {
        return;
    }
    Forget_locked(B, To);
    const std::u16string Under = From + u"\\";
    std::vector<std::pair<std::u16string, fuse_ino_t>> Moving;
    for (auto It = B.ByPath.lower_bound(From); It != B.ByPath.end();) {
        if (It->first != From && !It->first.starts_with(Under)) {
            break;
        }
        Moving.emplace_back(To + It->first.substr(From.size()), It->second);
        It = B.ByPath.erase(It);
    }
    for (auto& [Path, Ino] : Moving) {
        Forget_locked(B, Path);
        B.Inodes[Ino].Path = Path;
        B.ByPath[Path] = Ino;
    }
}

// The facts of an open file. A file system that answers no information
// queries still shows what kind of file it is (Directory as opened), with
// sizes and times 0.
NTSTATUS FactsOf(Bridge& B, HANDLE Handle, bool Directory, FileFacts& Facts) {
    NTSTATUS Status = B.Vol.Query(Handle, Facts);
    if (IsUnimplemented(Status)) {
        Facts = FileFacts{};
        Facts.Directory = Directory;
        Status = STATUS_SUCCESS;
    }
    return Status;
}

// The facts of the file at Path, through an open of its own.
NTSTATUS FactsAt(Bridge& B, const std::u16string& Path, FileFacts& Facts) {
    HANDLE Handle = nullptr;
    NTSTATUS Status = B.Vol.Open(Path, 0, FILE_OPEN, 0, &Handle);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = B.Vol.Query(Handle, Facts);
    B.Vol.Close(Handle);
    if (!IsUnimplemented(Status)) {
        return Status;
    }
    // Where queries are not answered, an open that asks for a directory
    // tells the kind: it succeeds, or says the name is a file.
    Facts = FileFacts{};
    Status = B.Vol.Open(Path, 0, FILE_OPEN, FILE_DIRECTORY_FILE, &Handle);
    if (Status == STATUS_NOT_A_DIRECTORY) {
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(Status)) {
        B.Vol.Close(Handle);
        Facts.Directory = true;
    }
    return Status;
}

void ReplyStatus(fuse_req_t Req, NTSTATUS Status) {
    fuse_reply_err(Req, ErrnoFromStatus(Status));
}

void DoInit(void*, fuse_conn_info* Conn) {
    // flock goes to the volume as a byte-range lock (DoFlock); POSIX record
    // locks stay with the Linux kernel (see fuse_bridge.h).
    if ((Conn->capable & FUSE_CAP_FLOCK_LOCKS) != 0) {
        Conn->want |= FUSE_CAP_FLOCK_LOCKS;
    }
    Conn->want &= ~static_cast<unsigned>(FUSE_CAP_POSIX_LOCKS);
}

void DoLookup(fuse_req_t Req, fuse_ino_t Parent, const char* Name) {
    Bridge& B = Of(Req);
    std::u16string Path;
    if (int Error = ChildPath(B, Parent, Name, Path); Error != 0) {
        fuse_reply_err(Req, Error);
        return;
    }
    FileFacts Facts;
    if (NTSTATUS Status = FactsAt(B, Path, Facts); !NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    fuse_entry_param Entry = Enter(B, Path, Facts);
    fuse_reply_entry(Req, &Entry);
}

void DoForget(fuse_req_t Req, fuse_ino_t Ino, uint64_t Count) {
    Bridge& B = Of(Req);
    {
        std::lock_guard Guard(B.TableLock);
        auto It = B.Inodes.find(Ino);
        if (It != B.Inodes.end() && Ino != FUSE_ROOT_ID) {
            It->second.Lookups -= std::min(Count, It->second.Lookups);
            if (It->second.Lookups == 0 && It->second.Opens.empty()) {
                if (!It->second.Path.empty()) {
                    B.ByPath.erase(It->second.Path);
                }
                B.Inodes.erase(It);
            }
        }
    }
    fuse_reply_none(Req);
}

void DoForgetMulti(fuse_req_t Req, size_t Count, fuse_forget_data* Forgets) {
    Bridge& B = Of(Req);
    std::lock_guard Guard(B.TableLock);
    for (size_t i = 0; i < Count; ++i) {
        auto It = B.Inodes.find(Forgets[i].ino);
        if (It == B.Inodes.end() || Forgets[i].ino == FUSE_ROOT_ID) {
            continue;
        }
        It->second.Lookups -= std::min(Forgets[i].nlookup, It->second.Lookups);
        if (It->second.Lookups == 0 && It->second.Opens.empty()) {
            if (!It->second.Path.empty()) {
                B.ByPath.erase(It->second.Path);
            }
            B.Inodes.erase(It);
        }
    }
    fuse_reply_none(Req);
}

// The facts of Ino: through the handle the caller names, else by its
// path, else (its name gone) through any handle still open on it.
NTSTATUS FactsOfInode(Bridge& B, fuse_ino_t Ino, const fuse_file_info* Fi, FileFacts& Facts) {
    if (OpenFile* F = FileOf(Fi); F != nullptr) {
        return FactsOf(B, F->Handle, F->Directory, Facts);
    }
    std::u16string Path;
    OpenFile* Any = nullptr;
    {
        std::lock_guard Guard(B.TableLock);
        auto It = B.Inodes.find(Ino);
        if (It == B.Inodes.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        Path = It->second.Path;
        if (Path.empty() && !It->second.Opens.empty()) {
            Any = *It->second.Opens.begin();
        }
    }
    if (!Path.empty()) {
        return FactsAt(B, Path, Facts);
    }
    if (Any == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The handle stays open: its release waits for the table lock, and
    // this answer is given before the kernel can release it.
    return FactsOf(B, Any->Handle, Any->Directory, Facts);
}

void DoGetAttr(fuse_req_t Req, fuse_ino_t Ino, fuse_file_info* Fi) {
    Bridge& B = Of(Req);
    FileFacts Facts;
    if (NTSTATUS Status = FactsOfInode(B, Ino, Fi, Facts); !NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    struct stat St = StatOf(Ino, Facts);
    fuse_reply_attr(Req, &St, 0);
}

// open(2) flags as the access of an open.
ACCESS_MASK AccessOf(int Flags) {
    switch (Flags & O_ACCMODE) {
    case O_WRONLY:
        return FILE_GENERIC_WRITE;
    case O_RDWR:
        return FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    default:
        return FILE_GENERIC_READ;
    }
}

// Hands the kernel a handle the volume gave, in Fi, and enters it in the
// table; closes it when the opener went away meanwhile.
void GiveHandle(Bridge& B, fuse_req_t Req, fuse_ino_t Ino, HANDLE Handle, bool Directory,
                fuse_file_info* Fi, const fuse_entry_param* Created) {
    auto* F = new OpenFile;
    F->Handle = Handle;
    F->Ino = Ino;
    F->Directory = Directory;
    F->Writable = !Directory && (Fi->flags & O_ACCMODE) != O_RDONLY;
    F->Append = (Fi->flags & O_APPEND) != 0;
    F->Vol = &B.Vol;
    {
        std::lock_guard Guard(B.TableLock);
        B.Handles.insert(F);
        B.Inodes[Ino].Opens.insert(F);
    }
    Fi->fh = reinterpret_cast<uint64_t>(F);
    Fi->direct_io = Directory ? 0 : 1; // the volume holds the data, not the page cache
    int Replied =
        Created != nullptr ? fuse_reply_create(Req, Created, Fi) : fuse_reply_open(Req, Fi);
    if (Replied != 0) { // the opener went away meanwhile: no release follows
        {
            std::lock_guard Guard(B.TableLock);
            B.Handles.erase(F);
            B.Inodes[Ino].Opens.erase(F);
        }
        B.Vol.Close(Handle);
        delete F;
    }
}

void OpenHandle(fuse_req_t Req, fuse_ino_t Ino, fuse_file_info* Fi, bool Directory) {
    Bridge& B = Of(Req);
    std::u16string Path;
    if (int Error = PathOf(B, Ino, Path); Error != 0) {
        fuse_reply_err(Req, Error);
        return;
    }
    ULONG Disposition = (Fi->flags & O_TRUNC) != 0 && !Directory ? FILE_OVERWRITE : FILE_OPEN;
    HANDLE Handle = nullptr;
    NTSTATUS Status =
        B.Vol.Open(Path, Directory ? FILE_LIST_DIRECTORY : AccessOf(Fi->flags), Disposition,
                   Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &Handle);
    if (!NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    GiveHandle(B, Req, Ino, Handle, Directory, Fi, nullptr);
}

void DoOpen(fuse_req_t Req, fuse_ino_t Ino, fuse_file_info* Fi) {
    OpenHandle(Req, Ino, Fi, false);
}

void DoOpenDir(fuse_req_t Req, fuse_ino_t Ino, fuse_file_info* Fi) {
    OpenHandle(Req, Ino, Fi, true);
}

void DoRelease(fuse_req_t Req, fuse_ino_t, fuse_file_info* Fi) {
    Bridge& B = Of(Req);
    OpenFile* F = FileOf(Fi);
    bool Ours = false;
    {
        std::lock_guard Guard(B.TableLock);
        Ours = B.Handles.erase(F) != 0;
        if (Ours) {
            ++B.Closing;
            auto It = B.Inodes.find(F->Ino);
            if (It != B.Inodes.end()) {
                It->second.Opens.erase(F);
                // A name gone and forgotten by the kernel lived on for this
                // handle only.
                if (It->second.Opens.empty() && It->second.Lookups == 0 &&
                    It->first != FUSE_ROOT_ID) {
                    if (!It->second.Path.empty()) {
                        B.ByPath.erase(It->second.Path);
                    }
                    B.Inodes.erase(It);
                }
            }
        }
    }
    if (Ours) {
        B.Vol.Close(F->Handle);
        delete F;
        // After the close, so that a removal waiting for it finds the file
        // gone from the volume.
        std::lock_guard Guard(B.TableLock);
        --B.Closing;
        ++B.Releases;
        B.Released.notify_all();
    }
    fuse_reply_err(Req, 0);
}

void DoRead(fuse_req_t Req, fuse_ino_t, size_t Size, off_t Offset, fuse_file_info* Fi) {
    Bridge& B = Of(Req);
    OpenFile* F = FileOf(Fi);
    std::vector<char> Buffer(Size);
    uint32_t Done = 0;
    NTSTATUS Status =
        Size == 0 ? STATUS_END_OF_FILE
                  : B.Vol.Read(F->Handle, Buffer.data(), static_cast<uint32_t>(Size), Offset, Done);
    if (Status == STATUS_END_OF_FILE) {
        fuse_reply_buf(Req, nullptr, 0);
        return;
    }
    if (!NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    fuse_reply_buf(Req, Buffer.data(), std::min<size_t>(Done, Size));
}

void DoWrite(fuse_req_t Req, fuse_ino_t, const char* Data, size_t Size, off_t Offset,
             fuse_file_info* Fi) {
    Bridge& B = Of(Req);
    OpenFile* F = FileOf(Fi);
    uint32_t Done = 0;
    // An O_APPEND write goes where the end of the file is when the volume
    // writes it, not where the kernel last saw it.
    NTSTATUS Status =
        B.Vol.Write(F->Handle, Data, static_cast<uint32_t>(Size), Offset, F->Append, Done);
    if (!NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    fuse_reply_write(Req, std::min<size_t>(Done, Size));
}

// Creates a file (create) or a directory (mkdir); the handle goes to Fi,
// or is closed when Fi is null.
void CreateNode(fuse_req_t Req, fuse_ino_t Parent, const char* Name, bool Directory,
                fuse_file_info* Fi) {
    Bridge& B = Of(Req);
    std::u16string Path;
    if (int Error = ChildPath(B, Parent, Name, Path); Error != 0) {
        fuse_reply_err(Req, Error);
        return;
    }
    ULONG Disposition = FILE_CREATE;
    ACCESS_MASK Access = FILE_GENERIC_READ;
    if (Fi != nullptr) {
        Access = AccessOf(Fi->flags);
        if ((Fi->flags & O_EXCL) == 0) {
            Disposition = (Fi->flags & O_TRUNC) != 0 ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
        }
    }
    HANDLE Handle = nullptr;
    NTSTATUS Status =
        B.Vol.Open(Path, Access, Disposition,
                   Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &Handle);
    if (!NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    FileFacts Facts;
    if (Status = FactsOf(B, Handle, Directory, Facts); !NT_SUCCESS(Status)) {
        B.Vol.Close(Handle);
        ReplyStatus(Req, Status);
        return;
    }
    fuse_entry_param Entry = Enter(B, Path, Facts);
    if (Fi == nullptr) {
        B.Vol.Close(Handle);
        fuse_reply_entry(Req, &Entry);
        return;
    }
    GiveHandle(B, Req, Entry.ino, Handle, Directory, Fi, &Entry);
}

void DoCreate(fuse_req_t Req, fuse_ino_t Parent, const char* Name, mode_t, fuse_file_info* Fi) {
    CreateNode(Req, Parent, Name, false, Fi);
}

void DoMkdir(fuse_req_t Req, fuse_ino_t Parent, const char* Name, mode_t) {
    CreateNode(Req, Parent, Name, true, nullptr);
}

// Lays out the entries of F's listing from Offset in Buffer (Used: the
// bytes laid out), reading the names afresh at offset 0.
NTSTATUS FillListing(Bridge& B, fuse_req_t Req, fuse_ino_t Ino, off_t Offset, OpenFile* F,
                     bool Plus, std::vector<char>& Buffer, size_t& Used) {
    std::lock_guard Guard(F->Lock);
    if (Offset == 0) {
        if (NTSTATUS Status = B.Vol.List(F->Handle, F->Listing); !NT_SUCCESS(Status)) {
            return Status;
        }
    }
    std::u16string Path;
    PathOf(B, Ino, Path); // empty when the directory's name is gone: no entries then
    // Every entry needs an inode number (a program's readdir skips 0): the
    // volume's file id, else one made from the name.
    auto Numbered = [&](const std::string& Name, FileFacts Facts, uint64_t Own) {
        struct stat St = StatOf(0, Facts);
        if (St.st_ino == 0) {
            St.st_ino = Own != 0 ? Own : std::hash<std::string>{}(Name) | 1;
        }
        return St;
    };
    for (size_t Index = static_cast<size_t>(Offset); Index < F->Listing.size() + 2; ++Index) {
        std::string Name;
        FileFacts Facts;
        if (Index < 2) {
            Name = Index == 0 ? "." : "..";
            Facts.Directory = true;
        } else {
            const ListedName& Listed = F->Listing[Index - 2];
            Name = service::Narrow(Listed.Name);
            // A name no Linux path can hold is left out rather than mangled.
            if (Name.find('/') != std::string::npos || Name.find('\0') != std::string::npos) {
                continue;
            }
            Facts = Listed.Facts;
        }
        const off_t Next = static_cast<off_t>(Index + 1);
        char* At = Buffer.data() + Used;
        const size_t Room = Buffer.size() - Used;
        size_t Needed = 0;
        const uint64_t Own = Index == 0 ? Ino : Index == 1 ? FUSE_ROOT_ID : 0;
        if (!Plus) {
            struct stat St = Numbered(Name, Facts, Own);
            Needed = fuse_add_direntry(Req, At, Room, Name.c_str(), &St, Next);
        } else if (Index < 2 || Path.empty()) {
            // No lookup is taken for "." and ".." (inode 0: attributes only).
            fuse_entry_param Entry{};
            Entry.attr = Numbered(Name, Facts, Own);
            Needed = fuse_add_direntry_plus(Req, At, Room, Name.c_str(), &Entry, Next);
        } else {
            // The entry takes a lookup only once it is sure to fit.
            fuse_entry_param Probe{};
            if (fuse_add_direntry_plus(Req, nullptr, 0, Name.c_str(), &Probe, Next) > Room) {
                break;
            }
            fuse_entry_param Entry = Enter(B, Child(Path, Name.c_str()), Facts);
            Needed = fuse_add_direntry_plus(Req, At, Room, Name.c_str(), &Entry, Next);
        }
        if (Needed > Room) {
            break;
        }
        Used += Needed;
    }
    return STATUS_SUCCESS;
}

// A directory listing: "." and ".." first, then the volume's names, read
// afresh whenever a program starts at offset 0. Offsets are indexes.
// The reply goes after F->Lock is let go: once the kernel has the answer,
// the program may close the directory and its release free F.
void ListDirectory(fuse_req_t Req, fuse_ino_t Ino, size_t Size, off_t Offset, fuse_file_info* Fi,
                   bool Plus) {
    Bridge& B = Of(Req);
    OpenFile* F = FileOf(Fi);
    std::vector<char> Buffer(Size);
    size_t Used = 0;
    if (NTSTATUS Status = FillListing(B, Req, Ino, Offset, F, Plus, Buffer, Used);
        !NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    fuse_reply_buf(Req, Buffer.data(), Used);
}

void DoReadDir(fuse_req_t Req, fuse_ino_t Ino, size_t Size, off_t Offset, fuse_file_info* Fi) {
    ListDirectory(Req, Ino, Size, Offset, Fi, false);
}

void DoReadDirPlus(fuse_req_t Req, fuse_ino_t Ino, size_t Size, off_t Offset, fuse_file_info* Fi) {
    ListDirectory(Req, Ino, Size, Offset, Fi, true);
}

// A handle of Ino with Access for a set: the caller's own when it has the
// right, else one opened for the set (in Opened, to close).
NTSTATUS HandleForSet(Bridge& B, fuse_ino_t Ino, fuse_file_info* Fi, ACCESS_MASK Access,
                      HANDLE& Handle, HANDLE& Opened) {
    OpenFile* F = FileOf(Fi);
    Opened = nullptr;
    // A writable handle was opened with FILE_GENERIC_WRITE, which has both
    // rights a set needs.
    if (F != nullptr && F->Writable) {
        Handle = F->Handle;
        return STATUS_SUCCESS;
    }
    std::u16string Path;
    if (PathOf(B, Ino, Path) != 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    NTSTATUS Status = B.Vol.Open(Path, Access, FILE_OPEN, 0, &Opened);
    Handle = Opened;
    return Status;
}

NTSTATUS SetAttributes(Bridge& B, fuse_ino_t Ino, const struct stat* Attr, int ToSet,
                       fuse_file_info* Fi) {
    if ((ToSet & FUSE_SET_ATTR_UID) != 0 && Attr->st_uid != getuid()) {
        return STATUS_PRIVILEGE_NOT_HELD; // the volume's files all belong to the bridge's user
    }
    if ((ToSet & FUSE_SET_ATTR_GID) != 0 && Attr->st_gid != getgid()) {
        return STATUS_PRIVILEGE_NOT_HELD;
    }
    NTSTATUS Status = STATUS_SUCCESS;
    HANDLE Handle = nullptr, Opened = nullptr;
    if ((ToSet & FUSE_SET_ATTR_SIZE) != 0) {
        Status = HandleForSet(B, Ino, Fi, FILE_WRITE_DATA, Handle, Opened);
        if (NT_SUCCESS(Status)) {
            Status = B.Vol.SetSize(Handle, Attr->st_size);
        }
        if (Opened != nullptr) {
            B.Vol.Close(Opened);
        }
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
    }
    constexpr int Basic = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME |
                          FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME;
    if ((ToSet & Basic) == 0) {
        return STATUS_SUCCESS;
    }
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    int64_t Access = 0, Write = 0, Change = 0;
    if ((ToSet & FUSE_SET_ATTR_ATIME) != 0 &&
        !FileTimeFromTimespec((ToSet & FUSE_SET_ATTR_ATIME_NOW) != 0 ? Now : Attr->st_atim,
                              Access)) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((ToSet & FUSE_SET_ATTR_MTIME) != 0 &&
        !FileTimeFromTimespec((ToSet & FUSE_SET_ATTR_MTIME_NOW) != 0 ? Now : Attr->st_mtim,
                              Write)) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((ToSet & FUSE_SET_ATTR_CTIME) != 0 && !FileTimeFromTimespec(Attr->st_ctim, Change)) {
        return STATUS_INVALID_PARAMETER;
    }
    Status = HandleForSet(B, Ino, Fi, FILE_WRITE_ATTRIBUTES, Handle, Opened);
    if (NT_SUCCESS(Status)) {
        uint32_t Attributes = 0;
        if ((ToSet & FUSE_SET_ATTR_MODE) != 0) {
            FileFacts Facts;
            Status = B.Vol.Query(Handle, Facts);
            // A directory's mode has no counterpart: only a file's write bits do.
            if (NT_SUCCESS(Status) && !Facts.Directory) {
                Attributes = AttributesForMode(Facts.Attributes, Attr->st_mode);
            }
        }
        if (NT_SUCCESS(Status) && (Attributes != 0 || Access != 0 || Write != 0 || Change != 0)) {
            Status = B.Vol.SetBasic(Handle, Attributes, Access, Write, Change);
        }
    }
    if (Opened != nullptr) {
        B.Vol.Close(Opened);
    }
    return Status;
}

void DoSetAttr(fuse_req_t Req, fuse_ino_t Ino, struct stat* Attr, int ToSet, fuse_file_info* Fi) {
    Bridge& B = Of(Req);
    NTSTATUS Status = SetAttributes(B, Ino, Attr, ToSet, Fi);
    FileFacts Facts;
    if (NT_SUCCESS(Status)) {
        Status = FactsOfInode(B, Ino, Fi, Facts);
    }
    if (!NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    struct stat St = StatOf(Ino, Facts);
    fuse_reply_attr(Req, &St, 0);
}

// Whether a handle the kernel has not released yet keeps a deleted name
// open on the volume, where it stays, delete pending, until that handle
// closes.
bool HoldsDeletedName_locked(const Bridge& B) {
    if (B.Closing > 0) {
        return true;
    }
    for (const auto& [Ino, Node] : B.Inodes) {
        if (Node.Path.empty() && !Node.Opens.empty()) {
            return true;
        }
    }
    return false;
}

// The deletion of the name at Path.
NTSTATUS DeleteName(Bridge& B, const std::u16string& Path, bool Directory) {
    HANDLE Handle = nullptr;
    NTSTATUS Status =
        B.Vol.Open(Path, DELETE | FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                   Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &Handle);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = B.Vol.Delete(Handle);
    if (Status == STATUS_CANNOT_DELETE && !Directory) {
        // A read-only file: Linux deletes it all the same (the directory's
        // rights decide), so its attribute goes first.
        FileFacts Facts;
        if (NT_SUCCESS(B.Vol.Query(Handle, Facts)) &&
            (Facts.Attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            NT_SUCCESS(
                B.Vol.SetBasic(Handle, AttributesForMode(Facts.Attributes, 0200), 0, 0, 0))) {
            Status = B.Vol.Delete(Handle);
        }
    }
    B.Vol.Close(Handle);
    return Status;
}

// unlink (a file) and rmdir (a directory): the name's deletion.
void RemoveNode(fuse_req_t Req, fuse_ino_t Parent, const char* Name, bool Directory) {
    Bridge& B = Of(Req);
    std::u16string Path;
    if (int Error = ChildPath(B, Parent, Name, Path); Error != 0) {
        fuse_reply_err(Req, Error);
        return;
    }
    uint64_t Seen = 0;
    if (Directory) {
        std::lock_guard Guard(B.TableLock);
        Seen = B.Releases;
    }
    NTSTATUS Status = DeleteName(B, Path, Directory);
    // close(2) does not wait for the kernel's release, so a file a program
    // deleted just after closing it may still be open on the volume, and its
    // directory not empty yet (rm -r does exactly this). Such releases are
    // on their way: the removal tries again after each, for a bounded time,
    // as a program holding a deleted file open would keep it there for good.
    if (Directory && Status == STATUS_DIRECTORY_NOT_EMPTY) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::unique_lock Guard(B.TableLock);
        for (;;) {
            if (B.Releases == Seen &&
                (!HoldsDeletedName_locked(B) ||
                 !B.Released.wait_until(Guard, Deadline, [&] { return B.Releases != Seen; }))) {
                break;
            }
            Seen = B.Releases;
            Guard.unlock();
            Status = DeleteName(B, Path, Directory);
            Guard.lock();
            if (Status != STATUS_DIRECTORY_NOT_EMPTY) {
                break;
            }
        }
    }
    if (NT_SUCCESS(Status)) {
        Gone(B, Path);
    }
    ReplyStatus(Req, Status);
}

void DoUnlink(fuse_req_t Req, fuse_ino_t Parent, const char* Name) {
    RemoveNode(Req, Parent, Name, false);
}

void DoRmdir(fuse_req_t Req, fuse_ino_t Parent, const char* Name) {
    RemoveNode(Req, Parent, Name, true);
}

// Linux lets a rename replace a file that is open (its handles keep the old
// file, nameless); the volume refuses to replace an open file. And close(2)
// does not wait for the kernel's release, so a file a program has just
// closed may still be open on the volume when its next rename replaces it,
// as git's lock files do all the time. Such a target is renamed aside in its
// own directory first and marked for deletion once Handle's file has its
// name, so it goes with its last handle; when the rename fails after all,
// the target gets its name back. Directories and read-only files are left
// to the volume's refusal.
NTSTATUS ReplaceOpenFile(Bridge& B, HANDLE Handle, const std::u16string& To) {
    FileFacts Facts;
    if (!NT_SUCCESS(FactsAt(B, To, Facts)) || Facts.Directory ||
        (Facts.Attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    HANDLE Old = nullptr;
    if (!NT_SUCCESS(B.Vol.Open(To, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &Old))) {
        return STATUS_ACCESS_DENIED;
    }
    const std::u16string Aside = To.substr(0, To.rfind(u'\\') + 1) + u".tarvo-replaced-" +
                                 service::Widen(std::to_string(++B.SetAside));
    NTSTATUS Status = STATUS_ACCESS_DENIED;
    if (NT_SUCCESS(B.Vol.Rename(Old, Aside, false))) {
        Status = B.Vol.Rename(Handle, To, false);
        if (NT_SUCCESS(Status)) {
            B.Vol.Delete(Old);
        } else {
            B.Vol.Rename(Old, To, false);
        }
    }
    B.Vol.Close(Old);
    return Status;
}

void DoRename(fuse_req_t Req, fuse_ino_t Parent, const char* Name, fuse_ino_t NewParent,
              const char* NewName, unsigned int Flags) {
    Bridge& B = Of(Req);
    if ((Flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) {
        fuse_reply_err(Req, EINVAL); // an exchange has no counterpart
        return;
    }
    std::u16string From, To;
    if (int Error = ChildPath(B, Parent, Name, From); Error != 0) {
        fuse_reply_err(Req, Error);
        return;
    }
    if (int Error = ChildPath(B, NewParent, NewName, To); Error != 0) {
        fuse_reply_err(Req, Error);
        return;
    }
    HANDLE Handle = nullptr;
    NTSTATUS Status = B.Vol.Open(From, DELETE, FILE_OPEN, 0, &Handle);
    if (!NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    const bool Replace = (Flags & RENAME_NOREPLACE) == 0;
    Status = B.Vol.Rename(Handle, To, Replace);
    if (Status == STATUS_ACCESS_DENIED && Replace) {
        Status = ReplaceOpenFile(B, Handle, To);
    }
    B.Vol.Close(Handle);
    if (NT_SUCCESS(Status)) {
        Moved(B, From, To);
    }
    ReplyStatus(Req, Status);
}

void DoLink(fuse_req_t Req, fuse_ino_t Ino, fuse_ino_t NewParent, const char* NewName) {
    Bridge& B = Of(Req);
    std::u16string From, To;
    if (int Error = PathOf(B, Ino, From); Error != 0) {
        fuse_reply_err(Req, Error);
        return;
    }
    if (int Error = ChildPath(B, NewParent, NewName, To); Error != 0) {
        fuse_reply_err(Req, Error);
        return;
    }
    HANDLE Handle = nullptr;
    NTSTATUS Status = B.Vol.Open(From, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &Handle);
    if (Status == STATUS_FILE_IS_A_DIRECTORY) {
        fuse_reply_err(Req, EPERM); // as Linux answers a link to a directory
        return;
    }
    if (!NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    Status = B.Vol.Link(Handle, To);
    FileFacts Facts;
    if (NT_SUCCESS(Status)) {
        Status = FactsOf(B, Handle, false, Facts);
    }
    B.Vol.Close(Handle);
    if (!NT_SUCCESS(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    fuse_entry_param Entry = Enter(B, To, Facts);
    fuse_reply_entry(Req, &Entry);
}

void DoStatFs(fuse_req_t Req, fuse_ino_t) {
    Bridge& B = Of(Req);
    VolumeFacts Facts;
    HANDLE Handle = nullptr;
    NTSTATUS Status = B.Vol.Open(u"\\", 0, FILE_OPEN, FILE_DIRECTORY_FILE, &Handle);
    if (NT_SUCCESS(Status)) {
        Status = B.Vol.QueryVolume(Handle, Facts);
        B.Vol.Close(Handle);
    }
    // A file system that tells no sizes shows an empty volume of no size.
    if (!NT_SUCCESS(Status) && !IsUnimplemented(Status)) {
        ReplyStatus(Req, Status);
        return;
    }
    struct statvfs Sv {};
    Sv.f_bsize = Facts.BytesPerUnit;
    Sv.f_frsize = Facts.BytesPerUnit;
    Sv.f_blocks = Facts.TotalUnits;
    Sv.f_bfree = Facts.FreeUnits;
    Sv.f_bavail = Facts.AvailableUnits;
    Sv.f_namemax = Facts.MaximumNameLength;
    fuse_reply_statfs(Req, &Sv);
}

// flush (each close(2)) and fsync: the volume's flush of what a writable
// handle wrote. A read-only handle has nothing to flush (and no right to).
// ENOSYS from a file system without flush tells the kernel to stop asking.
void FlushHandle(fuse_req_t Req, fuse_file_info* Fi) {
    Bridge& B = Of(Req);
    OpenFile* F = FileOf(Fi);
    if (F == nullptr || !F->Writable) {
        fuse_reply_err(Req, 0);
        return;
    }
    ReplyStatus(Req, B.Vol.Flush(F->Handle));
}

void DoFlush(fuse_req_t Req, fuse_ino_t, fuse_file_info* Fi) {
    FlushHandle(Req, Fi);
}

void DoFsync(fuse_req_t Req, fuse_ino_t, int, fuse_file_info* Fi) {
    FlushHandle(Req, Fi);
}

// flock as a byte-range lock of the volume: one byte at the far end of the
// file, where no read or write ever reaches, so that the lock excludes
// other lockers as flock does without making the data mandatory-locked
// as a lock over it would on Windows.
constexpr int64_t FlockByte = INT64_MAX - 1;

// Ends a program's wait for a lock when the program is interrupted.
void CancelWait(fuse_req_t, void* Data) {
    auto* F = static_cast<OpenFile*>(Data);
    F->Vol->CancelWaits(F->Handle);
}

void DoFlock(fuse_req_t Req, fuse_ino_t, fuse_file_info* Fi, int Op) {
    Bridge& B = Of(Req);
    OpenFile* F = FileOf(Fi);
    const int Want = Op & (LOCK_SH | LOCK_EX | LOCK_UN);
    // Every reply goes after F->Lock is let go and the interrupt callback is
    // taken back: once the kernel has the answer, the program may close the
    // file and its release free F.
    bool Done = false;
    {
        std::lock_guard Guard(F->Lock);
        const int Held = F->Flock;
        Done = Held == Want || (Want == LOCK_UN && Held == 0);
        // A conversion is a release and a new lock, as Linux's own is.
        if (!Done && Held != 0) {
            B.Vol.Unlock(F->Handle, FlockByte, 1);
            F->Flock = 0;
        }
    }
    if (Done || Want == LOCK_UN) {
        fuse_reply_err(Req, 0);
        return;
    }
    const bool Wait = (Op & LOCK_NB) == 0;
    if (Wait) {
        fuse_req_interrupt_func(Req, CancelWait, F);
    }
    NTSTATUS Status = B.Vol.Lock(F->Handle, FlockByte, 1, Want == LOCK_EX, !Wait);
    if (Wait) {
        fuse_req_interrupt_func(Req, nullptr, nullptr); // waits for a callback under way
    }
    if (NT_SUCCESS(Status)) {
        std::lock_guard Guard(F->Lock);
        F->Flock = Want;
    }
    fuse_reply_err(Req, Status == STATUS_LOCK_NOT_GRANTED || Status == STATUS_FILE_LOCK_CONFLICT
                            ? EWOULDBLOCK
                            : ErrnoFromStatus(Status));
}

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops Ops{};
    Ops.init = DoInit;
    Ops.lookup = DoLookup;
    Ops.forget = DoForget;
    Ops.forget_multi = DoForgetMulti;
    Ops.getattr = DoGetAttr;
    Ops.setattr = DoSetAttr;
    Ops.open = DoOpen;
    Ops.create = DoCreate;
    Ops.mkdir = DoMkdir;
    Ops.read = DoRead;
    Ops.write = DoWrite;
    Ops.flush = DoFlush;
    Ops.fsync = DoFsync;
    Ops.release = DoRelease;
    Ops.opendir = DoOpenDir;
    Ops.readdir = DoReadDir;
    Ops.readdirplus = DoReadDirPlus;
    Ops.releasedir = DoRelease;
    Ops.unlink = DoUnlink;
    Ops.rmdir = DoRmdir;
    Ops.rename = DoRename;
    Ops.link = DoLink;
    Ops.statfs = DoStatFs;
    Ops.flock = DoFlock;
    return Ops;
}

} // namespace

bool RunFuseBridge(const std::u16string& VolumeRoot, const std::string& Dir, std::string& Error) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        Error = std::string("/dev/fuse is not usable here (") + std::strerror(errno) +
                "); load the fuse module or run where FUSE is allowed";
        return false;
    }
    PEPROCESS App = hosted::ps::CreateProcess("fuse");
    Bridge B{Volume(VolumeRoot, App)};
    B.Inodes[FUSE_ROOT_ID] = Inode{u"\\", true, 1, {}};
    B.ByPath[u"\\"] = FUSE_ROOT_ID;
    const fuse_lowlevel_ops Ops = Operations();
    const std::string FsName = "fsname=tarvo:" + service::Narrow(VolumeRoot.substr(4));
    const char* Argv[] = {"tarvo", "-o", FsName.c_str(), "-o", "subtype=tarvo"};
    fuse_args Args = FUSE_ARGS_INIT(5, const_cast<char**>(Argv));
    fuse_session* Session = fuse_session_new(&Args, &Ops, sizeof(Ops), &B);
    fuse_opt_free_args(&Args); // the session keeps a copy of what it needs
    bool Served = false;
    if (Session == nullptr) {
        Error = "libfuse could not start a session";
    } else if (fuse_set_signal_handlers(Session) != 0) {
        Error = "libfuse could not set its signal handlers";
        fuse_session_destroy(Session);
    } else {
        if (fuse_session_mount(Session, Dir.c_str()) != 0) {
            Error = "libfuse could not mount at " + Dir +
                    " (is it an existing, empty directory, and may this user mount FUSE?)";
        } else {
            std::fprintf(stderr,
                         "tarvo: the volume is at %s; fusermount3 -u %s, SIGINT or SIGTERM "
                         "ends the bridge.\n",
                         Dir.c_str(), Dir.c_str());
            // The loop's threads take the signals (they start with this
            // thread's mask), so that they interrupt its reads; no kernel
            // thread does.
            sigset_t Signals;
            sigemptyset(&Signals);
            sigaddset(&Signals, SIGINT);
            sigaddset(&Signals, SIGTERM);
            sigaddset(&Signals, SIGHUP);
            pthread_sigmask(SIG_UNBLOCK, &Signals, nullptr);
            fuse_loop_config* Config = fuse_loop_cfg_create();
            fuse_loop_cfg_set_clone_fd(Config, 0);
            fuse_loop_cfg_set_idle_threads(Config, 4);
            int Loop = fuse_session_loop_mt(Session, Config);
            fuse_loop_cfg_destroy(Config);
            pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
            fuse_session_unmount(Session);
            Served = Loop == 0 || Loop == SIGINT || Loop == SIGTERM || Loop == SIGHUP;
            if (!Served) {
                Error = "the FUSE loop failed with " + std::string(std::strerror(-Loop));
            }
        }
        fuse_remove_signal_handlers(Session);
        fuse_session_destroy(Session);
    }
    for (OpenFile* F : B.Handles) {
        B.Vol.Close(F->Handle);
        delete F;
    }
    hosted::ps::TerminateProcess(App);
    hosted::ps::ReleaseProcess(App);
    return Served;
}

#endif

} // namespace tarvo::cli
