// The open tests' file system: set information, volume information and
// security (see info_fs.h).
#include "info_fs.h"

#include <cstring>

#include "platform/information.h"

namespace testfs {
namespace {

// Records each set-information, volume and security request and answers it as the test arranged.
// InstallInfoRoutines puts the routines in the driver's dispatch table; each one fills an InfoSeen
// from the current stack location, adds it to the shared InfoState under its lock, and finishes
// the request through Complete. End-of-file sets are recorded too, but a saved earlier routine may
// finish them. Recording comes first, because a request may no longer be touched once it is
// completed; for the same reason Complete returns its own argument and not the IRP's status.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Copies the bytes, since the record outlives the request's buffer. A null Buffer gives an empty
// vector whatever Length says.
std::vector<UCHAR> Bytes(const void* Buffer, ULONG Length) {
    auto* B = static_cast<const UCHAR*>(Buffer);
    return B != nullptr ? std::vector<UCHAR>(B, B + Length) : std::vector<UCHAR>();
}

// Takes the lock itself, and a std::mutex cannot be taken twice by one thread, so a caller must
// not hold it already.
void Record(InfoSeen Seen) {
    InfoState& S = TheInfoState();
    std::lock_guard Guard(S.Lock);
    S.Seen.push_back(std::move(Seen));
}

// What every request shows: its major function and requestor mode.
InfoSeen Arrived(PIRP Irp) {
    InfoSeen Seen;
    Seen.Major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    Seen.RequestorMode = Irp->RequestorMode;
    return Seen;
}

// Returns a copy, so the lock is free again before the request is completed.
NTSTATUS SetAnswer() {
    InfoState& S = TheInfoState();
    std::lock_guard Guard(S.Lock);
    return S.SetAnswer;
}

// The file data's own set-information routine (end of file), which this
// one records requests for and then hands them to.
PDRIVER_DISPATCH DataSetInformation = nullptr;

NTSTATUS SetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    InfoSeen Seen = Arrived(Irp);
    Seen.Class = Stack->Parameters.SetFile.FileInformationClass;
    Seen.Length = Stack->Parameters.SetFile.Length;
    Seen.Buffer = Bytes(Irp->AssociatedIrp.SystemBuffer, Seen.Length);
    // Must be read before the switch, where a position set overwrites CurrentByteOffset.
    Seen.PositionBefore = Stack->FileObject->CurrentByteOffset.QuadPart;
    // ReplaceIfExists and DeleteHandle share storage in the SetFile parameters, so each is read
    // just for the classes that give it a meaning.
    switch (Seen.Class) {
    case FileRenameInformation:
    case FileLinkInformation:
    case FileRenameInformationEx:
    case FileLinkInformationEx:
        Seen.ReplaceIfExists = Stack->Parameters.SetFile.ReplaceIfExists;
        if (PFILE_OBJECT Target = Stack->Parameters.SetFile.FileObject) {
            Seen.HasTarget = true;
            // FileName is counted in bytes and need not end in a null: a Length of 8 gives 4
            // characters.
            Seen.TargetName.assign(Target->FileName.Buffer,
                                   Target->FileName.Length / sizeof(WCHAR));
            Seen.TargetHasRelated = Target->RelatedFileObject != nullptr;
        }
        break;
    case FileDispositionInformation:
    case FileDispositionInformationEx:
        Seen.DeleteHandle = Stack->Parameters.SetFile.DeleteHandle;
        break;
    case FilePositionInformation:
        // As a file system does for an asynchronous file object.
        Stack->FileObject->CurrentByteOffset =
            static_cast<PFILE_POSITION_INFORMATION>(Irp->AssociatedIrp.SystemBuffer)
                ->CurrentByteOffset;
        break;
    default:
        break;
    }
    // Worked out here because Seen is moved away on the next line.
    bool EndOfFile = Seen.Class == FileEndOfFileInformation;
    Record(std::move(Seen));
    // The saved routine completes the request itself, so it must not be completed again here.
    // Without a saved routine an end-of-file set gets the test's SetAnswer like the other classes.
    if (EndOfFile && DataSetInformation != nullptr) {
        return DataSetInformation(DeviceObject, Irp);
    }
    return Complete(Irp, SetAnswer(), 0);
}

NTSTATUS QueryVolume(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    InfoSeen Seen = Arrived(Irp);
    Seen.Class = Stack->Parameters.QueryVolume.FsInformationClass;
    Seen.Length = Stack->Parameters.QueryVolume.Length;
    std::vector<UCHAR> Answer;
    {
        // The answer is copied and the request recorded under one hold of the lock. The copy is
        // then used without it.
        InfoState& S = TheInfoState();
        std::lock_guard Guard(S.Lock);
        Answer = S.VolumeAnswer;
        S.Seen.push_back(Seen);
    }
    // The answer is cut to fit. With 24 bytes of answer, a 16-byte buffer gets 16 bytes and
    // STATUS_BUFFER_OVERFLOW, and a 64-byte buffer gets 24 bytes and success.
    ULONG Length = Answer.size() < Seen.Length ? (ULONG)Answer.size() : Seen.Length;
    if (Length != 0) {
        memcpy(Irp->AssociatedIrp.SystemBuffer, Answer.data(), Length);
    }
    return Complete(Irp, Length < Answer.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, Length);
}

NTSTATUS SetVolume(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    InfoSeen Seen = Arrived(Irp);
    Seen.Class = Stack->Parameters.SetVolume.FsInformationClass;
    Seen.Length = Stack->Parameters.SetVolume.Length;
    Seen.Buffer = Bytes(Irp->AssociatedIrp.SystemBuffer, Seen.Length);
    Record(std::move(Seen));
    return Complete(Irp, SetAnswer(), 0);
}

// Answers with the descriptor the test gave, into the caller's buffer as a
// file system does (Irp->UserBuffer, probed for write).
NTSTATUS QuerySecurity(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    InfoSeen Seen = Arrived(Irp);
    Seen.SecurityInformation = Stack->Parameters.QuerySecurity.SecurityInformation;
    Seen.Length = Stack->Parameters.QuerySecurity.Length;
    std::vector<UCHAR> Answer;
    {
        InfoState& S = TheInfoState();
        std::lock_guard Guard(S.Lock);
        Answer = S.DescriptorAnswer;
        S.Seen.push_back(Seen);
    }
    // Unlike a volume query, a short buffer gets no part of the answer, and Information carries
    // the length needed: 96 for a 96-byte descriptor and a 20-byte buffer.
    if (Seen.Length < Answer.size()) {
        return Complete(Irp, STATUS_BUFFER_OVERFLOW, Answer.size());
    }
    NTSTATUS Status = STATUS_SUCCESS;
    // UserBuffer is the caller's own address, so the probe or the copy can raise. The exception
    // becomes the request's status, which keeps the IRP from being left uncompleted.
    try {
        if (Irp->RequestorMode == UserMode) {
            ProbeForWrite(Irp->UserBuffer, Seen.Length, 1);
        }
        if (!Answer.empty()) {
            memcpy(Irp->UserBuffer, Answer.data(), Answer.size());
        }
    } catch (platform::KernelException& Raised) {
        Status = Raised.Record.ExceptionCode;
    }
    return Complete(Irp, Status, NT_SUCCESS(Status) ? Answer.size() : 0);
}

NTSTATUS SetSecurity(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    InfoSeen Seen = Arrived(Irp);
    Seen.SecurityInformation = Stack->Parameters.SetSecurity.SecurityInformation;
    PSECURITY_DESCRIPTOR Descriptor = Stack->Parameters.SetSecurity.SecurityDescriptor;
    // A security set carries no length in its parameters, so the size is computed from the
    // descriptor.
    Seen.Descriptor = Bytes(Descriptor, RtlLengthSecurityDescriptor(Descriptor));
    Record(std::move(Seen));
    return Complete(Irp, SetAnswer(), 0);
}

} // namespace

// Created at the first call and never deleted, so it stays usable while other static objects are
// destroyed at exit.
InfoState& TheInfoState() {
    static InfoState* S = new InfoState;
    return *S;
}

void ResetInfo() {
    InfoState& S = TheInfoState();
    std::lock_guard Guard(S.Lock);
    S.Seen.clear();
    S.SetAnswer = STATUS_SUCCESS;
    S.VolumeAnswer.clear();
    S.DescriptorAnswer.clear();
}

void InstallInfoRoutines(PDRIVER_OBJECT DriverObject) {
    DataSetInformation = DriverObject->MajorFunction[IRP_MJ_SET_INFORMATION];
    // On a second install the table already holds SetInformation. Saving that pointer would make
    // an end-of-file set call itself without end.
    if (DataSetInformation == SetInformation) {
        DataSetInformation = nullptr;
    }
    DriverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = SetInformation;
    DriverObject->MajorFunction[IRP_MJ_QUERY_VOLUME_INFORMATION] = QueryVolume;
    DriverObject->MajorFunction[IRP_MJ_SET_VOLUME_INFORMATION] = SetVolume;
    DriverObject->MajorFunction[IRP_MJ_QUERY_SECURITY] = QuerySecurity;
    DriverObject->MajorFunction[IRP_MJ_SET_SECURITY] = SetSecurity;
}

// Returns a copy, which the test can index without the lock while further requests arrive.
std::vector<InfoSeen> InfoRequests() {
    InfoState& S = TheInfoState();
    std::lock_guard Guard(S.Lock);
    return S.Seen;
}

} // namespace testfs
