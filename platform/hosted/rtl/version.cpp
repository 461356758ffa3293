// The Windows version the hosted kernel reports (RtlGetVersion) and the
// feature-level test built on it (RtlIsNtDdiVersionAvailable). Both follow
// the version the kernel was booted with (hosted::BootOptions), so a test can
// run the driver as on Windows 7 or on a given Windows 10 build.
#include "hosted/kernel.h"
#include "platform/rtl.h"

namespace {

// Windows 10 releases: the first build of each and its release number in
// the low word of the NTDDI value.
struct Release {
    ULONG Build;
    ULONG Number;
};
constexpr Release Windows10Releases[] = {
    {10240, 0}, {10586, 1}, {14393, 2}, {15063, 3}, {16299, 4},  {17134, 5},
    {17763, 6}, {18362, 7}, {19041, 8}, {20348, 9}, {22000, 11}, {22621, 12},
};

ULONG BootedNtddi() {
    const hosted::BootOptions& o = hosted::CurrentBootOptions();
    ULONG value = (o.MajorVersion & 0xFF) << 24 | (o.MinorVersion & 0xFF) << 16;
    if (o.MajorVersion == 10 && o.MinorVersion == 0) {
        ULONG release = 0;
        for (const Release& r : Windows10Releases) {
            if (o.BuildNumber >= r.Build) {
                release = r.Number;
            }
        }
        value |= release;
    }
    return value;
}

} // namespace

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation) {
    if (VersionInformation == nullptr ||
        VersionInformation->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW)) {
        return STATUS_INVALID_PARAMETER;
    }
    const hosted::BootOptions& o = hosted::CurrentBootOptions();
    VersionInformation->dwMajorVersion = o.MajorVersion;
    VersionInformation->dwMinorVersion = o.MinorVersion;
    VersionInformation->dwBuildNumber = o.BuildNumber;
    VersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    RtlZeroMemory(VersionInformation->szCSDVersion, sizeof(VersionInformation->szCSDVersion));
    return STATUS_SUCCESS;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) {
    return Version <= BootedNtddi() ? TRUE : FALSE;
}
