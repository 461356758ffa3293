// The verifier's checks of the kernel's IRQL and APC rules, proven with the
// test driver's deliberate faults (test_driver_ke_faults.cpp): each report
// names the platform call, the object, and the driver routine that made the
// call, with what held the IRQL up.
#include "io_fixture.h"

namespace {

class IoIrqlRulesTest : public IoTest {};

// One row of the table: the control code that makes the test driver commit a fault, and what the
// report of it must hold.
struct Case {
    const char* Name;
    ULONG Code;
    const char* Call;
    const char* Object; // the start of the object's description
    const char* Text;   // a part of the report's text
};

// Call must match exactly, Object only as a prefix and Text anywhere. The loop runs on after a
// match so that a failing test prints the whole list. Seen is appended to, not cleared.
bool Reported(const Case& C, std::string* Seen) {
    bool Found = false;
    for (const auto& V : hosted::verifier::Violations()) {
        *Seen += V.Call + ": " + V.Object + ": " + V.Text + "\n";
        // rfind with position 0 can only match at index 0, which makes it a prefix test.
        Found = Found || (V.Call == C.Call && V.Object.rfind(C.Object, 0) == 0 &&
                          V.Text.find(C.Text) != std::string::npos);
    }
    return Found;
}

TEST_F(IoIrqlRulesTest, EachFaultIsReportedNamingCallObjectAndRoutine) {
    // Each Text stops at "+0x", because the offset within the routine changes with the build.
    const Case Cases[] = {
        {"resource without a critical region", iotest::IoctlResourceWithoutCriticalRegion,
         "ExAcquireResourceSharedLite", "ERESOURCE (in iotest::kefaults::",
         "acquired by iotest::kefaults::AcquireWithoutCriticalRegion+0x"},
        {"resource under a spin lock", iotest::IoctlResourceUnderSpinLock,
         "ExAcquireResourceExclusiveLite", "ERESOURCE (in iotest::kefaults::",
         "acquired at DISPATCH_LEVEL by iotest::kefaults::AcquireUnderSpinLock+0x"},
        {"Zw open under a fast mutex", iotest::IoctlZwOpenUnderFastMutex, "ZwOpenFile",
         "file \\Device\\IoTest", "called at APC_LEVEL by iotest::kefaults::OpenUnderFastMutex+0x"},
        {"Zw close under a spin lock", iotest::IoctlZwCloseUnderSpinLock, "ZwClose", "handle",
         "called at DISPATCH_LEVEL by iotest::kefaults::CloseUnderSpinLock+0x"},
        {"IoCallDriver at HIGH_LEVEL", iotest::IoctlCallDriverAtHighLevel, "IoCallDriver",
         "IRP to device \\Device\\IoTest",
         "called at IRQL 15 by iotest::kefaults::CallDriverAtHighLevel+0x"},
    };
    HANDLE Handle = OpenOrFail();
    for (const Case& C : Cases) {
        // Clearing before each case keeps an earlier report from satisfying this one.
        hosted::verifier::ClearViolations();
        IO_STATUS_BLOCK Iosb = {};
        // The faulty request itself succeeds; the fault shows only in the verifier's list.
        EXPECT_EQ(Control(Handle, C.Code, nullptr, 0, nullptr, 0, &Iosb), STATUS_SUCCESS) << C.Name;
        std::string Seen;
        EXPECT_TRUE(Reported(C, &Seen)) << C.Name << ":\n" << Seen;
    }
    hosted::verifier::ClearViolations();
    Close(Handle);
}

TEST_F(IoIrqlRulesTest, FastMutexHeldAcrossTheZwOpenIsNamed) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    Control(Handle, iotest::IoctlZwOpenUnderFastMutex, nullptr, 0, nullptr, 0, &Iosb);
    std::string Seen;
    Case C = {"", 0, "ZwOpenFile", "file \\Device\\IoTest",
              "with fast mutex (in iotest::kefaults::"};
    EXPECT_TRUE(Reported(C, &Seen)) << Seen;
    // Reported leaves the list as it was, so it can be searched again: first for the mutex, now
    // for the routine that took it.
    C.Text = "held (taken by iotest::kefaults::OpenUnderFastMutex+0x";
    EXPECT_TRUE(Reported(C, &Seen)) << Seen;
    hosted::verifier::ClearViolations();
    Close(Handle);
}

} // namespace
