// IRP_MJ_FILE_SYSTEM_CONTROL: routed by minor function (the mount-volume
// request the I/O manager sends, the user requests of applications and
// the service) and, for a user request, by control code. Nothing of it
// reaches the service: the driver answers the user controls itself, mostly
// by refusing them, hands the oplock controls to ops/oplock_request.cpp
// and the service's own three controls to ops/service_controls.cpp.
//
// The IRP is completed here, once, with the status and Information of its
// handler, unless the handler parked it (STATUS_PENDING) or handed it to
// the oplock package (the IRP pointer cleared). An expected exception out
// of a handler is turned into that same completion here, so the top-level
// dispatch never sees it and cannot complete the IRP a second time.
#include "core/dispatch.h"
#include "core/routes.h"
#include "mount/mount.h"
#include "ops/ops.h"
#include "platform/reparse.h"

namespace {

// User controls with a fixed answer: accepted without effect, or the
// answer of a volume that holds no reparse points.
struct FIXED_CONTROL_ANSWER {
    ULONG Code;
    NTSTATUS Status;
};

const FIXED_CONTROL_ANSWER TarvoFixedControlAnswers[] = {
    {FSCTL_LOCK_VOLUME, STATUS_SUCCESS},
    {FSCTL_UNLOCK_VOLUME, STATUS_SUCCESS},
    {FSCTL_IS_VOLUME_MOUNTED, STATUS_SUCCESS},
    {FSCTL_GET_REPARSE_POINT, STATUS_NOT_A_REPARSE_POINT},
};

// Standard controls the driver knows and does not implement (among them
// dismounting, marking the volume dirty, setting and deleting reparse
// points). Every other code is an invalid device request.
const ULONG TarvoUnimplementedControls[] = {
    0x90020, 0x9002C, 0x90030, 0x9003B, 0x9003C, 0x9004F, 0x90054, 0x90058, 0x90064, 0x90068,
    0x9006F, 0x90073, 0x90074, 0x90078, 0x90083, 0x9008F, 0x90098, 0x9009C, 0x900A0, 0x900A4,
    0x900AC, 0x900B3, 0x900BB, 0x900BC, 0x900C0, 0x900C4, 0x900D7, 0x900DB, 0x900DF, 0x900E3,
    0x900E7, 0x900EB, 0x900EF, 0x900F0, 0x900F4, 0x900F8, 0x900FC, 0x90100, 0x90117, 0x9013C,
    0x90194, 0x901AF, 0x940B7, 0x940CF, 0x980C8, 0x9C040, 0x9C104,
};

static_assert(sizeof(TarvoUnimplementedControls) / sizeof(TarvoUnimplementedControls[0]) == 47);

BOOLEAN IsUnimplementedControl(ULONG Code) {
    for (ULONG Known : TarvoUnimplementedControls) {
        if (Known == Code) {
            return TRUE;
        }
    }
    return FALSE;
}

const FIXED_CONTROL_ANSWER* FixedAnswerOf(ULONG Code) {
    for (const FIXED_CONTROL_ANSWER& Answer : TarvoFixedControlAnswers) {
        if (Answer.Code == Code) {
            return &Answer;
        }
    }
    return nullptr;
}

} // namespace

NTSTATUS TarvoUserFsRequest(PDEVICE_OBJECT DeviceObject, PIRP* IrpPointer, PULONG_PTR Information) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PIRP Irp = *IrpPointer;
    ULONG Code = IoGetCurrentIrpStackLocation(Irp)->Parameters.FileSystemControl.FsControlCode;
    if (TarvoIsOplockControl(Code)) {
        return TarvoOplockRequest(IrpPointer);
    }
    switch (Code) {
    case FSCTL_ACTIVATE_KEEPALIVE:
        return TarvoActivateKeepalive(Irp);
    case FSCTL_NOTIFY_PATH:
        return TarvoNotifyPath(Irp);
    case FSCTL_GET_FILE_SYSTEM_NAME:
        return TarvoGetFileSystemName(Irp, Information);
    default:
        break;
    }
    const FIXED_CONTROL_ANSWER* Answer = FixedAnswerOf(Code);
    if (Answer != nullptr) {
        return Answer->Status;
    }
    return IsUnimplementedControl(Code) ? STATUS_NOT_IMPLEMENTED : STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS TarvoDispatchFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS Status = STATUS_INVALID_PARAMETER;
    ULONG_PTR Information = 0;
    // Cleared once the oplock package owns the IRP.
    PIRP Held = Irp;
    SEH_TRY {
        switch (IrpSp->MinorFunction) {
        case IRP_MN_USER_FS_REQUEST:
            Status = TarvoUserFsRequest(DeviceObject, &Held, &Information);
            break;
        case IRP_MN_MOUNT_VOLUME:
            Status = TarvoMountVolume(DeviceObject, Irp);
            break;
        default:
            // Verify, load and kernel calls: nothing of this driver's.
            break;
        }
    }
    SEH_EXCEPT(TarvoExceptionFilter(GetExceptionInformation())) {
        // The statuses the top-level dispatch would give; an IRP the oplock
        // package already owns is the package's to complete.
        if (Held != nullptr) {
            Status = TarvoCompleteAfterException(DeviceObject, Held, GetExceptionCode());
            Held = nullptr;
        } else {
            Status = GetExceptionCode();
        }
    }
    SEH_END;
    if (Held != nullptr && Status != STATUS_PENDING) {
        TarvoCompleteIrp(Held, Status, Information);
    }
    return Status;
}
