// The FUSE bridge: see fuse_bridge.h. The loop is single-threaded, so the
// inode table needs no lock; every call into the volume acts for a hosted
// process of its own ("fuse"), as an application would.
#include "tarvo/fuse_bridge.h"

#include <csignal>

#include "hosted/process.h"
#include "platform/io.h"
#include "service/native_calls.h"
#include "service/text.h"

#ifdef TARVO_HAVE_FUSE
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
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

using service::native::FileOpen;
using service::native::IoResult;

// What the volume's statuses mean to a Linux program.
int ErrnoFromStatus(NTSTATUS Status) {
    switch (Status) {
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
    case STATUS_NO_SUCH_FILE:
    case STATUS_DELETE_PENDING:
    case STATUS_FILE_DELETED:
        return ENOENT;
    case STATUS_OBJECT_NAME_COLLISION:
        return EEXIST;
    case STATUS_ACCESS_DENIED:
    case STATUS_PRIVILEGE_NOT_HELD:
    case STATUS_CANNOT_DELETE:
        return EACCES;
    case STATUS_MEDIA_WRITE_PROTECTED:
        return EROFS;
    case STATUS_NOT_A_DIRECTORY:
        return ENOTDIR;
    case STATUS_FILE_IS_A_DIRECTORY:
        return EISDIR;
    case STATUS_DIRECTORY_NOT_EMPTY:
        return ENOTEMPTY;
    case STATUS_SHARING_VIOLATION:
        return EBUSY;
    case STATUS_OBJECT_NAME_INVALID:
    case STATUS_OBJECT_PATH_INVALID:
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
    case STATUS_INVALID_PARAMETER:
        return EINVAL;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
        return ENOMEM;
    case STATUS_DISK_FULL:
        return ENOSPC;
    case STATUS_TOO_MANY_OPENED_FILES:
        return EMFILE;
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_NOT_SUPPORTED:
        return ENOSYS;
    case STATUS_IO_TIMEOUT:
        return ETIMEDOUT;
    default:
        return EIO;
    }
}

// One name the kernel knows by inode number.
struct Inode {
    std::u16string Path; // from the volume root, "\" for the root
    bool Directory = false;
    uint64_t Lookups = 0; // the kernel's references, which forget drops
};

struct Bridge {
    std::u16string VolumeRoot; // "\??\M:"
    PEPROCESS App = nullptr;   // the process the calls act for
    std::unordered_map<fuse_ino_t, Inode> Inodes;
    std::map<std::u16string, fuse_ino_t> ByPath;
    fuse_ino_t NextInode = FUSE_ROOT_ID + 1;
    // Handles given to the kernel and not yet released, closed when the
    // loop ends with some still open.
    std::set<HANDLE> Handles;
};

Bridge& Of(fuse_req_t Request) {
    return *static_cast<Bridge*>(fuse_req_userdata(Request));
}

// A name a Windows path can carry as one component.
bool ValidName(const char* Name) {
    if (Name[0] == '\0' || std::strcmp(Name, ".") == 0 || std::strcmp(Name, "..") == 0) {
        return false;
    }
    for (const char* C = Name; *C != '\0'; ++C) {
        unsigned char U = static_cast<unsigned char>(*C);
        if (U < 0x20 || std::strchr("\\:*?\"<>|", U) != nullptr) {
            return false;
        }
    }
    return true;
}

std::u16string Child(const std::u16string& Parent, const char* Name) {
    return (Parent == u"\\" ? Parent : Parent + u"\\") + service::Widen(Name);
}

IoResult Open(Bridge& B, const std::u16string& Path, ACCESS_MASK Access, ULONG Disposition,
              ULONG Options, HANDLE* Handle) {
    auto Acting = service::native::ActFor(B.App);
    FileOpen Request;
    Request.Path = B.VolumeRoot + Path;
    Request.Access = Access;
    Request.Disposition = Disposition;
    Request.Options = Options;
    return service::native::OpenFile(Request, Handle);
}

void Close(Bridge& B, HANDLE Handle) {
    auto Acting = service::native::ActFor(B.App);
    service::native::Close(Handle);
}

// Learns whether Path exists and is a directory: an open asking for a
// directory either succeeds or says the name is a file.
NTSTATUS Probe(Bridge& B, const std::u16string& Path, bool& Directory) {
    HANDLE Handle = nullptr;
    IoResult Opened =
        Open(B, Path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE, &Handle);
    if (Opened.Status == STATUS_NOT_A_DIRECTORY) {
        Directory = false;
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(Opened.Status)) {
        Close(B, Handle);
        Directory = true;
    }
    return Opened.Status;
}

struct stat Attributes(fuse_ino_t Ino, const Inode& Node) {
    struct stat St {};
    St.st_ino = Ino;
    St.st_mode = Node.Directory ? S_IFDIR | 0755 : S_IFREG | 0644;
    St.st_nlink = Node.Directory ? 2 : 1;
    St.st_uid = getuid();
    St.st_gid = getgid();
    return St;
}

// Enters Path in the table (or takes one more reference to it) and gives
// the entry the kernel is told.
fuse_entry_param Enter(Bridge& B, const std::u16string& Path, bool Directory) {
    fuse_ino_t Ino;
    if (auto It = B.ByPath.find(Path); It != B.ByPath.end()) {
        Ino = It->second;
    } else {
        Ino = B.NextInode++;
        B.ByPath[Path] = Ino;
        B.Inodes[Ino] = Inode{Path, Directory, 0};
    }
    Inode& Node = B.Inodes[Ino];
    Node.Directory = Directory;
    ++Node.Lookups;
    fuse_entry_param Entry{};
    Entry.ino = Ino;
    Entry.attr = Attributes(Ino, Node);
    // Nothing is cached: another program on the volume may change it.
    Entry.attr_timeout = 0;
    Entry.entry_timeout = 0;
    return Entry;
}

// The parent's path and the child's, or an errno.
int ChildPath(Bridge& B, fuse_ino_t Parent, const char* Name, std::u16string& Path) {
    auto It = B.Inodes.find(Parent);
    if (It == B.Inodes.end()) {
        return ENOENT;
    }
    if (!ValidName(Name)) {
        return EINVAL;
    }
    Path = Child(It->second.Path, Name);
    return 0;
}

void DoLookup(fuse_req_t Req, fuse_ino_t Parent, const char* Name) {
    Bridge& B = Of(Req);
    std::u16string Path;
    if (int Error = ChildPath(B, Parent, Name, Path); Error != 0) {
        fuse_reply_err(Req, Error);
        return;
    }
    bool Directory = false;
    NTSTATUS Status = Probe(B, Path, Directory);
    if (!NT_SUCCESS(Status)) {
        fuse_reply_err(Req, ErrnoFromStatus(Status));
        return;
    }
    fuse_entry_param Entry = Enter(B, Path, Directory);
    fuse_reply_entry(Req, &Entry);
}

void DoForget(fuse_req_t Req, fuse_ino_t Ino, uint64_t Count) {
    Bridge& B = Of(Req);
    auto It = B.Inodes.find(Ino);
    if (It != B.Inodes.end() && Ino != FUSE_ROOT_ID) {
        It->second.Lookups -= std::min(Count, It->second.Lookups);
        if (It->second.Lookups == 0) {
            B.ByPath.erase(It->second.Path);
            B.Inodes.erase(It);
        }
    }
    fuse_reply_none(Req);
}

void DoGetAttr(fuse_req_t Req, fuse_ino_t Ino, fuse_file_info*) {
    Bridge& B = Of(Req);
    auto It = B.Inodes.find(Ino);
    if (It == B.Inodes.end()) {
        fuse_reply_err(Req, ENOENT);
        return;
    }
    bool Directory = false;
    NTSTATUS Status = Probe(B, It->second.Path, Directory);
    if (!NT_SUCCESS(Status)) {
        fuse_reply_err(Req, ErrnoFromStatus(Status));
        return;
    }
    It->second.Directory = Directory;
    struct stat St = Attributes(Ino, It->second);
    fuse_reply_attr(Req, &St, 0);
}

// open(2) flags as the access and the disposition of an open.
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

void OpenHandle(fuse_req_t Req, fuse_ino_t Ino, fuse_file_info* Fi, bool Directory) {
    Bridge& B = Of(Req);
    auto It = B.Inodes.find(Ino);
    if (It == B.Inodes.end()) {
        fuse_reply_err(Req, ENOENT);
        return;
    }
    ULONG Disposition = (Fi->flags & O_TRUNC) != 0 && !Directory ? FILE_OVERWRITE : FILE_OPEN;
    HANDLE Handle = nullptr;
    IoResult Opened =
        Open(B, It->second.Path, Directory ? FILE_GENERIC_READ : AccessOf(Fi->flags), Disposition,
             Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &Handle);
    if (!NT_SUCCESS(Opened.Status)) {
        fuse_reply_err(Req, ErrnoFromStatus(Opened.Status));
        return;
    }
    Fi->fh = reinterpret_cast<uint64_t>(Handle);
    Fi->direct_io = 1; // the volume holds the data, not the page cache
    if (fuse_reply_open(Req, Fi) != 0) {
        Close(B, Handle); // the opener went away meanwhile: no release follows
    } else {
        B.Handles.insert(Handle);
    }
}

void DoOpen(fuse_req_t Req, fuse_ino_t Ino, fuse_file_info* Fi) {
    OpenHandle(Req, Ino, Fi, false);
}

void DoOpenDir(fuse_req_t Req, fuse_ino_t Ino, fuse_file_info* Fi) {
    OpenHandle(Req, Ino, Fi, true);
}

void DoRelease(fuse_req_t Req, fuse_ino_t, fuse_file_info* Fi) {
    Bridge& B = Of(Req);
    HANDLE Handle = reinterpret_cast<HANDLE>(Fi->fh);
    if (B.Handles.erase(Handle) != 0) {
        Close(B, Handle);
    }
    fuse_reply_err(Req, 0);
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
    IoResult Opened = Open(B, Path, Access, Disposition,
                           Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &Handle);
    if (!NT_SUCCESS(Opened.Status)) {
        fuse_reply_err(Req, ErrnoFromStatus(Opened.Status));
        return;
    }
    fuse_entry_param Entry = Enter(B, Path, Directory);
    if (Fi == nullptr) {
        Close(B, Handle);
        fuse_reply_entry(Req, &Entry);
        return;
    }
    Fi->fh = reinterpret_cast<uint64_t>(Handle);
    Fi->direct_io = 1;
    if (fuse_reply_create(Req, &Entry, Fi) != 0) {
        Close(B, Handle);
    } else {
        B.Handles.insert(Handle);
    }
}

void DoCreate(fuse_req_t Req, fuse_ino_t Parent, const char* Name, mode_t, fuse_file_info* Fi) {
    CreateNode(Req, Parent, Name, false, Fi);
}

void DoMkdir(fuse_req_t Req, fuse_ino_t Parent, const char* Name, mode_t) {
    CreateNode(Req, Parent, Name, true, nullptr);
}

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops Ops{};
    Ops.lookup = DoLookup;
    Ops.forget = DoForget;
    Ops.getattr = DoGetAttr;
    Ops.open = DoOpen;
    Ops.create = DoCreate;
    Ops.mkdir = DoMkdir;
    Ops.release = DoRelease;
    Ops.opendir = DoOpenDir;
    Ops.releasedir = DoRelease;
    return Ops;
}

} // namespace

bool RunFuseBridge(const std::u16string& VolumeRoot, const std::string& Dir, std::string& Error) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        Error = std::string("/dev/fuse is not usable here (") + std::strerror(errno) +
                "); load the fuse module or run where FUSE is allowed";
        return false;
    }
    Bridge B;
    B.VolumeRoot = VolumeRoot;
    B.Inodes[FUSE_ROOT_ID] = Inode{u"\\", true, 1};
    B.ByPath[u"\\"] = FUSE_ROOT_ID;
    const fuse_lowlevel_ops Ops = Operations();
    const std::string FsName = "fsname=tarvo:" + service::Narrow(VolumeRoot.substr(4));
    const char* Argv[] = {"tarvo", "-o", FsName.c_str(), "-o", "subtype=tarvo"};
    fuse_args Args = FUSE_ARGS_INIT(5, const_cast<char**>(Argv));
    fuse_session* Session = fuse_session_new(&Args, &Ops, sizeof(Ops), &B);
    fuse_opt_free_args(&Args); // the session keeps a copy of what it needs
    if (Session == nullptr) {
        Error = "libfuse could not start a session";
        return false;
    }
    bool Served = false;
    if (fuse_set_signal_handlers(Session) != 0) {
        Error = "libfuse could not set its signal handlers";
    } else {
        if (fuse_session_mount(Session, Dir.c_str()) != 0) {
            Error = "libfuse could not mount at " + Dir +
                    " (is it an existing, empty directory, and may this user mount FUSE?)";
        } else {
            B.App = hosted::ps::CreateProcess("fuse");
            std::fprintf(stderr,
                         "tarvo: the volume is at %s; fusermount3 -u %s, SIGINT or SIGTERM "
                         "ends the bridge.\n",
                         Dir.c_str(), Dir.c_str());
            // Only this thread takes the signals, so they interrupt its read.
            sigset_t Signals;
            sigemptyset(&Signals);
            sigaddset(&Signals, SIGINT);
            sigaddset(&Signals, SIGTERM);
            sigaddset(&Signals, SIGHUP);
            pthread_sigmask(SIG_UNBLOCK, &Signals, nullptr);
            int Loop = fuse_session_loop(Session);
            pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
            fuse_session_unmount(Session);
            for (HANDLE Handle : B.Handles) {
                Close(B, Handle);
            }
            hosted::ps::TerminateProcess(B.App);
            hosted::ps::ReleaseProcess(B.App);
            Served = Loop == 0 || Loop == SIGINT || Loop == SIGTERM || Loop == SIGHUP;
            if (!Served) {
                Error = "the FUSE loop failed with " + std::string(std::strerror(-Loop));
            }
        }
        fuse_remove_signal_handlers(Session);
    }
    fuse_session_destroy(Session);
    return Served;
}

#endif

} // namespace tarvo::cli
