// Volume information: NtQueryVolumeInformationFile, NtSetVolumeInformationFile
// and their kernel forms. The I/O manager's part, as on Windows:
// the class must be one that can be queried (or set), the buffer at least
// the class's fixed record (STATUS_INFO_LENGTH_MISMATCH), and a set needs
// FILE_WRITE_DATA on a user-mode caller's handle. The device class is
// answered here from the device the file was opened on, never sent; a
// label set whose VolumeLabelLength passes the end of its buffer is
// refused before the file system sees it. Everything else goes to the
// file system of the volume, buffered.
#include <cstring>

#include "hosted/user.h"
#include "internal.h"
#include "platform/information.h"

using namespace hosted::io::internal;

namespace {

struct VolumeClass {
    FS_INFORMATION_CLASS Class;
    ULONG QueryLength; // minimum bytes of a query; 0: cannot be queried
    ULONG SetLength;   // minimum bytes of a set; 0: cannot be set
};

constexpr VolumeClass VolumeClasses[] = {
    {FileFsVolumeInformation, sizeof(FILE_FS_VOLUME_INFORMATION), 0},
    {FileFsLabelInformation, 0, sizeof(FILE_FS_LABEL_INFORMATION)},
    {FileFsSizeInformation, sizeof(FILE_FS_SIZE_INFORMATION), 0},
    {FileFsDeviceInformation, sizeof(FILE_FS_DEVICE_INFORMATION), 0},
    {FileFsAttributeInformation, sizeof(FILE_FS_ATTRIBUTE_INFORMATION), 0},
    {FileFsControlInformation, 48, 48}, // FILE_FS_CONTROL_INFORMATION
    {FileFsFullSizeInformation, sizeof(FILE_FS_FULL_SIZE_INFORMATION), 0},
    {FileFsObjectIdInformation, 64, 64}, // FILE_FS_OBJECTID_INFORMATION
    {FileFsVolumeFlagsInformation, sizeof(ULONG), sizeof(ULONG)},
    {FileFsSectorSizeInformation, sizeof(FILE_FS_SECTOR_SIZE_INFORMATION), 0},
    {FileFsDataCopyInformation, sizeof(ULONG), 0},
    {FileFsMetadataSizeInformation, 24, 0}, // FILE_FS_METADATA_SIZE_INFORMATION
    {FileFsFullSizeInformationEx, 88, 0},   // FILE_FS_FULL_SIZE_INFORMATION_EX
};

const VolumeClass* FindVolumeClass(FS_INFORMATION_CLASS Class) {
    for (const VolumeClass& C : VolumeClasses) {
        if (C.Class == Class) {
            return &C;
        }
    }
    return nullptr;
}

// The device class: the type and characteristics of the device the file
// was opened on, marked mounted while a file system has its volume.
NTSTATUS AnswerDevice(Request& R, PVOID Buffer, PIO_STATUS_BLOCK IoStatusBlock) {
    PDEVICE_OBJECT Device = R.File->DeviceObject;
    FILE_FS_DEVICE_INFORMATION Answer = {};
    Answer.DeviceType = Device->DeviceType;
    Answer.Characteristics = Device->Characteristics;
    if (Device->Vpb != nullptr && (Device->Vpb->Flags & VPB_MOUNTED)) {
        Answer.Characteristics |= FILE_DEVICE_IS_MOUNTED;
    }
    memcpy(Buffer, &Answer, sizeof(Answer));
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = sizeof(Answer);
    return AbandonRequest(R, STATUS_SUCCESS);
}

NTSTATUS QueryVolume(KPROCESSOR_MODE Mode, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                     PVOID Information, ULONG Length, FS_INFORMATION_CLASS Class) {
    hosted::ke::PreviousModeScope Previous(Mode);
    const VolumeClass* C = FindVolumeClass(Class);
    if (C == nullptr || C->QueryLength == 0) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length < C->QueryLength) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Mode == UserMode && !IsPlausibleUserBuffer(Information, Length)) {
        return STATUS_ACCESS_VIOLATION;
    }
    Request R;
    NTSTATUS Status = BeginRequest(R, FileHandle, 0, 0, nullptr, nullptr, nullptr, IoStatusBlock,
                                   IRP_MJ_QUERY_VOLUME_INFORMATION, 0, Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (Class == FileFsDeviceInformation) {
        return AnswerDevice(R, Information, IoStatusBlock);
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Parameters.QueryVolume.Length = Length;
    Stack->Parameters.QueryVolume.FsInformationClass = Class;
    Status = AttachSystemBuffer(R, nullptr, 0, Information, Length);
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    return SubmitRequest(R, true);
}

NTSTATUS SetVolume(KPROCESSOR_MODE Mode, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                   PVOID Information, ULONG Length, FS_INFORMATION_CLASS Class) {
    hosted::ke::PreviousModeScope Previous(Mode);
    const VolumeClass* C = FindVolumeClass(Class);
    if (C == nullptr || C->SetLength == 0) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length < C->SetLength) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Mode == UserMode && !IsPlausibleUserBuffer(Information, Length)) {
        return STATUS_ACCESS_VIOLATION;
    }
    Request R;
    NTSTATUS Status = BeginRequest(R, FileHandle, FILE_WRITE_DATA, 0, nullptr, nullptr, nullptr,
                                   IoStatusBlock, IRP_MJ_SET_VOLUME_INFORMATION, 0, Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = AttachSystemBuffer(R, Information, Length, nullptr, 0);
    if (!NT_SUCCESS(Status)) {
        return AbandonRequest(R, Status);
    }
    if (Class == FileFsLabelInformation) {
        // Read from the captured copy: the label must end inside the buffer.
        auto* Label = static_cast<PFILE_FS_LABEL_INFORMATION>(R.Irp->AssociatedIrp.SystemBuffer);
        ULONGLONG End =
            (ULONGLONG)offsetof(FILE_FS_LABEL_INFORMATION, VolumeLabel) + Label->VolumeLabelLength;
        if (End > Length) {
            return AbandonRequest(R, STATUS_INVALID_PARAMETER);
        }
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    Stack->Parameters.SetVolume.Length = Length;
    Stack->Parameters.SetVolume.FsInformationClass = Class;
    return SubmitRequest(R, true);
}

} // namespace

NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                      PVOID FsInformation, ULONG Length,
                                      FS_INFORMATION_CLASS FsInformationClass) {
    UserCall Returning("NtQueryVolumeInformationFile");
    return QueryVolume(UserMode, FileHandle, IoStatusBlock, FsInformation, Length,
                       FsInformationClass);
}

NTSTATUS NtSetVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                    PVOID FsInformation, ULONG Length,
                                    FS_INFORMATION_CLASS FsInformationClass) {
    UserCall Returning("NtSetVolumeInformationFile");
    return SetVolume(UserMode, FileHandle, IoStatusBlock, FsInformation, Length,
                     FsInformationClass);
}

NTSTATUS ZwQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                      PVOID FsInformation, ULONG Length,
                                      FS_INFORMATION_CLASS FsInformationClass) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwQueryVolumeInformationFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return QueryVolume(KernelMode, FileHandle, IoStatusBlock, FsInformation, Length,
                       FsInformationClass);
}

NTSTATUS ZwSetVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                    PVOID FsInformation, ULONG Length,
                                    FS_INFORMATION_CLASS FsInformationClass) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwSetVolumeInformationFile", FileHandle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return SetVolume(KernelMode, FileHandle, IoStatusBlock, FsInformation, Length,
                     FsInformationClass);
}
