// Volume and security query round trips on memfs through the whole road, on
// the hosted kernel with the real clock: application threads each ask,
// on their own handle, the volume's full size (NtQueryVolumeInformationFile:
// the driver's record, the channel, the library's encoding of memfs's
// VolumeInfo, the completion's copy) or a file's owner, group and DACL
// (NtQuerySecurityObject: the caller's buffer locked, the library's choice
// of parts, the driver's check of the descriptor before its copy).
//
//   MemFsVolumeQuery/service_threads:N     round trips per second, p50, p99
//   MemFsSecurityQuery/service_threads:N   the same for descriptors
#include "hosted/user.h"
#include "memfs_rig.h"
#include "platform/information.h"
#include "roundtrip_harness.h"

namespace {

namespace native = tarvo::service::native;
using tarvo_bench::MemFsRig;

std::u16string Numbered(size_t N) {
    std::string Digits = std::to_string(N);
    return u"\\f" + std::u16string(Digits.begin(), Digits.end());
}

void Skip(benchmark::State& State, const std::string& Why) {
    State.SkipWithError(Why.c_str());
    for (auto _ : State) {
    }
}

bool QueryVolume(HANDLE Handle) {
    FILE_FS_FULL_SIZE_INFORMATION Size{};
    IO_STATUS_BLOCK Io{};
    return NT_SUCCESS(
        NtQueryVolumeInformationFile(Handle, &Io, &Size, sizeof(Size), FileFsFullSizeInformation));
}

bool QuerySecurity(HANDLE Handle) {
    alignas(8) UCHAR Buffer[512];
    ULONG Needed = 0;
    return NT_SUCCESS(NtQuerySecurityObject(
        Handle, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        Buffer, sizeof(Buffer), &Needed));
}

// Each application thread asks through its own handle, opened up front.
void QueryLoop(benchmark::State& State, bool (*Ask)(HANDLE)) {
    MemFsRig Rig((unsigned)State.range(0));
    if (!Rig.Ready()) {
        return Skip(State, Rig.Why);
    }
    std::vector<HANDLE> Handles;
    {
        hosted::ps::Attach As(Rig.Application);
        for (int Index = 0; Index < tarvo_bench::ApplicationThreads; ++Index) {
            Rig.Fs.Add(Numbered(Index), false);
            native::FileOpen Request;
            Request.Path = u"\\??\\M:" + Numbered(Index);
            Request.Access = FILE_GENERIC_READ | READ_CONTROL;
            HANDLE Handle = nullptr;
            if (!NT_SUCCESS(native::OpenFile(Request, &Handle).Status) || !Ask(Handle)) {
                for (HANDLE H : Handles) {
                    native::Close(H);
                }
                return Skip(State, "an open or a first query on the volume fails");
            }
            Handles.push_back(Handle);
        }
    }
    tarvo_bench::ClosedLoop Loop([&Rig](int) { hosted::ps::AttachThread(Rig.Application); },
                                 [&](int Index) { return Ask(Handles[Index]); },
                                 [](int) { hosted::ps::AttachThread(nullptr); });
    tarvo_bench::RunIterations(State, Loop);
    hosted::ps::Attach As(Rig.Application);
    for (HANDLE H : Handles) {
        native::Close(H);
    }
}

void MemFsVolumeQuery(benchmark::State& State) {
    QueryLoop(State, QueryVolume);
}
void MemFsSecurityQuery(benchmark::State& State) {
    QueryLoop(State, QuerySecurity);
}

BENCHMARK(MemFsVolumeQuery)
    ->ArgName("service_threads")
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(MemFsSecurityQuery)
    ->ArgName("service_threads")
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
