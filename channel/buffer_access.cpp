// Request buffer access for answers the driver builds itself. The buffer of
// a request depends on its major function and transfer method; user-mode
// pointers (METHOD_NEITHER controls, security queries, unmapped directory
// listings) are probed before use, and a failed probe makes the helper
// return NULL so the handler answers as for a missing buffer.
#include "channel/buffer_access.h"

#include "core/dispatch.h"
#include "core/driver.h"
#include "platform/rtl.h"

namespace {

// The probe guards report through TarvoExceptionFilter like every other
// guard, but also accept the statuses a failed probe raises. The general
// filter leaves access violations and misalignment to the system (they mean
// a fault in the driver elsewhere), which here would turn a bad pointer from
// user mode into a crash instead of a refused request.
LONG TarvoProbeExceptionFilter(PEXCEPTION_POINTERS ExceptionPointers) {
    LONG Disposition = TarvoExceptionFilter(ExceptionPointers);
    if (Disposition == EXCEPTION_EXECUTE_HANDLER) {
        return Disposition;
    }
    NTSTATUS Code = ExceptionPointers->ExceptionRecord->ExceptionCode;
    if (Code == STATUS_ACCESS_VIOLATION || Code == STATUS_DATATYPE_MISALIGNMENT) {
        return EXCEPTION_EXECUTE_HANDLER;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

BOOLEAN IsControlMajor(UCHAR Major) {
    return Major == IRP_MJ_FILE_SYSTEM_CONTROL || Major == IRP_MJ_DEVICE_CONTROL;
}

// The control code of a file-system or device control.
ULONG ControlCodeOf(PIO_STACK_LOCATION IrpSp) {
    return IrpSp->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL
               ? IrpSp->Parameters.FileSystemControl.FsControlCode
               : IrpSp->Parameters.DeviceIoControl.IoControlCode;
}

BOOLEAN IsMethodNeitherControl(PIO_STACK_LOCATION IrpSp) {
    return IsControlMajor(IrpSp->MajorFunction) &&
           METHOD_FROM_CTL_CODE(ControlCodeOf(IrpSp)) == METHOD_NEITHER;
}

} // namespace

ULONG TarvoGetInputLength(PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    switch (IrpSp->MajorFunction) {
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        return IrpSp->Parameters.FileSystemControl.InputBufferLength;
    case IRP_MJ_DEVICE_CONTROL:
        return IrpSp->Parameters.DeviceIoControl.InputBufferLength;
    default:
        return 0;
    }
}

PVOID TarvoGetInputBuffer(PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PVOID Buffer = Irp->AssociatedIrp.SystemBuffer;
    if (IsMethodNeitherControl(IrpSp)) {
        Buffer = IrpSp->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL
                     ? IrpSp->Parameters.FileSystemControl.Type3InputBuffer
                     : IrpSp->Parameters.DeviceIoControl.Type3InputBuffer;
    }
    if (Irp->RequestorMode == UserMode && Buffer != nullptr &&
        Buffer != Irp->AssociatedIrp.SystemBuffer) {
        ULONG Length = TarvoGetInputLength(Irp);
        SEH_TRY {
            ProbeForRead(Buffer, Length, 1);
        }
        SEH_EXCEPT(TarvoProbeExceptionFilter(GetExceptionInformation())) {
            Buffer = nullptr;
        }
        SEH_END;
    }
    return Buffer;
}

ULONG TarvoGetOutputLength(PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    switch (IrpSp->MajorFunction) {
    case IRP_MJ_QUERY_INFORMATION:
        return IrpSp->Parameters.QueryFile.Length;
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
        return IrpSp->Parameters.QueryVolume.Length;
    case IRP_MJ_DIRECTORY_CONTROL:
        return IrpSp->Parameters.QueryDirectory.Length;
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        return IrpSp->Parameters.FileSystemControl.OutputBufferLength;
    case IRP_MJ_DEVICE_CONTROL:
        return IrpSp->Parameters.DeviceIoControl.OutputBufferLength;
    case IRP_MJ_QUERY_SECURITY:
        return IrpSp->Parameters.QuerySecurity.Length;
    default:
        return 0;
    }
}

PVOID TarvoGetOutputBuffer(PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PVOID Buffer = Irp->AssociatedIrp.SystemBuffer;
    if (IsMethodNeitherControl(IrpSp) || IrpSp->MajorFunction == IRP_MJ_QUERY_SECURITY) {
        Buffer = Irp->UserBuffer;
    } else if (IrpSp->MajorFunction == IRP_MJ_DIRECTORY_CONTROL) {
        PMDL Mdl = Irp->MdlAddress;
        if (Mdl == nullptr) {
            Buffer = Irp->UserBuffer;
        } else if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
            Buffer = Mdl->MappedSystemVa;
        } else {
            Buffer = MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE,
                                                  NormalPagePriority | MdlNoExecuteFlag);
        }
    }
    if (Irp->RequestorMode == UserMode && Buffer != nullptr && Buffer == Irp->UserBuffer) {
        ULONG Length = TarvoGetOutputLength(Irp);
        SEH_TRY {
            ProbeForWrite(Buffer, Length, 1);
        }
        SEH_EXCEPT(TarvoProbeExceptionFilter(GetExceptionInformation())) {
            Buffer = nullptr;
        }
        SEH_END;
    }
    return Buffer;
}

PVOID TarvoPrepareOutput(PIRP Irp, ULONG Size, BOOLEAN Report) {
    PVOID Buffer = TarvoGetOutputBuffer(Irp);
    if (Buffer == nullptr) {
        return nullptr;
    }
    if (TarvoGetOutputLength(Irp) < Size) {
        Irp->IoStatus.Information = Report ? Size : 0;
        return nullptr;
    }
    RtlZeroMemory(Buffer, Size);
    Irp->IoStatus.Information = Size;
    return Buffer;
}

BOOLEAN TarvoAppendZeroes(PIRP Irp, ULONG Count, BOOLEAN Report) {
    PUCHAR Buffer = (PUCHAR)TarvoGetOutputBuffer(Irp);
    ULONG_PTR Used = Irp->IoStatus.Information;
    if (Buffer == nullptr) {
        return FALSE;
    }
    if ((ULONGLONG)TarvoGetOutputLength(Irp) >= (ULONGLONG)Used + Count) {
        RtlZeroMemory(Buffer + Used, Count);
        Irp->IoStatus.Information = Used + Count;
        return TRUE;
    }
    if (Report) {
        Irp->IoStatus.Information = Used + Count;
    }
    return FALSE;
}

BOOLEAN TarvoAppendString(PIRP Irp, PVOID Destination, PCUNICODE_STRING String, BOOLEAN Report,
                          BOOLEAN Partial) {
    PUCHAR Buffer = (PUCHAR)TarvoGetOutputBuffer(Irp);
    ULONG_PTR Used = Irp->IoStatus.Information;
    PUCHAR Dest = (PUCHAR)Destination;
    if (Buffer == nullptr || Dest < Buffer || Dest > Buffer + Used) {
        return FALSE;
    }
    ULONG Length = String->Length;
    if (Length == 0) {
        return TRUE;
    }

    ULONG_PTR Offset = Dest - Buffer;
    ULONG_PTR InAnswer = Used - Offset;
    ULONG OutputLength = TarvoGetOutputLength(Irp);
    // A string inside the answer so far fits unless the answer already
    // reports more than the buffer holds (a size needed, not bytes written).
    BOOLEAN Fits = InAnswer < Length ? TarvoAppendZeroes(Irp, (ULONG)(Length - InAnswer), Report)
                                     : (ULONGLONG)Offset + Length <= OutputLength;
    if (!Fits) {
        if (!Partial) {
            return FALSE;
        }
        // Whole characters only, and never past the buffer.
        Length = OutputLength > Offset ? (ULONG)((OutputLength - Offset) & ~(ULONG_PTR)1) : 0;
        Irp->IoStatus.Information = Offset + Length;
    }
    RtlCopyMemory(Dest, String->Buffer, Length);
    return Length == String->Length;
}
