// `tarvo oplocks POINT`: an oplock broken by a conflicting open, on a
// volume mounted with the oplocks flag. From an application process of its
// own it opens a file without synchronous I/O and asks for a level 1
// oplock, which the driver's oplock package grants by holding the request;
// a second thread opens the same file, which breaks the oplock to level 2
// and waits until the holder acknowledges the break; the acknowledgement
// then holds level 2 until the holder's handle closes.
#include <atomic>
#include <thread>

#include "hosted/process.h"
#include "platform/fsrtl.h"
#include "platform/io.h"
#include "service/native_calls.h"
#include "service/runner/mount_point.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "tarvo/output.h"

namespace tarvo::cli {
namespace {

namespace native = service::native;

const char* BrokenTo(ULONG_PTR Information) {
    return Information == FILE_OPLOCK_BROKEN_TO_LEVEL_2 ? "level 2"
           : Information == FILE_OPLOCK_BROKEN_TO_NONE  ? "none"
                                                        : "an unknown level";
}

} // namespace

int RunOplocks(Context& Ctx, const Arguments& Args) {
    std::u16string Point(Args[0].begin(), Args[0].end());
    Mount* M = Ctx.Volumes.Find(Point);
    if (M == nullptr) {
        return Fail("nothing is mounted at %s in this session (see: tarvo list)", Args[0].c_str());
    }
    const std::u16string Path =
        u"\\??\\" + runner::ParseMountPoint(Point).Display + u"\\oplock.bin";
    PEPROCESS App = hosted::ps::CreateProcess("app");
    int Code = ExitSuccess;
    {
        auto Acting = native::ActFor(App);
        native::FileOpen Request;
        Request.Path = Path;
        Request.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        Request.Disposition = FILE_OPEN_IF;
        Request.Options = FILE_NON_DIRECTORY_FILE; // no synchronous I/O: the oplock is held
        HANDLE Holder = nullptr;
        NTSTATUS Opened = native::OpenFile(Request, &Holder).Status;
        if (!NT_SUCCESS(Opened)) {
            Code = Fail("the open of \\oplock.bin on %s failed with 0x%08X", Args[0].c_str(),
                        static_cast<unsigned>(Opened));
        }
        std::unique_ptr<native::PendingControl> Oplock;
        if (Code == ExitSuccess) {
            Oplock = native::StartFileSystemControl(Holder, FSCTL_REQUEST_OPLOCK_LEVEL_1, nullptr,
                                                    0, nullptr, 0);
            if (Oplock->Completed()) {
                native::IoResult Refused = Oplock->Finish();
                Code = Fail("the level 1 oplock was not granted: 0x%08X",
                            static_cast<unsigned>(Refused.Status));
            } else {
                std::printf("The first handle holds a level 1 oplock on \\oplock.bin\n");
            }
        }
        if (Code == ExitSuccess) {
            std::atomic<NTSTATUS> SecondOpen{STATUS_PENDING};
            std::thread Opener([&] {
                auto AlsoActing = native::ActFor(App);
                native::FileOpen Second;
                Second.Path = Path;
                Second.Access = FILE_GENERIC_READ;
                HANDLE Handle = nullptr;
                SecondOpen.store(native::OpenFile(Second, &Handle).Status);
                if (Handle != nullptr) {
                    native::Close(Handle);
                }
            });
            native::IoResult Broken = Oplock->Finish();
            std::printf("A second open breaks it: the oplock request completes with 0x%08X, "
                        "broken to %s; the open waits for the acknowledgement\n",
                        static_cast<unsigned>(Broken.Status), BrokenTo(Broken.Information));
            std::unique_ptr<native::PendingControl> Level2 = native::StartFileSystemControl(
                Holder, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, nullptr, 0, nullptr, 0);
            Opener.join();
            std::printf("The holder acknowledges (level 2 is now held%s); the second open "
                        "completes with 0x%08X\n",
                        Level2->Completed() ? " no longer" : "",
                        static_cast<unsigned>(SecondOpen.load()));
            if (Broken.Information != FILE_OPLOCK_BROKEN_TO_LEVEL_2 ||
                SecondOpen.load() != STATUS_SUCCESS) {
                Code = Fail("the oplock break on %s did not go as expected", Args[0].c_str());
            }
            native::Close(Holder);
            Holder = nullptr;
            native::IoResult Ended = Level2->Finish();
            std::printf("The holder's handle closes: its level 2 oplock ends, broken to %s\n",
                        BrokenTo(Ended.Information));
        }
        if (Holder != nullptr) {
            native::Close(Holder);
        }
    }
    hosted::ps::TerminateProcess(App);
    hosted::ps::ReleaseProcess(App);
    return Code;
}

} // namespace tarvo::cli
