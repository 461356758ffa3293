// Fixture of the driver-core tests: boots the hosted kernel on the test
// clock with a chosen Windows version, loads the driver with its message
// table, builds a mount's DCB and VCB on hand-made devices when a test needs
// one, sends IRPs straight to a device, and at the end unloads, shuts down
// and checks the verifier.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/driver.h"
#include "core/message_table.h"
#include "hosted/debugger.h"
#include "hosted/eventlog.h"
#include "hosted/fault.h"
#include "hosted/kernel.h"
#include "hosted/verifier.h"
#include "platform/rtl.h"

namespace tarvo_test {

inline constexpr const char16_t* DriverName = u"VantorQuillon";
inline constexpr const char16_t* DriverObjectName = u"\\Driver\\VantorQuillon";

// What the installer does: hands the image's message table to the event log.
inline void RegisterDriverMessages() {
    hosted::eventlog::RegisterMessageTable(DriverObjectName, TarvoMessageTable,
                                           TARVO_MESSAGE_COUNT);
}

// A mount's two devices with their blocks, built by hand the way the mount
// request and the mount-volume request would leave them.
struct TestMount {
    PDEVICE_OBJECT DiskDevice = nullptr;
    PDEVICE_OBJECT VolumeDevice = nullptr;
    PDCB Dcb = nullptr;
    PVCB Vcb = nullptr;
    UNICODE_STRING MountPoint{};
    UNICODE_STRING DiskDeviceName{};
    UNICODE_STRING SymbolicLinkName{};
    UNICODE_STRING UNCName{};
};

inline void InitQueue(PPENDING_QUEUE Queue) {
    InitializeListHead(&Queue->ListHead);
    KeInitializeEvent(&Queue->NotEmpty, NotificationEvent, FALSE);
    KeInitializeSpinLock(&Queue->Lock);
}

// The outcome of an IRP sent with SendIrp.
struct IrpOutcome {
    NTSTATUS Returned = 0;     // what the dispatch routine returned
    bool Completed = false;    // the IRP was completed (not left pending)
    NTSTATUS Status = 0;       // its IoStatus.Status at completion
    ULONG_PTR Information = 0; // its IoStatus.Information at completion
    PIRP Irp = nullptr;        // the IRP (freed once completed; for comparisons only)
    // The completing thread's state: the top-level IRP and whether it was
    // inside a critical region.
    PIRP TopLevelIrpAtCompletion = nullptr;
    bool ApcsDisabledAtCompletion = false;
};

class CoreTest : public ::testing::Test {
  protected:
    // Overridden by tests that need another reported Windows version.
    virtual hosted::BootOptions Options() { return {}; }

    void SetUp() override {
        hosted::Boot(Options());
        RegisterDriverMessages();
        hosted::debugger::Clear();
        hosted::eventlog::Clear();
        if (LoadOnSetUp) {
            ASSERT_EQ(hosted::LoadDriver(DriverName, DriverEntry, &Driver), STATUS_SUCCESS);
            Global = TarvoGetGlobal(Driver);
            ASSERT_NE(Global, nullptr);
        }
    }

    void TearDown() override {
        for (auto& Mount : Mounts) {
            DestroyMount(*Mount);
        }
        Mounts.clear();
        if (Driver != nullptr) {
            hosted::UnloadDriver(Driver);
            Driver = nullptr;
        }
        hosted::fault::Reset();
        hosted::Shutdown();
        EXPECT_EQ(hosted::verifier::Check(), "");
    }

    // Builds a mounted volume: a disk device with a DCB, a volume device with
    // a VCB, linked both ways, flags as after the mount-volume request.
    TestMount& MakeMount(ULONG Characteristics = 0, BOOLEAN LockDebug = FALSE) {
        auto Mount = std::make_unique<TestMount>();
        RtlInitUnicodeString(&Mount->MountPoint, u"\\DosDevices\\X:");
        RtlInitUnicodeString(&Mount->DiskDeviceName,
                             u"\\Device\\Volume{d6cc17c5-1734-4085-bce7-964f1e9f5de9}");
        RtlInitUnicodeString(&Mount->SymbolicLinkName,
                             u"\\DosDevices\\Global\\Volume{d6cc17c5-1734-4085-bce7-964f1e9f5de9}");
        RtlInitUnicodeString(&Mount->UNCName, u"");

        EXPECT_EQ(IoCreateDevice(Driver, sizeof(DCB), nullptr, FILE_DEVICE_DISK, Characteristics,
                                 FALSE, &Mount->DiskDevice),
                  STATUS_SUCCESS);
        PDCB Dcb = (PDCB)Mount->DiskDevice->DeviceExtension;
        Dcb->Identifier.Type = TARVO_TAG_DCB;
        Dcb->Identifier.Size = sizeof(DCB);
        ExInitializeResourceLite(&Dcb->Resource);
        Dcb->Global = Global;
        Dcb->DriverObject = Driver;
        Dcb->DeviceObject = Mount->DiskDevice;
        InitQueue(&Dcb->AwaitingReplyList);
        InitQueue(&Dcb->ServiceWaitList);
        InitQueue(&Dcb->OutgoingRecordList);
        InitQueue(&Dcb->RedispatchList);
        Dcb->MountPoint = &Mount->MountPoint;
        Dcb->DiskDeviceName = &Mount->DiskDeviceName;
        Dcb->SymbolicLinkName = &Mount->SymbolicLinkName;
        Dcb->UNCName = &Mount->UNCName;
        Dcb->DeviceType = FILE_DEVICE_DISK;
        Dcb->VolumeDeviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
        Dcb->DeviceCharacteristics = Characteristics;
        KeInitializeEvent(&Dcb->TimeoutThreadStopEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&Dcb->TimeoutCheckEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&Dcb->ReleaseEvent, NotificationEvent, FALSE);
        Dcb->MountId = 1;
        Dcb->IrpTimeout = 15000;
        IoInitializeRemoveLock(&Dcb->RemoveLock, TARVO_POOL_TAG, 0, 0);
        Dcb->LockDebugEnabled = LockDebug;
        Mount->DiskDevice->Flags &= ~DO_DEVICE_INITIALIZING;

        EXPECT_EQ(IoCreateDevice(Driver, sizeof(VCB), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM,
                                 Characteristics, FALSE, &Mount->VolumeDevice),
                  STATUS_SUCCESS);
        PVCB Vcb = (PVCB)Mount->VolumeDevice->DeviceExtension;
        Vcb->Identifier.Type = TARVO_TAG_VCB;
        Vcb->Identifier.Size = sizeof(VCB);
        ExInitializeFastMutex(&Vcb->HeaderMutex);
        FsRtlSetupAdvancedHeader(&Vcb->VolumeFileHeader, &Vcb->HeaderMutex);
        ExInitializeResourceLite(&Vcb->Resource);
        Vcb->DeviceObject = Mount->VolumeDevice;
        Vcb->Dcb = Dcb;
        InitializeListHead(&Vcb->FcbTable);
        InitializeListHead(&Vcb->DirNotifyList);
        InitializeListHead(&Vcb->FcbGarbageList);
        Vcb->Flags = TARVO_VCB_MOUNTED;
        Vcb->LogContext.IoObject = Driver;
        Vcb->LogContext.MajorFunctionCode = 0;
        Vcb->FcbAddressMask = ~0ull;
        Mount->VolumeDevice->Flags &= ~DO_DEVICE_INITIALIZING;
        Dcb->Vcb = Vcb;

        Mount->Dcb = Dcb;
        Mount->Vcb = Vcb;
        Mounts.push_back(std::move(Mount));
        return *Mounts.back();
    }

    static void DestroyMount(TestMount& Mount) {
        ExDeleteResourceLite(&Mount.Vcb->Resource);
        ExDeleteResourceLite(&Mount.Dcb->Resource);
        IoDeleteDevice(Mount.VolumeDevice);
        IoDeleteDevice(Mount.DiskDevice);
    }

    // Sends an IRP of Major/Minor to Device through the driver's dispatch
    // table, after Setup has filled its stack location and buffers.
    // With Via, the IRP goes to that routine instead of the dispatch table
    // (for majors the driver does not register, or a device whose own
    // fields would stop the I/O manager).
    IrpOutcome SendIrp(PDEVICE_OBJECT Device, UCHAR Major, UCHAR Minor,
                       const std::function<void(PIRP, PIO_STACK_LOCATION)>& Setup = {},
                       PDRIVER_DISPATCH Via = nullptr) {
        IrpOutcome Outcome;
        PIRP Irp = IoAllocateIrp(Device->StackSize, FALSE);
        EXPECT_NE(Irp, nullptr);
        if (Irp == nullptr) {
            return Outcome;
        }
        Outcome.Irp = Irp;
        Irp->RequestorMode = KernelMode;
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Irp);
        IrpSp->MajorFunction = Major;
        IrpSp->MinorFunction = Minor;
        IrpSp->DeviceObject = Device;
        if (Setup) {
            Setup(Irp, IrpSp);
        }
        IoSetCompletionRoutine(Irp, RecordCompletion, &Outcome, TRUE, TRUE, TRUE);
        if (Via != nullptr) {
            IoSetNextIrpStackLocation(Irp);
            Outcome.Returned = Via(Device, Irp);
        } else {
            Outcome.Returned = IoCallDriver(Device, Irp);
        }
        if (Outcome.Completed) {
            IoFreeIrp(Irp);
        } else {
            ADD_FAILURE() << "the IRP was left pending (returned 0x" << std::hex << Outcome.Returned
                          << ")";
        }
        return Outcome;
    }

    // A device control with a METHOD_BUFFERED-style system buffer.
    IrpOutcome SendDeviceControl(PDEVICE_OBJECT Device, ULONG Code, PVOID Buffer, ULONG InputLength,
                                 ULONG OutputLength, PFILE_OBJECT FileObject = nullptr,
                                 PDRIVER_DISPATCH Via = nullptr) {
        return SendIrp(
            Device, IRP_MJ_DEVICE_CONTROL, 0,
            [&](PIRP Irp, PIO_STACK_LOCATION IrpSp) {
                Irp->AssociatedIrp.SystemBuffer = Buffer;
                IrpSp->Parameters.DeviceIoControl.IoControlCode = Code;
                IrpSp->Parameters.DeviceIoControl.InputBufferLength = InputLength;
                IrpSp->Parameters.DeviceIoControl.OutputBufferLength = OutputLength;
                IrpSp->FileObject = FileObject;
            },
            Via);
    }

    static NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
        auto* Outcome = static_cast<IrpOutcome*>(Context);
        Outcome->Completed = true;
        Outcome->Status = Irp->IoStatus.Status;
        Outcome->Information = Irp->IoStatus.Information;
        Outcome->TopLevelIrpAtCompletion = IoGetTopLevelIrp();
        Outcome->ApcsDisabledAtCompletion = KeAreApcsDisabled();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Every debugger line printed so far, in order.
    static std::vector<std::string> DebuggerLines() {
        std::vector<std::string> Lines;
        for (auto& Line : hosted::debugger::Output()) {
            Lines.push_back(Line.Text);
        }
        return Lines;
    }

    // The rendered text of every event-log entry so far, in order.
    static std::vector<std::u16string> RenderedLog() {
        std::vector<std::u16string> Texts;
        for (auto& Entry : hosted::eventlog::Entries()) {
            Texts.push_back(hosted::eventlog::Render(Entry));
        }
        return Texts;
    }

    bool LoadOnSetUp = true;
    PDRIVER_OBJECT Driver = nullptr;
    PTARVO_GLOBAL Global = nullptr;
    std::vector<std::unique_ptr<TestMount>> Mounts;
};

} // namespace tarvo_test
