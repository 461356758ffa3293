// The entry of every I/O request and the helpers every subsystem uses to
// finish one: the top-level dispatch with its refusal rules and routing, the
// device-control routing by block tag and control code, the exception
// filter, the completion helpers and the tests that tell whether a device or
// volume can still take requests.
#pragma once

#include "core/control_blocks.h"

// Registered for the 18 handled major functions. Enters a critical region,
// sets the top-level IRP and turns expected exceptions into completed IRPs.
NTSTATUS TarvoTopLevelDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Refuses requests for unusable or read-only devices and routes the rest by
// major function. Every path completes the IRP or returns STATUS_PENDING.
NTSTATUS TarvoDispatchMajor(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// IRP_MJ_DEVICE_CONTROL: routes by the extension's tag and the control
// code; handlers leave the completion to this routine.
NTSTATUS TarvoDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Device controls of the global device. Does not complete the IRP.
NTSTATUS TarvoGlobalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS TarvoDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Reports the exception on the debugger and accepts what
// FsRtlIsNtstatusExpected accepts.
LONG TarvoExceptionFilter(PEXCEPTION_POINTERS ExceptionPointers);
// Completes Irp after a handled exception with Information 0 and returns the
// status used.
NTSTATUS TarvoCompleteAfterException(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS ExceptionCode);

// The one place IRPs are completed. Nothing happens for a NULL IRP or for
// STATUS_PENDING (the IRP stays parked); 0xFFFFFFFF becomes
// STATUS_INVALID_PARAMETER.
void TarvoCompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
// The same, leaving IoStatus.Information as it is.
void TarvoCompleteIrpStatus(PIRP Irp, NTSTATUS Status);

// TRUE when the device object can no longer take requests: missing, without
// an extension, a releasing DCB, or being deleted or removed.
BOOLEAN TarvoIsDeviceGone(PDEVICE_OBJECT DeviceObject);
// TRUE when the volume's unmount has started or its disk device is gone;
// FALSE for NULL or a block that is not a VCB.
BOOLEAN TarvoIsVolumeUnusable(PVCB Vcb);
// Either of the two for a device object (a DCB leads to its VCB).
BOOLEAN TarvoIsDeviceUnusable(PDEVICE_OBJECT DeviceObject);
// TRUE while the volume behind the device (a DCB leads to its VCB) is
// mounted and its disk device's VPB, if any, says so.
BOOLEAN TarvoIsVolumeStillMounted(PDEVICE_OBJECT DeviceObject);
