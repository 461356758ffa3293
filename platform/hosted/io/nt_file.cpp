// Opening and closing from user mode and from the kernel: NtCreateFile,
// NtOpenFile, NtClose, and the kernel's ZwCreateFile, ZwOpenFile,
// IoCreateFile and IoCreateFileEx, all over the open path of open.cpp.
#include <cstring>

#include "hosted/ecp.h"
#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

// Brings the kernel's and the user's ways of opening a file down to one call, OpenFile, with the
// arguments packed into OpenParameters. The entry points differ mainly in mode: the Nt calls fix
// UserMode, the Zw calls KernelMode, and the IoCreateFile pair takes the thread's previous mode.
// Two helpers wrap an open in further work: one trades the handle for object pointers, the other
// builds a list of extra create parameters and frees it afterwards.
NTSTATUS Create(KPROCESSOR_MODE Mode, PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                ULONG Options, PECP_LIST EcpList = nullptr) {
    OpenParameters P;
    P.EcpList = EcpList;
    P.DesiredAccess = DesiredAccess;
    P.ObjectAttributes = ObjectAttributes;
    P.IoStatusBlock = IoStatusBlock;
    P.AllocationSize = AllocationSize;
    P.FileAttributes = FileAttributes;
    P.ShareAccess = ShareAccess;
    P.Disposition = Disposition;
    P.CreateOptions = CreateOptions;
    P.EaBuffer = EaBuffer;
    P.EaLength = EaLength;
    P.Options = Options;
    P.Mode = Mode;
    return OpenFile(FileHandle, P);
}

} // namespace

NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
    UserCall Returning("NtCreateFile");
    return Create(UserMode, FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock,
                  AllocationSize, FileAttributes, ShareAccess, CreateDisposition, CreateOptions,
                  EaBuffer, EaLength, 0);
}

// An open is a create with disposition FILE_OPEN, which fails if the file does not exist;
// allocation size, attributes and extended attributes have no meaning then and are passed empty.
NTSTATUS NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions) {
    UserCall Returning("NtOpenFile");
    return Create(UserMode, FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0,
                  ShareAccess, FILE_OPEN, OpenOptions, nullptr, 0, 0);
}

NTSTATUS NtClose(HANDLE Handle) {
    UserCall Returning("NtClose");
    hosted::ke::PreviousModeScope Mode(UserMode);
    // A user-mode caller may not close a kernel handle and gets the same status as for a handle
    // that does not exist.
    if (IsForeignKernelHandle(Handle, UserMode)) {
        return STATUS_INVALID_HANDLE;
    }
    return hosted::ob::CloseHandle(CurrentHandleTable(), Handle);
}

namespace {

// "file \Device\X" for the IRQL report of a kernel open.
std::string OpenedName(POBJECT_ATTRIBUTES ObjectAttributes) {
    // Each pointer is tested before the next is followed, since the report may be made for
    // arguments the open itself would refuse.
    if (ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr ||
        ObjectAttributes->ObjectName->Buffer == nullptr) {
        return "file";
    }
    // Length is in bytes and the string need not be terminated, so the character count is passed.
    // With two-byte characters \Device\X has Length 18, giving 9.
    return "file " + Narrow(ObjectAttributes->ObjectName->Buffer,
                            ObjectAttributes->ObjectName->Length / sizeof(WCHAR));
}

} // namespace

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
    // The report does not stop the open. The name is built only when there is something to report.
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwCreateFile", ObjectAttributes, OpenedName(ObjectAttributes),
                               PASSIVE_LEVEL, __builtin_return_address(0));
    }
    return Create(KernelMode, FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock,
                  AllocationSize, FileAttributes, ShareAccess, CreateDisposition, CreateOptions,
                  EaBuffer, EaLength, 0);
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwOpenFile", ObjectAttributes, OpenedName(ObjectAttributes),
                               PASSIVE_LEVEL, __builtin_return_address(0));
    }
    // Same fixed arguments as NtOpenFile, but in KernelMode.
    return Create(KernelMode, FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr,
                  0, ShareAccess, FILE_OPEN, OpenOptions, nullptr, 0, 0);
}

NTSTATUS IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                      ULONG CreateFileType, PVOID InternalParameters, ULONG Options) {
    // Only plain file creates are supported; the named pipe and mailslot types, which bring
    // InternalParameters, are refused.
    if (CreateFileType != CreateFileTypeNone || InternalParameters != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The mode follows the thread and not the fact that a driver is calling, so a driver running
    // in a user's system call opens with UserMode unless the previous mode was changed.
    return Create(ExGetPreviousMode(), FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock,
                  AllocationSize, FileAttributes, ShareAccess, Disposition, CreateOptions, EaBuffer,
                  EaLength, Options);
}

NTSTATUS IoCreateFileEx(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                        POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                        PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                        ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                        ULONG CreateFileType, PVOID InternalParameters, ULONG Options,
                        PIO_DRIVER_CREATE_CONTEXT DriverContext) {
    if (CreateFileType != CreateFileTypeNone || InternalParameters != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PECP_LIST EcpList = nullptr;
    // Without a context this behaves exactly like IoCreateFile.
    if (DriverContext != nullptr) {
        // The size must match exactly, and transactions and silos are refused, so that a caller
        // relying on them gets an error and not an open that ignored them.
        if (DriverContext->Size != sizeof(IO_DRIVER_CREATE_CONTEXT) ||
            DriverContext->TxnParameters != nullptr || DriverContext->SiloContext != nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // A hint asks for the open to go to a particular device in the stack, which is not
        // offered; it gets its own status because the argument itself is valid.
        if (DriverContext->DeviceObjectHint != nullptr) {
            return STATUS_NOT_SUPPORTED;
        }
        // The list is only passed along; this function does not free it.
        EcpList = DriverContext->ExtraCreateParameter;
    }
    return Create(ExGetPreviousMode(), FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock,
                  AllocationSize, FileAttributes, ShareAccess, Disposition, CreateOptions, EaBuffer,
                  EaLength, Options, EcpList);
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
    OBJECT_ATTRIBUTES Attributes;
    // OBJ_KERNEL_HANDLE goes with the NULL handle table used for the lookup and the close below.
    InitializeObjectAttributes(&Attributes, ObjectName, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK Iosb;
    HANDLE Handle = nullptr;
    // Sharing read, write and delete keeps this open from denying access to others.
    NTSTATUS Status = Create(KernelMode, &Handle, DesiredAccess, &Attributes, &Iosb, nullptr, 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE, nullptr, 0, 0);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PVOID Body = nullptr;
    ACCESS_MASK Granted;
    // Takes a reference of its own on the file object, which is what keeps it valid after the
    // handle is closed. The caller must drop it with ObDereferenceObject; the device object gets
    // no separate reference.
    Status = hosted::ob::ReferenceByHandle(nullptr, Handle, &HostedFileType, &Body, &Granted);
    if (NT_SUCCESS(Status)) {
        *FileObject = static_cast<PFILE_OBJECT>(Body);
        *DeviceObject = IoGetRelatedDeviceObject(*FileObject);
    }
    // Closed on success and failure alike, as the handle was only a way to the file object.
    hosted::ob::CloseHandle(nullptr, Handle);
    return Status;
}

// Copies each given parameter into a newly allocated one, collects them in a list and opens with
// that list in UserMode. The first failure ends the loop and the open is not attempted.
NTSTATUS hosted::user::CreateFileWithParameters(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                                POBJECT_ATTRIBUTES ObjectAttributes,
                                                PIO_STATUS_BLOCK IoStatusBlock,
                                                PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                                                ULONG ShareAccess, ULONG CreateDisposition,
                                                ULONG CreateOptions,
                                                const CreateParameter* Parameters, ULONG Count) {
    if (Count != 0 && Parameters == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PECP_LIST List = nullptr;
    NTSTATUS Status = FsRtlAllocateExtraCreateParameterList(0, &List);
    for (ULONG I = 0; NT_SUCCESS(Status) && I < Count; ++I) {
        const CreateParameter& Given = Parameters[I];
        // An empty parameter fails the whole call, not just its own entry; those already in the
        // list are freed with it at the end.
        if (Given.Context == nullptr || Given.Length == 0) {
            Status = STATUS_INVALID_PARAMETER;
            break;
        }
        PVOID Context = nullptr;
        Status = FsRtlAllocateExtraCreateParameter(&Given.Type, Given.Length, 0, nullptr,
                                                   POOL_TAG('U', 's', 'E', 'c'), &Context);
        if (!NT_SUCCESS(Status)) {
            break;
        }
        // The contents are copied, so the caller's memory does not have to outlast this call.
        memcpy(Context, Given.Context, Given.Length);
        // Marked before insertion, so a parameter never sits in the list without its user-mode
        // origin.
        hosted::fsrtl::MarkEcpFromUserMode(Context);
        Status = FsRtlInsertExtraCreateParameter(List, Context);
        if (!NT_SUCCESS(Status)) {
            // A parameter that was not inserted is not covered by freeing the list, so it is freed
            // here.
            FsRtlFreeExtraCreateParameter(Context);
            // Two entries of the same Type collide: with Count 2 and equal types the second
            // insertion fails, and the caller sees STATUS_INVALID_PARAMETER, not a status that
            // reads like a clash of file names.
            if (Status == STATUS_OBJECT_NAME_COLLISION) {
                Status = STATUS_INVALID_PARAMETER;
            }
        }
    }
    if (NT_SUCCESS(Status)) {
        Status = Create(UserMode, FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock,
                        AllocationSize, FileAttributes, ShareAccess, CreateDisposition,
                        CreateOptions, nullptr, 0, 0, List);
    }
    // The list stays this function's own even after a successful open. It is NULL only when its
    // allocation failed.
    if (List != nullptr) {
        FsRtlFreeExtraCreateParameterList(List);
    }
    return Status;
}
