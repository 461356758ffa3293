// Routines the dispatch routes to that are not built yet. Each refuses with
// STATUS_INVALID_DEVICE_REQUEST the way its caller expects: major-function
// routines complete their IRP, device-control handlers leave the completion
// to TarvoDispatchDeviceControl. A subsystem that builds one of them deletes
// its entry here in the same change.
#include "core/dispatch.h"
#include "core/routes.h"
#include "mount/mount.h"
#include "channel/channel.h"
#include "ops/ops.h"

namespace {

NTSTATUS RefuseMajor(PIRP Irp) {
    TarvoCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

// Only the mount-volume request and the oplock controls are built; the
// caller of TarvoMountVolume completes the IRP with its status, the oplock
// package owns an oplock control's IRP once TarvoOplockRequest clears the
// pointer.
NTSTATUS TarvoDispatchFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    if (IrpSp->MinorFunction == IRP_MN_MOUNT_VOLUME) {
        NTSTATUS Status = TarvoMountVolume(DeviceObject, Irp);
        TarvoCompleteIrp(Irp, Status, 0);
        return Status;
    }
    if (IrpSp->MinorFunction == IRP_MN_USER_FS_REQUEST &&
        TarvoIsOplockControl(IrpSp->Parameters.FileSystemControl.FsControlCode)) {
        PIRP Held = Irp;
        NTSTATUS Status = TarvoOplockRequest(&Held);
        if (Held != nullptr) {
            TarvoCompleteIrp(Held, Status, 0);
        }
        return Status;
    }
    return RefuseMajor(Irp);
}
