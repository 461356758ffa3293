// Processes: ids, handle tables of their own, attaching a thread, and the
// end of a process running the exit hooks and then closing every handle it
// still has, with the type's close callback run per handle.
#include <vector>

#include "hosted/object.h"
#include "hosted/process.h"
#include "kernel_fixture.h"

namespace {

struct CloseCall {
    PVOID Body;
    PEPROCESS Process;
    ULONG HandlesLeft;
};
std::vector<CloseCall> Closes;
void RecordClose(PVOID Body, PEPROCESS Process, ULONG HandlesLeft) {
    Closes.push_back({Body, Process, HandlesLeft});
}
OBJECT_TYPE FileLikeType = {"FileLike", nullptr, RecordClose};

// Hooks stay registered for the rest of the run; this one records only
// while its test runs.
bool Recording = false;
std::vector<PEPROCESS> Exits;
void RecordExit(PEPROCESS Process) {
    if (!Recording) {
        return;
    }
    Exits.push_back(Process);
    EXPECT_TRUE(Closes.empty()); // hooks run before the handles close
}

class ProcessTest : public KernelTest {};

TEST_F(ProcessTest, EndingAProcessClosesEveryHandleAfterTheHooks) {
    Closes.clear();
    Exits.clear();
    Recording = true;
    hosted::ps::RegisterExitHook(RecordExit);
    PEPROCESS app = hosted::ps::CreateProcess("app");
    EXPECT_NE(hosted::ps::ProcessId(app), hosted::ps::ProcessId(hosted::ps::SystemProcess()));
    EXPECT_STREQ(hosted::ps::ProcessName(app), "app");
    PVOID file;
    ASSERT_EQ(hosted::ob::CreateObject(&FileLikeType, 8, &file), STATUS_SUCCESS);
    HANDLE a, b;
    ASSERT_EQ(hosted::ob::InsertHandle(app, file, GENERIC_READ, &a), STATUS_SUCCESS);
    ASSERT_EQ(hosted::ob::InsertHandle(app, file, GENERIC_READ, &b), STATUS_SUCCESS);
    EXPECT_NE(a, b);
    ObDereferenceObject(file);

    hosted::ps::TerminateProcess(app);
    EXPECT_TRUE(hosted::ps::IsTerminating(app));
    ASSERT_EQ(Exits.size(), 1u);
    EXPECT_EQ(Exits[0], app);
    ASSERT_EQ(Closes.size(), 2u);
    EXPECT_EQ(Closes[0].Process, app);
    EXPECT_EQ(Closes[0].HandlesLeft, 1u);
    EXPECT_EQ(Closes[1].HandlesLeft, 0u); // the last close: cleanup time for a file
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(app, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);

    hosted::ps::TerminateProcess(app); // idempotent
    EXPECT_EQ(Exits.size(), 1u);
    HANDLE late;
    PVOID other;
    ASSERT_EQ(hosted::ob::CreateObject(&FileLikeType, 8, &other), STATUS_SUCCESS);
    EXPECT_EQ(hosted::ob::InsertHandle(app, other, 0, &late), STATUS_PROCESS_IS_TERMINATING);
    ObDereferenceObject(other);
    hosted::ps::ReleaseProcess(app);
    Recording = false;
}

TEST_F(ProcessTest, AttachChangesTheCurrentProcessOfThisThreadOnly) {
    PEPROCESS app = hosted::ps::CreateProcess("svc");
    EXPECT_EQ(PsGetCurrentProcess(), hosted::ps::SystemProcess());
    {
        hosted::ps::Attach attach(app);
        EXPECT_EQ(PsGetCurrentProcess(), app);
        EXPECT_EQ(IoGetCurrentProcess(), app);
        EXPECT_EQ(PsGetCurrentProcessId(), PsGetProcessId(app));
        EXPECT_EQ(hosted::ps::ThreadProcess(PsGetCurrentThread()), app);
    }
    EXPECT_EQ(PsGetCurrentProcess(), hosted::ps::SystemProcess());
    hosted::ps::TerminateProcess(app);
    hosted::ps::ReleaseProcess(app);
}

TEST_F(ProcessTest, ProcessNeverReleasedIsReported) {
    hosted::ps::CreateProcess("forgotten");
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"process \"forgotten\"", "still running", "never released"}))
        << findings;
}

} // namespace
