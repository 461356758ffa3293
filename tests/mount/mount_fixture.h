// Fixture of the mount tests: boots the hosted kernel on the test clock
// (with its mount manager and system volume C:), loads the driver, and
// plays the service's part through the user-mode API from a service
// process: mount requests to the global device, releases on the volume or
// by mount point, disk device controls. It also reads what the driver left
// behind (names in the namespace, mount points, the event log) and drives
// deferred deletion. TearDown closes what the test opened, runs the
// deletion passes, unloads, shuts down and ends with the verifier's check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/protocol.h"
#include "core/driver.h"
#include "core/message_table.h"
#include "hosted/clock.h"
#include "hosted/eventlog.h"
#include "hosted/fault.h"
#include "hosted/kernel.h"
#include "hosted/mountmgr.h"
#include "hosted/object.h"
#include "hosted/process.h"
#include "hosted/user.h"
#include "hosted/verifier.h"
#include "core/routes.h"
#include "mount/mount.h"
#include "platform/rtl.h"
#include "support/side_thread.h"

namespace tarvo_mount_test {

inline constexpr const char16_t* DriverName = u"VantorQuillon";
inline constexpr const char16_t* DriverObjectName = u"\\Driver\\VantorQuillon";

// The base GUID of every test mount and its braced text.
inline constexpr GUID TestBaseGuid = {
    0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
inline const std::u16string TestGuidText = u"{01234567-89AB-CDEF-0123-456789ABCDEF}";

struct StartOutcome {
    NTSTATUS Status = 0;
    ULONG_PTR Information = 0;
    EVENT_START_RESULT Result{};

    bool Mounted() const {
        return Status == STATUS_SUCCESS && Result.Status == TARVO_START_MOUNTED;
    }
    // "\Volume{GUID}" of the result, as text.
    std::u16string DeviceName() const { return std::u16string(Result.DeviceName); }
    std::u16string DiskDeviceName() const { return u"\\Device" + DeviceName(); }
};

inline std::u16string Text(PCUNICODE_STRING String) {
    if (String == nullptr || String->Buffer == nullptr) {
        return u"";
    }
    return std::u16string(String->Buffer, String->Length / sizeof(WCHAR));
}

inline UNICODE_STRING Counted(const std::u16string& Text) {
    UNICODE_STRING String;
    String.Buffer = const_cast<PWCHAR>(Text.data());
    String.Length = (USHORT)(Text.size() * sizeof(WCHAR));
    String.MaximumLength = String.Length;
    return String;
}

// A request parked on a volume the way an operation parks it (an IRP of
// the test's own handed to TarvoQueueRequest), and what its completion
// reported.
struct ParkedRequest {
    PIRP Irp = nullptr;
    NTSTATUS Queued = 0;
    std::atomic<bool> Completed{false};
    NTSTATUS Status = 0;
    ULONG SerialNumber = 0;

    ~ParkedRequest() {
        if (Irp != nullptr && Completed) {
            IoFreeIrp(Irp);
        }
    }
    static NTSTATUS Record(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
        auto* Request = static_cast<ParkedRequest*>(Context);
        Request->Status = Irp->IoStatus.Status;
        Request->Completed = true;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

// What a kernel-mode request sent with SendControl came back with.
struct IrpOutcome {
    NTSTATUS Returned = 0;
    bool Completed = false;
    NTSTATUS Status = 0;
    ULONG_PTR Information = 0;
};

class MountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hosted::Boot();
        hosted::eventlog::RegisterMessageTable(DriverObjectName, TarvoMessageTable,
                                               TARVO_MESSAGE_COUNT);
        hosted::eventlog::Clear();
        ASSERT_EQ(hosted::LoadDriver(DriverName, DriverEntry, &Driver), STATUS_SUCCESS);
        Global = TarvoGetGlobal(Driver);
        ASSERT_NE(Global, nullptr);
        Service = hosted::ps::CreateProcess("service");
    }

    void TearDown() override {
        {
            hosted::ps::Attach As(Service);
            for (HANDLE Handle : Handles) {
                NtClose(Handle);
            }
        }
        Handles.clear();
        if (Driver != nullptr) {
            RunDeletionPasses();
        }
        hosted::ps::TerminateProcess(Service);
        hosted::ps::ReleaseProcess(Service);
        for (PEPROCESS Process : OtherProcesses) {
            hosted::ps::TerminateProcess(Process);
            hosted::ps::ReleaseProcess(Process);
        }
        if (Driver != nullptr) {
            hosted::UnloadDriver(Driver);
        }
        hosted::fault::Reset();
        hosted::Shutdown();
        EXPECT_EQ(hosted::verifier::Check(), "");
    }

    // A mount request for MountPoint with the test's base GUID.
    static EVENT_START_REQUEST MakeRequest(const std::u16string& MountPoint, ULONG Flags = 0) {
        EVENT_START_REQUEST Request;
        std::memset(&Request, 0, sizeof(Request));
        Request.InterfaceVersion = TARVO_INTERFACE_VERSION;
        Request.BaseGuid = TestBaseGuid;
        Request.Flags = Flags;
        std::copy(MountPoint.begin(), MountPoint.end(), Request.MountPoint);
        return Request;
    }

    // Opens Path for the calling process; the fixture closes it at the end
    // unless the test does.
    NTSTATUS Open(const std::u16string& Path, HANDLE* Handle,
                  ACCESS_MASK Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE) {
        UNICODE_STRING Name = Counted(Path);
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK IoStatus{};
        NTSTATUS Status = NtCreateFile(Handle, Access | SYNCHRONIZE, &Attributes, &IoStatus,
                                       nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                       FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (NT_SUCCESS(Status)) {
            Handles.push_back(*Handle);
        }
        return Status;
    }
    NTSTATUS Close(HANDLE Handle) {
        Handles.erase(std::remove(Handles.begin(), Handles.end(), Handle), Handles.end());
        return NtClose(Handle);
    }

    // A device control on an open handle, synchronous; Buffer is both the
    // input and the output, as a buffered control shares them.
    NTSTATUS Control(HANDLE Handle, ULONG Code, std::vector<UCHAR>& Buffer, ULONG InputLength,
                     ULONG OutputLength, ULONG_PTR* Information = nullptr) {
        IO_STATUS_BLOCK IoStatus{};
        IoStatus.Information = 0;
        NTSTATUS Status =
            NtDeviceIoControlFile(Handle, nullptr, nullptr, nullptr, &IoStatus, Code,
                                  InputLength != 0 ? Buffer.data() : nullptr, InputLength,
                                  OutputLength != 0 ? Buffer.data() : nullptr, OutputLength);
        if (Information != nullptr) {
            *Information = NT_SUCCESS(Status) || NT_WARNING(Status) ? IoStatus.Information : 0;
        }
        return Status;
    }

    HANDLE GlobalDevice() {
        if (GlobalHandle == nullptr) {
            hosted::ps::Attach As(Service);
            EXPECT_EQ(Open(TARVO_GLOBAL_DEVICE_LINK, &GlobalHandle), STATUS_SUCCESS);
        }
        return GlobalHandle;
    }

    // Sends a mount request of InputLength bytes with an output of
    // OutputLength bytes, from the service process (or Process).
    StartOutcome Start(const EVENT_START_REQUEST& Request,
                       ULONG InputLength = sizeof(EVENT_START_REQUEST),
                       ULONG OutputLength = sizeof(EVENT_START_RESULT),
                       PEPROCESS Process = nullptr) {
        StartOutcome Outcome;
        HANDLE Handle = GlobalDevice();
        PEPROCESS As = Process != nullptr ? Process : Service;
        HANDLE Own = nullptr;
        hosted::ps::Attach Attached(As);
        if (As != Service) {
            EXPECT_EQ(Open(TARVO_GLOBAL_DEVICE_LINK, &Own), STATUS_SUCCESS);
            Handle = Own;
        }
        std::vector<UCHAR> Buffer(
            std::max<size_t>(InputLength, std::max<size_t>(OutputLength, sizeof(Request))));
        std::memcpy(Buffer.data(), &Request, sizeof(Request));
        Outcome.Status = Control(Handle, IOCTL_EVENT_START, Buffer, InputLength, OutputLength,
                                 &Outcome.Information);
        std::memcpy(&Outcome.Result, Buffer.data(), sizeof(EVENT_START_RESULT));
        if (Own != nullptr) {
            Close(Own);
        }
        return Outcome;
    }

    // Opens the mounted volume (its disk device's name leads there through
    // the VPB) and keeps the handle.
    NTSTATUS OpenVolume(const StartOutcome& Mount, HANDLE* Handle) {
        hosted::ps::Attach As(Service);
        return Open(Mount.DiskDeviceName(), Handle);
    }

    // IOCTL_EVENT_RELEASE on the volume.
    NTSTATUS ReleaseVolume(const StartOutcome& Mount) {
        HANDLE Volume = nullptr;
        NTSTATUS Status = OpenVolume(Mount, &Volume);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        hosted::ps::Attach As(Service);
        std::vector<UCHAR> Buffer(8);
        Status = Control(Volume, IOCTL_EVENT_RELEASE, Buffer, 0, 0);
        Close(Volume);
        return Status;
    }

    // IOCTL_EVENT_RELEASE on the global device with a release record whose
    // fields may be forced.
    NTSTATUS ReleaseByName(const std::u16string& Name, std::optional<USHORT> Length = {},
                           std::optional<USHORT> MaximumLength = {},
                           std::optional<ULONG> InputLength = {}) {
        HANDLE Handle = GlobalDevice();
        std::vector<UCHAR> Buffer(4 + Name.size() * sizeof(WCHAR) + 1024, 0);
        USHORT NameBytes = (USHORT)(Name.size() * sizeof(WCHAR));
        USHORT L = Length.value_or(NameBytes);
        USHORT M = MaximumLength.value_or(NameBytes);
        std::memcpy(Buffer.data(), &L, 2);
        std::memcpy(Buffer.data() + 2, &M, 2);
        std::memcpy(Buffer.data() + 4, Name.data(), NameBytes);
        ULONG In = InputLength.value_or((ULONG)(4 + NameBytes));
        hosted::ps::Attach As(Service);
        return Control(Handle, IOCTL_EVENT_RELEASE, Buffer, In, 0);
    }

    // The deletion passes a released mount needs before its devices go:
    // the pass the deletion thread runs every 5 seconds, run here at once.
    void RunDeletionPasses(int Passes = TARVO_DELETION_MINIMUM_PASSES + 1) {
        for (int Pass = 0; Pass < Passes; ++Pass) {
            TarvoDeleteMarkedDevices(Global);
        }
    }

    // A mount whose volume never mounted has no road out: its delivery
    // thread, entry and disk device are taken down by hand.
    void TakeDownUnmounted(PDCB Dcb) {
        ASSERT_EQ(Dcb->Vcb, nullptr);
        TarvoStopDeliveryThread(Dcb);
        TarvoDeleteDeviceObject(Dcb);
        RunDeletionPasses();
    }

    // Runs Body on another thread while the test clock is moved on in 10 ms
    // steps whenever a thread waits on it: a driver-started unmount (the
    // armed keepalive's close among them) gives the service 10 ms of clock
    // time to take its notice. A Body that never returns ends the run with
    // the kernel call it is stuck in, not a hang.
    void WithClock(const std::function<void()>& Body) {
        // Counted before Body starts: Body may hold the global resource
        // (a mount replacing a drive does) while it waits on the clock, and
        // counting takes that resource.
        unsigned Baseline = BackgroundTimedWaiters();
        tarvo::testing::SideThread Worker(Body);
        auto Limit = std::chrono::steady_clock::now() + tarvo::testing::SideThreadHangGuard;
        while (!Worker.Done() && std::chrono::steady_clock::now() < Limit) {
            if (hosted::clock::TimedWaiters() > Baseline) {
                hosted::clock::AdvanceMs(10);
            }
            std::this_thread::yield();
        }
        Worker.Join();
    }

    // Threads of the driver that always sit in a wait with a timer: the
    // deletion thread, and each mounted volume's time-out thread.
    unsigned BackgroundTimedWaiters() {
        unsigned Count = 1;
        ExEnterCriticalRegionAndAcquireResourceExclusive(&Global->Resource);
        for (PLIST_ENTRY Link = Global->MountEntryList.Flink; Link != &Global->MountEntryList;
             Link = Link->Flink) {
            MountEntry* Entry = CONTAINING_RECORD(Link, MountEntry, Link);
            // Stopping a volume exchanges the pointer out on another thread.
            if (ReadPointerAcquire((PVOID volatile*)&Entry->Descriptor.Dcb->TimeoutThread) !=
                nullptr) {
                ++Count;
            }
        }
        ExReleaseResourceAndLeaveCriticalRegion(&Global->Resource);
        return Count;
    }

    // The DCB of a mounted disk device, by its name.
    PDCB DcbOf(const StartOutcome& Mount) {
        UNICODE_STRING Name;
        std::u16string Path = Mount.DiskDeviceName();
        Name = Counted(Path);
        PVOID Body = nullptr;
        if (!NT_SUCCESS(hosted::ob::LookupName(&Name, &Body))) {
            return nullptr;
        }
        PDCB Dcb = TarvoDcbFromDevice((PDEVICE_OBJECT)Body);
        ObDereferenceObject(Body);
        return Dcb;
    }

    // Every named object whose name or link target is Name.
    static bool NameExists(const std::u16string& Name) {
        for (auto& Entry : hosted::ob::ListNames()) {
            if (Entry.Name == Name) {
                return true;
            }
        }
        return false;
    }
    static std::u16string LinkTarget(const std::u16string& Name) {
        for (auto& Entry : hosted::ob::ListNames()) {
            if (Entry.Name == Name) {
                return Entry.Target;
            }
        }
        return u"";
    }
    size_t MountEntries() {
        size_t Count = 0;
        ExEnterCriticalRegionAndAcquireResourceExclusive(&Global->Resource);
        for (PLIST_ENTRY Link = Global->MountEntryList.Flink; Link != &Global->MountEntryList;
             Link = Link->Flink) {
            ++Count;
        }
        ExReleaseResourceAndLeaveCriticalRegion(&Global->Resource);
        return Count;
    }

    // The event log as the viewer shows it, one line per entry; a message
    // longer than an entry continues on the next line.
    static std::u16string LogText() {
        std::u16string All;
        for (auto& Entry : hosted::eventlog::Entries()) {
            All += hosted::eventlog::Render(Entry);
            All += u"\n";
        }
        return All;
    }
    // TRUE when Message (shorter than an entry) was logged.
    static bool Logged(const std::u16string& Message) {
        for (auto& Entry : hosted::eventlog::Entries()) {
            if (hosted::eventlog::Render(Entry).find(Message) != std::u16string::npos) {
                return true;
            }
        }
        return false;
    }
    static size_t CountLogged(const std::u16string& Message) {
        size_t Count = 0;
        for (auto& Entry : hosted::eventlog::Entries()) {
            if (hosted::eventlog::Render(Entry).find(Message) != std::u16string::npos) {
                ++Count;
            }
        }
        return Count;
    }

    // A buffered device control sent from kernel mode straight to Device,
    // Buffer being its system buffer; the IRP is the test's own and freed
    // here once completed.
    static IrpOutcome SendControl(PDEVICE_OBJECT Device, ULONG Code, std::vector<UCHAR>& Buffer,
                                  ULONG InputLength, ULONG OutputLength) {
        IrpOutcome Outcome;
        PIRP Irp = IoAllocateIrp(Device->StackSize, FALSE);
        EXPECT_NE(Irp, nullptr);
        if (Irp == nullptr) {
            return Outcome;
        }
        Irp->RequestorMode = KernelMode;
        Irp->AssociatedIrp.SystemBuffer = Buffer.empty() ? nullptr : Buffer.data();
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Irp);
        IrpSp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IrpSp->DeviceObject = Device;
        IrpSp->Parameters.DeviceIoControl.IoControlCode = Code;
        IrpSp->Parameters.DeviceIoControl.InputBufferLength = InputLength;
        IrpSp->Parameters.DeviceIoControl.OutputBufferLength = OutputLength;
        IoSetCompletionRoutine(Irp, RecordCompletion, &Outcome, TRUE, TRUE, TRUE);
        Outcome.Returned = IoCallDriver(Device, Irp);
        EXPECT_TRUE(Outcome.Completed) << "the control was left pending";
        if (Outcome.Completed) {
            IoFreeIrp(Irp);
        }
        return Outcome;
    }
    static NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
        auto* Outcome = static_cast<IrpOutcome*>(Context);
        Outcome->Completed = true;
        Outcome->Status = Irp->IoStatus.Status;
        Outcome->Information = Irp->IoStatus.Information;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Moves the test clock on in steps until Done holds, letting the
    // driver's threads run between steps (a step never exceeds the pause
    // the time-out thread takes for a sleep of the machine). FALSE when
    // Done never came within MaxSteps.
    bool AdvanceUntil(const std::function<bool()>& Done, uint64_t StepMs = 1000,
                      int MaxSteps = 200) {
        for (int Step = 0; Step < MaxSteps; ++Step) {
            if (Done()) {
                return true;
            }
            unsigned Baseline = BackgroundTimedWaiters();
            hosted::clock::AdvanceMs(StepMs);
            // Until the threads that woke are back in their waits (or the
            // thing waited for happened, which may end such a thread).
            for (int Spin = 0; Spin < 1000000; ++Spin) {
                std::this_thread::yield();
                if (Spin >= 1000 && (Spin % 64) == 0 &&
                    (hosted::clock::TimedWaiters() >= Baseline || Done())) {
                    break;
                }
            }
        }
        return Done();
    }

    // Parks a request of Major on the volume with a 176-byte record.
    static void Park(PDCB Dcb, UCHAR Major, ParkedRequest* Request) {
        PDEVICE_OBJECT Volume = Dcb->Vcb->DeviceObject;
        PIRP Irp = IoAllocateIrp(Volume->StackSize, FALSE);
        ASSERT_NE(Irp, nullptr);
        Request->Irp = Irp;
        Irp->RequestorMode = KernelMode;
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Irp);
        IrpSp->MajorFunction = Major;
        IrpSp->DeviceObject = Volume;
        IoSetCompletionRoutine(Irp, ParkedRequest::Record, Request, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(Irp);
        PEVENT_REQUEST Record = TarvoAllocateRequest(Dcb, Irp, TARVO_REQUEST_FIXED_SIZE, nullptr);
        ASSERT_NE(Record, nullptr);
        Request->Queued = TarvoQueueRequest(Volume, Irp, Record, 0);
        if (Request->Queued == STATUS_PENDING) {
            Request->SerialNumber = Dcb->SerialNumberCounter;
        }
    }

    PEPROCESS NewProcess(const char* Name) {
        PEPROCESS Process = hosted::ps::CreateProcess(Name);
        OtherProcesses.push_back(Process);
        return Process;
    }

    PDRIVER_OBJECT Driver = nullptr;
    PTARVO_GLOBAL Global = nullptr;
    PEPROCESS Service = nullptr;
    std::vector<PEPROCESS> OtherProcesses;
    HANDLE GlobalHandle = nullptr;
    std::vector<HANDLE> Handles;
};

} // namespace tarvo_mount_test
