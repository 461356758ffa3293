// The verifier's checks of the I/O manager, proven with the test driver's
// deliberate faults: a request completed twice, completed with
// STATUS_PENDING, completed with its cancel routine still set, the pending
// rules broken, a completed IRP touched, a request never completed, and a
// device left behind at unload.
#include <atomic>
#include <cstdio>
#include <thread>

#include "hosted/clock.h"
#include "hosted/ke.h"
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

std::string IrpObject(PIRP Irp) {
    char Text[48];
    snprintf(Text, sizeof(Text), "IRP %p", static_cast<void*>(Irp));
    return Text;
}

bool Names(const hosted::verifier::Violation& V, std::initializer_list<const char*> Parts) {
    for (const char* Part : Parts) {
        if (V.Text.find(Part) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// Each pending-rule fault is named with the dispatch routine (its major
// function and driver) and the IRP, by whichever of the completion and the
// dispatch routine's return comes second.
TEST_F(VerifierTest, PendingRuleFaultsNameTheRoutineAndTheIrp) {
    struct Case {
        const char* Name;
        ULONG Code;
        NTSTATUS Returned;
        const char* Call; // where the fault shows
        const char* Finding;
    };
    const Case Cases[] = {
        {"STATUS_PENDING without IoMarkIrpPending", iotest::IoctlPendUnmarked, STATUS_PENDING,
         "IoCompleteRequest", "returned STATUS_PENDING without marking the IRP pending"},
        {"marked pending, another status returned", iotest::IoctlMarkedButSuccess, STATUS_SUCCESS,
         "IoCallDriver",
         "marked the IRP pending but returned 0x00000000 instead of STATUS_PENDING"},
        {"a status returned for a request it kept", iotest::IoctlParkedButSuccess, STATUS_SUCCESS,
         "IoCallDriver", "returned 0x00000000 without completing the IRP"},
    };
    HANDLE Handle = OpenOrFail();
    for (const Case& C : Cases) {
        hosted::verifier::ClearViolations();
        UCHAR Out[2] = {};
        IO_STATUS_BLOCK Iosb = {STATUS_ALERTED, 0};
        EXPECT_EQ(Control(Handle, C.Code, nullptr, 0, Out, sizeof(Out), &Iosb), C.Returned)
            << C.Name;
        PIRP Irp = iotest::TheState().LastIrp;
        if (PIRP Parked = iotest::TakeParked()) {
            iotest::CompleteParked(Parked, STATUS_SUCCESS);
        }
        std::vector<hosted::verifier::Violation> Seen = hosted::verifier::Violations();
        ASSERT_EQ(Seen.size(), 1u) << C.Name;
        EXPECT_EQ(Seen[0].Call, C.Call) << C.Name;
        EXPECT_EQ(Seen[0].Object, IrpObject(Irp)) << C.Name;
        EXPECT_TRUE(Names(Seen[0], {C.Finding,
                                    "IRP_MJ_DEVICE_CONTROL dispatch routine iotest::DeviceControl",
                                    "\\Driver\\IoTest", "device \\Device\\IoTest"}))
            << C.Name << ": " << Seen[0].Text;
        if (C.Code == iotest::IoctlParkedButSuccess) {
            // The caller went on with the returned status: the completion
            // that came later leaves its status block and buffer alone.
            EXPECT_EQ(Iosb.Status, STATUS_ALERTED);
            EXPECT_EQ(Out[1], 0);
        }
    }
    hosted::verifier::ClearViolations();
    Close(Handle);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer builds poison a completed IRP: the driver's access after
// its completion faults where it is made.
TEST_F(VerifierTest, TouchingACompletedIrpFaultsAtTheAccess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_DEATH(Control(Handle, iotest::IoctlTouchAfterComplete, nullptr, 0, nullptr, 0, &Iosb),
                 "use-after-poison");
    Close(Handle);
}
#else
// The plain build fills a completed IRP with a pattern and checks it when
// the memory comes back into use (here at unload): the driver's write after
// completing the IRP is reported with the IRP.
TEST_F(VerifierTest, TouchingACompletedIrpIsReported) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_EQ(Control(Handle, iotest::IoctlTouchAfterComplete, nullptr, 0, nullptr, 0, &Iosb),
              STATUS_SUCCESS);
    std::string Irp = IrpObject(iotest::TheState().LastIrp);
    Close(Handle);
    ExpectedFindings = {"IoCompleteRequest: " + Irp + ": written after it was freed",
                        "a driver touched " + Irp +
                            " (DEVICE_CONTROL on device \\Device\\IoTest, completed)"};
}
#endif

// Completed in another thread than its requester's, an IRP waits poisoned
// for its final stage; a write to it in between is found when that stage
// runs (or faults at the access with AddressSanitizer).
TEST_F(VerifierTest, TouchingAnIrpWhoseFinalStageIsPendingIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    HANDLE Handle = OpenOrFail();
    auto Run = [&] {
        IO_STATUS_BLOCK Iosb = {};
        // The requester stays busy in user mode until the driver's fault is
        // done, then returns to the kernel, where its final stage runs.
        std::atomic<int> Step{0};
        std::thread Requester([&] {
            Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Iosb);
            Step = 1;
            while (Step.load() != 2) {
                std::this_thread::yield();
            }
            hosted::ps::Attach As(App);
            NtWaitForSingleObject(Handle, FALSE, nullptr);
        });
        while (Step.load() != 1) {
            std::this_thread::yield();
        }
        PIRP Irp = iotest::TakeParked();
        iotest::CompleteParkedThenTouch(Irp);
        Step = 2;
        Requester.join();
        return IrpObject(Irp);
    };
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(Run(), "use-after-poison");
#else
    std::string Irp = Run();
    std::vector<hosted::verifier::Violation> Seen = hosted::verifier::Violations();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Object, Irp);
    EXPECT_TRUE(Names(Seen[0], {"written after its completion", "a driver touched"}))
        << Seen[0].Text;
    hosted::verifier::ClearViolations();
#endif
    Close(Handle);
}

TEST_F(VerifierTest, CriticalRegionLeftEnteredIsReportedWhenTheRequestReturnsToUserMode) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_EQ(Control(Handle, iotest::IoctlStayInCriticalRegion, nullptr, 0, nullptr, 0, &Iosb),
              STATUS_SUCCESS);
    std::vector<hosted::verifier::Violation> Seen = hosted::verifier::Violations();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Call, "NtDeviceIoControlFile");
    EXPECT_TRUE(
        Names(Seen[0], {"returned to user mode inside 1 critical region(s)",
                        "after the IRP_MJ_DEVICE_CONTROL dispatch routine iotest::DeviceControl",
                        "of \\Driver\\IoTest on device \\Device\\IoTest"}))
        << Seen[0].Text;
    // The regions were left for it: the next call comes back clean.
    hosted::verifier::ClearViolations();
    EXPECT_EQ(hosted::ke::CriticalRegionDepth(), 0);
    EXPECT_EQ(Control(Handle, iotest::IoctlEcho, nullptr, 0, nullptr, 0, &Iosb), STATUS_SUCCESS);
    EXPECT_TRUE(hosted::verifier::Violations().empty());
    Close(Handle);
}

TEST_F(VerifierTest, CancelRoutineKeepingTheCancelSpinLockIsReportedAndTheRunGoesOn) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK First = {}, Second = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlPendKeepingCancelLock, nullptr, 0, nullptr, 0, &First),
              STATUS_PENDING);
    PIRP Irp = iotest::TheState().LastIrp;
    ASSERT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Second), STATUS_PENDING);
    IO_STATUS_BLOCK CancelIosb = {};
    {
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtCancelIoFile(Handle, &CancelIosb), STATUS_SUCCESS);
    }
    // Both were cancelled: the lock the first routine kept was released.
    EXPECT_EQ(First.Status, STATUS_CANCELLED);
    EXPECT_EQ(Second.Status, STATUS_CANCELLED);
    std::vector<hosted::verifier::Violation> Seen = hosted::verifier::Violations();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Call, "IoCancelIrp");
    EXPECT_EQ(Seen[0].Object, IrpObject(Irp));
    EXPECT_TRUE(
        Names(Seen[0], {"the cancel routine iotest::CancelKeepingTheLock of \\Driver\\IoTest",
                        "returned without releasing the cancel spin lock"}))
        << Seen[0].Text;
    hosted::verifier::ClearViolations();
    Close(Handle);
}

TEST_F(VerifierTest, RequestNeverCompletedIsReportedAtUnloadAndShutdown) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_EQ(Control(Handle, iotest::IoctlLeak, nullptr, 0, nullptr, 0, &Iosb), STATUS_PENDING);
    Close(Handle);
    // The process's end waits the cancel time-out for it, in vain.
    std::thread Ending([&] { hosted::ps::TerminateProcess(App); });
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    hosted::clock::AdvanceMs(5 * 60 * 1000);
    Ending.join();
    ExpectedFindings = {"was not back within 5 minutes of its cancellation at the end of process",
                        "is still outstanding after unload", "never completed",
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
