// The kernel's IRQL rules for its own objects, proven by small deliberately
// faulty routines: an event set and a semaphore released above
// DISPATCH_LEVEL, a resource released there, and a system thread that ends
// holding a fast mutex. Each report names the call, the object (where it
// lives) and the routine that made the call.
#include "hosted/object.h"
#include "kernel_fixture.h"
#include "platform/ex.h"
#include "platform/ob.h"

// Faulty routines with names of their own, so that reports can name them.
namespace kefaults {

KEVENT Event;
KSEMAPHORE Semaphore;
ERESOURCE Resource;
FAST_MUTEX Mutex;

[[gnu::noinline]] void SetEventAtHighLevel() {
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    KeSetEvent(&Event, IO_NO_INCREMENT, FALSE);
    KeLowerIrql(old);
}

[[gnu::noinline]] void ReleaseSemaphoreAtHighLevel() {
    KeInitializeSemaphore(&Semaphore, 0, 1);
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    KeReleaseSemaphore(&Semaphore, IO_NO_INCREMENT, 1, FALSE);
    KeLowerIrql(old);
}

[[gnu::noinline]] void ReleaseResourceAtHighLevel() {
    ExInitializeResourceLite(&Resource);
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Resource, TRUE);
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    ExReleaseResourceLite(&Resource);
    KeLowerIrql(old);
    KeLeaveCriticalRegion();
    ExDeleteResourceLite(&Resource);
}

volatile bool Acquired;

[[gnu::noinline]] void EndHoldingFastMutex(PVOID) {
    ExAcquireFastMutex(&Mutex);
    Acquired = true; // keeps the call from becoming a jump
}

[[gnu::noinline]] void StartThreadHoldingFastMutex() {
    ExInitializeFastMutex(&Mutex);
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         EndHoldingFastMutex, nullptr))) {
        return;
    }
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                              nullptr);
    ZwClose(handle);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

} // namespace kefaults

namespace {

class KernelIrqlRulesTest : public KernelTest {};

struct Case {
    const char* Name;
    void (*Run)();
    std::initializer_list<const char*> Finding;
};

TEST_F(KernelIrqlRulesTest, EachFaultIsReportedNamingCallObjectAndRoutine) {
    const Case cases[] = {
        {"event set at HIGH_LEVEL",
         kefaults::SetEventAtHighLevel,
         {"KeSetEvent: event (in kefaults::Event)",
          "called at IRQL 15 by kefaults::SetEventAtHighLevel+0x",
          "it runs at DISPATCH_LEVEL or below"}},
        {"semaphore released at HIGH_LEVEL",
         kefaults::ReleaseSemaphoreAtHighLevel,
         {"KeReleaseSemaphore: semaphore (in kefaults::Semaphore)",
          "called at IRQL 15 by kefaults::ReleaseSemaphoreAtHighLevel+0x"}},
        {"resource released at HIGH_LEVEL",
         kefaults::ReleaseResourceAtHighLevel,
         {"ExReleaseResourceLite: ERESOURCE (in kefaults::Resource)",
          "called at IRQL 15 by kefaults::ReleaseResourceAtHighLevel+0x"}},
        {"thread ends holding a fast mutex",
         kefaults::StartThreadHoldingFastMutex,
         {"PsTerminateSystemThread: fast mutex (in kefaults::Mutex)",
          "taken by kefaults::EndHoldingFastMutex+0x", "still held when system thread"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        hosted::ke::Start();
        hosted::ob::Start();
        c.Run();
        std::string findings = Finish();
        EXPECT_TRUE(HasFinding(findings, c.Finding)) << findings;
    }
}

} // namespace
