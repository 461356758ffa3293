// The reported Windows version follows the boot options, and so does the
// feature-level test the driver makes at entry (Windows 10 1803, build
// 17134, is the first with NTDDI_WIN10_RS4).
#include <gtest/gtest.h>

#include "hosted/kernel.h"
#include "hosted/verifier.h"
#include "platform/rtl.h"

namespace {

// Each row boots a system of its own and shuts it down again, so this is a plain TEST rather than
// one on the Booted fixture. Builds 17133 and 17134 lie on either side of the RS4 limit, so an
// error of one in the comparison shows.
TEST(Version, FollowsTheBootedSystem) {
    struct Case {
        ULONG Major, Minor, Build;
        bool Win8;
        bool Rs4;
    };
    const Case cases[] = {
        {6, 1, 7601, false, false},  // Windows 7
        {6, 2, 9200, true, false},   // Windows 8
        {10, 0, 16299, true, false}, // 1709
        {10, 0, 17133, true, false}, // just before 1803
        {10, 0, 17134, true, true},  // 1803
        {10, 0, 19045, true, true},  // 22H2
    };
    for (const Case& c : cases) {
        hosted::BootOptions options;
        options.MajorVersion = c.Major;
        options.MinorVersion = c.Minor;
        options.BuildNumber = c.Build;
        hosted::Boot(options);

        RTL_OSVERSIONINFOW info{};
        // The size must be set before the call; WrongRecordSizeIsRefused shows what happens
        // otherwise.
        info.dwOSVersionInfoSize = sizeof(info);
        EXPECT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
        EXPECT_EQ(info.dwMajorVersion, c.Major);
        EXPECT_EQ(info.dwMinorVersion, c.Minor);
        EXPECT_EQ(info.dwBuildNumber, c.Build);
        EXPECT_EQ(info.dwPlatformId, static_cast<ULONG>(VER_PLATFORM_WIN32_NT));
        // No column is needed for this one, as the oldest row is already Windows 7.
        EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN7)) << c.Build;
        EXPECT_EQ(RtlIsNtDdiVersionAvailable(NTDDI_WIN8) != 0, c.Win8) << c.Build;
        EXPECT_EQ(RtlIsNtDdiVersionAvailable(NTDDI_WIN10_RS4) != 0, c.Rs4) << c.Build;

        hosted::Shutdown();
        EXPECT_EQ(hosted::verifier::Check(), "");
    }
}

// A size 4 bytes short must be refused, and the zeroed record must stay as it was.
TEST(Version, WrongRecordSizeIsRefused) {
    hosted::Boot();
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info) - 4;
    EXPECT_EQ(RtlGetVersion(&info), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(info.dwMajorVersion, 0u);
    hosted::Shutdown();
    EXPECT_EQ(hosted::verifier::Check(), "");
}

} // namespace
