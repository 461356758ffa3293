// `tarvo changes POINT`: a file's life after its data, on a mounted memfs
// volume. From an application process of its own it creates a file,
// renames it, cuts it short and extends it again (reading back what each
// size leaves), marks it for deletion and closes it, then shows that memfs
// no longer holds it and the changes memfs received.
#include <cstring>
#include <vector>

#include "hosted/process.h"
#include "hosted/user.h"
#include "platform/information.h"
#include "platform/io.h"
#include "service/native_calls.h"
#include "service/runner/mount_point.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "tarvo/output.h"

namespace tarvo::cli {
namespace {

// Repeats a to z: byte 25 is z and byte 26 is a again. No byte is zero, so the zeros an extended
// file should show cannot be mistaken for data that was written.
std::vector<UCHAR> Contents(size_t Size) {
    std::vector<UCHAR> Bytes(Size);
    for (size_t I = 0; I < Size; ++I) {
        Bytes[I] = static_cast<UCHAR>('a' + I % 26);
    }
    return Bytes;
}

// The native call takes a pointer that is not const for every class, hence the cast. Only the
// returned status is passed on; the status block is dropped.
NTSTATUS SetInformation(HANDLE Handle, const void* Record, ULONG Length,
                        FILE_INFORMATION_CLASS Class) {
    IO_STATUS_BLOCK Io{};
    return NtSetInformationFile(Handle, &Io, const_cast<void*>(Record), Length, Class);
}

NTSTATUS SetEndOfFile(HANDLE Handle, LONGLONG Size) {
    FILE_END_OF_FILE_INFORMATION Info{};
    Info.EndOfFile.QuadPart = Size;
    return SetInformation(Handle, &Info, sizeof(Info), FileEndOfFileInformation);
}

// Reads the whole file back and compares it with what the size should
// leave: the first Kept bytes as written, zeros after them.
bool ReadsAs(HANDLE Handle, const std::vector<UCHAR>& Written, size_t Kept, size_t Size) {
    // Kept must not exceed Written.size(), or the range would run past its end.
    std::vector<UCHAR> Expected(Written.begin(), Written.begin() + Kept);
    // With Kept 4096 and Size 65536 this adds 61440 zeros; with both at 4096 it adds nothing.
    Expected.resize(Size, 0);
    // The 64 spare bytes let a file that is longer than Size show itself, as the read then returns
    // too much and the comparison fails. The filler is neither zero nor a letter, so bytes
    // reported as read but never filled in do not match either.
    std::vector<UCHAR> Back(Size + 64, 0xEE);
    service::native::IoResult Read =
        service::native::ReadFile(Handle, Back.data(), static_cast<ULONG>(Back.size()), 0);
    Back.resize(Read.Information);
    // A read at offset 0 of an empty file ends with STATUS_END_OF_FILE, which is the right answer
    // only when Size is 0.
    return (NT_SUCCESS(Read.Status) || (Read.Status == STATUS_END_OF_FILE && Size == 0)) &&
           Back == Expected;
}

} // namespace

// Name is a bare file name. With no root directory given, the file stays in its directory and only
// its last component changes. An existing file of that name makes the rename fail, as
// ReplaceIfExists is FALSE.
NTSTATUS RenameTo(HANDLE Handle, std::u16string_view Name) {
    // The record ends in a name of variable length, so it is built in a buffer of 64-bit words,
    // which also aligns its handle field. With FileName at offset 20, final.txt takes 18 bytes: 38
    // / 8 + 1 gives 5 words, or 40 bytes. The length field below counts bytes, not characters, and
    // no terminator is needed.
    std::vector<uint64_t> Buffer(
        (offsetof(FILE_RENAME_INFORMATION, FileName) + Name.size() * 2) / 8 + 1);
    auto* Info = reinterpret_cast<PFILE_RENAME_INFORMATION>(Buffer.data());
    Info->ReplaceIfExists = FALSE;
    Info->RootDirectory = nullptr;
    Info->FileNameLength = static_cast<ULONG>(Name.size() * 2);
    std::memcpy(Info->FileName, Name.data(), Info->FileNameLength);
    return SetInformation(Handle, Info, static_cast<ULONG>(Buffer.size() * 8),
                          FileRenameInformation);
}

int RunChanges(Context& Ctx, const Arguments& Args) {
    std::u16string Point(Args[0].begin(), Args[0].end());
    Mount* M = Ctx.Volumes.Find(Point);
    if (M == nullptr) {
        return Fail("nothing is mounted at %s in this session (see: tarvo list)", Args[0].c_str());
    }
    const std::u16string Root = u"\\??\\" + runner::ParseMountPoint(Point).Display;
    const std::vector<UCHAR> Written = Contents(10000);

    // Zero first drops what earlier commands left in the journal, so the list printed at the end
    // holds only requests from here on, at most the last 64.
    M->Fs->KeepJournal(0);
    M->Fs->KeepJournal(64);
    PEPROCESS App = hosted::ps::CreateProcess("app");
    int Code = ExitSuccess;
    // The first failure sets the exit code and prints its message; later calls keep both and
    // return false. The status is worked out before Check is entered, so steps that need a good
    // handle test Code first.
    auto Check = [&](NTSTATUS Status, const char* What) {
        if (Code == ExitSuccess && !NT_SUCCESS(Status)) {
            Code = Fail("%s failed with 0x%08X", What, static_cast<unsigned>(Status));
        }
        return Code == ExitSuccess;
    };
    {
        // Acting lasts until the end of this block, so everything from the open to the close is
        // done as App, and the process is ended only after that.
        auto Acting = service::native::ActFor(App);
        service::native::FileOpen Request;
        Request.Path = Root + u"\\draft.txt";
        // DELETE is needed for both the rename and the deletion mark. FILE_OVERWRITE_IF lets the
        // command run again when a draft.txt is already there.
        Request.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
        Request.Disposition = FILE_OVERWRITE_IF;
        Request.Options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
        HANDLE Handle = nullptr;
        if (Check(service::native::OpenFile(Request, &Handle).Status, "the open of \\draft.txt") &&
            Check(service::native::WriteFile(Handle, Written.data(), 10000, 0).Status,
                  "the write of 10000 bytes")) {
            std::printf("Created \\draft.txt with 10000 bytes\n");
        }
        if (Code == ExitSuccess && Check(RenameTo(Handle, u"final.txt"), "the rename")) {
            std::printf("Renamed it to \\final.txt: memfs %s \\draft.txt, holds %zu bytes in "
                        "\\final.txt\n",
                        M->Fs->Find(u"\\draft.txt") == nullptr ? "no longer has" : "still has",
                        M->Fs->Contents(u"\\final.txt").size());
        }
        // The order matters: the cut drops bytes 4096 to 9999, so after the extension Kept is
        // still 4096 and the dropped range must read as zeros, not as the old letters.
        struct Size {
            LONGLONG Bytes;
            size_t Kept;
            const char* What;
        } const Sizes[] = {{4096, 4096, "Cut it to"}, {65536, 4096, "Extended it to"}};
        for (const Size& S : Sizes) {
            if (Code != ExitSuccess || !Check(SetEndOfFile(Handle, S.Bytes), "the size change")) {
                break;
            }
            if (!ReadsAs(Handle, Written, S.Kept, static_cast<size_t>(S.Bytes))) {
                Code = Fail("after the size change to %lld the file does not read back as "
                            "its first %zu bytes and zeros",
                            static_cast<long long>(S.Bytes), S.Kept);
                break;
            }
            std::printf("%s %lld bytes: it reads back as its first %zu bytes%s\n", S.What,
                        static_cast<long long>(S.Bytes), S.Kept,
                        static_cast<size_t>(S.Bytes) > S.Kept ? " and zeros" : "");
        }
        // This only marks the file; it goes away when its last handle is closed, which is why the
        // tree is looked at after the block.
        FILE_DISPOSITION_INFORMATION Disposition{TRUE};
        if (Code == ExitSuccess && Check(SetInformation(Handle, &Disposition, sizeof(Disposition),
                                                        FileDispositionInformation),
                                         "the delete")) {
            std::printf("Marked it for deletion\n");
        }
        // Also reached after a failed step, so an opened file is closed whatever happened; Handle
        // is still null if the open failed.
        if (Handle != nullptr) {
            service::native::Close(Handle);
        }
    }
    hosted::ps::TerminateProcess(App);
    hosted::ps::ReleaseProcess(App);
    if (Code == ExitSuccess) {
        std::printf("Closed it: memfs %s \\final.txt\n",
                    M->Fs->Find(u"\\final.txt") == nullptr ? "no longer has" : "still has");
    }
    std::printf("memfs received these changes:\n");
    // Printed after a failure too, so a refused change shows up. Opens, reads, writes and closes
    // in the journal are skipped.
    for (const recording::Event& E : M->Fs->Journal()) {
        if (E.What == recording::Event::Kind::SetInformation) {
            std::printf("  %-14s %s\n", Utf8(E.Path).c_str(),
                        NT_SUCCESS(E.Status) ? "done" : "refused");
        }
    }
    return Code;
}

} // namespace tarvo::cli
