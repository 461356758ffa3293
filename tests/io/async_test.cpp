// Synchronous and asynchronous calls: a pended request on an asynchronous
// file returns STATUS_PENDING and completes through the caller's event, the
// file handle's signal, the status block and the completion callback; on a
// synchronous file the call itself waits for the final status. Time-outs of
// waits follow the test clock.
#include <atomic>
#include <cstring>
#include <thread>

#include "hosted/clock.h"
#include "io_fixture.h"

namespace {

class AsyncTest : public IoTest {};

struct Callback {
    int Calls = 0;
    PIO_STATUS_BLOCK Iosb = nullptr;
    NTSTATUS Status = 0;
};

void OnComplete(PVOID Context, PIO_STATUS_BLOCK Iosb, ULONG) {
    auto* C = static_cast<Callback*>(Context);
    C->Calls++;
    C->Iosb = Iosb;
    C->Status = Iosb->Status;
}

TEST_F(AsyncTest, PendedRequestCompletesThroughEventStatusBlockAndCallback) {
    HANDLE Handle = OpenOrFail();
    HANDLE Event = nullptr;
    {
        hosted::ps::Attach As(App);
        ASSERT_EQ(NtCreateEvent(&Event, 0, nullptr, NotificationEvent, TRUE), STATUS_SUCCESS);
    }
    UCHAR Out[6];
    memset(Out, 0, sizeof(Out));
    IO_STATUS_BLOCK Iosb = {STATUS_ALERTED, 0};
    Callback C;
    ASSERT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, Out, sizeof(Out), &Iosb, Event,
                      OnComplete, &C),
              STATUS_PENDING);
    // The call cleared the event; nothing is complete yet.
    LARGE_INTEGER Zero;
    Zero.QuadPart = 0;
    {
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtWaitForSingleObject(Event, FALSE, &Zero), STATUS_TIMEOUT);
        EXPECT_EQ(NtWaitForSingleObject(Handle, FALSE, &Zero), STATUS_TIMEOUT);
    }
    EXPECT_EQ(Iosb.Status, STATUS_ALERTED);
    EXPECT_EQ(C.Calls, 0);

    PIRP Irp = iotest::TakeParked();
    ASSERT_NE(Irp, nullptr);
    iotest::CompleteParked(Irp, STATUS_SUCCESS);

    {
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtWaitForSingleObject(Event, FALSE, &Zero), STATUS_SUCCESS);
        // With an event of its own the call does not signal the file handle.
        EXPECT_EQ(NtWaitForSingleObject(Handle, FALSE, &Zero), STATUS_TIMEOUT);
        NtClose(Event);
    }
    EXPECT_EQ(Iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(Iosb.Information, sizeof(Out));
    EXPECT_EQ(Out[5], 'P'); // copied back at completion
    EXPECT_EQ(C.Calls, 1);
    EXPECT_EQ(C.Iosb, &Iosb);
    EXPECT_EQ(C.Status, STATUS_SUCCESS);
    Close(Handle);
}

// The final stage belongs to the thread that issued the request: completed
// by another thread, the request waits until its requester calls in, and
// then the status block, the output, the event and the callback are served
// in that thread.
TEST_F(AsyncTest, FinalStageRunsInTheRequestingThread) {
    HANDLE Handle = OpenOrFail();
    HANDLE Event = nullptr;
    {
        hosted::ps::Attach As(App);
        ASSERT_EQ(NtCreateEvent(&Event, 0, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    }
    UCHAR Out[2] = {};
    IO_STATUS_BLOCK Iosb = {STATUS_ALERTED, 0};
    struct Seen {
        PKTHREAD Thread = nullptr;
        int Calls = 0;
    } Callback;
    auto OnDone = [](PVOID Context, PIO_STATUS_BLOCK, ULONG) {
        auto* S = static_cast<Seen*>(Context);
        S->Thread = KeGetCurrentThread();
        S->Calls++;
    };
    std::atomic<int> Step{0};
    PKTHREAD RequesterThread = nullptr;
    NTSTATUS Waited = STATUS_PENDING;
    std::thread Requester([&] {
        RequesterThread = KeGetCurrentThread();
        EXPECT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, Out, sizeof(Out), &Iosb, Event,
                          OnDone, &Callback),
                  STATUS_PENDING);
        Step = 1;
        while (Step.load() != 2) {
            std::this_thread::yield(); // busy in user mode: no call into the kernel
        }
        hosted::ps::Attach As(App);
        Waited = NtWaitForSingleObject(Event, FALSE, nullptr);
    });
    while (Step.load() != 1) {
        std::this_thread::yield();
    }
    iotest::CompleteParked(iotest::TakeParked(), STATUS_SUCCESS);
    // Completed, but its requester has not called in since.
    EXPECT_EQ(Iosb.Status, STATUS_ALERTED);
    EXPECT_EQ(Out[1], 0);
    EXPECT_EQ(Callback.Calls, 0);
    Step = 2;
    Requester.join();
    EXPECT_EQ(Waited, STATUS_SUCCESS);
    EXPECT_EQ(Iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(Out[1], 'P');
    EXPECT_EQ(Callback.Calls, 1);
    EXPECT_EQ(Callback.Thread, RequesterThread);
    {
        hosted::ps::Attach As(App);
        NtClose(Event);
    }
    Close(Handle);
}

TEST_F(AsyncTest, PendedFailureWritesTheStatusBlockAndSignalsTheFile) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Iosb), STATUS_PENDING);
    LARGE_INTEGER Zero;
    Zero.QuadPart = 0;
    {
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtWaitForSingleObject(Handle, FALSE, &Zero), STATUS_TIMEOUT);
    }
    iotest::CompleteParked(iotest::TakeParked(), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(Iosb.Status, STATUS_IO_DEVICE_ERROR);
    {
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtWaitForSingleObject(Handle, FALSE, &Zero), STATUS_SUCCESS);
    }
    Close(Handle);
}

TEST_F(AsyncTest, SynchronousFileWaitsForTheFinalStatus) {
    HANDLE Handle = OpenOrFail(FILE_SYNCHRONOUS_IO_NONALERT);
    UCHAR Out[3] = {};
    IO_STATUS_BLOCK Iosb = {};
    NTSTATUS Returned = STATUS_PENDING;
    std::thread Caller([&] {
        Returned = Control(Handle, iotest::IoctlPend, nullptr, 0, Out, sizeof(Out), &Iosb);
    });
    WaitParked(1);
    PIRP Irp = iotest::TakeParked();
    ASSERT_NE(Irp, nullptr);
    iotest::CompleteParked(Irp, STATUS_BUFFER_OVERFLOW);
    Caller.join();
    EXPECT_EQ(Returned, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Iosb.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Out[2], 'P');
    Close(Handle);
}

TEST_F(AsyncTest, CompletionAtDispatchLevelFinishesAtPassiveLevel) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Iosb), STATUS_PENDING);
    Close(Handle); // the pended request now holds the file's last reference
    EXPECT_EQ(iotest::TheState().Cleanups, 1);
    PIRP Irp = iotest::TakeParked();
    ASSERT_NE(Irp, nullptr);
    KIRQL Old;
    KeRaiseIrql(DISPATCH_LEVEL, &Old);
    iotest::CompleteParked(Irp, STATUS_SUCCESS);
    KeLowerIrql(Old);
    // The close the last reference brings may wait, so it comes later, at
    // PASSIVE_LEVEL.
    KeWaitForSingleObject(&iotest::TheState().ClosedEvent, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iotest::TheState().Closes, 1);
    EXPECT_EQ(iotest::TheState().CloseIrql, PASSIVE_LEVEL);
    EXPECT_EQ(Iosb.Status, STATUS_SUCCESS);
}

// A driver that completes under a spin lock and returns the status at once
// (lock packages do) has finished the request by the time the call
// returns: output copied, status block written, event and file handle
// signalled. Before, the final stage went to a worker and landed after the
// call had returned, into whatever the caller's frame had become.
TEST_F(AsyncTest, CompletionUnderASpinLockHasFinishedWhenTheCallReturns) {
    struct Case {
        const char* Name;
        ULONG Options;
        bool WithEvent;
    };
    const Case Cases[] = {
        {"asynchronous file, caller's event", 0, true},
        {"asynchronous file, no event", 0, false},
        {"synchronous file", FILE_SYNCHRONOUS_IO_NONALERT, false},
    };
    for (const Case& C : Cases) {
        HANDLE Handle = OpenOrFail(C.Options);
        HANDLE Event = nullptr;
        if (C.WithEvent) {
            hosted::ps::Attach As(App);
            ASSERT_EQ(NtCreateEvent(&Event, 0, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
        }
        UCHAR Out[5] = {};
        IO_STATUS_BLOCK Iosb = {STATUS_ALERTED, 0};
        EXPECT_EQ(Control(Handle, iotest::IoctlCompleteUnderLock, nullptr, 0, Out, sizeof(Out),
                          &Iosb, Event),
                  STATUS_SUCCESS)
            << C.Name;
        EXPECT_EQ(Iosb.Status, STATUS_SUCCESS) << C.Name;
        EXPECT_EQ(Iosb.Information, sizeof(Out)) << C.Name;
        EXPECT_EQ(Out[4], 'L') << C.Name;
        LARGE_INTEGER Zero;
        Zero.QuadPart = 0;
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtWaitForSingleObject(C.WithEvent ? Event : Handle, FALSE, &Zero), STATUS_SUCCESS)
            << C.Name;
        if (Event != nullptr) {
            NtClose(Event);
        }
        NtClose(Handle);
    }
}

TEST_F(AsyncTest, KernelBuiltRequestCompletedUnderASpinLockHasFinishedWhenIoCallDriverReturns) {
    UCHAR Out[4] = {};
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK Iosb = {STATUS_ALERTED, 0};
    PIRP Irp =
        IoBuildDeviceIoControlRequest(iotest::IoctlCompleteUnderLock, iotest::TheState().Device,
                                      nullptr, 0, Out, sizeof(Out), FALSE, &Done, &Iosb);
    ASSERT_NE(Irp, nullptr);
    EXPECT_EQ(IoCallDriver(iotest::TheState().Device, Irp), STATUS_SUCCESS);
    EXPECT_EQ(Iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(Iosb.Information, sizeof(Out));
    EXPECT_EQ(Out[3], 'L');
    EXPECT_EQ(KeReadStateEvent(&Done), 1);
}

TEST_F(AsyncTest, WaitOnAnEventTimesOutOnTheTestClock) {
    HANDLE Event = nullptr;
    hosted::ps::Attach As(App);
    ASSERT_EQ(NtCreateEvent(&Event, 0, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    NTSTATUS Result = STATUS_PENDING;
    std::thread Waiter([&] {
        hosted::ps::Attach Also(App);
        LARGE_INTEGER Timeout;
        Timeout.QuadPart = -10 * 1000 * 1000; // one second
        Result = NtWaitForSingleObject(Event, FALSE, &Timeout);
    });
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    hosted::clock::AdvanceMs(1000);
    Waiter.join();
    EXPECT_EQ(Result, STATUS_TIMEOUT);
    EXPECT_EQ(NtClose(Event), STATUS_SUCCESS);
}

TEST_F(AsyncTest, KernelBuiltControlRequestCompletesToItsEventAndStatusBlock) {
    UCHAR In[3] = {7, 8, 9};
    UCHAR Out[3] = {};
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK Iosb = {};
    PIRP Irp = IoBuildDeviceIoControlRequest(iotest::IoctlEcho, iotest::TheState().Device, In,
                                             sizeof(In), Out, sizeof(Out), FALSE, &Done, &Iosb);
    ASSERT_NE(Irp, nullptr);
    NTSTATUS Status = IoCallDriver(iotest::TheState().Device, Irp);
    if (Status == STATUS_PENDING) {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
        Status = Iosb.Status;
    }
    EXPECT_EQ(Status, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&Done), 1);
    EXPECT_EQ(Iosb.Information, 3u);
    EXPECT_EQ(Out[0], 9);
    EXPECT_EQ(iotest::TheState().LastRequestorMode, KernelMode);
}

} // namespace
