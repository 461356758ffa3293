// A mount's two devices with their DCB and VCB built by hand, as the mount
// request and the mount-volume request leave them, for suites and
// benchmarks that exercise the request channel without the mount road (no
// mount entry, no mount point, no VPB). The volume device can be given a
// name so that user-mode callers can open it. Destroy undoes Create; the
// caller stops the mount's threads and empties its queues first.
#pragma once

#include "channel/channel.h"
#include "core/driver.h"
#include "files/files.h"
#include "hosted/ke.h"
#include "hosted/kernel.h"
#include "platform/rtl.h"

namespace tarvo_test {

struct HandMadeMount {
    PDEVICE_OBJECT DiskDevice = nullptr;
    PDEVICE_OBJECT VolumeDevice = nullptr;
    PDCB Dcb = nullptr;
    PVCB Vcb = nullptr;
    UNICODE_STRING LinkName{};
    UNICODE_STRING VolumeName{};

    // STATUS_SUCCESS, or the status of the device creation that failed
    // (nothing is left behind then).
    NTSTATUS Create(PDRIVER_OBJECT Driver, PTARVO_GLOBAL Global,
                    const char16_t* VolumeDeviceName = nullptr) {
        NTSTATUS Status =
            IoCreateDevice(Driver, sizeof(DCB), nullptr, FILE_DEVICE_DISK, 0, FALSE, &DiskDevice);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        Dcb = (PDCB)DiskDevice->DeviceExtension;
        Dcb->Identifier.Type = TARVO_TAG_DCB;
        Dcb->Identifier.Size = sizeof(DCB);
        ExInitializeResourceLite(&Dcb->Resource);
        Dcb->Global = Global;
        Dcb->DriverObject = Driver;
        Dcb->DeviceObject = DiskDevice;
        TarvoInitializePendingQueue(&Dcb->AwaitingReplyList);
        TarvoInitializePendingQueue(&Dcb->ServiceWaitList);
        TarvoInitializePendingQueue(&Dcb->OutgoingRecordList);
        TarvoInitializePendingQueue(&Dcb->RedispatchList);
        RtlInitUnicodeString(&LinkName,
                             u"\\DosDevices\\Global\\Volume{01234567-89ab-cdef-0123-456789abcdef}");
        Dcb->SymbolicLinkName = &LinkName;
        Dcb->DeviceType = FILE_DEVICE_DISK;
        Dcb->VolumeDeviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
        KeInitializeEvent(&Dcb->TimeoutThreadStopEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&Dcb->TimeoutCheckEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&Dcb->ReleaseEvent, NotificationEvent, FALSE);
        Dcb->MountId = 7;
        Dcb->IrpTimeout = TARVO_DEFAULT_IRP_TIMEOUT_MS;
        IoInitializeRemoveLock(&Dcb->RemoveLock, TARVO_POOL_TAG, 0, 0);
        DiskDevice->Flags &= ~DO_DEVICE_INITIALIZING;

        PUNICODE_STRING Name = nullptr;
        if (VolumeDeviceName != nullptr) {
            RtlInitUnicodeString(&VolumeName, VolumeDeviceName);
            Name = &VolumeName;
        }
        Status = IoCreateDevice(Driver, sizeof(VCB), Name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE,
                                &VolumeDevice);
        if (!NT_SUCCESS(Status)) {
            ExDeleteResourceLite(&Dcb->Resource);
            IoDeleteDevice(DiskDevice);
            DiskDevice = nullptr;
            Dcb = nullptr;
            return Status;
        }
        Vcb = (PVCB)VolumeDevice->DeviceExtension;
        Vcb->Identifier.Type = TARVO_TAG_VCB;
        Vcb->Identifier.Size = sizeof(VCB);
        ExInitializeResourceLite(&Vcb->Resource);
        Vcb->DeviceObject = VolumeDevice;
        Vcb->Dcb = Dcb;
        InitializeListHead(&Vcb->FcbTable);
        InitializeListHead(&Vcb->DirNotifyList);
        InitializeListHead(&Vcb->FcbGarbageList);
        Vcb->Flags = TARVO_VCB_MOUNTED;
        Vcb->LogContext.IoObject = Driver;
        // Most users are about requests, not about the stuck-service
        // unmount; those that are clear it.
        Vcb->IsKeepaliveActive = TRUE;
        VolumeDevice->Flags &= ~DO_DEVICE_INITIALIZING;
        Dcb->Vcb = Vcb;

        hosted::ke::DeclareSpinLockOrder(&Dcb->ServiceWaitList.Lock, &Dcb->OutgoingRecordList.Lock);
        hosted::ke::DeclareSpinLockOrder(&Global->GlobalServiceWaitList.Lock,
                                         &Global->GlobalNoticeList.Lock);
        return STATUS_SUCCESS;
    }

    // Stops the delivery and time-out threads when they run.
    void StopThreads() {
        StopThread(&Dcb->TimeoutThreadStopEvent, &Dcb->TimeoutThread);
        StopThread(&Dcb->ReleaseEvent, &Dcb->DeliveryThread);
    }

    // Cancels what is parked and frees what was never delivered, as the
    // unmount and the device deletion do.
    void Drain() {
        TarvoCancelQueue(&Dcb->AwaitingReplyList);
        TarvoCancelQueue(&Dcb->ServiceWaitList);
        TarvoCancelQueue(&Dcb->RedispatchList);
        TarvoFreeRecordQueue(&Dcb->OutgoingRecordList);
        TarvoFreeRecordQueue(&Dcb->Global->GlobalNoticeList);
    }

    void Destroy() {
        if (Dcb == nullptr) {
            return;
        }
        // A close the I/O manager still owes the volume (the last reference
        // of a file object dropped by a final stage) goes out before the
        // devices do.
        hosted::io::WaitForDeferredWork();
        TarvoReleaseFcbTable(Vcb);
        ExDeleteResourceLite(&Vcb->Resource);
        ExDeleteResourceLite(&Dcb->Resource);
        IoDeleteDevice(VolumeDevice);
        IoDeleteDevice(DiskDevice);
        Dcb = nullptr;
        Vcb = nullptr;
    }

  private:
    static void StopThread(PKEVENT StopEvent, PETHREAD* Thread) {
        if (*Thread == nullptr) {
            return;
        }
        KeSetEvent(StopEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(*Thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(*Thread);
        *Thread = nullptr;
    }
};

} // namespace tarvo_test
