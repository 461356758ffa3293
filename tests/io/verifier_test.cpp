// The verifier's checks of the I/O manager, proven with the test driver's
// deliberate faults: a request completed twice, completed with
// STATUS_PENDING, completed with its cancel routine still set, never
// completed, and a device left behind at unload.
#include "io_fixture.h"

namespace {

class VerifierTest : public IoTest {};

struct Case {
    const char* Name;
    ULONG Code;
    const char* Finding;
};

TEST_F(VerifierTest, FaultyCompletionsAreReported) {
    const Case Cases[] = {
        {"completed twice", iotest::IoctlCompleteTwice, "already completed or freed"},
        {"completed with STATUS_PENDING", iotest::IoctlCompletePending,
         "completed with STATUS_PENDING"},
        {"completed with a cancel routine", iotest::IoctlCompleteWithCancel,
         "completed while its cancel routine is still set"},
    };
    HANDLE Handle = OpenOrFail();
    for (const Case& C : Cases) {
        hosted::verifier::ClearViolations();
        IO_STATUS_BLOCK Iosb = {};
        Control(Handle, C.Code, nullptr, 0, nullptr, 0, &Iosb);
        std::vector<hosted::verifier::Violation> Seen = hosted::verifier::Violations();
        ASSERT_EQ(Seen.size(), 1u) << C.Name;
        EXPECT_EQ(Seen[0].Call, "IoCompleteRequest") << C.Name;
        EXPECT_NE(Seen[0].Text.find(C.Finding), std::string::npos)
            << C.Name << ": " << Seen[0].Text;
    }
    hosted::verifier::ClearViolations();
    Close(Handle);
}

TEST_F(VerifierTest, RequestNeverCompletedIsReportedAtUnloadAndShutdown) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_EQ(Control(Handle, iotest::IoctlLeak, nullptr, 0, nullptr, 0, &Iosb), STATUS_PENDING);
    Close(Handle);
    ExpectedFindings = {"is still outstanding after unload", "never completed",
                        "file object on device \\Device\\IoTest still referenced"};
}

TEST_F(VerifierTest, DeviceLeftBehindIsReported) {
    iotest::TheState().LeakDeviceAtUnload = true;
    ExpectedFindings = {"device \\Device\\IoTest was left behind by the unloaded driver",
                        "device \\Device\\IoTest (never deleted)"};
}

TEST_F(VerifierTest, CleanRunLeavesNoFindings) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    UCHAR Byte = 1;
    EXPECT_EQ(Control(Handle, iotest::IoctlEcho, &Byte, 1, &Byte, 1, &Iosb), STATUS_SUCCESS);
    Close(Handle);
    // The fixture's teardown demands an empty check.
}

} // namespace
