// `tarvo files POINT`: an application's life with files on a mounted memfs
// volume. It creates a file and a directory, opens both again by name and
// relative to an open directory, and closes every handle; each open is made
// by an application process through the Nt API, travels the driver and the
// channel to memfs and back, and is printed with its outcome. memfs's
// journal then shows the same requests from the file system's side, once
// memfs has seen every close.

#include "hosted/process.h"
#include "platform/io.h"
#include "service/native_calls.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "service/runner/mount_point.h"
#include "tarvo/output.h"
#include "tarvo/show.h"

namespace tarvo::cli {
namespace {

const char* OutcomeName(ULONG_PTR Outcome) {
    static const char* const Names[] = {"FILE_SUPERSEDED",  "FILE_OPENED", "FILE_CREATED",
                                        "FILE_OVERWRITTEN", "FILE_EXISTS", "FILE_DOES_NOT_EXIST"};
    return Outcome < std::size(Names) ? Names[Outcome] : "an unknown outcome";
}

// One open of the steps. Name is under the mount point, or relative to the
// handle of an earlier step.
struct Step {
    const char* Says;    // "Created the file", ...
    std::u16string Name; // "\demo.txt", or "notes.txt" relative to Relative
    int Relative = -1;   // index of the step whose handle it is relative to
    ULONG Disposition = FILE_OPEN;
    ULONG Options = 0;
    ACCESS_MASK Access = FILE_GENERIC_READ;
};

void ShowJournal(const recording::RecordedMemFs& Fs) {
    std::printf("memfs received:\n");
    for (const recording::Event& E : Fs.Journal()) {
        if (E.What == recording::Event::Kind::Read || E.What == recording::Event::Kind::Write) {
            continue; // the data command shows those
        }
        const char* Kind = E.What == recording::Event::Kind::Open      ? "open"
                           : E.What == recording::Event::Kind::Cleanup ? "cleanup"
                                                                       : "close";
        std::printf("  %-8s %-24s", Kind, Narrow(E.Path).c_str());
        if (!NT_SUCCESS(E.Status)) {
            std::printf(" failed with 0x%08X\n", static_cast<unsigned>(E.Status));
        } else if (E.What == recording::Event::Kind::Open) {
            std::printf(" %s (%s)\n", OutcomeName(E.Outcome), E.Directory ? "directory" : "file");
        } else {
            std::printf(" done\n");
        }
    }
}

} // namespace

int RunFiles(Context& Ctx, const Arguments& Args) {
    std::u16string Point(Args[0].begin(), Args[0].end());
    Mount* M = Ctx.Volumes.Find(Point);
    if (M == nullptr) {
        return Fail("nothing is mounted at %s in this session (see: tarvo list)", Args[0].c_str());
    }
    if (M->Fs == nullptr) {
        return Fail("files creates files and shows what memfs received; the volume at %s serves "
                    "%s (mount one with --file-system memfs)",
                    Args[0].c_str(), M->FileSystem.c_str());
    }
    const std::u16string Root = u"\\??\\" + runner::ParseMountPoint(Point).Display;
    const ACCESS_MASK ReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    const Step Steps[] = {
        {"Created the file", u"\\demo.txt", -1, FILE_CREATE, FILE_NON_DIRECTORY_FILE, ReadWrite},
        {"Created the directory", u"\\docs", -1, FILE_CREATE, FILE_DIRECTORY_FILE},
        {"Opened again by name", u"\\DEMO.TXT"},
        {"Opened again by name", u"\\Docs", -1, FILE_OPEN, FILE_DIRECTORY_FILE},
        {"Opened the root directory", u"\\", -1, FILE_OPEN, FILE_DIRECTORY_FILE},
        {"Opened relatively", u"demo.txt", 4},
        {"Opened relatively", u"docs", 4, FILE_OPEN, FILE_DIRECTORY_FILE},
        {"Created relatively", u"notes.txt", 1, FILE_OPEN_IF, 0, ReadWrite},
    };

    M->Fs->KeepJournal(0); // from here on only these steps
    M->Fs->KeepJournal(64);
    const uint64_t ClosesBefore = M->Fs->Stats().Closes;
    PEPROCESS App = hosted::ps::CreateProcess("app");
    std::vector<HANDLE> Handles;
    int Code = ExitSuccess;
    {
        auto Acting = service::native::ActFor(App);
        for (const Step& S : Steps) {
            service::native::FileOpen Request;
            Request.Path = S.Relative >= 0 ? S.Name : Root + S.Name;
            Request.Root = S.Relative >= 0 ? Handles[S.Relative] : nullptr;
            Request.Access = S.Access;
            Request.Disposition = S.Disposition;
            Request.Options = S.Options;
            std::string Shown = Narrow(S.Name);
            if (S.Relative >= 0) {
                Shown += " in " + Narrow(Steps[S.Relative].Name);
            }
            HANDLE Handle = nullptr;
            service::native::IoResult Opened = service::native::OpenFile(Request, &Handle);
            if (!NT_SUCCESS(Opened.Status)) {
                Code = Fail("the open of %s on %s failed with 0x%08X", Shown.c_str(),
                            Args[0].c_str(), static_cast<unsigned>(Opened.Status));
                break;
            }
            std::printf("%-26s %-20s %s\n", S.Says, Shown.c_str(), OutcomeName(Opened.Information));
            Handles.push_back(Handle);
        }
        for (HANDLE Handle : Handles) {
            service::native::Close(Handle);
        }
    }
    hosted::ps::TerminateProcess(App);
    hosted::ps::ReleaseProcess(App);
    bool AllClosed = WaitForCloses(*M->Fs, ClosesBefore + Handles.size());
    std::printf("Closed %zu handles.\n", Handles.size());
    ShowJournal(*M->Fs);
    recording::Counters Seen = M->Fs->Stats();
    std::printf("memfs: %llu handles still open\n",
                static_cast<unsigned long long>(Seen.OpenContexts));
    if (!AllClosed) {
        Code = Fail("memfs did not see every close within 5 seconds; see: tarvo eventlog");
    }
    return Code;
}

} // namespace tarvo::cli
