// IRP_MJ_QUERY_VOLUME_INFORMATION and IRP_MJ_SET_VOLUME_INFORMATION. Until
// the service's first wait on the volume the driver answers the common
// classes (volume, size, attributes, full size) itself with fixed values,
// so that the mount manager and the I/O manager can ask before anybody
// serves the volume; from then on they go to the service in a 176-byte
// record. The device class is always the driver's own answer. A label set
// never reaches the service: the label is kept in the DCB (under its
// Resource) and replaces the label of every later answer the service
// gives. The read-only refusal of label sets is the dispatch's.
#include "channel/buffer_access.h"
#include "core/dispatch.h"
#include "core/driver.h"
#include "core/routes.h"
#include "files/files.h"
#include "ops/ops.h"
#include "platform/information.h"
#include "platform/rtl.h"

namespace {

// The fixed answers, in the layout of their classes.
#define TARVO_FIXED_SERIAL_NUMBER 0x19831116u
#define TARVO_FIXED_LABEL TARVO_WIDE("VANTORQUILLON")
#define TARVO_FIXED_LABEL_BYTES 26u
#define TARVO_FIXED_VOLUME_BYTES 48u // 18 bytes of fields, the label, padding
#define TARVO_FIXED_FS_NAME TARVO_WIDE("NTFS")
#define TARVO_FIXED_FS_NAME_BYTES 8u
#define TARVO_FIXED_ATTRIBUTE_BYTES 22u // 12 bytes of fields and the name
#define TARVO_FIXED_ATTRIBUTE_FIELDS 16u
#define TARVO_FIXED_ATTRIBUTES 0x400003u // case-sensitive search, case-preserved names, hard links
#define TARVO_FIXED_TOTAL_UNITS 0x200000
#define TARVO_FIXED_AVAILABLE_UNITS 0x100000
#define TARVO_FIXED_BYTES_PER_SECTOR 512u

// Where the label of FILE_FS_VOLUME_INFORMATION starts, and its length field.
#define TARVO_VOLUME_LABEL_OFFSET 18u
#define TARVO_VOLUME_LABEL_LENGTH_OFFSET 12u

// The driver's answer to one of the common classes; Information is what the
// answer holds (0 when nothing fits).
NTSTATUS AnswerFixed(PIRP Irp, FS_INFORMATION_CLASS Class, ULONG Length, ULONG_PTR* Information) {
    NTSTATUS Status = STATUS_BUFFER_OVERFLOW;
    *Information = 0;
    switch (Class) {
    case FileFsVolumeInformation: {
        BOOLEAN Whole = Length >= TARVO_FIXED_VOLUME_BYTES;
        PUCHAR Answer = (PUCHAR)TarvoPrepareOutput(
            Irp, Whole ? TARVO_FIXED_VOLUME_BYTES : sizeof(FILE_FS_VOLUME_INFORMATION), FALSE);
        if (Answer == nullptr) {
            break;
        }
        PFILE_FS_VOLUME_INFORMATION Volume = (PFILE_FS_VOLUME_INFORMATION)Answer;
        Volume->VolumeSerialNumber = TARVO_FIXED_SERIAL_NUMBER;
        Volume->VolumeLabelLength = TARVO_FIXED_LABEL_BYTES;
        Volume->SupportsObjects = FALSE;
        if (Whole) {
            RtlCopyMemory(Answer + TARVO_VOLUME_LABEL_OFFSET, TARVO_FIXED_LABEL,
                          TARVO_FIXED_LABEL_BYTES);
            Status = STATUS_SUCCESS;
        }
        break;
    }
    case FileFsSizeInformation: {
        PFILE_FS_SIZE_INFORMATION Size = (PFILE_FS_SIZE_INFORMATION)TarvoPrepareOutput(
            Irp, sizeof(FILE_FS_SIZE_INFORMATION), FALSE);
        if (Size == nullptr) {
            break;
        }
        Size->TotalAllocationUnits.QuadPart = TARVO_FIXED_TOTAL_UNITS;
        Size->AvailableAllocationUnits.QuadPart = TARVO_FIXED_AVAILABLE_UNITS;
        Size->SectorsPerAllocationUnit = 1;
        Size->BytesPerSector = TARVO_FIXED_BYTES_PER_SECTOR;
        Status = STATUS_SUCCESS;
        break;
    }
    case FileFsAttributeInformation: {
        BOOLEAN Whole = Length >= TARVO_FIXED_ATTRIBUTE_BYTES;
        PFILE_FS_ATTRIBUTE_INFORMATION Attributes =
            (PFILE_FS_ATTRIBUTE_INFORMATION)TarvoPrepareOutput(
                Irp, Whole ? TARVO_FIXED_ATTRIBUTE_BYTES : TARVO_FIXED_ATTRIBUTE_FIELDS, FALSE);
        if (Attributes == nullptr) {
            break;
        }
        Attributes->FileSystemAttributes = TARVO_FIXED_ATTRIBUTES;
        Attributes->MaximumComponentNameLength = 256;
        Attributes->FileSystemNameLength = TARVO_FIXED_FS_NAME_BYTES;
        if (Whole) {
            RtlCopyMemory(Attributes->FileSystemName, TARVO_FIXED_FS_NAME,
                          TARVO_FIXED_FS_NAME_BYTES);
            Status = STATUS_SUCCESS;
        }
        break;
    }
    case FileFsFullSizeInformation: {
        PFILE_FS_FULL_SIZE_INFORMATION Size = (PFILE_FS_FULL_SIZE_INFORMATION)TarvoPrepareOutput(
            Irp, sizeof(FILE_FS_FULL_SIZE_INFORMATION), FALSE);
        if (Size == nullptr) {
            break;
        }
        Size->TotalAllocationUnits.QuadPart = TARVO_FIXED_TOTAL_UNITS;
        Size->CallerAvailableAllocationUnits.QuadPart = TARVO_FIXED_AVAILABLE_UNITS;
        Size->ActualAvailableAllocationUnits.QuadPart = TARVO_FIXED_AVAILABLE_UNITS;
        Size->SectorsPerAllocationUnit = 1;
        Size->BytesPerSector = TARVO_FIXED_BYTES_PER_SECTOR;
        Status = STATUS_SUCCESS;
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (TarvoGetOutputBuffer(Irp) != nullptr) {
        *Information = Irp->IoStatus.Information;
    }
    return Status;
}

BOOLEAN IsCommonClass(FS_INFORMATION_CLASS Class) {
    return Class == FileFsVolumeInformation || Class == FileFsSizeInformation ||
           Class == FileFsAttributeInformation || Class == FileFsFullSizeInformation;
}

// The request for the service. A handle's CCB must belong to this mount; a
// file object without one (an open of the volume itself) is accepted, but
// a context that is not a CCB is refused rather than guessed at.
NTSTATUS QueueVolumeQuery(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVCB Vcb,
                          PFILE_OBJECT FileObject) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PCCB Ccb = TarvoCcbFromBlock(FileObject->FsContext2);
    if (FileObject->FsContext2 != nullptr && (Ccb == nullptr || !TarvoCheckCCB(Vcb->Dcb, Ccb))) {
        return STATUS_INVALID_PARAMETER;
    }
    PEVENT_REQUEST Request = TarvoAllocateRequest(Vcb->Dcb, Irp, TARVO_REQUEST_FIXED_SIZE, nullptr);
    if (Request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Ccb != nullptr) {
        Request->Context = Ccb->UserContext;
        Request->FileFlags = (ULONG)ReadAcquire(&Ccb->Flags);
    }
    QUERY_VOLUME_REQUEST_PAYLOAD Payload{};
    Payload.FsInformationClass = (ULONG)IrpSp->Parameters.QueryVolume.FsInformationClass;
    Payload.BufferLength = IrpSp->Parameters.QueryVolume.Length;
    RtlCopyMemory(Request->Payload, &Payload, sizeof(Payload));
    return TarvoQueueRequest(DeviceObject, Irp, Request, 0);
}

// Puts the DCB's label into an answer of FileFsVolumeInformation that the
// caller's buffer (Length bytes, at least the label's offset) holds; the
// label is cut to the whole characters that fit. Returns the answer's new
// length; *Whole tells whether all of the label is in it. The caller holds
// the DCB's Resource.
ULONG ReplaceLabel_locked(PUCHAR Buffer, ULONG Length, PCWSTR Label, BOOLEAN* Whole) {
    ULONG LabelBytes = 0;
    while (Label[LabelBytes / sizeof(WCHAR)] != 0) {
        LabelBytes += sizeof(WCHAR);
    }
    ULONG Room = (Length - TARVO_VOLUME_LABEL_OFFSET) & ~(ULONG)(sizeof(WCHAR) - 1);
    ULONG Copied = LabelBytes < Room ? LabelBytes : Room;
    *Whole = Copied == LabelBytes;
    RtlCopyMemory(Buffer + TARVO_VOLUME_LABEL_LENGTH_OFFSET, &Copied, sizeof(Copied));
    RtlCopyMemory(Buffer + TARVO_VOLUME_LABEL_OFFSET, Label, Copied);
    return TARVO_VOLUME_LABEL_OFFSET + Copied;
}

} // namespace

NTSTATUS TarvoDispatchQueryVolumeInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    FS_INFORMATION_CLASS Class = IrpSp->Parameters.QueryVolume.FsInformationClass;
    ULONG Length = IrpSp->Parameters.QueryVolume.Length;
    NTSTATUS Status = STATUS_INVALID_PARAMETER;
    ULONG_PTR Information = 0;

    if (Vcb == nullptr || FileObject == nullptr) {
        Status = STATUS_INVALID_PARAMETER;
    } else if (Class == FileFsDeviceInformation) {
        PFILE_FS_DEVICE_INFORMATION Device = (PFILE_FS_DEVICE_INFORMATION)TarvoPrepareOutput(
            Irp, sizeof(FILE_FS_DEVICE_INFORMATION), TRUE);
        if (Device != nullptr) {
            Device->DeviceType = Vcb->Dcb->DeviceType;
            Device->Characteristics = Vcb->Dcb->DeviceCharacteristics;
            Status = STATUS_SUCCESS;
        } else {
            Status = STATUS_BUFFER_TOO_SMALL;
        }
        Information = sizeof(FILE_FS_DEVICE_INFORMATION);
    } else if (!IsCommonClass(Class)) {
        Status = STATUS_INVALID_PARAMETER;
    } else if (!ReadBooleanAcquire(&Vcb->HasEventWait)) {
        Status = AnswerFixed(Irp, Class, Length, &Information);
    } else {
        Status = QueueVolumeQuery(DeviceObject, Irp, Vcb, FileObject);
    }
    TarvoCompleteIrp(Irp, Status, Information);
    return Status;
}

void TarvoCompleteQueryVolumeInformation(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply,
                                         PDEVICE_OBJECT DeviceObject) {
    PIRP Irp = Entry->Irp;
    PIO_STACK_LOCATION IrpSp = Entry->IrpSp;
    ULONG Length = IrpSp->Parameters.QueryVolume.Length;
    FS_INFORMATION_CLASS Class = IrpSp->Parameters.QueryVolume.FsInformationClass;
    PUCHAR Buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    PDEVICE_OBJECT Volume = IrpSp->DeviceObject != nullptr ? IrpSp->DeviceObject : DeviceObject;
    PVCB Vcb = TarvoVcbFromDevice(Volume);

    // The channel has checked that the reply record covers BufferLength
    // bytes of answer; an answer larger than the caller's buffer is refused.
    if (Length == 0 || Buffer == nullptr || Length < Reply->BufferLength) {
        TarvoCompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    NTSTATUS Status = Reply->Status;
    ULONG Answered = Reply->BufferLength;
    RtlZeroMemory(Buffer, Length);
    RtlCopyMemory(Buffer, Reply->Buffer, Answered);

    if (Class == FileFsAttributeInformation && (Volume->Characteristics & FILE_READ_ONLY_DEVICE) &&
        Length >= sizeof(ULONG)) {
        ULONG Attributes;
        RtlCopyMemory(&Attributes, Buffer, sizeof(Attributes));
        Attributes |= FILE_READ_ONLY_VOLUME;
        RtlCopyMemory(Buffer, &Attributes, sizeof(Attributes));
        if (Answered < sizeof(ULONG)) {
            Answered = sizeof(ULONG);
        }
    }
    if (Class == FileFsVolumeInformation && Vcb != nullptr) {
        PDCB Dcb = Vcb->Dcb;
        ExAcquireResourceSharedLite(&Dcb->Resource, TRUE);
        SEH_TRY_FINALLY {
            if (Dcb->VolumeLabel != nullptr) {
                if (Length < TARVO_VOLUME_LABEL_OFFSET) {
                    // Not even the fields before the label fit: nothing of
                    // the set label could be given.
                    RtlZeroMemory(Buffer, Length);
                    Status = STATUS_BUFFER_OVERFLOW;
                    Answered = 0;
                } else {
                    BOOLEAN Whole;
                    Answered = ReplaceLabel_locked(Buffer, Length, Dcb->VolumeLabel, &Whole);
                    // The service's word on whether its answer fitted says
                    // nothing of this label: a success or overflow now
                    // tells whether the label given is all of it.
                    if (Status == STATUS_SUCCESS || Status == STATUS_BUFFER_OVERFLOW) {
                        Status = Whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
                    }
                }
            }
        }
        SEH_FINALLY {
            ExReleaseResourceLite(&Dcb->Resource);
        }
        SEH_END_FINALLY;
    }
    TarvoCompleteIrp(Irp, Status, Answered);
}

NTSTATUS TarvoDispatchSetVolumeInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    ULONG Length = IrpSp->Parameters.SetVolume.Length;
    PFILE_FS_LABEL_INFORMATION Given = (PFILE_FS_LABEL_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
    NTSTATUS Status = STATUS_SUCCESS;

    // The label must end inside the buffer it came in: the length field is
    // the caller's and is never trusted beyond it.
    if (Vcb == nullptr ||
        IrpSp->Parameters.SetVolume.FsInformationClass != FileFsLabelInformation ||
        Length < sizeof(FILE_FS_LABEL_INFORMATION) || Given == nullptr ||
        Given->VolumeLabelLength > Length - offsetof(FILE_FS_LABEL_INFORMATION, VolumeLabel)) {
        TarvoCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    PDCB Dcb = Vcb->Dcb;
    ULONG LabelBytes = Given->VolumeLabelLength;

    ExAcquireResourceExclusiveLite(&Dcb->Resource, TRUE);
    SEH_TRY_FINALLY {
        if (Dcb->VolumeLabel != nullptr) {
            ExFreePoolWithTag(Dcb->VolumeLabel, TARVO_POOL_TAG);
            Dcb->VolumeLabel = nullptr;
        }
        PWCHAR Label = (PWCHAR)ExAllocatePoolWithTag(DriverPoolType, LabelBytes + sizeof(WCHAR),
                                                     TARVO_POOL_TAG);
        if (Label == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        RtlCopyMemory(Label, Given->VolumeLabel, LabelBytes);
        Label[LabelBytes / sizeof(WCHAR)] = 0;
        Dcb->VolumeLabel = Label;
    }
    SEH_FINALLY {
        ExReleaseResourceLite(&Dcb->Resource);
    }
    SEH_END_FINALLY;
    TarvoCompleteIrp(Irp, Status, 0);
    return Status;
}
