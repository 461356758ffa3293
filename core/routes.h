// The routines the dispatch routes to that other subsystems build, declared
// once here so the routing tables can name them. Routines of a major
// function complete their IRP themselves (or return STATUS_PENDING);
// device-control handlers leave the completion to TarvoDispatchDeviceControl
// and only return the status (and set Information).
#pragma once

#include "core/control_blocks.h"

// Major functions (each completes its IRP).
NTSTATUS TarvoDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchQueryVolumeInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchSetVolumeInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchDirectoryControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchLock(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchQuerySecurity(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchSetSecurity(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Device-control handlers (TarvoDispatchDeviceControl completes the IRP).
NTSTATUS TarvoEventStart(PDEVICE_OBJECT DeviceObject, PIRP Irp);           // global
NTSTATUS TarvoGlobalEventRelease(PDEVICE_OBJECT DeviceObject, PIRP Irp);   // global
NTSTATUS TarvoDiskDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);    // disk device
NTSTATUS TarvoEventWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);            // volume
NTSTATUS TarvoReceiveReplies(PDEVICE_OBJECT DeviceObject, PIRP Irp);       // volume
NTSTATUS TarvoReceiveDirectReplies(PDEVICE_OBJECT DeviceObject, PIRP Irp); // volume
NTSTATUS TarvoEventRelease(PDEVICE_OBJECT DeviceObject, PIRP Irp);         // volume
NTSTATUS TarvoFetchFullRecord(PDEVICE_OBJECT DeviceObject, PIRP Irp);      // volume
NTSTATUS TarvoGetVolumeMetrics(PIRP Irp, PVCB Vcb);                        // volume
NTSTATUS TarvoReplyAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);         // volume
