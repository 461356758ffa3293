// File objects after the open: the handle-close and last-reference hooks
// the object manager calls. When the last handle of an opened file object
// closes, the file system gets IRP_MJ_CLEANUP (preceded by an unlock-all
// when byte-range locks were taken); when the last reference goes it gets
// IRP_MJ_CLOSE — with a cleanup first for a file object that never had a
// handle — and the device's open count drops, which may finish a deferred
// device deletion.
#include <mutex>
#include <unordered_set>

#include "hosted/process.h"
#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

constexpr uint64_t FileMagic = 0x656c69467473486full;

std::mutex FilesLock;
std::unordered_set<PFILE_OBJECT> Files;

} // namespace

FileExtra* ExtraOf(PFILE_OBJECT FileObject) {
    auto* Extra = static_cast<FileExtra*>(FileObject->FileObjectExtension);
    return (Extra != nullptr && Extra->Magic == FileMagic) ? Extra : nullptr;
}

PFILE_OBJECT NewFileObject(NTSTATUS* Status) {
    PVOID Body = nullptr;
    *Status = hosted::ob::CreateObject(&HostedFileType, sizeof(FILE_OBJECT), &Body);
    if (!NT_SUCCESS(*Status)) {
        return nullptr;
    }
    PFILE_OBJECT FileObject = static_cast<PFILE_OBJECT>(Body);
    FileObject->Type = IO_TYPE_FILE;
    FileObject->Size = sizeof(FILE_OBJECT);
    KeInitializeEvent(&FileObject->Lock, SynchronizationEvent, TRUE);
    KeInitializeEvent(&FileObject->Event, NotificationEvent, FALSE);
    InitializeListHead(&FileObject->IrpList);
    FileExtra* Extra = new FileExtra{};
    Extra->Magic = FileMagic;
    FileObject->FileObjectExtension = Extra;
    std::lock_guard<std::mutex> Guard(FilesLock);
    Files.insert(FileObject);
    return FileObject;
}

NTSTATUS SendInternalFileRequest(PFILE_OBJECT FileObject, UCHAR MajorFunction,
                                 UCHAR MinorFunction) {
    PDEVICE_OBJECT Device = IoGetRelatedDeviceObject(FileObject);
    InternalCall Call;
    PIRP Irp = NewInternalIrp(Device, Call, false);
    if (Irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Irp->Flags = IRP_SYNCHRONOUS_API;
    if (MajorFunction == IRP_MJ_CLEANUP || MajorFunction == IRP_MJ_CLOSE) {
        Irp->Flags |= IRP_CLOSE_OPERATION;
    }
    Irp->Tail.Overlay.OriginalFileObject = FileObject;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MajorFunction = MajorFunction;
    Stack->MinorFunction = MinorFunction;
    Stack->FileObject = FileObject;
    return CallAndWait(Device, Irp, Call);
}

std::vector<std::string> DescribeLiveFiles() {
    std::vector<std::string> Out;
    std::lock_guard<std::mutex> Guard(FilesLock);
    for (PFILE_OBJECT FileObject : Files) {
        std::string Text = "file object on " + DeviceName(FileObject->DeviceObject);
        if (FileObject->FileName.Length != 0) {
            Text += " name " + Narrow(FileObject->FileName.Buffer,
                                      FileObject->FileName.Length / sizeof(WCHAR));
        }
        Out.push_back(Text + " still referenced");
    }
    return Out;
}

void ResetFiles() {
    std::lock_guard<std::mutex> Guard(FilesLock);
    Files.clear();
}

} // namespace hosted::io::internal

using namespace hosted::io::internal;

namespace hosted::io {

bool CleanupStarted(PFILE_OBJECT FileObject) {
    FileExtra* Extra = ExtraOf(FileObject);
    return Extra != nullptr && Extra->CleanupSent.load(std::memory_order_acquire);
}

} // namespace hosted::io

// The object manager's hook for a closed handle to a file object.
void CloseFileHandle(PVOID Body, PEPROCESS Process, ULONG HandlesLeft) {
    PFILE_OBJECT FileObject = static_cast<PFILE_OBJECT>(Body);
    FileExtra* Extra = ExtraOf(FileObject);
    if (Extra == nullptr || !Extra->Opened || HandlesLeft != 0 || Extra->CleanupSent.load()) {
        return;
    }
    // The requests go out on behalf of the process that owned the handle.
    hosted::ps::Attach Owner(Process);
    if (FileObject->LockOperation) {
        SendInternalFileRequest(FileObject, IRP_MJ_LOCK_CONTROL, IRP_MN_UNLOCK_ALL);
    }
    Extra->CleanupSent.store(true, std::memory_order_release);
    SendInternalFileRequest(FileObject, IRP_MJ_CLEANUP, 0);
}

// The object manager's hook for the last reference to a file object.
void DeleteFileBody(PVOID Body) {
    PFILE_OBJECT FileObject = static_cast<PFILE_OBJECT>(Body);
    FileExtra* Extra = ExtraOf(FileObject);
    if (Extra != nullptr && Extra->Opened) {
        if (!Extra->CleanupSent.load()) {
            Extra->CleanupSent.store(true, std::memory_order_release);
            SendInternalFileRequest(FileObject, IRP_MJ_CLEANUP, 0);
        }
        SendInternalFileRequest(FileObject, IRP_MJ_CLOSE, 0);
    }
    if (Extra != nullptr) {
        if (Extra->CountedVpb != nullptr) {
            InterlockedDecrement(
                reinterpret_cast<volatile LONG*>(&Extra->CountedVpb->ReferenceCount));
        }
        if (Extra->CountedDevice != nullptr) {
            DecrementDeviceReference(Extra->CountedDevice);
        }
        delete Extra;
        FileObject->FileObjectExtension = nullptr;
    }
    if (FileObject->RelatedFileObject != nullptr) {
        ObfDereferenceObject(FileObject->RelatedFileObject);
        FileObject->RelatedFileObject = nullptr;
    }
    if (FileObject->FileName.Buffer != nullptr) {
        ExFreePool(FileObject->FileName.Buffer);
        FileObject->FileName.Buffer = nullptr;
    }
    std::lock_guard<std::mutex> Guard(FilesLock);
    Files.erase(FileObject);
}
