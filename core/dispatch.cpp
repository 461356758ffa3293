// The entry of every I/O request: TarvoTopLevelDispatch sets up the thread
// state file systems need and turns expected exceptions into completed
// requests; TarvoDispatchMajor refuses requests for devices that are going
// away or read-only and routes the rest, by major function, to the routine
// of the subsystem that handles it.
#include "core/dispatch.h"

#include "core/routes.h"
#include "platform/dbg.h"
#include "platform/fsrtl.h"

namespace {

// Routing by major function; NULL entries are majors the driver never
// registered for.
PDRIVER_DISPATCH const MajorRoutes[IRP_MJ_MAXIMUM_FUNCTION + 1] = {
    TarvoDispatchCreate,                 // IRP_MJ_CREATE
    nullptr,                             // IRP_MJ_CREATE_NAMED_PIPE
    TarvoDispatchClose,                  // IRP_MJ_CLOSE
    TarvoDispatchRead,                   // IRP_MJ_READ
    TarvoDispatchWrite,                  // IRP_MJ_WRITE
    TarvoDispatchQueryInformation,       // IRP_MJ_QUERY_INFORMATION
    TarvoDispatchSetInformation,         // IRP_MJ_SET_INFORMATION
    nullptr,                             // IRP_MJ_QUERY_EA
    nullptr,                             // IRP_MJ_SET_EA
    TarvoDispatchFlush,                  // IRP_MJ_FLUSH_BUFFERS
    TarvoDispatchQueryVolumeInformation, // IRP_MJ_QUERY_VOLUME_INFORMATION
    TarvoDispatchSetVolumeInformation,   // IRP_MJ_SET_VOLUME_INFORMATION
    TarvoDispatchDirectoryControl,       // IRP_MJ_DIRECTORY_CONTROL
    TarvoDispatchFileSystemControl,      // IRP_MJ_FILE_SYSTEM_CONTROL
    TarvoDispatchDeviceControl,          // IRP_MJ_DEVICE_CONTROL
    nullptr,                             // IRP_MJ_INTERNAL_DEVICE_CONTROL
    TarvoDispatchShutdown,               // IRP_MJ_SHUTDOWN
    TarvoDispatchLock,                   // IRP_MJ_LOCK_CONTROL
    TarvoDispatchCleanup,                // IRP_MJ_CLEANUP
    nullptr,                             // IRP_MJ_CREATE_MAILSLOT
    TarvoDispatchQuerySecurity,          // IRP_MJ_QUERY_SECURITY
    TarvoDispatchSetSecurity,            // IRP_MJ_SET_SECURITY
    nullptr,                             // IRP_MJ_POWER
    nullptr,                             // IRP_MJ_SYSTEM_CONTROL
    nullptr,                             // IRP_MJ_DEVICE_CHANGE
    nullptr,                             // IRP_MJ_QUERY_QUOTA
    nullptr,                             // IRP_MJ_SET_QUOTA
    TarvoDispatchPnp,                    // IRP_MJ_PNP
};

// Requests that must still reach their handlers while a mount goes away:
// the handles' teardown, the mount's own controls, shutdown and PnP.
BOOLEAN IsAllowedOnUnusableDevice(UCHAR Major) {
    return Major == IRP_MJ_CLOSE || Major == IRP_MJ_FILE_SYSTEM_CONTROL ||
           Major == IRP_MJ_SHUTDOWN || Major == IRP_MJ_CLEANUP || Major == IRP_MJ_PNP;
}

BOOLEAN IsWriteOnReadOnlyDevice(PIO_STACK_LOCATION IrpSp) {
    switch (IrpSp->MajorFunction) {
    case IRP_MJ_WRITE:
    case IRP_MJ_SET_INFORMATION:
    case IRP_MJ_SET_EA:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_SET_VOLUME_INFORMATION:
    case IRP_MJ_SET_SECURITY:
        return TRUE;
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        return IrpSp->MinorFunction == IRP_MN_USER_FS_REQUEST &&
               IrpSp->Parameters.FileSystemControl.FsControlCode == FSCTL_MARK_VOLUME_DIRTY;
    default:
        return FALSE;
    }
}

} // namespace

NTSTATUS TarvoTopLevelDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS Status = STATUS_SUCCESS;
    BOOLEAN EnteredCriticalRegion = FALSE;
    BOOLEAN SetTopLevel = FALSE;

    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        KeEnterCriticalRegion();
        EnteredCriticalRegion = TRUE;
    }
    if (IoGetTopLevelIrp() == nullptr) {
        IoSetTopLevelIrp(Irp);
        SetTopLevel = TRUE;
    }

    SEH_TRY_FINALLY {
        SEH_TRY {
            Status = TarvoDispatchMajor(DeviceObject, Irp);
        }
        SEH_EXCEPT(TarvoExceptionFilter(GetExceptionInformation())) {
            Status = TarvoCompleteAfterException(DeviceObject, Irp, GetExceptionCode());
        }
        SEH_END;
    }
    SEH_FINALLY {
        if (SetTopLevel) {
            IoSetTopLevelIrp(nullptr);
        }
        if (EnteredCriticalRegion) {
            KeLeaveCriticalRegion();
        }
    }
    SEH_END_FINALLY;

    return Status;
}

NTSTATUS TarvoDispatchMajor(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    UCHAR Major = IrpSp->MajorFunction;

    if (!IsAllowedOnUnusableDevice(Major) && TarvoIsDeviceUnusable(DeviceObject)) {
        TarvoCompleteIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
        return STATUS_NO_SUCH_DEVICE;
    }
    if ((DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) && IsWriteOnReadOnlyDevice(IrpSp)) {
        TarvoCompleteIrp(Irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
        return STATUS_MEDIA_WRITE_PROTECTED;
    }

    PDRIVER_DISPATCH Route = Major <= IRP_MJ_MAXIMUM_FUNCTION ? MajorRoutes[Major] : nullptr;
    if (Route == nullptr) {
        TarvoCompleteIrpStatus(Irp, STATUS_DRIVER_INTERNAL_ERROR);
        return STATUS_DRIVER_INTERNAL_ERROR;
    }
    return Route(DeviceObject, Irp);
}

LONG TarvoExceptionFilter(PEXCEPTION_POINTERS ExceptionPointers) {
    NTSTATUS Code = ExceptionPointers->ExceptionRecord->ExceptionCode;
    DbgPrint("-------------------------------------------------------------\n");
    DbgPrint("Exception happends in Tarvo (code %xh):\n", Code);
    DbgPrint(".exr %p;.cxr %p;\n", ExceptionPointers->ExceptionRecord,
             ExceptionPointers->ContextRecord);
    DbgPrint("-------------------------------------------------------------\n");
    return FsRtlIsNtstatusExpected(Code) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

NTSTATUS TarvoCompleteAfterException(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                     NTSTATUS ExceptionCode) {
    if (Irp == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS Status = ExceptionCode;
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    if (Vcb == nullptr) {
        Status = STATUS_INVALID_PARAMETER;
    } else if (TarvoIsVolumeUnusable(Vcb)) {
        Status = STATUS_NO_SUCH_DEVICE;
    } else if (ExceptionCode == STATUS_PENDING) {
        return STATUS_PENDING;
    } else if (ExceptionCode == (NTSTATUS)0xFFFFFFFFu) {
        // The completion replaces -1; the caller is told what the IRP got.
        Status = STATUS_INVALID_PARAMETER;
    }
    TarvoCompleteIrp(Irp, Status, 0);
    return Status;
}

NTSTATUS TarvoDispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    TarvoCompleteIrp(Irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

NTSTATUS TarvoDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS Status = IrpSp->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS ? STATUS_NOT_IMPLEMENTED
                                                                            : STATUS_SUCCESS;
    TarvoCompleteIrpStatus(Irp, Status);
    return Status;
}
