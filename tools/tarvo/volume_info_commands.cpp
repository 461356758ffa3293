// `tarvo volume POINT [--label TEXT]` and `tarvo security POINT FILE`: what
// an application learns of a mounted volume and of a file's security. The
// first asks the volume its size, free space, label and file system (and
// first sets the label, which the driver keeps and shows over the file
// system's own); the second reads a file's security descriptor. Both run
// from an application process of their own through the Nt API, so each
// question travels the driver and the channel to the file system and back.
#include <cstring>

#include "hosted/process.h"
#include "hosted/user.h"
#include "platform/information.h"
#include "service/native_calls.h"
#include "service/runner/mount_point.h"
#include "tarvo/commands.h"
#include "tarvo/exit_codes.h"
#include "tarvo/file_system.h"
#include "tarvo/mounts.h"
#include "tarvo/output.h"
#include "tarvo/show.h"

namespace tarvo::cli {
namespace {

// Length counts bytes, as the volume structures do: 10 bytes give 5 characters, and an odd last
// byte is dropped. The copy avoids any need for Bytes to be aligned. Length must not reach past
// the buffer that holds Bytes.
std::u16string Text(const UCHAR* Bytes, ULONG Length) {
    std::u16string T(Length / sizeof(char16_t), u'\0');
    std::memcpy(T.data(), Bytes, T.size() * sizeof(char16_t));
    return T;
}

// Runs Body with a handle an application process opened on Path; waits
// for memfs to see the close, so that later commands count handles right.
template <typename F>
int AsApplication(Mount& M, const std::u16string& Path, ACCESS_MASK Access, F Body) {
    // Both counts are taken before the open, so that any growth seen afterwards can be put down to
    // this command. File systems other than memfs have no Fs and skip the wait at the end.
    const uint64_t ClosesBefore = M.Fs ? M.Fs->Stats().Closes : 0;
    const uint64_t OpensBefore = M.Fs ? M.Fs->Stats().Opens : 0;
    PEPROCESS App = hosted::ps::CreateProcess("app");
    int Code = ExitSuccess;
    {
        // Acting lives only in this block, so it is gone before App is terminated and released
        // below.
        auto Acting = service::native::ActFor(App);
        service::native::FileOpen Request;
        Request.Path = Path;
        Request.Access = Access;
        HANDLE Handle = nullptr;
        service::native::IoResult Opened = service::native::OpenFile(Request, &Handle);
        if (!NT_SUCCESS(Opened.Status)) {
            Code = Fail("an application's open of %s failed with 0x%08X", Narrow(Path).c_str(),
                        static_cast<unsigned>(Opened.Status));
        } else {
            // Body's result becomes the command's exit code, and the handle is closed whether Body
            // succeeded or not.
            Code = Body(Handle);
            service::native::Close(Handle);
        }
    }
    hosted::ps::TerminateProcess(App);
    hosted::ps::ReleaseProcess(App);
    // Waits only if the open reached memfs; otherwise no close would come and the wait would run
    // its full time. With 7 closes seen before, it waits for the 8th. A missed close replaces the
    // code Body returned.
    if (M.Fs && M.Fs->Stats().Opens > OpensBefore && !WaitForCloses(*M.Fs, ClosesBefore + 1)) {
        Code = Fail("memfs did not see the application's close within 5 seconds; see: tarvo "
                    "eventlog");
    }
    return Code;
}

// Sets the label first, so the volume query below already reports the new one. The three queries
// all finish before the listing starts, so a failing query leaves no partial listing. An empty
// Label means no change.
int ShowVolume(HANDLE Handle, const std::string& Point, const std::string& Label) {
    IO_STATUS_BLOCK Io{};
    if (!Label.empty()) {
        std::u16string Wide = Widen(Label);
        // The record is a fixed header followed by the label without a terminating null. Its
        // length field comes first and counts bytes, so "DATA" is stored as 8.
        std::vector<UCHAR> Record(sizeof(FILE_FS_LABEL_INFORMATION) + Wide.size() * 2, 0);
        ULONG Bytes = static_cast<ULONG>(Wide.size() * 2);
        std::memcpy(Record.data(), &Bytes, sizeof(Bytes));
        std::memcpy(Record.data() + offsetof(FILE_FS_LABEL_INFORMATION, VolumeLabel), Wide.data(),
                    Bytes);
        NTSTATUS Status = NtSetVolumeInformationFile(
            Handle, &Io, Record.data(), static_cast<ULONG>(Record.size()), FileFsLabelInformation);
        if (!NT_SUCCESS(Status)) {
            return Fail("setting the label of %s failed with 0x%08X", Point.c_str(),
                        static_cast<unsigned>(Status));
        }
        std::printf("Set the label of %s to \"%s\"\n", Point.c_str(), Label.c_str());
    }
    FILE_FS_FULL_SIZE_INFORMATION Size{};
    NTSTATUS Status =
        NtQueryVolumeInformationFile(Handle, &Io, &Size, sizeof(Size), FileFsFullSizeInformation);
    if (!NT_SUCCESS(Status)) {
        return Fail("the size query of %s failed with 0x%08X", Point.c_str(),
                    static_cast<unsigned>(Status));
    }
    // The extra 128 bytes leave room for at least 64 UTF-16 characters of label behind the fixed
    // part. The alignment is needed because the bytes are later read through the structure, which
    // has a 64-bit time in it.
    alignas(8) UCHAR Volume[sizeof(FILE_FS_VOLUME_INFORMATION) + 128] = {};
    Status =
        NtQueryVolumeInformationFile(Handle, &Io, Volume, sizeof(Volume), FileFsVolumeInformation);
    if (!NT_SUCCESS(Status)) {
        return Fail("the volume query of %s failed with 0x%08X", Point.c_str(),
                    static_cast<unsigned>(Status));
    }
    // Sized the same way, here for the file system's name.
    alignas(8) UCHAR Attributes[sizeof(FILE_FS_ATTRIBUTE_INFORMATION) + 128] = {};
    Status = NtQueryVolumeInformationFile(Handle, &Io, Attributes, sizeof(Attributes),
                                          FileFsAttributeInformation);
    if (!NT_SUCCESS(Status)) {
        return Fail("the attribute query of %s failed with 0x%08X", Point.c_str(),
                    static_cast<unsigned>(Status));
    }
    auto* V = reinterpret_cast<PFILE_FS_VOLUME_INFORMATION>(Volume);
    auto* A = reinterpret_cast<PFILE_FS_ATTRIBUTE_INFORMATION>(Attributes);
    // Sizes come back in allocation units. One operand is widened first so that the product is
    // computed in 64 bits: 8 sectors of 512 bytes make a unit of 4096, and 256 such units print as
    // 1048576 bytes.
    const unsigned long long Unit =
        static_cast<unsigned long long>(Size.SectorsPerAllocationUnit) * Size.BytesPerSector;
    std::printf("Volume %s\n", Point.c_str());
    std::printf("  label          \"%s\"\n",
                Narrow(Text(Volume + offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel),
                            V->VolumeLabelLength))
                    .c_str());
    // Prints the 32-bit serial number as two halves: 0x1234ABCD becomes 1234-ABCD.
    std::printf("  serial number  %04X-%04X\n", static_cast<unsigned>(V->VolumeSerialNumber >> 16),
                static_cast<unsigned>(V->VolumeSerialNumber & 0xFFFF));
    std::printf("  file system    %s\n",
                Narrow(Text(Attributes + offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName),
                            A->FileSystemNameLength))
                    .c_str());
    std::printf("  size           %llu bytes\n",
                static_cast<unsigned long long>(Size.TotalAllocationUnits.QuadPart) * Unit);
    // This is the space available to the caller, which a quota can make smaller than the volume's
    // total free space.
    std::printf("  free           %llu bytes\n",
                static_cast<unsigned long long>(Size.CallerAvailableAllocationUnits.QuadPart) *
                    Unit);
    return ExitSuccess;
}

// Tries a small buffer and, if it is refused as too small, repeats the query once with the size
// reported in Needed. Any other failure, or a failure of the second try, ends the command.
int ShowSecurity(HANDLE Handle, const std::string& File) {
    const ULONG Asked =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    std::vector<uint8_t> Descriptor(64);
    ULONG Needed = 0;
    NTSTATUS Status = NtQuerySecurityObject(Handle, Asked, Descriptor.data(),
                                            static_cast<ULONG>(Descriptor.size()), &Needed);
    if (Status == STATUS_BUFFER_TOO_SMALL) {
        // Asked again with the size the first answer named.
        std::printf("A %zu-byte buffer is too small for the descriptor of %s: it takes %u\n",
                    Descriptor.size(), File.c_str(), static_cast<unsigned>(Needed));
        Descriptor.resize(Needed);
        Status = NtQuerySecurityObject(Handle, Asked, Descriptor.data(), Needed, &Needed);
    }
    if (!NT_SUCCESS(Status)) {
        return Fail("the security query of %s failed with 0x%08X", File.c_str(),
                    static_cast<unsigned>(Status));
    }
    // Cuts the buffer to the descriptor's real length, so that a descriptor shorter than 64 bytes
    // reaches SecurityOwner without trailing zeros.
    Descriptor.resize(Needed);
    std::printf("The descriptor of %s: %u bytes, owner %s\n", File.c_str(),
                static_cast<unsigned>(Needed), SecurityOwner(Descriptor).c_str());
    return ExitSuccess;
}

// Reports a missing volume itself, so a caller that gets null only has to return ExitFailure.
Mount* Find(Context& Ctx, const std::string& Point) {
    Mount* M = Ctx.Volumes.Find(Widen(Point));
    if (M == nullptr) {
        Fail("nothing is mounted at %s in this session (see: tarvo list)", Point.c_str());
    }
    return M;
}

} // namespace

// Returns an empty string when the arguments are acceptable and the complaint otherwise.
std::string CheckVolume(const Arguments& Args) {
    // Only the first argument is passed on, since the label arguments are judged below. An empty
    // list goes through as it is, because Args[0] must not be read then.
    if (std::string Wrong = CheckOneMountPoint(Args.empty() ? Args : Arguments{Args[0]});
        !Wrong.empty()) {
        return Wrong;
    }
    if (Args.size() == 1 || (Args.size() == 3 && Args[1] == "--label")) {
        return "";
    }
    return Args.size() == 2 && Args[1] == "--label" ? "--label needs the label"
                                                    : "unexpected argument '" + Args[1] + "'";
}

// Checks only the number of arguments; whether anything is mounted at the point is found out when
// the command runs.
std::string CheckSecurity(const Arguments& Args) {
    if (Args.size() < 2) {
        return "needs the mount point and a file on it (M: \\demo.txt)";
    }
    return Args.size() == 2 ? "" : "unexpected argument '" + Args[2] + "'";
}

// Relies on the argument forms CheckVolume accepts: Args[0] exists, and three arguments mean that
// Args[2] is the label.
int RunVolume(Context& Ctx, const Arguments& Args) {
    Mount* M = Find(Ctx, Args[0]);
    if (M == nullptr) {
        return ExitFailure;
    }
    const std::u16string Path = u"\\??\\" + runner::ParseMountPoint(Widen(Args[0])).Display;
    const std::string Label = Args.size() == 3 ? Args[2] : "";
    // FILE_WRITE_DATA is the right that setting a label requires; it is asked for even when the
    // command only reads.
    return AsApplication(*M, Path, FILE_GENERIC_READ | FILE_WRITE_DATA,
                         [&](HANDLE Handle) { return ShowVolume(Handle, Args[0], Label); });
}

int RunSecurity(Context& Ctx, const Arguments& Args) {
    Mount* M = Find(Ctx, Args[0]);
    if (M == nullptr) {
        return ExitFailure;
    }
    std::u16string File = Widen(Args[1]);
    if (File.empty() || File[0] != u'\\') {
        File = u"\\" + File;
    }
    const std::u16string Path = u"\\??\\" + runner::ParseMountPoint(Widen(Args[0])).Display + File;
    // READ_CONTROL is the right needed to read the owner, group and DACL that ShowSecurity asks
    // for.
    return AsApplication(*M, Path, FILE_GENERIC_READ | READ_CONTROL,
                         [&](HANDLE Handle) { return ShowSecurity(Handle, Args[1]); });
}

} // namespace tarvo::cli
