// IOCTL_EVENT_REPLY_WAIT: a service thread's answers and its next wait in
// one request. The reply records in the input are applied as
// IOCTL_EVENT_REPLY applies them (replies.cpp); then the same IRP is parked
// as IOCTL_EVENT_WAIT parks it (park.cpp), and the system buffer, whose
// input has been read by then, receives the next records. One call and one
// IRP per round trip on the service's side instead of two.
#include "channel/channel.h"
#include "core/routes.h"

NTSTATUS TarvoReplyAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    if (IrpSp->Parameters.DeviceIoControl.InputBufferLength != 0) {
        NTSTATUS Status = TarvoReceiveReplies(DeviceObject, Irp);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
    }
    // A misuse that unmounts the volume leaves it unusable: the wait is
    // refused then.
    return TarvoEventWait(DeviceObject, Irp);
}
