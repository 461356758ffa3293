// Fixture of the request-channel tests: boots the hosted kernel on the test
// clock, loads the driver, builds one mount by hand (support/
// hand_made_mount.h), and drives the channel with IRPs the test keeps
// alive after completion, so that a cancel racing a completion never
// touches a freed IRP. Request IRPs are handed to TarvoQueueRequest the way
// an operation would; service IRPs (wait, reply, fetch) go through the
// driver's dispatch. TearDown cancels what is still parked, stops the
// threads, checks that every IRP was completed exactly once, and ends with
// the verifier's check.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "core/dispatch.h"
#include "core/driver.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "hosted/clock.h"
#include "hosted/eventlog.h"
#include "hosted/fault.h"
#include "hosted/ke.h"
#include "hosted/kernel.h"
#include "hosted/verifier.h"
#include "platform/rtl.h"
#include "support/hand_made_mount.h"

namespace tarvo_test {

using namespace std::chrono_literals;

// How long a test waits for another thread to do what it was asked before
// it gives up. Only a guard against a hang; no test measures time with it.
inline constexpr auto HangGuard = 20s;

// An IRP the test owns from allocation to IoFreeIrp, with what its
// completion reported.
struct TrackedIrp {
    PIRP Irp = nullptr;
    UCHAR Major = 0;           // its major function
    NTSTATUS Returned = 0;     // what the dispatch or TarvoQueueRequest returned
    std::vector<UCHAR> Buffer; // the system buffer (METHOD_BUFFERED) or MDL pages
    std::vector<UCHAR> Input;  // the system buffer of a METHOD_OUT_DIRECT control
    PMDL Mdl = nullptr;        // METHOD_OUT_DIRECT output

    std::mutex Lock;
    std::condition_variable Changed;
    int Completions = 0; // how many times it was completed; 1 is the only right answer
    NTSTATUS Status = 0;
    ULONG_PTR Information = 0;
    // Run by the completion, in the completing thread, before the IRP counts
    // as done: lets a test act at the moment the driver completes it.
    std::function<void()> OnCompletion;

    bool Done() {
        std::lock_guard Guard(Lock);
        return Completions > 0;
    }
    // Waits (real time, as a hang guard only) until the IRP is completed.
    bool WaitDone() {
        std::unique_lock Guard(Lock);
        return Changed.wait_for(Guard, HangGuard, [this] { return Completions > 0; });
    }
    NTSTATUS FinalStatus() {
        std::lock_guard Guard(Lock);
        return Status;
    }
    ULONG_PTR FinalInformation() {
        std::lock_guard Guard(Lock);
        return Information;
    }
};

// A reply record to lay into a reply buffer.
struct ReplyRecord {
    ULONG SerialNumber = 0;
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG BufferLength = 0;
    ULONGLONG Context = 0;
    // Bytes the record takes in the buffer; 0 = what the driver's step says
    // for a request that is not a write.
    ULONG Occupies = 0;
};

// Lays Replies back to back, each with its data bytes set to 0xA5.
inline std::vector<UCHAR> ReplyBytes(const std::vector<ReplyRecord>& Replies, size_t Extra = 0) {
    std::vector<UCHAR> Bytes;
    for (const ReplyRecord& Reply : Replies) {
        size_t Step = Reply.Occupies != 0
                          ? Reply.Occupies
                          : std::max<size_t>(TARVO_REPLY_MINIMUM_SIZE,
                                             TARVO_REPLY_HEADER_SIZE + (size_t)Reply.BufferLength);
        size_t At = Bytes.size();
        Bytes.resize(At + Step, 0xA5);
        EVENT_INFORMATION Header = {};
        Header.SerialNumber = Reply.SerialNumber;
        Header.Status = Reply.Status;
        Header.Context = Reply.Context;
        Header.BufferLength = Reply.BufferLength;
        std::memcpy(Bytes.data() + At, &Header,
                    std::min<size_t>(Step, offsetof(EVENT_INFORMATION, Buffer)));
    }
    Bytes.resize(Bytes.size() + Extra, 0);
    return Bytes;
}

// The request records delivered into a completed wait IRP, in order.
inline std::vector<EVENT_REQUEST> DeliveredRecords(TrackedIrp& Wait) {
    std::vector<EVENT_REQUEST> Records;
    size_t Total = Wait.FinalInformation();
    size_t At = 0;
    while (At + sizeof(ULONG) <= Total) {
        EVENT_REQUEST Record = {};
        std::memcpy(&Record, Wait.Buffer.data() + At, std::min<size_t>(sizeof(Record), Total - At));
        if (Record.Length < TARVO_REQUEST_FIXED_SIZE) {
            ADD_FAILURE() << "a delivered record claims " << Record.Length << " bytes";
            break;
        }
        Records.push_back(Record);
        At += Record.Length;
    }
    EXPECT_EQ(At, Total) << "the wait's byte count does not end on a record";
    return Records;
}

// A file object with a CCB and an FCB behind it, taken from the volume's
// FCB table as an open takes them, for the requests (opens, flushes) whose
// channel handling reads them. The file keeps a reference of its own, so
// the FCB outlives an open completion that fails and releases the open's.
struct TestFile {
    FILE_OBJECT FileObject{};
    PVCB Vcb = nullptr;
    PFCB Fcb = nullptr;
    PCCB Ccb = nullptr;

    explicit TestFile(PVCB Volume) : Vcb(Volume) {
        static std::atomic<unsigned> Count{0};
        std::string Text = "\\test" + std::to_string(Count.fetch_add(1));
        std::u16string Name(Text.begin(), Text.end());
        for (int Reference = 0; Reference < 2; ++Reference) {
            auto* Buffer = (PWCHAR)ExAllocatePoolWithTag(
                NonPagedPool, (Name.size() + 1) * sizeof(WCHAR), TARVO_POOL_TAG);
            std::memcpy(Buffer, Name.c_str(), (Name.size() + 1) * sizeof(WCHAR));
            Fcb = TarvoGetFCB(Vcb, Buffer, (USHORT)(Name.size() * sizeof(WCHAR)), TRUE);
        }
        TarvoAcquireFcbResource(Fcb, TRUE, "test");
        Ccb = TarvoAllocateCCB(Vcb->Dcb, Fcb);
        TarvoReleaseFcbResource(Fcb);
        FileObject.FsContext = &Fcb->Header;
        FileObject.FsContext2 = Ccb;
    }
    ~TestFile() {
        // Unless a failed open completion released them already: the
        // open's CCB and reference, then the file's own.
        if (FileObject.FsContext2 != nullptr) {
            TarvoFreeCCB(Ccb);
            TarvoFreeFCB(Vcb, Fcb);
        }
        TarvoFreeFCB(Vcb, Fcb);
    }
    LONG OplockEvents() const { return ReadAcquire(&Fcb->OplockEventHistory); }
};

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hosted::Boot();
        hosted::eventlog::Clear();
        ASSERT_EQ(hosted::LoadDriver(u"VantorQuillon", DriverEntry, &Driver), STATUS_SUCCESS);
        Global = TarvoGetGlobal(Driver);
        ASSERT_NE(Global, nullptr);
        MakeMount();
    }

    void TearDown() override {
        if (Dcb == nullptr) {
            hosted::Shutdown();
            return;
        }
        StopThreads();
        // Whatever is still parked is cancelled as the unmount would.
        Mount.Drain();
        for (auto& Tracked : Irps) {
            std::lock_guard Guard(Tracked->Lock);
            EXPECT_EQ(Tracked->Completions, 1) << "IRP of major " << (int)Tracked->Major
                                               << " completed " << Tracked->Completions << " times";
        }
        for (auto& Tracked : Irps) {
            if (Tracked->Mdl != nullptr) {
                IoFreeMdl(Tracked->Mdl);
            }
            if (Tracked->Completions > 0) {
                IoFreeIrp(Tracked->Irp);
            }
        }
        Irps.clear();
        Mount.Destroy();
        hosted::UnloadDriver(Driver);
        hosted::fault::Reset();
        hosted::Shutdown();
        EXPECT_EQ(hosted::verifier::Check(), "");
    }

    // ------------------------------------------------------------------
    // The mount.

    // A name for the volume device, for tests that open it from user mode.
    virtual const char16_t* VolumeDeviceName() { return nullptr; }

    void MakeMount() {
        ASSERT_EQ(Mount.Create(Driver, Global, VolumeDeviceName()), STATUS_SUCCESS);
        DiskDevice = Mount.DiskDevice;
        VolumeDevice = Mount.VolumeDevice;
        Dcb = Mount.Dcb;
        Vcb = Mount.Vcb;
    }

    // Runs Action on a thread of its own while it may wait on the test clock
    // (the unmount gives the service 10 ms to take its notice): the clock is
    // moved whenever a thread waits on it. With the VCB detached from the
    // DCB, the unmount only queues its notice, so the hand-made mount stays.
    // Returns the number of unmount notices queued meanwhile.
    size_t RunDetached(const std::function<void()>& Action) {
        size_t Before = QueueLength(&Global->GlobalNoticeList);
        PVCB Saved = Dcb->Vcb;
        Dcb->Vcb = nullptr;
        // The driver's own thread that waits on the clock (the deletion
        // thread, every 5 seconds) is not the one to wake: once it is back
        // in its wait, only a waiter beyond it moves the clock.
        const unsigned Baseline = 1;
        EXPECT_TRUE(hosted::clock::WaitForTimedWaiters(Baseline));
        std::atomic<bool> Finished{false};
        std::thread Runner([&] {
            Action();
            Finished.store(true);
        });
        while (!Finished.load()) {
            if (hosted::clock::TimedWaiters() > Baseline) {
                hosted::clock::AdvanceMs(10);
            }
            std::this_thread::yield();
        }
        Runner.join();
        Dcb->Vcb = Saved;
        return QueueLength(&Global->GlobalNoticeList) - Before;
    }

    // Marks the volume as going away, as event release does first.
    void BeginUnmount() { InterlockedOr(&Vcb->Flags, TARVO_VCB_UNMOUNT_PENDING); }

    // ------------------------------------------------------------------
    // Threads.

    void StartDelivery() { ASSERT_EQ(TarvoStartDeliveryThread(Dcb), STATUS_SUCCESS); }
    void StartTimeouts() { ASSERT_EQ(TarvoStartTimeoutThread(Dcb), STATUS_SUCCESS); }

    void StopThreads() { Mount.StopThreads(); }

    // ------------------------------------------------------------------
    // IRPs.

    static NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
        auto* Tracked = static_cast<TrackedIrp*>(Context);
        if (Tracked->OnCompletion) {
            Tracked->OnCompletion();
        }
        {
            std::lock_guard Guard(Tracked->Lock);
            Tracked->Completions++;
            Tracked->Status = Irp->IoStatus.Status;
            Tracked->Information = Irp->IoStatus.Information;
        }
        Tracked->Changed.notify_all();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // A new IRP whose next stack location is filled for Major on the volume
    // device; the completion routine keeps it alive for the test.
    TrackedIrp& NewIrp(UCHAR Major, PFILE_OBJECT FileObject = nullptr) {
        auto Tracked = std::make_unique<TrackedIrp>();
        Tracked->Major = Major;
        Tracked->Irp = IoAllocateIrp(VolumeDevice->StackSize, FALSE);
        EXPECT_NE(Tracked->Irp, nullptr);
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Tracked->Irp);
        IrpSp->MajorFunction = Major;
        IrpSp->DeviceObject = VolumeDevice;
        IrpSp->FileObject = FileObject;
        IoSetCompletionRoutine(Tracked->Irp, RecordCompletion, Tracked.get(), TRUE, TRUE, TRUE);
        TrackedIrp& Result = *Tracked;
        std::lock_guard Guard(IrpsLock);
        Irps.push_back(std::move(Tracked));
        return Result;
    }

    // A request for the service, handed to the channel as an operation
    // would: the record is built on the IRP and queued; a refusal is
    // completed here, as the operation completes it.
    TrackedIrp& Request(UCHAR Major, ULONG RecordSize = TARVO_REQUEST_FIXED_SIZE,
                        PFILE_OBJECT FileObject = nullptr, ULONGLONG Context = 0) {
        return Queue(NewIrp(Major, FileObject), RecordSize, Context);
    }
    // The same for an IRP of NewIrp, for tests that arm a hook on it first.
    TrackedIrp& Queue(TrackedIrp& Tracked, ULONG RecordSize = TARVO_REQUEST_FIXED_SIZE,
                      ULONGLONG Context = 0) {
        IoSetNextIrpStackLocation(Tracked.Irp);
        PEVENT_REQUEST Record = TarvoAllocateRequest(Dcb, Tracked.Irp, RecordSize, nullptr);
        EXPECT_NE(Record, nullptr);
        Record->Context = Context;
        Tracked.Returned = TarvoQueueRequest(VolumeDevice, Tracked.Irp, Record, 0);
        if (Tracked.Returned != STATUS_PENDING) {
            TarvoCompleteIrp(Tracked.Irp, Tracked.Returned, 0);
        }
        return Tracked;
    }

    // A split write: the notice is queued, the full record of FullSize
    // bytes stays on the IRP for IOCTL_FETCH_REQUEST.
    TrackedIrp& SplitWrite(ULONG FullSize) {
        TrackedIrp& Tracked = NewIrp(IRP_MJ_WRITE);
        IoSetNextIrpStackLocation(Tracked.Irp);
        PEVENT_REQUEST Full = TarvoAllocateRequest(Dcb, Tracked.Irp, FullSize, nullptr);
        EXPECT_NE(Full, nullptr);
        for (ULONG At = TARVO_REQUEST_FIXED_SIZE; At < FullSize; ++At) {
            ((PUCHAR)Full)[At] = (UCHAR)At;
        }
        Tracked.Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_WRITE_RECORD] = Full;
        PEVENT_REQUEST Notice =
            TarvoAllocateRequest(Dcb, Tracked.Irp, TARVO_REQUEST_FIXED_SIZE, nullptr);
        Tracked.Returned = TarvoQueueRequest(VolumeDevice, Tracked.Irp, Notice, 0);
        if (Tracked.Returned != STATUS_PENDING) {
            Tracked.Irp->Tail.Overlay.DriverContext[TARVO_CONTEXT_WRITE_RECORD] = nullptr;
            TarvoFreeEventRequest(Full);
            TarvoCompleteIrp(Tracked.Irp, Tracked.Returned, 0);
        }
        return Tracked;
    }

    // A device control of the service on the volume, through the driver's
    // dispatch. Input is copied into the system buffer, which has room for
    // OutputLength bytes as well.
    TrackedIrp& Control(ULONG Code, const std::vector<UCHAR>& Input, ULONG OutputLength) {
        TrackedIrp& Tracked = NewIrp(IRP_MJ_DEVICE_CONTROL);
        Tracked.Buffer.assign(std::max<size_t>(Input.size(), OutputLength) + 1, 0);
        if (!Input.empty()) {
            std::memcpy(Tracked.Buffer.data(), Input.data(), Input.size());
        }
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Tracked.Irp);
        IrpSp->Parameters.DeviceIoControl.IoControlCode = Code;
        IrpSp->Parameters.DeviceIoControl.InputBufferLength = (ULONG)Input.size();
        IrpSp->Parameters.DeviceIoControl.OutputBufferLength = OutputLength;
        Tracked.Irp->AssociatedIrp.SystemBuffer =
            Input.empty() && OutputLength == 0 ? nullptr : Tracked.Buffer.data();
        Tracked.Returned = IoCallDriver(VolumeDevice, Tracked.Irp);
        return Tracked;
    }

    // IOCTL_EVENT_WAIT with an output buffer of OutputLength bytes.
    TrackedIrp& Wait(ULONG OutputLength) { return Control(IOCTL_EVENT_WAIT, {}, OutputLength); }

    // IOCTL_EVENT_REPLY, or IOCTL_EVENT_REPLY_DIRECT when DirectReplies is
    // set; returns the reply IRP's status (it never pends).
    NTSTATUS Reply(const std::vector<UCHAR>& Bytes) {
        TrackedIrp& Tracked =
            DirectReplies ? DirectReply(Bytes) : Control(IOCTL_EVENT_REPLY, Bytes, 0);
        EXPECT_TRUE(Tracked.Done()) << "a reply IRP was left pending";
        return Tracked.FinalStatus();
    }
    // IOCTL_EVENT_REPLY_DIRECT (METHOD_IN_DIRECT): the records behind an MDL
    // of the output buffer, nothing in the system buffer.
    TrackedIrp& DirectReply(const std::vector<UCHAR>& Bytes) {
        TrackedIrp& Tracked = NewIrp(IRP_MJ_DEVICE_CONTROL);
        Tracked.Buffer.assign(Bytes.begin(), Bytes.end());
        Tracked.Buffer.push_back(0);
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Tracked.Irp);
        IrpSp->Parameters.DeviceIoControl.IoControlCode = IOCTL_EVENT_REPLY_DIRECT;
        IrpSp->Parameters.DeviceIoControl.InputBufferLength = 0;
        IrpSp->Parameters.DeviceIoControl.OutputBufferLength = (ULONG)Bytes.size();
        return CallWithMdl(Tracked, (ULONG)Bytes.size());
    }
    // Sends Tracked with an MDL over the first Length bytes of its Buffer
    // (none for 0); the MDL is the test's, the IRP does not keep it.
    TrackedIrp& CallWithMdl(TrackedIrp& Tracked, ULONG Length) {
        if (Length != 0) {
            Tracked.Mdl = IoAllocateMdl(Tracked.Buffer.data(), Length, FALSE, FALSE, nullptr);
            EXPECT_NE(Tracked.Mdl, nullptr);
            MmBuildMdlForNonPagedPool(Tracked.Mdl);
            Tracked.Irp->MdlAddress = Tracked.Mdl;
        }
        Tracked.Returned = IoCallDriver(VolumeDevice, Tracked.Irp);
        Tracked.Irp->MdlAddress = nullptr;
        return Tracked;
    }
    bool DirectReplies = false;

    // IOCTL_FETCH_REQUEST (METHOD_OUT_DIRECT): Input in the system buffer,
    // the output behind an MDL of OutputLength bytes.
    TrackedIrp& Fetch(ULONG SerialNumber, ULONG InputLength, ULONG OutputLength) {
        TrackedIrp& Tracked = NewIrp(IRP_MJ_DEVICE_CONTROL);
        Tracked.Buffer.assign(std::max<ULONG>(OutputLength, 1), 0);
        Tracked.Input.assign(std::max<ULONG>(InputLength, 4), 0);
        std::memcpy(Tracked.Input.data(), &SerialNumber, sizeof(SerialNumber));
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Tracked.Irp);
        IrpSp->Parameters.DeviceIoControl.IoControlCode = IOCTL_FETCH_REQUEST;
        IrpSp->Parameters.DeviceIoControl.InputBufferLength = InputLength;
        IrpSp->Parameters.DeviceIoControl.OutputBufferLength = OutputLength;
        Tracked.Irp->AssociatedIrp.SystemBuffer = Tracked.Input.data();
        return CallWithMdl(Tracked, OutputLength);
    }

    // Delivers what is queued without the delivery thread.
    void Deliver() {
        TarvoDeliverRecords(&Dcb->ServiceWaitList, &Dcb->OutgoingRecordList, Dcb->BatchingEnabled);
    }

    // The serial numbers delivered into a wait, in order.
    static std::vector<ULONG> Serials(TrackedIrp& Wait) {
        std::vector<ULONG> Numbers;
        for (const EVENT_REQUEST& Record : DeliveredRecords(Wait)) {
            Numbers.push_back(Record.SerialNumber);
        }
        return Numbers;
    }

    // ------------------------------------------------------------------
    // The event log, as the insertion strings the driver wrote (a message
    // longer than one entry is joined back).

    static std::u16string LogText() {
        std::u16string Text;
        for (auto& Entry : hosted::eventlog::Entries()) {
            for (auto& Piece : Entry.Strings) {
                Text += Piece;
            }
        }
        return Text;
    }
    static bool Logged(const std::u16string& Message) {
        return LogText().find(Message) != std::u16string::npos;
    }

    // Entries on a queue, counted under its lock.
    static size_t QueueLength(PPENDING_QUEUE Queue) {
        size_t Count = 0;
        KIRQL OldIrql;
        KeAcquireSpinLock(&Queue->Lock, &OldIrql);
        for (PLIST_ENTRY Link = Queue->ListHead.Flink; Link != &Queue->ListHead;
             Link = Link->Flink) {
            ++Count;
        }
        KeReleaseSpinLock(&Queue->Lock, OldIrql);
        return Count;
    }

    PDRIVER_OBJECT Driver = nullptr;
    PTARVO_GLOBAL Global = nullptr;
    PDEVICE_OBJECT DiskDevice = nullptr;
    PDEVICE_OBJECT VolumeDevice = nullptr;
    PDCB Dcb = nullptr;
    PVCB Vcb = nullptr;
    HandMadeMount Mount;
    std::vector<std::unique_ptr<TrackedIrp>> Irps;
    std::mutex IrpsLock; // guards Irps: service and application threads make IRPs at once
};

} // namespace tarvo_test
