// Device and file-system controls: NtDeviceIoControlFile, NtFsControlFile
// and their kernel forms. The control code picks the transfer method:
// buffered (one system buffer of the larger length, the input copied in and
// the output copied back), direct (the input buffered, an MDL over the
// output), or neither (Type3InputBuffer and UserBuffer are the caller's own
// pointers, checked only by the driver's probes). Its access bits require
// read or write access on the handle.
#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

// Turns a control call into one IRP and sends it. The Nt and Zw entry points differ in mode, major
// function and entry checks, then share Control, which has BeginRequest check the handle, fills
// the driver's stack location, attaches the buffers by transfer method and submits. Once
// BeginRequest has succeeded, each failure has to leave through AbandonRequest, while a failure of
// BeginRequest itself is returned directly.
NTSTATUS Control(KPROCESSOR_MODE Mode, UCHAR Major, HANDLE FileHandle, HANDLE Event,
                 PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                 ULONG Code, PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                 ULONG OutputBufferLength) {
    // Lives until Control returns, so it covers the submission as well as the building of the
    // request.
    hosted::ke::PreviousModeScope Previous(Mode);
    // Bits 14 and 15 of the code hold the access it demands. For 0x226000, (Code >> 14) & 3 is 1,
    // FILE_READ_ACCESS, so the handle needs FILE_READ_DATA; 0 demands nothing.
    ULONG Access = (Code >> 14) & 3;
    ACCESS_MASK Required = ((Access & FILE_READ_ACCESS) ? FILE_READ_DATA : 0) |
                           ((Access & FILE_WRITE_ACCESS) ? FILE_WRITE_DATA : 0);
    Request R;
    NTSTATUS Status =
        BeginRequest(R, FileHandle, Required, 0, Event, ApcRoutine, ApcContext, IoStatusBlock,
                     Major, Major == IRP_MJ_FILE_SYSTEM_CONTROL ? IRP_MN_USER_FS_REQUEST : 0, Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // The next location is the one the driver will see as current once it is called, so the
    // parameters must be written before submission.
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    Stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    Stack->Parameters.DeviceIoControl.IoControlCode = Code;
    // Set for every method; the default case writes it again after AddUserBuffer, which may change
    // OutputBuffer.
    R.Irp->UserBuffer = OutputBuffer;
    switch (METHOD_FROM_CTL_CODE(Code)) {
    case METHOD_BUFFERED:
        Status =
            AttachSystemBuffer(R, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength);
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // No output is passed here, so the system buffer carries the input alone and the MDL below
        // carries the output.
        Status = AttachSystemBuffer(R, InputBuffer, InputBufferLength, nullptr, 0);
        if (NT_SUCCESS(Status)) {
            // The method is named from the driver's side: with METHOD_IN_DIRECT the driver reads
            // the second buffer, so its pages need only read access, while METHOD_OUT_DIRECT
            // writes it.
            Status = AttachMdl(R, OutputBuffer, OutputBufferLength,
                               METHOD_FROM_CTL_CODE(Code) == METHOD_IN_DIRECT ? IoReadAccess
                                                                              : IoWriteAccess);
        }
        break;
    default:
        // The driver probes these itself; valid ones are registered so the
        // probes pass, bogus ones are passed on as they are.
        AddUserBuffer(R, &InputBuffer, InputBufferLength, false);
        // The pointers go in by address and may come back changed, so Type3InputBuffer and
        // UserBuffer are stored only after both calls. Status keeps its success from BeginRequest.
        AddUserBuffer(R, &OutputBuffer, OutputBufferLength, true);
        Stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        R.Irp->UserBuffer = OutputBuffer;
        break;
    }
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    return SubmitRequest(R, false);
}

} // namespace

NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                               ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                               PVOID OutputBuffer, ULONG OutputBufferLength) {
    UserCall Returning("NtDeviceIoControlFile");
    return Control(UserMode, IRP_MJ_DEVICE_CONTROL, FileHandle, Event, ApcRoutine, ApcContext,
                   IoStatusBlock, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                   OutputBufferLength);
}

// The file-system major is also what makes Control set the minor function IRP_MN_USER_FS_REQUEST;
// device controls get 0.
NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                         PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode,
                         PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                         ULONG OutputBufferLength) {
    UserCall Returning("NtFsControlFile");
    return Control(UserMode, IRP_MJ_FILE_SYSTEM_CONTROL, FileHandle, Event, ApcRoutine, ApcContext,
                   IoStatusBlock, FsControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                   OutputBufferLength);
}

NTSTATUS ZwDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                               ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                               PVOID OutputBuffer, ULONG OutputBufferLength) {
    // A wrong IRQL is reported, not refused, and the call goes on. The return address is taken
    // here so that the report points at the caller of this function.
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwDeviceIoControlFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return Control(KernelMode, IRP_MJ_DEVICE_CONTROL, FileHandle, Event, ApcRoutine, ApcContext,
                   IoStatusBlock, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                   OutputBufferLength);
}

NTSTATUS ZwFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                         PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode,
                         PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                         ULONG OutputBufferLength) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwFsControlFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    // KernelMode is passed on to BeginRequest and held as the previous mode throughout.
    return Control(KernelMode, IRP_MJ_FILE_SYSTEM_CONTROL, FileHandle, Event, ApcRoutine,
                   ApcContext, IoStatusBlock, FsControlCode, InputBuffer, InputBufferLength,
                   OutputBuffer, OutputBufferLength);
}
