// `tarvo data POINT`: data going round on a mounted memfs volume. From an
// application process of its own it writes a file in pieces (one of them
// too large for one request record, so the service fetches it), reads the
// whole file back and checks every byte, maps the file and checks it
// through the view, then shows what memfs holds and the reads and writes
// (paging ones marked) its journal saw.
#include <algorithm>
#include <vector>

#include "hosted/process.h"
#include "hosted/user.h"
#include "platform/io.h"
#include "service/native_calls.h"
#include "service/runner/mount_point.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "tarvo/output.h"
#include "tarvo/show.h"

namespace tarvo::cli {
namespace {

// The file's bytes: a pattern nothing but a faithful copy reproduces.
std::vector<UCHAR> Contents(size_t Size) {
    std::vector<UCHAR> Bytes(Size);
    uint32_t X = 12345;
    for (UCHAR& B : Bytes) {
        X = X * 1103515245u + 12345u;
        B = static_cast<UCHAR>(X >> 16);
    }
    return Bytes;
}

struct Piece {
    LONGLONG Offset;
    ULONG Length;
};

// Maps the file read-only, as a program maps a file, and compares the view
// with what was written: the view's pages come in as paging reads through
// the driver. The caller acts for the application.
int ReadThroughAView(HANDLE File, const std::vector<UCHAR>& Expected) {
    HANDLE Section = nullptr;
    NTSTATUS Status = NtCreateSection(&Section, SECTION_MAP_READ | SECTION_QUERY, nullptr, nullptr,
                                      PAGE_READONLY, SEC_COMMIT, File);
    if (!NT_SUCCESS(Status)) {
        return Fail("mapping \\data.bin failed: its section could not be made (0x%08X)",
                    static_cast<unsigned>(Status));
    }
    PVOID Base = nullptr;
    SIZE_T Size = 0;
    Status = NtMapViewOfSection(Section, NtCurrentProcess(), &Base, 0, 0, nullptr, &Size, ViewUnmap,
                                0, PAGE_READONLY);
    int Code = ExitSuccess;
    if (!NT_SUCCESS(Status)) {
        Code = Fail("mapping \\data.bin failed: its view could not be mapped (0x%08X)",
                    static_cast<unsigned>(Status));
    } else {
        const UCHAR* View = static_cast<const UCHAR*>(Base);
        if (Size < Expected.size() || !std::equal(Expected.begin(), Expected.end(), View)) {
            Code = Fail("the view of \\data.bin (%zu bytes) does not show what was written",
                        static_cast<size_t>(Size));
        } else {
            std::printf("Mapped \\data.bin and read %zu bytes through the view: every byte as "
                        "written\n",
                        Expected.size());
        }
        NtUnmapViewOfSection(NtCurrentProcess(), Base);
    }
    NtClose(Section);
    return Code;
}

} // namespace

int RunData(Context& Ctx, const Arguments& Args) {
    std::u16string Point(Args[0].begin(), Args[0].end());
    Mount* M = Ctx.Volumes.Find(Point);
    if (M == nullptr) {
        return Fail("nothing is mounted at %s in this session (see: tarvo list)", Args[0].c_str());
    }
    const std::u16string Path = u"\\??\\" + runner::ParseMountPoint(Point).Display + u"\\data.bin";
    const Piece Pieces[] = {{0, 4096}, {4096, 100000}, {104096, 904}};
    const std::vector<UCHAR> Expected = Contents(105000);

    M->Fs->KeepJournal(0); // from here on only these steps
    M->Fs->KeepJournal(64);
    PEPROCESS App = hosted::ps::CreateProcess("app");
    int Code = ExitSuccess;
    {
        auto Acting = service::native::ActFor(App);
        service::native::FileOpen Request;
        Request.Path = Path;
        Request.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        Request.Disposition = FILE_OVERWRITE_IF;
        Request.Options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
        HANDLE Handle = nullptr;
        service::native::IoResult Opened = service::native::OpenFile(Request, &Handle);
        if (!NT_SUCCESS(Opened.Status)) {
            Code = Fail("the open of \\data.bin on %s failed with 0x%08X", Args[0].c_str(),
                        static_cast<unsigned>(Opened.Status));
        }
        for (const Piece& P : Pieces) {
            if (Code != ExitSuccess) {
                break;
            }
            service::native::IoResult Wrote =
                service::native::WriteFile(Handle, Expected.data() + P.Offset, P.Length, P.Offset);
            if (!NT_SUCCESS(Wrote.Status) || Wrote.Information != P.Length) {
                Code = Fail("the write of %lu bytes at %lld failed with 0x%08X (%zu written)",
                            static_cast<unsigned long>(P.Length), static_cast<long long>(P.Offset),
                            static_cast<unsigned>(Wrote.Status),
                            static_cast<size_t>(Wrote.Information));
                break;
            }
            std::printf("Wrote %7lu bytes at offset %lld\n", static_cast<unsigned long>(P.Length),
                        static_cast<long long>(P.Offset));
        }
        if (Code == ExitSuccess) {
            std::vector<UCHAR> Back(Expected.size() + 100, 0xEE);
            service::native::IoResult Read =
                service::native::ReadFile(Handle, Back.data(), static_cast<ULONG>(Back.size()), 0);
            Back.resize(Read.Information);
            if (!NT_SUCCESS(Read.Status) || Back != Expected) {
                Code = Fail("reading \\data.bin back gave 0x%08X and %zu bytes that %s",
                            static_cast<unsigned>(Read.Status), Back.size(),
                            Back == Expected ? "match" : "do not match what was written");
            } else {
                std::printf("Read back %zu bytes from offset 0: every byte as written\n",
                            Back.size());
            }
        }
        if (Code == ExitSuccess) {
            Code = ReadThroughAView(Handle, Expected);
        }
        if (Handle != nullptr) {
            service::native::Close(Handle);
        }
    }
    hosted::ps::TerminateProcess(App);
    hosted::ps::ReleaseProcess(App);
    std::printf("memfs holds %zu bytes in \\data.bin and received:\n",
                M->Fs->Contents(u"\\data.bin").size());
    for (const recording::Event& E : M->Fs->Journal()) {
        if (E.What == recording::Event::Kind::Read || E.What == recording::Event::Kind::Write) {
            std::printf("  %-5s %7u bytes at %-7lld %s%s\n",
                        E.What == recording::Event::Kind::Read ? "read" : "write",
                        static_cast<unsigned>(E.Done), static_cast<long long>(E.Offset),
                        NT_SUCCESS(E.Status) ? "done" : "failed", E.PagingIo ? " (paging)" : "");
        }
    }
    return Code;
}

} // namespace tarvo::cli
