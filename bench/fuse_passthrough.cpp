// A plain libfuse 3 passthrough of a host directory, the peer of the FUSE
// bridge in bench/run_bridge_fio.sh: the same fio job runs on it and on the
// bridge over the same kind of data, so the figures differ by what the
// bridge adds (the hosted Nt API, the driver, the channel and the service).
// Like the bridge it asks for direct I/O, so neither is served by the page
// cache.
//   fuse_passthrough ROOT MOUNTPOINT [-f] [-o options]
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

std::string Root;

std::string At(const char* Path) {
    return Root + Path;
}

int Result(int Value) {
    return Value < 0 ? -errno : Value;
}

int GetAttr(const char* Path, struct stat* St, fuse_file_info* Fi) {
    return Result(Fi != nullptr ? fstat(static_cast<int>(Fi->fh), St)
                                : lstat(At(Path).c_str(), St));
}

int ReadDir(const char* Path, void* Buffer, fuse_fill_dir_t Fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    DIR* Dir = opendir(At(Path).c_str());
    if (Dir == nullptr) {
        return -errno;
    }
    while (dirent* Entry = readdir(Dir)) {
        struct stat St {};
        St.st_ino = Entry->d_ino;
        St.st_mode = static_cast<mode_t>(DTTOIF(Entry->d_type));
        if (Fill(Buffer, Entry->d_name, &St, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            break;
        }
    }
    closedir(Dir);
    return 0;
}

int Open(const char* Path, fuse_file_info* Fi) {
    int Fd = open(At(Path).c_str(), Fi->flags);
    if (Fd < 0) {
        return -errno;
    }
    Fi->fh = static_cast<uint64_t>(Fd);
    Fi->direct_io = 1;
    return 0;
}

int Create(const char* Path, mode_t Mode, fuse_file_info* Fi) {
    int Fd = open(At(Path).c_str(), Fi->flags | O_CREAT, Mode);
    if (Fd < 0) {
        return -errno;
    }
    Fi->fh = static_cast<uint64_t>(Fd);
    Fi->direct_io = 1;
    return 0;
}

int Read(const char*, char* Buffer, size_t Size, off_t Offset, fuse_file_info* Fi) {
    return Result(static_cast<int>(pread(static_cast<int>(Fi->fh), Buffer, Size, Offset)));
}

int Write(const char*, const char* Buffer, size_t Size, off_t Offset, fuse_file_info* Fi) {
    return Result(static_cast<int>(pwrite(static_cast<int>(Fi->fh), Buffer, Size, Offset)));
}

int Release(const char*, fuse_file_info* Fi) {
    close(static_cast<int>(Fi->fh));
    return 0;
}

int Fsync(const char*, int, fuse_file_info* Fi) {
    return Result(fsync(static_cast<int>(Fi->fh)));
}

int Truncate(const char* Path, off_t Size, fuse_file_info* Fi) {
    return Result(Fi != nullptr ? ftruncate(static_cast<int>(Fi->fh), Size)
                                : truncate(At(Path).c_str(), Size));
}

int Unlink(const char* Path) {
    return Result(unlink(At(Path).c_str()));
}

int Mkdir(const char* Path, mode_t Mode) {
    return Result(mkdir(At(Path).c_str(), Mode));
}

int Rmdir(const char* Path) {
    return Result(rmdir(At(Path).c_str()));
}

int Rename(const char* From, const char* To, unsigned int Flags) {
    return Flags != 0 ? -EINVAL : Result(rename(At(From).c_str(), At(To).c_str()));
}

int Utimens(const char* Path, const timespec Times[2], fuse_file_info*) {
    return Result(utimensat(AT_FDCWD, At(Path).c_str(), Times, AT_SYMLINK_NOFOLLOW));
}

int StatFs(const char* Path, struct statvfs* Sv) {
    return Result(statvfs(At(Path).c_str(), Sv));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuse_passthrough ROOT MOUNTPOINT [libfuse options]\n");
        return 64;
    }
    Root = argv[1];
    fuse_operations Ops{};
    Ops.getattr = GetAttr;
    Ops.readdir = ReadDir;
    Ops.open = Open;
    Ops.create = Create;
    Ops.read = Read;
    Ops.write = Write;
    Ops.release = Release;
    Ops.fsync = Fsync;
    Ops.truncate = Truncate;
    Ops.unlink = Unlink;
    Ops.mkdir = Mkdir;
    Ops.rmdir = Rmdir;
    Ops.rename = Rename;
    Ops.utimens = Utimens;
    Ops.statfs = StatFs;
    // libfuse sees the arguments after ROOT: the mount point and its options.
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &Ops, nullptr);
}
