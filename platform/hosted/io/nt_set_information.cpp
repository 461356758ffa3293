// Setting a file's information: NtSetInformationFile and ZwSetInformationFile.
// The I/O manager's own part comes first, as on Windows: the class must be
// one that can be set (by this caller: the classes that bypass access
// checks are for kernel callers), the buffer at least the class's record,
// and a user-mode caller's handle must have been granted the class's right.
// The buffer is copied to a system buffer and read from there. The position
// of a synchronous file object and its mode are the I/O manager's alone.
// A rename or link whose target is a full path or relative to a root
// directory gets the target's directory opened first (OpenRenameTarget),
// handed to the file system in Parameters.SetFile.FileObject and closed
// once the request is done; a bare name goes to the file system as it is.
#include "hosted/rename_target.h"
#include "hosted/user.h"
#include "internal.h"
#include "platform/information.h"

using namespace hosted::io::internal;

namespace {

struct SetClass {
    FILE_INFORMATION_CLASS Class;
    ULONG MinimumLength; // bytes of the class's record
    ACCESS_MASK Access;  // what a user-mode caller's handle needs
    bool KernelOnly;     // refused to user-mode callers
};

// The classes a caller may set. Every other class (queries, pipes and
// mailslots, which no file system here has) is STATUS_INVALID_INFO_CLASS.
constexpr SetClass SetClasses[] = {
    {FileBasicInformation, sizeof(FILE_BASIC_INFORMATION), FILE_WRITE_ATTRIBUTES, false},
    {FileRenameInformation, sizeof(FILE_RENAME_INFORMATION), DELETE, false},
    {FileLinkInformation, sizeof(FILE_LINK_INFORMATION), 0, false},
    {FileDispositionInformation, sizeof(FILE_DISPOSITION_INFORMATION), DELETE, false},
    {FilePositionInformation, sizeof(FILE_POSITION_INFORMATION), 0, false},
    {FileModeInformation, sizeof(ULONG), 0, false},
    {FileAllocationInformation, sizeof(FILE_ALLOCATION_INFORMATION), FILE_WRITE_DATA, false},
    {FileEndOfFileInformation, sizeof(FILE_END_OF_FILE_INFORMATION), FILE_WRITE_DATA, false},
    {FileValidDataLengthInformation, sizeof(FILE_VALID_DATA_LENGTH_INFORMATION), FILE_WRITE_DATA,
     false},
    {FileShortNameInformation, 2 * sizeof(ULONG), DELETE, false}, // FILE_NAME_INFORMATION
    {FileRenameInformationBypassAccessCheck, sizeof(FILE_RENAME_INFORMATION), 0, true},
    {FileLinkInformationBypassAccessCheck, sizeof(FILE_LINK_INFORMATION), 0, true},
    {FileDispositionInformationEx, sizeof(FILE_DISPOSITION_INFORMATION_EX), DELETE, false},
    {FileRenameInformationEx, sizeof(FILE_RENAME_INFORMATION), DELETE, false},
    {FileRenameInformationExBypassAccessCheck, sizeof(FILE_RENAME_INFORMATION), 0, true},
    {FileCaseSensitiveInformation, sizeof(ULONG), FILE_WRITE_ATTRIBUTES, false},
    {FileLinkInformationEx, sizeof(FILE_LINK_INFORMATION), 0, false},
    {FileLinkInformationExBypassAccessCheck, sizeof(FILE_LINK_INFORMATION), 0, true},
};

const SetClass* FindSetClass(FILE_INFORMATION_CLASS Class) {
    for (const SetClass& C : SetClasses) {
        if (C.Class == Class) {
            return &C;
        }
    }
    return nullptr;
}

bool IsRenameOrLink(FILE_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileRenameInformation:
    case FileLinkInformation:
    case FileRenameInformationBypassAccessCheck:
    case FileLinkInformationBypassAccessCheck:
    case FileRenameInformationEx:
    case FileRenameInformationExBypassAccessCheck:
    case FileLinkInformationEx:
    case FileLinkInformationExBypassAccessCheck:
        return true;
    default:
        return false;
    }
}

// The Ex forms carry flags where the plain ones have a BOOLEAN.
bool CarriesFlags(FILE_INFORMATION_CLASS Class) {
    return Class == FileRenameInformationEx || Class == FileRenameInformationExBypassAccessCheck ||
           Class == FileLinkInformationEx || Class == FileLinkInformationExBypassAccessCheck;
}

// Whether the file is a directory, asked of its file system as the
// target-directory open needs it. A file system that does not answer the
// standard query is taken to hold a plain file.
bool IsDirectory(PFILE_OBJECT File) {
    PDEVICE_OBJECT Device = IoGetRelatedDeviceObject(File);
    InternalCall Call;
    PIRP Irp = NewInternalIrp(Device, Call, false);
    if (Irp == nullptr) {
        return false;
    }
    FILE_STANDARD_INFORMATION Standard = {};
    Irp->Flags = IRP_SYNCHRONOUS_API;
    Irp->Tail.Overlay.OriginalFileObject = File;
    Irp->AssociatedIrp.SystemBuffer = &Standard;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MajorFunction = IRP_MJ_QUERY_INFORMATION;
    Stack->FileObject = File;
    Stack->Parameters.QueryFile.Length = sizeof(Standard);
    Stack->Parameters.QueryFile.FileInformationClass = FileStandardInformation;
    bool Directory = NT_SUCCESS(CallAndWait(Device, Irp, Call)) && Standard.Directory;
    // The query's completion signalled the synchronous file object as every
    // request on it does; the rename or link it serves has not even been
    // sent yet, and must not find its wait already over with the query's
    // status.
    if (File->Flags & FO_SYNCHRONOUS_IO) {
        KeClearEvent(&File->Event);
    }
    return Directory;
}

// The position of a synchronous file object: set here, never sent.
NTSTATUS SetPosition(Request& R, const FILE_POSITION_INFORMATION& Position,
                     PIO_STATUS_BLOCK IoStatusBlock) {
    LONGLONG Offset = Position.CurrentByteOffset.QuadPart;
    USHORT Sector = R.File->DeviceObject != nullptr ? R.File->DeviceObject->SectorSize : 0;
    if (Offset < 0 || ((R.File->Flags & FO_NO_INTERMEDIATE_BUFFERING) && Sector != 0 &&
                       (Offset & (Sector - 1)) != 0)) {
        return AbandonRequest(R, STATUS_INVALID_PARAMETER);
    }
    R.File->CurrentByteOffset.QuadPart = Offset;
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = 0;
    return AbandonRequest(R, STATUS_SUCCESS);
}

// The mode bits of a file object: write-through and sequential-only may
// change; the synchronous mode chosen at the open must be given as it is.
NTSTATUS SetMode(Request& R, ULONG Mode, PIO_STATUS_BLOCK IoStatusBlock) {
    constexpr ULONG Settable = FILE_WRITE_THROUGH | FILE_SEQUENTIAL_ONLY;
    constexpr ULONG Synchronous = FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT;
    ULONG Have = 0;
    if (R.File->Flags & FO_SYNCHRONOUS_IO) {
        Have = (R.File->Flags & FO_ALERTABLE_IO) ? FILE_SYNCHRONOUS_IO_ALERT
                                                 : FILE_SYNCHRONOUS_IO_NONALERT;
    }
    if ((Mode & ~(Settable | Synchronous)) != 0 || (Mode & Synchronous) != Have) {
        return AbandonRequest(R, STATUS_INVALID_PARAMETER);
    }
    R.File->Flags = (R.File->Flags & ~(FO_WRITE_THROUGH | FO_SEQUENTIAL_ONLY)) |
                    ((Mode & FILE_WRITE_THROUGH) ? FO_WRITE_THROUGH : 0) |
                    ((Mode & FILE_SEQUENTIAL_ONLY) ? FO_SEQUENTIAL_ONLY : 0);
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = 0;
    return AbandonRequest(R, STATUS_SUCCESS);
}

// A rename's or link's target, from the system buffer: the name must lie
// inside the buffer; a full path or a root directory gets the directory
// opened.
NTSTATUS PrepareTarget(Request& R, FILE_INFORMATION_CLASS Class, ULONG Length,
                       hosted::io::TargetDirectory* Target) {
    auto* Info = static_cast<PFILE_RENAME_INFORMATION>(R.Irp->AssociatedIrp.SystemBuffer);
    ULONGLONG End = (ULONGLONG)offsetof(FILE_RENAME_INFORMATION, FileName) + Info->FileNameLength;
    if (End > Length || Info->FileNameLength > MAXUSHORT - 1) {
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Parameters.SetFile.ReplaceIfExists =
        CarriesFlags(Class) ? (Info->Flags & FILE_RENAME_REPLACE_IF_EXISTS) != 0
                            : Info->ReplaceIfExists != FALSE;
    bool FullPath = Info->FileNameLength >= sizeof(WCHAR) && Info->FileName[0] == u'\\';
    if (!FullPath && Info->RootDirectory == nullptr) {
        return STATUS_SUCCESS; // a new name in the same directory: the file system's
    }
    UNICODE_STRING Name;
    Name.Buffer = Info->FileName;
    Name.Length = (USHORT)Info->FileNameLength;
    Name.MaximumLength = Name.Length;
    NTSTATUS Status = hosted::io::OpenRenameTarget(R.File, Info->RootDirectory, &Name,
                                                   IsDirectory(R.File), Target);
    if (NT_SUCCESS(Status)) {
        Stack->Parameters.SetFile.FileObject = Target->FileObject;
    }
    return Status;
}

NTSTATUS SetInformation(KPROCESSOR_MODE Mode, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                        PVOID Information, ULONG Length, FILE_INFORMATION_CLASS Class) {
    hosted::ke::PreviousModeScope Previous(Mode);
    const SetClass* C = FindSetClass(Class);
    if (C == nullptr || (C->KernelOnly && Mode == UserMode)) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length < C->MinimumLength) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Mode == UserMode && !IsPlausibleUserBuffer(Information, Length)) {
        return STATUS_ACCESS_VIOLATION;
    }
    Request R;
    NTSTATUS Status = BeginRequest(R, FileHandle, C->Access, 0, nullptr, nullptr, nullptr,
                                   IoStatusBlock, IRP_MJ_SET_INFORMATION, 0, Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = AttachSystemBuffer(R, Information, Length, nullptr, 0);
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    // From here on only the captured copy is read.
    PVOID Captured = R.Irp->AssociatedIrp.SystemBuffer;
    if (Class == FilePositionInformation && R.Synchronous) {
        return SetPosition(R, *static_cast<PFILE_POSITION_INFORMATION>(Captured), IoStatusBlock);
    }
    if (Class == FileModeInformation) {
        return SetMode(R, *static_cast<PULONG>(Captured), IoStatusBlock);
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Parameters.SetFile.Length = Length;
    Stack->Parameters.SetFile.FileInformationClass = Class;
    hosted::io::TargetDirectory Target;
    if (IsRenameOrLink(Class)) {
        Status = PrepareTarget(R, Class, Length, &Target);
        if (!NT_SUCCESS(Status)) {
            return AbandonRequest(R, Status);
        }
    } else if (Class == FileDispositionInformation || Class == FileDispositionInformationEx) {
        Stack->Parameters.SetFile.DeleteHandle = FileHandle;
    }
    Status = SubmitRequest(R, true);
    hosted::io::CloseRenameTarget(&Target);
    return Status;
}

} // namespace

NTSTATUS NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass) {
    UserCall Returning("NtSetInformationFile");
    return SetInformation(UserMode, FileHandle, IoStatusBlock, FileInformation, Length,
                          FileInformationClass);
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwSetInformationFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return SetInformation(KernelMode, FileHandle, IoStatusBlock, FileInformation, Length,
                          FileInformationClass);
}
