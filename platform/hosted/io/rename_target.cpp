// The target-directory open of a rename or link (hosted/rename_target.h):
// an open with SL_OPEN_TARGET_DIRECTORY through the ordinary open path, the
// file system told to open the parent of the name, then the check that it
// is on the same volume as the file being renamed.
#include "hosted/rename_target.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace hosted::io {

NTSTATUS OpenRenameTarget(PFILE_OBJECT Source, HANDLE RootDirectory, PUNICODE_STRING Name,
                          bool SourceIsDirectory, TargetDirectory* Target) {
    if (Source == nullptr || Name == nullptr || Target == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Target = TargetDirectory{};
    ULONG Attributes = OBJ_KERNEL_HANDLE;
    if (!(Source->Flags & FO_OPENED_CASE_SENSITIVE)) {
        Attributes |= OBJ_CASE_INSENSITIVE;
    }
    OBJECT_ATTRIBUTES ObjectAttributes;
    InitializeObjectAttributes(&ObjectAttributes, Name, Attributes, RootDirectory, nullptr);
    IO_STATUS_BLOCK Iosb = {};
    OpenParameters P;
    P.DesiredAccess = (SourceIsDirectory ? FILE_ADD_SUBDIRECTORY : FILE_WRITE_DATA) | SYNCHRONIZE;
    P.ObjectAttributes = &ObjectAttributes;
    P.IoStatusBlock = &Iosb;
    P.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
    P.Disposition = FILE_OPEN;
    P.CreateOptions = FILE_OPEN_FOR_BACKUP_INTENT;
    P.Options = IO_NO_PARAMETER_CHECKING | IO_OPEN_TARGET_DIRECTORY | IO_FORCE_ACCESS_CHECK;
    P.Mode = KernelMode;
    HANDLE Handle = nullptr;
    NTSTATUS Status = OpenFile(&Handle, P);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PVOID Body = nullptr;
    ACCESS_MASK Granted;
    Status = hosted::ob::ReferenceByHandle(nullptr, Handle, &HostedFileType, &Body, &Granted);
    if (!NT_SUCCESS(Status)) {
        hosted::ob::CloseHandle(nullptr, Handle);
        return Status;
    }
    auto* FileObject = static_cast<PFILE_OBJECT>(Body);
    if (IoGetRelatedDeviceObject(FileObject) != IoGetRelatedDeviceObject(Source)) {
        ObfDereferenceObject(FileObject);
        hosted::ob::CloseHandle(nullptr, Handle);
        return STATUS_NOT_SAME_DEVICE;
    }
    Target->Handle = Handle;
    Target->FileObject = FileObject;
    Target->Information = Iosb.Information;
    return STATUS_SUCCESS;
}

void CloseRenameTarget(TargetDirectory* Target) {
    if (Target == nullptr || Target->Handle == nullptr) {
        return;
    }
    ObfDereferenceObject(Target->FileObject);
    hosted::ob::CloseHandle(nullptr, Target->Handle);
    *Target = TargetDirectory{};
}

} // namespace hosted::io
