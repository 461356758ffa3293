// The open path: a name resolved through the namespace and its links to a
// device, the device's state and security checked, a storage device's VPB
// mounted if needed so the open goes to the volume device, a file object
// made with the name left after the device, and IRP_MJ_CREATE sent with an
// IO_SECURITY_CONTEXT. A file system answering STATUS_REPARSE sends the
// open round again with the new name. On success the caller gets a handle
// (the file object's only reference); on failure the file object goes
// without cleanup or close, as nothing was opened.
#include <cstring>
#include <string>

#include "hosted/ecp.h"
#include "hosted/ke.h"
#include "hosted/process.h"
#include "hosted/security.h"
#include "internal.h"
#include "platform/reparse.h"

namespace hosted::io::internal {
namespace {

constexpr int MaximumReparses = 32;

// Rights that let a caller reach a device itself rather than a volume on it.
constexpr ACCESS_MASK DirectOpenRights = SYNCHRONIZE | FILE_READ_ATTRIBUTES | READ_CONTROL |
                                         ACCESS_SYSTEM_SECURITY | WRITE_OWNER | WRITE_DAC;

bool DeviceGoingAway(PDEVICE_OBJECT Device) {
    return (Device->DeviceObjectExtension->ExtensionFlags &
            (DOE_UNLOAD_PENDING | DOE_DELETE_PENDING | DOE_REMOVE_PENDING |
             DOE_REMOVE_PROCESSED)) != 0 ||
           (Device->Flags & DO_DEVICE_INITIALIZING) != 0;
}

// Attributes of OBJECT_ATTRIBUTES the object manager knows.
constexpr ULONG ValidObjectAttributes = 0x00001FF2;

// Options a directory open may carry beside FILE_DIRECTORY_FILE.
constexpr ULONG DirectoryOptions =
    FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT |
    FILE_WRITE_THROUGH | FILE_COMPLETE_IF_OPLOCKED | FILE_OPEN_FOR_BACKUP_INTENT |
    FILE_DELETE_ON_CLOSE | FILE_OPEN_FOR_FREE_SPACE_QUERY | FILE_OPEN_BY_FILE_ID |
    FILE_NO_COMPRESSION | FILE_OPEN_REPARSE_POINT | FILE_OPEN_REQUIRING_OPLOCK;

// The I/O manager's own checks of an open's parameters, made before any
// driver sees it: every invalid combination is STATUS_INVALID_PARAMETER.
NTSTATUS CheckCreateParameters(const OpenParameters& P) {
    ULONG Options = P.CreateOptions;
    if ((P.FileAttributes & ~FILE_ATTRIBUTE_VALID_FLAGS) != 0 ||
        (P.ShareAccess & ~FILE_SHARE_VALID_FLAGS) != 0 ||
        P.Disposition > FILE_MAXIMUM_DISPOSITION || (Options & ~FILE_VALID_OPTION_FLAGS) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG Sync = Options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
    if (Sync == (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT) ||
        (Sync != 0 && !(P.DesiredAccess & SYNCHRONIZE))) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((Options & FILE_DELETE_ON_CLOSE) && !(P.DesiredAccess & DELETE)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Options & FILE_DIRECTORY_FILE) {
        if ((Options & ~DirectoryOptions) != 0 ||
            (P.Disposition != FILE_CREATE && P.Disposition != FILE_OPEN &&
             P.Disposition != FILE_OPEN_IF)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if ((Options & FILE_COMPLETE_IF_OPLOCKED) &&
        (Options & (FILE_RESERVE_OPFILTER | FILE_OPEN_REQUIRING_OPLOCK))) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((Options & FILE_RESERVE_OPFILTER) && (Options & FILE_OPEN_REQUIRING_OPLOCK)) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((Options & FILE_NO_INTERMEDIATE_BUFFERING) && (P.DesiredAccess & FILE_APPEND_DATA)) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((P.EaBuffer == nullptr) != (P.EaLength == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckParameters(const OpenParameters& P) {
    if (P.ObjectAttributes == nullptr || P.IoStatusBlock == nullptr) {
        return P.Mode == UserMode ? STATUS_ACCESS_VIOLATION : STATUS_INVALID_PARAMETER;
    }
    if (P.ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES) ||
        (P.ObjectAttributes->Attributes & ~ValidObjectAttributes) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A kernel caller may ask for no checks (IO_NO_PARAMETER_CHECKING);
    // user-mode callers always get them.
    if (P.Mode == UserMode || !(P.Options & IO_NO_PARAMETER_CHECKING)) {
        NTSTATUS Status = CheckCreateParameters(P);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
    }
    if (P.Mode == UserMode && !IsPlausibleUserBuffer(P.EaBuffer, P.EaLength)) {
        return STATUS_ACCESS_VIOLATION;
    }
    PUNICODE_STRING Name = P.ObjectAttributes->ObjectName;
    if (Name == nullptr || (Name->Length & 1) || Name->Length > Name->MaximumLength ||
        (Name->Length != 0 && Name->Buffer == nullptr)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return STATUS_SUCCESS;
}

// With FILE_OPEN_FOR_BACKUP_INTENT a caller holding the backup (restore)
// privilege is granted the rights it asks for that the privilege covers,
// before the file system's own check.
void GrantBackupIntent(ULONG CreateOptions, ACCESS_STATE& AccessState) {
    if (!(CreateOptions & FILE_OPEN_FOR_BACKUP_INTENT)) {
        return;
    }
    constexpr ACCESS_MASK BackupRights =
        READ_CONTROL | ACCESS_SYSTEM_SECURITY | FILE_GENERIC_READ | FILE_TRAVERSE;
    constexpr ACCESS_MASK RestoreRights = WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY |
                                          FILE_GENERIC_WRITE | FILE_ADD_FILE |
                                          FILE_ADD_SUBDIRECTORY | DELETE;
    ACCESS_MASK Covered = 0;
    if (AccessState.Flags & TOKEN_HAS_BACKUP_PRIVILEGE) {
        Covered |= BackupRights;
    }
    if (AccessState.Flags & TOKEN_HAS_RESTORE_PRIVILEGE) {
        Covered |= RestoreRights;
    }
    ACCESS_MASK Given = AccessState.RemainingDesiredAccess & Covered;
    AccessState.PreviouslyGrantedAccess |= Given;
    AccessState.RemainingDesiredAccess &= ~Given;
    AccessState.Flags |= SE_BACKUP_PRIVILEGES_CHECKED;
}

bool SetFileName(PFILE_OBJECT FileObject, const std::u16string& Name) {
    if (Name.empty()) {
        return true;
    }
    if (Name.size() * sizeof(WCHAR) > MAXUSHORT - sizeof(WCHAR)) {
        return false;
    }
    // From pool: a file system that reparses replaces the buffer with its own.
    auto* Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(
        NonPagedPool, (Name.size() + 1) * sizeof(WCHAR), POOL_TAG('I', 'o', 'N', 'm')));
    if (Buffer == nullptr) {
        return false;
    }
    Name.copy(Buffer, Name.size());
    Buffer[Name.size()] = 0;
    FileObject->FileName.Buffer = Buffer;
    FileObject->FileName.Length = (USHORT)(Name.size() * sizeof(WCHAR));
    FileObject->FileName.MaximumLength = (USHORT)(FileObject->FileName.Length + sizeof(WCHAR));
    return true;
}

std::u16string FromCounted(PCUNICODE_STRING Text) {
    if (Text == nullptr || Text->Buffer == nullptr) {
        return {};
    }
    return std::u16string(Text->Buffer, Text->Length / sizeof(WCHAR));
}

ULONG FileFlagsFor(ULONG CreateOptions) {
    ULONG Flags = 0;
    if (CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) {
        Flags |= FO_SYNCHRONOUS_IO;
    }
    if (CreateOptions & FILE_SYNCHRONOUS_IO_ALERT) {
        Flags |= FO_ALERTABLE_IO;
    }
    if (CreateOptions & FILE_NO_INTERMEDIATE_BUFFERING) {
        Flags |= FO_NO_INTERMEDIATE_BUFFERING;
    }
    if (CreateOptions & FILE_WRITE_THROUGH) {
        Flags |= FO_WRITE_THROUGH;
    }
    if (CreateOptions & FILE_SEQUENTIAL_ONLY) {
        Flags |= FO_SEQUENTIAL_ONLY;
    }
    if (CreateOptions & FILE_RANDOM_ACCESS) {
        Flags |= FO_RANDOM_ACCESS;
    }
    return Flags;
}

NTSTATUS CheckDeviceAccess(PDEVICE_OBJECT Device, ACCESS_MASK Desired, ACCESS_MASK* Granted) {
    if (Device->SecurityDescriptor == nullptr) {
        *Granted = Desired;
        return STATUS_SUCCESS;
    }
    return hosted::se::AccessCheck(Device->SecurityDescriptor, PsGetCurrentProcess(), Desired,
                                   *IoGetFileObjectGenericMapping(), Granted);
}

// Where one pass of the open leads: the named device, the file object that
// names are relative to, and the name left after the device.
struct Target {
    PDEVICE_OBJECT ParseDevice = nullptr; // referenced
    PFILE_OBJECT Related = nullptr;       // referenced
    std::u16string Remaining;
};

NTSTATUS Resolve(const OpenParameters& P, const std::u16string& Name, bool FirstPass, Target& T) {
    HANDLE Root = FirstPass ? P.ObjectAttributes->RootDirectory : nullptr;
    if (Root != nullptr) {
        NTSTATUS Status;
        ACCESS_MASK Ignored;
        T.Related = ReferenceFileByHandle(Root, P.Mode, &Ignored, &Status);
        if (T.Related == nullptr) {
            return Status;
        }
        // The name goes to the file system as given: a file object's
        // parse does not judge it (a file system refuses an absolute name
        // relative to a file with its own status).
        T.ParseDevice = T.Related->DeviceObject;
        ObfReferenceObject(T.ParseDevice);
        T.Remaining = Name;
        return STATUS_SUCCESS;
    }
    if (Name.empty() || Name[0] != u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    UNICODE_STRING Counted;
    Counted.Buffer = const_cast<PWSTR>(Name.data());
    Counted.Length = (USHORT)(Name.size() * sizeof(WCHAR));
    Counted.MaximumLength = Counted.Length;
    PVOID Body = nullptr;
    NTSTATUS Status = hosted::ob::ResolveName(&Counted, &Body, &T.Remaining);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (!IsDeviceObject(Body)) {
        ObfDereferenceObject(Body);
        return T.Remaining.empty() ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_OBJECT_PATH_NOT_FOUND;
    }
    T.ParseDevice = static_cast<PDEVICE_OBJECT>(Body);
    return STATUS_SUCCESS;
}

void Release(Target& T) {
    if (T.ParseDevice != nullptr) {
        ObfDereferenceObject(T.ParseDevice);
    }
    if (T.Related != nullptr) {
        ObfDereferenceObject(T.Related);
    }
    T = Target{};
}

// The name a mount point leads to: its substitute name followed by the part
// of the opened name the file system had not parsed yet.
bool MountPointTarget(PREPARSE_DATA_BUFFER Data, ULONG Tag, const std::u16string& Opened,
                      std::u16string& Out) {
    if (Data == nullptr || Tag != IO_REPARSE_TAG_MOUNT_POINT || Data->ReparseTag != Tag) {
        return false;
    }
    auto& Point = Data->MountPointReparseBuffer;
    size_t PathRoom = Data->ReparseDataLength >= 8 ? Data->ReparseDataLength - 8u : 0;
    if ((Point.SubstituteNameOffset & 1) || (Point.SubstituteNameLength & 1) ||
        size_t(Point.SubstituteNameOffset) + Point.SubstituteNameLength > PathRoom ||
        Point.SubstituteNameLength == 0 || (Data->Reserved & 1) ||
        Data->Reserved / sizeof(WCHAR) > Opened.size()) {
        return false;
    }
    Out.assign(Point.PathBuffer + Point.SubstituteNameOffset / sizeof(WCHAR),
               Point.SubstituteNameLength / sizeof(WCHAR));
    std::u16string Rest = Opened.substr(Opened.size() - Data->Reserved / sizeof(WCHAR));
    // A substitute name ending in a separator (a volume's "\??\Volume{...}\")
    // joins the rest of the name without doubling it.
    if (!Out.empty() && Out.back() == u'\\' && !Rest.empty() && Rest.front() == u'\\') {
        Rest.erase(0, 1);
    }
    Out += Rest;
    return true;
}

struct PassResult {
    NTSTATUS Status = STATUS_SUCCESS;
    PFILE_OBJECT FileObject = nullptr; // opened, referenced once
    ACCESS_MASK Granted = 0;
    IO_STATUS_BLOCK Iosb = {};
    std::u16string Reparse; // the name to open instead
};

// One pass: from a resolved target to an opened file object, or a failure,
// or a new name to open.
void OpenPass(const OpenParameters& P, Target& T, PassResult& R, const std::u16string& FullName,
              PSECURITY_DESCRIPTOR SecurityDescriptor) {
    PDEVICE_OBJECT Parse = T.ParseDevice;
    if (DeviceGoingAway(Parse)) {
        R.Status = STATUS_NO_SUCH_DEVICE;
        return;
    }
    if ((Parse->Flags & DO_EXCLUSIVE) && ReadAcquire(&Parse->ReferenceCount) != 0 &&
        T.Related == nullptr) {
        R.Status = STATUS_ACCESS_DENIED;
        return;
    }
    ACCESS_MASK Desired = P.DesiredAccess;
    bool MaximumAllowed = (Desired & MAXIMUM_ALLOWED) != 0;
    RtlMapGenericMask(&Desired, IoGetFileObjectGenericMapping());
    bool CheckAccess = P.Mode == UserMode || (P.Options & IO_FORCE_ACCESS_CHECK);

    ACCESS_MASK Granted = 0;
    bool DeviceChecked = false;
    if (CheckAccess && T.Related == nullptr &&
        (T.Remaining.empty() || (Parse->Characteristics & FILE_DEVICE_SECURE_OPEN))) {
        R.Status = CheckDeviceAccess(Parse, P.DesiredAccess, &Granted);
        if (!NT_SUCCESS(R.Status)) {
            return;
        }
        DeviceChecked = T.Remaining.empty();
    }

    PVPB Vpb = nullptr;
    PDEVICE_OBJECT Device = nullptr;
    bool Direct = false;
    if (T.Related != nullptr) {
        Vpb = T.Related->Vpb;
        Device = IoGetRelatedDeviceObject(T.Related);
    } else if (Parse->Vpb != nullptr &&
               !(T.Remaining.empty() && (Desired & ~DirectOpenRights) == 0 && !MaximumAllowed)) {
        R.Status = MountVolume(Parse);
        if (!NT_SUCCESS(R.Status)) {
            return;
        }
        Vpb = Parse->Vpb;
        if (CheckAccess && Vpb->DeviceObject->SecurityDescriptor != nullptr &&
            (Vpb->DeviceObject->Characteristics & FILE_DEVICE_SECURE_OPEN)) {
            ACCESS_MASK VolumeGranted;
            R.Status = CheckDeviceAccess(Vpb->DeviceObject, P.DesiredAccess, &VolumeGranted);
            if (!NT_SUCCESS(R.Status)) {
                return;
            }
        }
        Device = AttachedTop(Vpb->DeviceObject);
    } else {
        Direct = Parse->Vpb != nullptr;
        Device = AttachedTop(Parse);
    }

    PFILE_OBJECT FileObject = NewFileObject(&R.Status);
    if (FileObject == nullptr) {
        return;
    }
    FileExtra* Extra = ExtraOf(FileObject);
    FileObject->DeviceObject = Parse;
    FileObject->Vpb = Vpb;
    FileObject->Flags = FileFlagsFor(P.CreateOptions) | (Direct ? FO_DIRECT_DEVICE_OPEN : 0);
    if (!(P.ObjectAttributes->Attributes & OBJ_CASE_INSENSITIVE)) {
        FileObject->Flags |= FO_OPENED_CASE_SENSITIVE;
    }
    if (T.Related != nullptr) {
        FileObject->RelatedFileObject = T.Related;
        ObfReferenceObject(T.Related);
    }
    IncrementDeviceReference(Parse);
    Extra->CountedDevice = Parse;
    if (Vpb != nullptr) {
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&Vpb->ReferenceCount));
        Extra->CountedVpb = Vpb;
    }
    PIRP Irp = nullptr;
    if (SetFileName(FileObject, T.Remaining)) {
        Irp = AllocateIrp(Device->StackSize, true);
    }
    if (Irp == nullptr) {
        ObfDereferenceObject(FileObject);
        R.Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }

    ACCESS_STATE AccessState = {};
    SeCaptureSubjectContext(&AccessState.SubjectSecurityContext);
    AccessState.OriginalDesiredAccess = Desired;
    AccessState.Flags = hosted::se::AccessStateFlags(PsGetCurrentProcess());
    if (DeviceChecked) {
        AccessState.PreviouslyGrantedAccess = Granted;
    } else {
        AccessState.RemainingDesiredAccess = Desired;
        GrantBackupIntent(P.CreateOptions, AccessState);
    }
    AccessState.SecurityDescriptor = SecurityDescriptor;
    // What the open names and what kind of object it makes, as the object
    // manager hands them to the file system.
    UNICODE_STRING ObjectName;
    ObjectName.Buffer = const_cast<PWSTR>(FullName.data());
    ObjectName.Length = (USHORT)(FullName.size() * sizeof(WCHAR));
    ObjectName.MaximumLength = ObjectName.Length;
    AccessState.ObjectName = ObjectName;
    AccessState.ObjectTypeName = RTL_CONSTANT_STRING(u"File");
    IO_SECURITY_CONTEXT SecurityContext = {};
    SecurityContext.SecurityQos =
        static_cast<PSECURITY_QUALITY_OF_SERVICE>(P.ObjectAttributes->SecurityQualityOfService);
    SecurityContext.AccessState = &AccessState;
    SecurityContext.DesiredAccess = Desired;
    SecurityContext.FullCreateOptions = P.CreateOptions;

    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IrpHeader* Header = HeaderOf(Irp);
    Header->EcpList = P.EcpList;
    AssociateThread(Irp);
    Header->AlwaysWriteIosb = true;
    Irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    Irp->RequestorMode = P.Mode;
    Irp->UserEvent = &Done;
    Irp->UserIosb = &R.Iosb;
    Irp->Tail.Overlay.OriginalFileObject = FileObject;
    if (P.AllocationSize != nullptr) {
        Irp->Overlay.AllocationSize = *P.AllocationSize;
    }
    if (P.EaLength != 0) {
        void* Ea = ::operator new(P.EaLength);
        memcpy(Ea, P.EaBuffer, P.EaLength);
        Header->Owned.push_back(Ea);
        Irp->AssociatedIrp.SystemBuffer = Ea;
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MajorFunction = IRP_MJ_CREATE;
    Stack->FileObject = FileObject;
    if (!(P.ObjectAttributes->Attributes & OBJ_CASE_INSENSITIVE)) {
        Stack->Flags |= SL_CASE_SENSITIVE;
    }
    if (P.Options & IO_OPEN_TARGET_DIRECTORY) {
        Stack->Flags |= SL_OPEN_TARGET_DIRECTORY;
    }
    if (P.Options & IO_FORCE_ACCESS_CHECK) {
        Stack->Flags |= SL_FORCE_ACCESS_CHECK;
    }
    Stack->Parameters.Create.SecurityContext = &SecurityContext;
    Stack->Parameters.Create.Options = (P.Disposition << 24) | (P.CreateOptions & 0x00FFFFFF);
    Stack->Parameters.Create.FileAttributes =
        (USHORT)(P.FileAttributes & FILE_ATTRIBUTE_VALID_FLAGS);
    Stack->Parameters.Create.ShareAccess = (USHORT)P.ShareAccess;
    Stack->Parameters.Create.EaLength = P.EaLength;

    PublishUserCall(Irp);
    NoteRequest(Device, IRP_MJ_CREATE);
    PinIrp(Irp);
    NTSTATUS Status = IofCallDriver(Device, Irp);
    AwaitFinalStage(Irp, Status);
    UnpinIrp(Irp);
    if (Status == STATUS_PENDING) {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    }
    Status = R.Iosb.Status;
    SeReleaseSubjectContext(&AccessState.SubjectSecurityContext);

    if (Status == STATUS_REPARSE) {
        if (R.Iosb.Information == IO_REPARSE) {
            R.Reparse = FromCounted(&FileObject->FileName);
        } else if (!MountPointTarget(static_cast<PREPARSE_DATA_BUFFER>(Extra->ReparseData),
                                     (ULONG)R.Iosb.Information, FullName, R.Reparse)) {
            Status = STATUS_IO_REPARSE_TAG_NOT_HANDLED;
        }
    }
    if (Extra->ReparseData != nullptr) {
        ExFreePool(Extra->ReparseData);
        Extra->ReparseData = nullptr;
    }
    R.Status = Status;
    if (!NT_SUCCESS(Status) || Status == STATUS_REPARSE) {
        ObfDereferenceObject(FileObject);
        return;
    }
    Extra->Opened = true;
    FileObject->Flags |= FO_HANDLE_CREATED;
    R.Granted = AccessState.PreviouslyGrantedAccess | AccessState.RemainingDesiredAccess;
    if (MaximumAllowed && !DeviceChecked) {
        R.Granted |= FILE_ALL_ACCESS;
    }
    Extra->GrantedAccess = R.Granted;
    R.FileObject = FileObject;
}

} // namespace

NTSTATUS OpenFile(PHANDLE FileHandle, const OpenParameters& P) {
    if (FileHandle == nullptr) {
        return P.Mode == UserMode ? STATUS_ACCESS_VIOLATION : STATUS_INVALID_PARAMETER;
    }
    *FileHandle = nullptr;
    NTSTATUS Status = CheckParameters(P);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    ke::PreviousModeScope Mode(P.Mode);
    if (P.EcpList != nullptr && !hosted::fsrtl::IsEcpList(P.EcpList)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The creator's descriptor is captured into the kernel's own copy: the
    // file system never reads the caller's memory.
    PSECURITY_DESCRIPTOR Captured = nullptr;
    if (P.ObjectAttributes->SecurityDescriptor != nullptr) {
        Status = hosted::se::CaptureDescriptor(P.ObjectAttributes->SecurityDescriptor, &Captured);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
    }
    struct ReleaseCaptured {
        PSECURITY_DESCRIPTOR& D;
        ~ReleaseCaptured() { hosted::se::FreeDescriptor(D); }
    } ReleaseOnExit{Captured};
    std::u16string Name = FromCounted(P.ObjectAttributes->ObjectName);
    PassResult R;
    for (int Pass = 0;; ++Pass) {
        if (Pass > MaximumReparses) {
            return STATUS_REPARSE_POINT_NOT_RESOLVED;
        }
        Target T;
        Status = Resolve(P, Name, Pass == 0, T);
        if (!NT_SUCCESS(Status)) {
            Release(T);
            return Status;
        }
        R = PassResult{};
        OpenPass(P, T, R, Name, Captured);
        Release(T);
        if (R.Status != STATUS_REPARSE) {
            break;
        }
        Name = R.Reparse;
    }
    *P.IoStatusBlock = R.Iosb;
    if (!NT_SUCCESS(R.Status)) {
        return R.Status;
    }
    bool Kernel = (P.ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) && P.Mode == KernelMode;
    PEPROCESS Table = Kernel ? nullptr : CurrentHandleTable();
    Status = hosted::ob::InsertHandle(Table, R.FileObject, R.Granted, FileHandle);
    // The handle holds the file object now; without one the file object
    // goes, with cleanup and close, as the open did succeed.
    ObfDereferenceObject(R.FileObject);
    return NT_SUCCESS(Status) ? R.Status : Status;
}

} // namespace hosted::io::internal
