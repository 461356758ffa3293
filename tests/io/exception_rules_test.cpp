// The rules of raised statuses, proven with the test driver's deliberate
// faults (test_driver_ke_faults.cpp): a raise that no guard takes stops the
// system where it was raised, with a report naming the status, the routine
// that raised it and the driver routine and requests it went through,
// instead of unwinding through the I/O manager to the caller; a filter that
// asks to continue a raised status is reported by the routine it guards.
#include "hosted/user.h"
#include "io_fixture.h"

namespace {

class IoExceptionRulesTest : public IoTest {};

TEST_F(IoExceptionRulesTest, UnguardedProbeOfABadUserBufferStopsTheSystemNamingTheRoutine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HANDLE Handle = OpenOrFail();
    EXPECT_DEATH(
        {
            IO_STATUS_BLOCK Iosb = {};
            Control(Handle, iotest::IoctlProbeWithoutGuard, hosted::user::NoAccessAddress(64), 8,
                    nullptr, 0, &Iosb);
        },
        "Unhandled exception: status 0xC0000005 raised by [^ ]+ in thread [0-9]+ at "
        "PASSIVE_LEVEL has no handler: no exception filter took it, and the system "
        "stops \\(called from .*iotest::kefaults::ProbeWithoutGuard\\+0x[0-9A-F]+, "
        ".*IofCallDriver.*NtDeviceIoControlFile(.|\n)*STOP: 0x0000001E \\(0xC0000005,");
    Close(Handle);
}

TEST_F(IoExceptionRulesTest, FilterThatContinuesARaisedStatusIsReported) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_EQ(Control(Handle, iotest::IoctlContinueAfterRaise, nullptr, 0, nullptr, 0, &Iosb),
              STATUS_SUCCESS);
    std::string Seen;
    bool Found = false;
    for (const auto& V : hosted::verifier::Violations()) {
        Seen += V.Call + ": " + V.Object + ": " + V.Text + "\n";
        Found =
            Found || (V.Call == "ExRaiseStatus" && V.Object.rfind("exception filter", 0) == 0 &&
                      V.Text.find("of the guard in iotest::kefaults::ContinueAfterRaise+0x") == 0 &&
                      V.Text.find("answered EXCEPTION_CONTINUE_EXECUTION for status 0xC000000D") !=
                          std::string::npos);
    }
    EXPECT_TRUE(Found) << Seen;
    hosted::verifier::ClearViolations();
    Close(Handle);
}

} // namespace
