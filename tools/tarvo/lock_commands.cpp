// `tarvo locks POINT`: byte-range locks on a mounted volume. From an
// application process of its own it opens one file twice, locks its first
// 4 KiB exclusively through the first handle and shows that a read through
// the second handle is refused with STATUS_FILE_LOCK_CONFLICT while the
// lock holder reads on; after the unlock the second handle reads too, and a
// flush ends the tour. On a mount without the locks-in-service flag the
// driver keeps the lock and memfs never hears of it.
#include <vector>

#include "hosted/process.h"
#include "platform/io.h"
#include "service/native_calls.h"
#include "service/runner/mount_point.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "tarvo/output.h"

namespace tarvo::cli {
namespace {

namespace native = service::native;

constexpr ULONG LockedBytes = 4096;

// Opens the file for reading and writing, sharing everything.
NTSTATUS OpenShared(const std::u16string& Path, HANDLE* Handle) {
    native::FileOpen Request;
    Request.Path = Path;
    Request.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    Request.Share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    Request.Disposition = FILE_OPEN_IF;
    Request.Options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
    return native::OpenFile(Request, Handle).Status;
}

// One step of the tour: what was done, what came back, what was expected.
bool Step(const char* What, NTSTATUS Got, NTSTATUS Expected) {
    std::printf("  %-48s 0x%08X %s\n", What, static_cast<unsigned>(Got),
                Got == Expected ? "(as expected)" : "(NOT as expected)");
    return Got == Expected;
}

} // namespace

int RunLocks(Context& Ctx, const Arguments& Args) {
    std::u16string Point(Args[0].begin(), Args[0].end());
    Mount* M = Ctx.Volumes.Find(Point);
    if (M == nullptr) {
        return Fail("nothing is mounted at %s in this session (see: tarvo list)", Args[0].c_str());
    }
    const std::u16string Path = u"\\??\\" + runner::ParseMountPoint(Point).Display + u"\\locks.bin";
    uint64_t LocksBefore = M->Fs->Stats().Locks;
    PEPROCESS App = hosted::ps::CreateProcess("app");
    int Code = ExitSuccess;
    {
        auto Acting = native::ActFor(App);
        HANDLE Holder = nullptr;
        HANDLE Other = nullptr;
        NTSTATUS Opened = OpenShared(Path, &Holder);
        if (NT_SUCCESS(Opened)) {
            Opened = OpenShared(Path, &Other);
        }
        if (!NT_SUCCESS(Opened)) {
            Code = Fail("the opens of \\locks.bin on %s failed with 0x%08X", Args[0].c_str(),
                        static_cast<unsigned>(Opened));
        } else {
            std::vector<UCHAR> Data(LockedBytes, 0x5A);
            std::vector<UCHAR> Back(LockedBytes);
            std::printf("Two handles on \\locks.bin; the first locks bytes 0-%lu exclusively:\n",
                        static_cast<unsigned long>(LockedBytes - 1));
            bool Ok =
                Step("write 4 KiB through the first handle",
                     native::WriteFile(Holder, Data.data(), LockedBytes, 0).Status,
                     STATUS_SUCCESS) &&
                Step("lock bytes 0-4095 (first handle, exclusive)",
                     native::LockFile(Holder, 0, LockedBytes, 0, true, true).Status,
                     STATUS_SUCCESS) &&
                Step("read them through the second handle",
                     native::ReadFile(Other, Back.data(), LockedBytes, 0).Status,
                     STATUS_FILE_LOCK_CONFLICT) &&
                Step("read them through the first handle",
                     native::ReadFile(Holder, Back.data(), LockedBytes, 0).Status,
                     STATUS_SUCCESS) &&
                Step("lock them again (second handle, fail at once)",
                     native::LockFile(Other, 0, LockedBytes, 0, false, true).Status,
                     STATUS_LOCK_NOT_GRANTED) &&
                Step("unlock them (first handle)",
                     native::UnlockFile(Holder, 0, LockedBytes, 0).Status, STATUS_SUCCESS) &&
                Step("read them through the second handle",
                     native::ReadFile(Other, Back.data(), LockedBytes, 0).Status, STATUS_SUCCESS) &&
                Step("flush the file", native::FlushFile(Other).Status, STATUS_SUCCESS);
            if (!Ok) {
                Code = Fail("a byte-range lock step on %s did not give the expected status",
                            Args[0].c_str());
            }
        }
        for (HANDLE Handle : {Holder, Other}) {
            if (Handle != nullptr) {
                native::Close(Handle);
            }
        }
    }
    hosted::ps::TerminateProcess(App);
    hosted::ps::ReleaseProcess(App);
    uint64_t LocksSeen = M->Fs->Stats().Locks - LocksBefore;
    std::printf("memfs received %llu lock requests: the %s kept the locks\n",
                static_cast<unsigned long long>(LocksSeen), LocksSeen == 0 ? "driver" : "service");
    return Code;
}

} // namespace tarvo::cli
