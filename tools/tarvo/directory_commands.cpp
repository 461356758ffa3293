// `tarvo dir POINT PATTERN` and `tarvo watch POINT DIRECTORY`: directories
// of a mounted volume as an application sees them. dir lists the root with
// a search pattern (the service lays the entries out, the pattern applied);
// watch parks a change notification on a directory, creates a file in it
// through the volume and shows the change the driver reported to the
// watcher.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hosted/process.h"
#include "hosted/user.h"
#include "service/native_calls.h"
#include "service/runner/mount_point.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "tarvo/output.h"

namespace tarvo::cli {
namespace {

// Converts each UTF-16 unit to one char with no encoding step, so ASCII text comes through
// unchanged. The results go only into printed lines and error messages, never back into a path.
std::string Narrow(std::u16string_view Text) {
    return std::string(Text.begin(), Text.end());
}

// The result points into Text and owns nothing, so Text must outlive it and must not be resized
// meanwhile. Lengths are in bytes without a terminator: the pattern "d*" is 2 units and gives 4.
// Both length fields are 16 bits wide, which limits Text to 32767 units.
UNICODE_STRING Counted(std::u16string& Text) {
    UNICODE_STRING S;
    S.Buffer = Text.data();
    S.Length = S.MaximumLength = static_cast<USHORT>(Text.size() * 2);
    return S;
}

// An application process of the command's own for the length of a scope.
struct Application {
    // Declared before Acting because members are initialized in declaration order and ActFor needs
    // the process.
    PEPROCESS Process = hosted::ps::CreateProcess("app");
    std::shared_ptr<void> Acting = service::native::ActFor(Process);
    ~Application() {
        // Has to be explicit: members are destroyed only after this body has run, so without the
        // reset the thread would still be acting for the process while it is terminated and
        // released.
        Acting.reset();
        hosted::ps::TerminateProcess(Process);
        hosted::ps::ReleaseProcess(Process);
    }
};

NTSTATUS OpenDirectory(const std::u16string& Path, ULONG Options, HANDLE* Handle) {
    // Counted needs a mutable buffer, which the const Path cannot give; the copy lives until the
    // open returns.
    std::u16string Name = Path;
    UNICODE_STRING Counted_ = Counted(Name);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Counted_, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK IoStatus{};
    // SYNCHRONIZE is needed both for synchronous handles, as RunDir asks for, and for waiting on
    // the handle itself, as the watch does. Sharing everything lets other opens of the directory
    // succeed while this handle is held.
    return NtCreateFile(Handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &Attributes, &IoStatus, nullptr,
                        0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                        Options | FILE_DIRECTORY_FILE, nullptr, 0);
}

// Reports a missing mount itself, so a caller that gets null only has to return ExitFailure.
Mount* MountAt(Context& Ctx, const std::string& Point) {
    Mount* M = Ctx.Volumes.Find(std::u16string(Point.begin(), Point.end()));
    if (M == nullptr) {
        Fail("nothing is mounted at %s in this session (see: tarvo list)", Point.c_str());
    }
    return M;
}

std::u16string VolumePath(const std::string& Point, const std::u16string& Path) {
    return u"\\??\\" + runner::ParseMountPoint(std::u16string(Point.begin(), Point.end())).Display +
           Path;
}

} // namespace

std::string CheckDirectoryArguments(const Arguments& Args) {
    // The count comes first because Args[0] is read below, and because RunDir and RunWatch index
    // both arguments without checking again. The pattern or directory itself is not examined here;
    // a bad one shows up when the command runs.
    if (Args.size() != 2) {
        return "expects a mount point and one more argument";
    }
    return CheckOneMountPoint(Arguments{Args[0]});
}

int RunDir(Context& Ctx, const Arguments& Args) {
    if (MountAt(Ctx, Args[0]) == nullptr) {
        return ExitFailure;
    }
    std::u16string Pattern(Args[1].begin(), Args[1].end());
    // Created before the open so that the open, the queries and the close all happen as the
    // application; every return from here on ends the process through the destructor.
    Application App;
    HANDLE Root = nullptr;
    NTSTATUS Status =
        OpenDirectory(VolumePath(Args[0], u"\\"), FILE_SYNCHRONOUS_IO_NONALERT, &Root);
    if (!NT_SUCCESS(Status)) {
        return Fail("the open of the root of %s failed with 0x%08X", Args[0].c_str(),
                    static_cast<unsigned>(Status));
    }
    std::printf("Root of %s, entries matching %s:\n", Args[0].c_str(), Args[1].c_str());
    int Code = ExitSuccess;
    size_t Shown = 0;
    std::vector<UCHAR> Buffer(4096);
    // Each pass fetches one bufferful of entries. Only the first restarts the scan; later passes
    // send 0 to continue where the handle stopped, since restarting each time would list the first
    // entries forever.
    for (ULONG Flags = SL_RESTART_SCAN;; Flags = 0) {
        IO_STATUS_BLOCK IoStatus{};
        UNICODE_STRING Expression = Counted(Pattern);
        Status = NtQueryDirectoryFileEx(Root, nullptr, nullptr, nullptr, &IoStatus, Buffer.data(),
                                        static_cast<ULONG>(Buffer.size()), FileDirectoryInformation,
                                        Flags, &Expression);
        // A pattern that matches nothing ends the first query with STATUS_NO_SUCH_FILE, while a
        // scan that has run out ends with STATUS_NO_MORE_FILES. Neither is a failure, so an
        // unmatched pattern prints "0 entries" and the command succeeds.
        if (Status == STATUS_NO_MORE_FILES || Status == STATUS_NO_SUCH_FILE) {
            break;
        }
        if (!NT_SUCCESS(Status)) {
            Code = Fail("listing the root of %s failed with 0x%08X", Args[0].c_str(),
                        static_cast<unsigned>(Status));
            break;
        }
        for (size_t At = 0; IoStatus.Information != 0;) {
            FILE_DIRECTORY_INFORMATION Entry;
            // Only the fixed part is copied, up to FileName, because the name that follows has a
            // length of its own. Copying also avoids relying on the alignment of the byte buffer.
            std::memcpy(&Entry, Buffer.data() + At, offsetof(FILE_DIRECTORY_INFORMATION, FileName));
            // FileNameLength counts bytes and the name has no terminator: "docs" is 8 bytes, hence
            // 4 units.
            std::u16string Name(Entry.FileNameLength / 2, u'\0');
            std::memcpy(Name.data(),
                        Buffer.data() + At + offsetof(FILE_DIRECTORY_INFORMATION, FileName),
                        Entry.FileNameLength);
            if (Entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                std::printf("  %-20s %12s\n", Narrow(Name).c_str(), "<DIR>");
            } else {
                std::printf("  %-20s %12lld bytes\n", Narrow(Name).c_str(),
                            static_cast<long long>(Entry.EndOfFile.QuadPart));
            }
            ++Shown;
            if (Entry.NextEntryOffset == 0) {
                break;
            }
            // The offset is relative to the current entry, not to the start of the buffer; 0 marks
            // the last one.
            At += Entry.NextEntryOffset;
        }
    }
    if (Code == ExitSuccess) {
        std::printf("%zu entr%s\n", Shown, Shown == 1 ? "y" : "ies");
    }
    // Closed while App is still alive, since the handle was opened on behalf of that process.
    NtClose(Root);
    return Code;
}

// Shows each change a completed watch delivered in Changes.
void ShowChanges(const std::vector<UCHAR>& Changes, ULONG_PTR Delivered) {
    // Walks the records like the listing in RunDir. With nothing delivered the buffer holds no
    // record, so the loop must not look at it.
    for (size_t At = 0; Delivered != 0;) {
        FILE_NOTIFY_INFORMATION Change;
        std::memcpy(&Change, Changes.data() + At, offsetof(FILE_NOTIFY_INFORMATION, FileName));
        std::u16string Name(Change.FileNameLength / 2, u'\0');
        std::memcpy(Name.data(), Changes.data() + At + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                    Change.FileNameLength);
        const char* Action = Change.Action == FILE_ACTION_ADDED              ? "added"
                             : Change.Action == FILE_ACTION_REMOVED          ? "removed"
                             : Change.Action == FILE_ACTION_MODIFIED         ? "modified"
                             : Change.Action == FILE_ACTION_RENAMED_OLD_NAME ? "renamed from"
                             : Change.Action == FILE_ACTION_RENAMED_NEW_NAME ? "renamed to"
                                                                             : "changed";
        std::printf("The watcher was told: %s %s\n", Action, Narrow(Name).c_str());
        if (Change.NextEntryOffset == 0) {
            break;
        }
        At += Change.NextEntryOffset;
    }
}

// Posts a watch for names made, removed and renamed in Watched, which
// fills Changes and completes Watch.
NTSTATUS PostWatch(HANDLE Watched, std::vector<UCHAR>& Changes, IO_STATUS_BLOCK& Watch) {
    // The final FALSE limits the watch to the directory itself, leaving out its subdirectories.
    // The filter covers names only, so writing to a file does not complete it.
    return NtNotifyChangeDirectoryFile(Watched, nullptr, nullptr, nullptr, &Watch, Changes.data(),
                                       static_cast<ULONG>(Changes.size()),
                                       FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME,
                                       FALSE);
}

// Parks a watch on Watched, runs Act (which makes the change and says what
// it did, or fails), waits for the watch and shows what it was told.
int WatchWhile(HANDLE Watched, const std::function<int()>& Act) {
    // The pending request writes into Changes and Watch when it completes, so this function must
    // not return while the request is outstanding.
    std::vector<UCHAR> Changes(1024);
    IO_STATUS_BLOCK Watch{};
    NTSTATUS Status = PostWatch(Watched, Changes, Watch);
    // Anything but pending means no watch is parked, so Act is not run and there is nothing to
    // wait for.
    if (Status != STATUS_PENDING) {
        return Fail("the watch was answered 0x%08X at once", static_cast<unsigned>(Status));
    }
    int Code = Act();
    // Without the change that Act should have made, nothing might ever complete the watch, and the
    // wait below would hang. Cancelling completes it; the wait is still needed, as the locals must
    // stay valid until then.
    if (Code != ExitSuccess) {
        IO_STATUS_BLOCK Cancel{};
        NtCancelIoFile(Watched, &Cancel);
    }
    NtWaitForSingleObject(Watched, FALSE, nullptr);
    // Compared with STATUS_SUCCESS exactly, because NT_SUCCESS would also accept
    // STATUS_NOTIFY_ENUM_DIR, which reports changes without delivering any records.
    if (Code == ExitSuccess && Watch.Status != STATUS_SUCCESS) {
        Code = Fail("the watch completed with 0x%08X instead of the change",
                    static_cast<unsigned>(Watch.Status));
    }
    if (Code == ExitSuccess) {
        ShowChanges(Changes, Watch.Information);
    }
    return Code;
}

// Shows the changes the package kept for the handle after its last watch
// completed (a rename's new name follows its old one): a watch posted now
// completes at once with them, or stays parked when there are none and is
// cancelled.
void ShowKeptChanges(HANDLE Watched) {
    std::vector<UCHAR> Changes(1024);
    IO_STATUS_BLOCK Watch{};
    NTSTATUS Status = PostWatch(Watched, Changes, Watch);
    // Cancelled and then waited for, so that the request is finished with the local buffer before
    // it goes away.
    if (Status == STATUS_PENDING) {
        IO_STATUS_BLOCK Cancel{};
        NtCancelIoFile(Watched, &Cancel);
        NtWaitForSingleObject(Watched, FALSE, nullptr);
    }
    // A cancelled watch carries another status and prints nothing; a change that got in before the
    // cancel is still shown.
    if (Watch.Status == STATUS_SUCCESS) {
        ShowChanges(Changes, Watch.Information);
    }
}

int RunWatch(Context& Ctx, const Arguments& Args) {
    if (MountAt(Ctx, Args[0]) == nullptr) {
        return ExitFailure;
    }
    std::u16string Directory(Args[1].begin(), Args[1].end());
    // Makes the argument start at the volume's root: "docs" becomes \docs, and an empty argument
    // becomes the root itself.
    if (Directory.empty() || Directory[0] != u'\\') {
        Directory.insert(Directory.begin(), u'\\');
    }
    Application App;
    HANDLE Watched = nullptr;
    // Without synchronous I/O: the watch stays parked while the file is made.
    NTSTATUS Status = OpenDirectory(VolumePath(Args[0], Directory), 0, &Watched);
    if (!NT_SUCCESS(Status)) {
        return Fail("the open of %s on %s failed with 0x%08X", Narrow(Directory).c_str(),
                    Args[0].c_str(), static_cast<unsigned>(Status));
    }
    std::printf("Watching %s on %s for names that come and go\n", Narrow(Directory).c_str(),
                Args[0].c_str());
    // The root already ends in a backslash, so it is replaced by an empty parent; otherwise the
    // name would come out as \\watched.txt with two.
    const std::u16string Parent = Directory == u"\\" ? u"" : Directory;
    const std::u16string Created = Parent + u"\\watched.txt";
    const std::u16string Renamed = Parent + u"\\renamed.txt";
    int Code = WatchWhile(Watched, [&]() -> int {
        service::native::FileOpen Request;
        Request.Path = VolumePath(Args[0], Created);
        Request.Access = FILE_GENERIC_WRITE;
        Request.Disposition = FILE_OPEN_IF;
        Request.Options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
        HANDLE File = nullptr;
        service::native::IoResult Opened = service::native::OpenFile(Request, &File);
        if (!NT_SUCCESS(Opened.Status)) {
            return Fail("the create of %s failed with 0x%08X", Narrow(Created).c_str(),
                        static_cast<unsigned>(Opened.Status));
        }
        service::native::Close(File);
        std::printf("Created %s through the volume\n", Narrow(Created).c_str());
        return ExitSuccess;
    });
    // The same handle is watched again, so the package can keep for it what happens between
    // watches. The rename yields two records, old name and new name; the watch may complete with
    // the first alone, and ShowKeptChanges below collects the rest.
    if (Code == ExitSuccess) {
        Code = WatchWhile(Watched, [&]() -> int {
            service::native::FileOpen Request;
            Request.Path = VolumePath(Args[0], Created);
            Request.Access = DELETE | SYNCHRONIZE;
            Request.Disposition = FILE_OPEN;
            Request.Options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
            HANDLE File = nullptr;
            service::native::IoResult Opened = service::native::OpenFile(Request, &File);
            if (!NT_SUCCESS(Opened.Status)) {
                return Fail("the open of %s for its rename failed with 0x%08X",
                            Narrow(Created).c_str(), static_cast<unsigned>(Opened.Status));
            }
            // RenameTo does not replace an existing file, so a renamed.txt already in the
            // directory makes this step fail, and WatchWhile then cancels its watch.
            NTSTATUS Moved = RenameTo(File, u"renamed.txt");
            service::native::Close(File);
            if (!NT_SUCCESS(Moved)) {
                return Fail("the rename of %s failed with 0x%08X", Narrow(Created).c_str(),
                            static_cast<unsigned>(Moved));
            }
            std::printf("Renamed %s to %s through the volume\n", Narrow(Created).c_str(),
                        Narrow(Renamed).c_str());
            return ExitSuccess;
        });
    }
    if (Code == ExitSuccess) {
        ShowKeptChanges(Watched);
    }
    NtClose(Watched);
    return Code;
}

} // namespace tarvo::cli
