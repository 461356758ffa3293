// Every failure step of DriverEntry, driven by fault injection: the load
// returns the step's status and leaves nothing behind (no device, no link,
// no lookaside list, no resource, no thread, no pool), which the fixture's
// verifier check proves after shutdown.
#include <thread>

#include "core_fixture.h"
#include "hosted/ke.h"
#include "hosted/object.h"
#include "support/side_thread.h"

namespace tarvo_test {
namespace {

struct FaultCase {
    const char* Name;
    const char* Site;
    ULONG Nth;
    NTSTATUS Injected;
    NTSTATUS Expected;
};

const FaultCase FaultCases[] = {
    {"GuidText", "RtlStringFromGUID", 1, STATUS_NO_MEMORY, STATUS_NO_MEMORY},
    {"GlobalDevice", "IoCreateDeviceSecure", 1, STATUS_OBJECT_NAME_COLLISION,
     STATUS_OBJECT_NAME_COLLISION},
    {"DiskFsDevice", "IoCreateDeviceSecure", 2, STATUS_INSUFFICIENT_RESOURCES,
     STATUS_INSUFFICIENT_RESOURCES},
    {"CdFsDevice", "IoCreateDeviceSecure", 3, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {"GlobalLink", "IoCreateSymbolicLink", 1, STATUS_OBJECT_NAME_COLLISION,
     STATUS_OBJECT_NAME_COLLISION},
    {"FilterCallbacks", "FsRtlRegisterFileSystemFilterCallbacks", 1, STATUS_INVALID_PARAMETER,
     STATUS_INVALID_PARAMETER},
    {"CcbList", "ExInitializeLookasideListEx", 1, STATUS_INSUFFICIENT_RESOURCES,
     STATUS_INSUFFICIENT_RESOURCES},
    {"FcbList", "ExInitializeLookasideListEx", 2, STATUS_INSUFFICIENT_RESOURCES,
     STATUS_INSUFFICIENT_RESOURCES},
    {"FcbResourceList", "ExInitializeLookasideListEx", 3, STATUS_NO_MEMORY,
     STATUS_INSUFFICIENT_RESOURCES},
};

class DriverEntryFaultTest : public CoreTest, public ::testing::WithParamInterface<FaultCase> {
  protected:
    void SetUp() override {
        LoadOnSetUp = false;
        CoreTest::SetUp();
    }
};

bool HasName(const std::u16string& Name) {
    for (const auto& Entry : hosted::ob::ListNames()) {
        if (Entry.Name == Name) {
            return true;
        }
    }
    return false;
}

TEST_P(DriverEntryFaultTest, FailingStepReturnsItsStatusAndUndoesEverything) {
    const FaultCase& C = GetParam();
    hosted::fault::FailNth(C.Site, C.Nth, C.Injected);
    PDRIVER_OBJECT Failed = nullptr;
    EXPECT_EQ(hosted::LoadDriver(DriverName, DriverEntry, &Failed), C.Expected);
    EXPECT_EQ(hosted::fault::Calls(C.Site) >= C.Nth, true) << "the step was never reached";
    EXPECT_FALSE(HasName(TARVO_GLOBAL_DEVICE_NAME));
    EXPECT_FALSE(HasName(TARVO_DISK_FS_DEVICE_NAME));
    EXPECT_FALSE(HasName(TARVO_CDROM_FS_DEVICE_NAME));
    EXPECT_FALSE(HasName(TARVO_GLOBAL_SYMBOLIC_LINK_NAME));

    // The failure left nothing that stops a clean load afterwards.
    hosted::fault::Reset();
    ASSERT_EQ(hosted::LoadDriver(DriverName, DriverEntry, &Driver), STATUS_SUCCESS);
    EXPECT_NE(TarvoGetGlobal(Driver), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Steps, DriverEntryFaultTest, ::testing::ValuesIn(FaultCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

class DeletionThreadFaultTest : public CoreTest {
  protected:
    void SetUp() override {
        LoadOnSetUp = false;
        CoreTest::SetUp();
    }
};

TEST_F(DeletionThreadFaultTest, LoadSurvivesAMissingDeletionThread) {
    hosted::fault::FailNth("PsCreateSystemThread", 1, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(hosted::LoadDriver(DriverName, DriverEntry, &Driver), STATUS_SUCCESS);
    Global = TarvoGetGlobal(Driver);
    ASSERT_NE(Global, nullptr);
    EXPECT_EQ(Global->DeviceDeletionThread, nullptr);
}

TEST_F(DeletionThreadFaultTest, AThreadThatCannotBeReferencedIsStoppedAndWaitedFor) {
    // Unload cannot wait for a thread it holds no reference to: the load
    // stops it and waits, so it has ended when the load returns.
    unsigned Before = hosted::ke::RunningSystemThreads();
    hosted::fault::FailNth("ObReferenceObjectByHandle", 1, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(hosted::LoadDriver(DriverName, DriverEntry, &Driver), STATUS_SUCCESS);
    ASSERT_GE(hosted::fault::Calls("ObReferenceObjectByHandle"), 1u);
    Global = TarvoGetGlobal(Driver);
    ASSERT_NE(Global, nullptr);
    EXPECT_EQ(Global->DeviceDeletionThread, nullptr);
    EXPECT_EQ(hosted::ke::RunningSystemThreads(), Before);
}

// A thread the test holds between its stop event and its end.
struct HeldThread {
    static inline KEVENT Stop;
    static inline KEVENT Gate;
    static void Routine(PVOID) {
        KeWaitForSingleObject(&Stop, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&Gate, Executive, KernelMode, FALSE, nullptr);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

using SystemThreadTest = DeletionThreadFaultTest;

TEST_F(SystemThreadTest, StartOfAThreadThatCannotBeReferencedReturnsOnceItEnded) {
    // The deletion thread, and each mount's delivery and time-out threads:
    // without a reference nobody could wait for the thread later, and it
    // would go on reading what its context points to. The start tells it to
    // stop and returns only once it has ended; here the thread is held
    // after its stop event until the start is seen waiting for it.
    KeInitializeEvent(&HeldThread::Stop, NotificationEvent, FALSE);
    KeInitializeEvent(&HeldThread::Gate, NotificationEvent, FALSE);
    unsigned Before = hosted::ke::RunningSystemThreads();
    hosted::fault::FailNth("ObReferenceObjectByHandle", 1, STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS Status = STATUS_PENDING;
    unsigned AtReturn = 0;
    PETHREAD Thread = nullptr;
    tarvo::testing::SideThread Starter([&] {
        Status = TarvoStartSystemThread(HeldThread::Routine, nullptr, &HeldThread::Stop, &Thread);
        AtReturn = hosted::ke::RunningSystemThreads();
    });
    const char* HeldIn = Starter.WaitBlockedOrDone();
    KeSetEvent(&HeldThread::Gate, IO_NO_INCREMENT, FALSE);
    Starter.Join();
    EXPECT_STREQ(HeldIn, "KeWaitForSingleObject");
    EXPECT_EQ(Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Thread, nullptr);
    EXPECT_EQ(AtReturn, Before) << "the start returned while its thread still ran";
    EXPECT_EQ(KeReadStateEvent(&HeldThread::Stop), 0);
    while (hosted::ke::RunningSystemThreads() > Before) {
        std::this_thread::yield();
    }
}

} // namespace
} // namespace tarvo_test
