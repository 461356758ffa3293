// The system volume C: as the I/O manager sees it: the hosted driver
// "\Driver\SystemVolume" with a file-system control device (registered, so
// that IoVerifyVolume offers it volumes), the disk device
// "\Device\HarddiskVolume1" linked as "\??\C:", and, once mounted, an
// unnamed volume device that answers opens, cleanups, closes and the
// reparse-point controls from the tree of sysvol_tree.cpp. An open that
// meets a mount point answers STATUS_REPARSE with the point's data, which
// the I/O manager follows into the mounted volume.
#include "system_volume.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "hosted/kernel.h"
#include "hosted/mountmgr.h"
#include "hosted/verifier.h"
#include "names.h"
#include "platform/reparse.h"
#include "sysvol_reparse.h"
#include "sysvol_tree.h"

namespace hosted::sysvol {
namespace {

constexpr ULONG ReparseTag = POOL_TAG('S', 'y', 's', 'V');
constexpr ULONG SerialNumber = 0x0C0FFEE5u;
constexpr char16_t VolumeLabel[] = u"SYSTEM";
constexpr uint64_t OpenMagic = 0x4E45504F4C4F5653ull; // "SVOLOPEN"

// One open of the volume, behind FsContext2. Node is NULL for an open of
// the volume itself.
struct Open {
    // Set to OpenMagic by VolumeCreate and checked by OpenOf, which treats a context with another
    // value as no open of this volume.
    uint64_t Magic;
    Node* N;
    // The access of this open, kept because the set and delete reparse controls arrive later and
    // are judged by it.
    ACCESS_MASK Granted;
};

// Driver, FileSystem and Disk are set together when the driver loads; Volume stays null until the
// mount request has been answered. A null Driver means that the system volume isn't running.
struct Devices {
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT FileSystem = nullptr;
    PDEVICE_OBJECT Disk = nullptr;
    PDEVICE_OBJECT Volume = nullptr;
};

// Guards State alone. The tree's nodes have the tree's own lock, and the count of opens is atomic.
std::mutex StateLock;
Devices State; // guarded by StateLock
DirectoryTree TheTree;
std::atomic<unsigned> LiveOpens{0};

// Hands out a copy, so callers can call the I/O manager without holding the lock. The copy takes
// no references on the devices.
Devices Current() {
    std::lock_guard<std::mutex> Guard(StateLock);
    return State;
}

// Information depends on the request: the create action for an open, the byte count for a control,
// the tag for a reparse answer. The status is returned from the parameter because the IRP may be
// gone after completion.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Null covers three cases: no file object, one with no context, and one whose context isn't an
// Open. Callers decide whether that is an error; a close accepts it, while a control is refused.
Open* OpenOf(PFILE_OBJECT FileObject) {
    if (FileObject == nullptr) {
        return nullptr;
    }
    auto* O = static_cast<Open*>(FileObject->FsContext2);
    return (O != nullptr && O->Magic == OpenMagic) ? O : nullptr;
}

// STATUS_REPARSE with the point's data in pool, which the I/O manager frees.
NTSTATUS AnswerReparse(PIRP Irp, const OpenAnswer& A) {
    // A.Reparse is the whole stored record, header included, so its size is the size to allocate.
    // The tree keeps its own data, and the copy in pool passes to the I/O manager with the
    // completed IRP.
    auto* Data =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, A.Reparse.size(), ReparseTag));
    if (Data == nullptr) {
        return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memcpy(Data, A.Reparse.data(), A.Reparse.size());
    auto* Header = reinterpret_cast<PREPARSE_DATA_BUFFER>(Data);
    // In a reparse answer the Reserved field carries the length in bytes of the part of the name
    // not yet parsed, which the I/O manager needs to continue the path behind the mount point's
    // target.
    Header->Reserved = A.UnparsedBytes;
    Irp->Tail.Overlay.AuxiliaryBuffer = reinterpret_cast<PCHAR>(Data);
    // The tag is read as an argument, before completion gives the buffer away. With
    // STATUS_REPARSE, Information must hold the tag, as it tells the I/O manager how to read the
    // auxiliary buffer.
    return Complete(Irp, STATUS_REPARSE, Header->ReparseTag);
}

NTSTATUS VolumeCreate(PIRP Irp, PIO_STACK_LOCATION Stack) {
    PFILE_OBJECT FileObject = Stack->FileObject;
    if (FileObject == nullptr || Stack->Parameters.Create.SecurityContext == nullptr) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    // This flag asks for the parent directory of the name, as a rename does for its target.
    // Opening the named file instead would give the caller the wrong object.
    if (Stack->Flags & SL_OPEN_TARGET_DIRECTORY) {
        return Complete(Irp, STATUS_NOT_SUPPORTED);
    }
    OpenRequest Request;
    // A missing buffer leaves the name empty, which is valid for an open of the volume or of the
    // related file. Length counts bytes, so "\a" arrives as 4 and gives 2 characters.
    if (FileObject->FileName.Buffer != nullptr) {
        Request.Name.assign(FileObject->FileName.Buffer,
                            FileObject->FileName.Length / sizeof(WCHAR));
    }
    // The top byte holds the disposition and the low 24 bits the create options: 0x03000001 splits
    // into FILE_OPEN_IF (3) and FILE_DIRECTORY_FILE (1).
    Request.Disposition = Stack->Parameters.Create.Options >> 24;
    Request.Options = Stack->Parameters.Create.Options & 0x00FFFFFF;
    ACCESS_MASK Granted = Stack->Parameters.Create.SecurityContext->DesiredAccess;
    // MAXIMUM_ALLOWED is a request and not a right. It is turned into full access here, because
    // the reparse controls later look for write bits, which the request bit alone doesn't contain.
    if (Granted & MAXIMUM_ALLOWED) {
        Granted = FILE_ALL_ACCESS;
    }

    Open* Related = OpenOf(FileObject->RelatedFileObject);
    OpenAnswer A;
    // A related file that isn't an open of this volume has no node to start from. Without this
    // test the name would be taken as if no related file had been given.
    if (FileObject->RelatedFileObject != nullptr && Related == nullptr) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    if (Related == nullptr && Request.Name.empty()) {
        // The volume itself.
        if (Request.Disposition != FILE_OPEN && Request.Disposition != FILE_OPEN_IF) {
            return Complete(Irp, STATUS_INVALID_PARAMETER);
        }
        A.Information = FILE_OPENED;
    } else {
        // A relative name starts at the related open's node, or at the root when the related open
        // is the volume itself. With an empty name the reparse option is added, so that a related
        // file which is a mount point is opened itself and not followed.
        if (Related != nullptr) {
            Request.Base = Related->N != nullptr ? Related->N : &TheTree.Root();
            if (Request.Name.empty()) {
                // A fresh open of the related file itself.
                Request.Options |= FILE_OPEN_REPARSE_POINT;
            }
        }
        A = TheTree.Open(Request);
        // STATUS_REPARSE is a success code, so it has to be caught before the NT_SUCCESS test.
        // That test would let it through, and an Open would be made for a file that was not
        // opened.
        if (A.Status == STATUS_REPARSE) {
            return AnswerReparse(Irp, A);
        }
        if (!NT_SUCCESS(A.Status)) {
            return Complete(Irp, A.Status);
        }
    }
    // Made only once nothing can fail any more, so the error paths above have nothing to free.
    // FsContext is the node, the same for all opens of one file, while FsContext2 belongs to this
    // open alone. VolumeClose undoes both, and the count.
    auto* O = new Open{OpenMagic, A.Opened, Granted};
    FileObject->FsContext = A.Opened;
    FileObject->FsContext2 = O;
    ++LiveOpens;
    return Complete(Irp, STATUS_SUCCESS, A.Information);
}

// The Open is freed at close and not at cleanup, since requests may still come between the two.
// Clearing the contexts makes a repeated close find nothing, so the count drops once per open. A
// file object without an Open still closes with success.
NTSTATUS VolumeClose(PIRP Irp, PIO_STACK_LOCATION Stack) {
    if (Open* O = OpenOf(Stack->FileObject)) {
        O->Magic = 0;
        delete O;
        Stack->FileObject->FsContext = nullptr;
        Stack->FileObject->FsContext2 = nullptr;
        --LiveOpens;
    }
    return Complete(Irp, STATUS_SUCCESS);
}

// Runs a reparse control on the node of the open it came through. An open of the volume itself has
// a null node, which each of the three handlers refuses. Only setting and deleting are given the
// granted access; reading a point needs no write right.
NTSTATUS UserRequest(PIRP Irp, PIO_STACK_LOCATION Stack) {
    Open* O = OpenOf(Stack->FileObject);
    if (O == nullptr) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    auto& Parameters = Stack->Parameters.FileSystemControl;
    auto* Buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    ControlAnswer A;
    switch (Parameters.FsControlCode) {
    case FSCTL_SET_REPARSE_POINT:
        A = SetReparsePoint(TheTree, O->N, O->Granted, Buffer, Parameters.InputBufferLength);
        break;
    case FSCTL_GET_REPARSE_POINT:
        A = GetReparsePoint(TheTree, O->N, Buffer, Parameters.OutputBufferLength);
        break;
    case FSCTL_DELETE_REPARSE_POINT:
        A = DeleteReparsePoint(TheTree, O->N, O->Granted, Buffer, Parameters.InputBufferLength);
        break;
    default:
        A = {STATUS_INVALID_DEVICE_REQUEST, 0};
        break;
    }
    return Complete(Irp, A.Status, A.Information);
}

// IRP_MN_MOUNT_VOLUME: only our own disk device (or a device stack on it).
NTSTATUS MountVolume(PIRP Irp, PIO_STACK_LOCATION Stack) {
    Devices D = Current();
    PDEVICE_OBJECT Target = Stack->Parameters.MountVolume.DeviceObject;
    PVPB Vpb = Stack->Parameters.MountVolume.Vpb;
    bool Ours = false;
    PDEVICE_OBJECT Walk = Target;
    // IoGetLowerDeviceObject returns a referenced device, so the first one is referenced as well,
    // and each turn can drop exactly one reference.
    if (Walk != nullptr) {
        ObfReferenceObject(Walk);
    }
    // Goes down the stack until our disk is met. With a filter over the disk, the first turn
    // compares the filter and steps down, the second finds the disk. A device fetched below the
    // match is still referenced then, and is released after the loop.
    while (Walk != nullptr && !Ours) {
        Ours = Walk == D.Disk;
        PDEVICE_OBJECT Lower = IoGetLowerDeviceObject(Walk);
        ObfDereferenceObject(Walk);
        Walk = Lower;
    }
    if (Walk != nullptr) {
        ObfDereferenceObject(Walk);
    }
    // STATUS_UNRECOGNIZED_VOLUME tells the I/O manager to offer the volume to the next file
    // system; another error would end the search. A second mount is refused in the same way while
    // a volume device is recorded.
    if (!Ours || Vpb == nullptr || D.Volume != nullptr) {
        return Complete(Irp, STATUS_UNRECOGNIZED_VOLUME);
    }
    PDEVICE_OBJECT Volume = nullptr;
    // Created under our driver object, so the volume device joins the driver's list and Unload
    // deletes it with the others.
    NTSTATUS Status =
        IoCreateDevice(D.Driver, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &Volume);
    if (!NT_SUCCESS(Status)) {
        return Complete(Irp, Status);
    }
    Vpb->DeviceObject = Volume;
    Vpb->SerialNumber = SerialNumber;
    // The label length is in bytes without the terminator: "SYSTEM" takes 14 bytes with it, so 12
    // are recorded and copied.
    Vpb->VolumeLabelLength = (USHORT)(sizeof(VolumeLabel) - sizeof(WCHAR));
    std::memcpy(Vpb->VolumeLabel, VolumeLabel, Vpb->VolumeLabelLength);
    // The I/O manager clears this flag only for devices created while the driver's entry routine
    // runs. This device is created later, and left as it is the flag would keep others from
    // attaching to or opening it.
    Volume->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        // Published last, when the device is complete. Until then Dispatch would not recognise it
        // as the volume and would treat its requests as those of a plain device.
        std::lock_guard<std::mutex> Guard(StateLock);
        State.Volume = Volume;
    }
    return Complete(Irp, STATUS_SUCCESS);
}

// One routine serves three kinds of device and tells them apart by pointer. The volume gets the
// file requests, the control device only the mount request, and what is left falls through to the
// plain opens and closes at the end. Before a mount the recorded volume is null and matches no
// device.
NTSTATUS Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    Devices D = Current();
    UCHAR Major = Stack->MajorFunction;
    if (DeviceObject == D.Volume) {
        switch (Major) {
        case IRP_MJ_CREATE:
            return VolumeCreate(Irp, Stack);
        case IRP_MJ_CLEANUP:
            return Complete(Irp, STATUS_SUCCESS);
        case IRP_MJ_CLOSE:
            return VolumeClose(Irp, Stack);
        case IRP_MJ_FILE_SYSTEM_CONTROL:
            if (Stack->MinorFunction == IRP_MN_USER_FS_REQUEST) {
                return UserRequest(Irp, Stack);
            }
            // Success means that the volume in place is still the one that was mounted, so the I/O
            // manager keeps it.
            if (Stack->MinorFunction == IRP_MN_VERIFY_VOLUME) {
                return Complete(Irp, STATUS_SUCCESS);
            }
            break;
        default:
            break;
        }
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    if (DeviceObject == D.FileSystem && Major == IRP_MJ_FILE_SYSTEM_CONTROL &&
        Stack->MinorFunction == IRP_MN_MOUNT_VOLUME) {
        return MountVolume(Irp, Stack);
    }
    // The disk device itself and the control device: direct opens only.
    if (Major == IRP_MJ_CREATE || Major == IRP_MJ_CLEANUP || Major == IRP_MJ_CLOSE) {
        return Complete(Irp, STATUS_SUCCESS);
    }
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Deletes from the head of the driver's list, which covers the volume device made at mount time
// too. State is reset afterwards, and a later Stop sees the null driver and returns.
void Unload(PDRIVER_OBJECT DriverObject) {
    while (PDEVICE_OBJECT Device = DriverObject->DeviceObject) {
        IoDeleteDevice(Device);
        if (DriverObject->DeviceObject == Device) {
            break; // still referenced; the verifier names it
        }
    }
    std::lock_guard<std::mutex> Guard(StateLock);
    State = Devices{};
}

NTSTATUS Entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& Routine : DriverObject->MajorFunction) {
        Routine = Dispatch;
    }
    DriverObject->DriverUnload = Unload;
    PDEVICE_OBJECT FileSystem = nullptr;
    NTSTATUS Status = IoCreateDevice(DriverObject, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0,
                                     FALSE, &FileSystem);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    UNICODE_STRING DiskName = RTL_CONSTANT_STRING(DiskDeviceName);
    PDEVICE_OBJECT Disk = nullptr;
    Status = IoCreateDevice(DriverObject, 0, &DiskName, FILE_DEVICE_DISK, 0, FALSE, &Disk);
    if (!NT_SUCCESS(Status)) {
        // A driver whose entry routine fails doesn't get its unload routine called, so the first
        // device must be deleted here.
        IoDeleteDevice(FileSystem);
        return Status;
    }
    {
        // Filled in before the registration below, because a mount request can follow at once, and
        // MountVolume needs both the disk to compare and the driver to create its device.
        std::lock_guard<std::mutex> Guard(StateLock);
        State.Driver = DriverObject;
        State.FileSystem = FileSystem;
        State.Disk = Disk;
    }
    IoRegisterFileSystem(FileSystem);
    return STATUS_SUCCESS;
}

void Report(const char* Call, const std::string& Text) {
    hosted::verifier::Report(Call, nullptr, "system volume", Text);
}

} // namespace

// The order matters: loading creates the disk and registers the file system, the link needs the
// disk's name, and the verify call makes the I/O manager offer the disk to MountVolume. A failed
// link or mount is reported, but the driver stays loaded for Stop to take down.
void Start() {
    TheTree.Clear();
    LiveOpens = 0;
    PDRIVER_OBJECT Driver = nullptr;
    NTSTATUS Status = hosted::LoadDriver(u"SystemVolume", Entry, &Driver);
    if (!NT_SUCCESS(Status)) {
        Report("hosted::sysvol::Start", "the system volume's driver did not load");
        return;
    }
    UNICODE_STRING Link = RTL_CONSTANT_STRING(DriveLink);
    UNICODE_STRING DiskName = RTL_CONSTANT_STRING(DiskDeviceName);
    if (!NT_SUCCESS(IoCreateSymbolicLink(&Link, &DiskName))) {
        Report("hosted::sysvol::Start", "the link \\??\\C: was not made");
    }
    // FALSE forbids a raw mount, so the call can't succeed without a file system having accepted
    // the disk.
    if (!NT_SUCCESS(IoVerifyVolume(Current().Disk, FALSE))) {
        Report("hosted::sysvol::Start", "the system volume did not mount");
    }
}

// Does nothing when the driver isn't loaded. Open files and mount points are counted before
// anything is taken down, since the final Clear empties the tree.
void Stop(std::vector<std::string>& Leftovers) {
    Devices D = Current();
    if (D.Driver == nullptr) {
        return;
    }
    if (unsigned Count = LiveOpens.load()) {
        Leftovers.push_back("system volume: " + std::to_string(Count) +
                            " file(s) still open at shutdown");
    }
    for (const std::u16string& Line : TheTree.Listing()) {
        // Mount points are recognised by the arrow in their listing line, so this check depends on
        // the format that Listing writes.
        if (Line.find(u" -> ") != std::u16string::npos) {
            Leftovers.push_back("system volume: mount point " + hosted::mountmgr::Narrow(Line) +
                                " was never deleted");
        }
    }
    UNICODE_STRING Link = RTL_CONSTANT_STRING(DriveLink);
    IoDeleteSymbolicLink(&Link);
    // Must come before the unload, which deletes the control device; the I/O manager's list of
    // file systems would otherwise still hold it.
    IoUnregisterFileSystem(D.FileSystem);
    hosted::UnloadDriver(D.Driver);
    TheTree.Clear();
}

// Creates each missing directory along the path, working on the tree directly and not through an
// IRP. Directories already made stay when a later one fails. The root alone ("\") is refused, as
// it is shorter than two characters.
NTSTATUS CreateDirectory(const std::u16string& Path) {
    if (Path.size() < 2 || Path[0] != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Stops at each backslash and once at the end, so the last name needs no backslash after it.
    // For "\a\b" it opens "\a" at 2 and "\a\b" at 4; FILE_OPEN_IF lets existing directories pass.
    for (size_t At = 1; At <= Path.size(); ++At) {
        if (At != Path.size() && Path[At] != u'\\') {
            continue;
        }
        OpenRequest Request;
        Request.Name = Path.substr(0, At);
        Request.Disposition = FILE_OPEN_IF;
        Request.Options = FILE_DIRECTORY_FILE;
        OpenAnswer A = TheTree.Open(Request);
        if (A.Status == STATUS_NOT_A_DIRECTORY) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        // Here no I/O manager follows the mount point, so the path can't be continued. It is
        // tested before NT_SUCCESS, which counts STATUS_REPARSE as success.
        if (A.Status == STATUS_REPARSE) {
            return STATUS_REPARSE_POINT_NOT_RESOLVED;
        }
        if (!NT_SUCCESS(A.Status)) {
            return A.Status;
        }
    }
    return STATUS_SUCCESS;
}

bool Exists(const std::u16string& Path) {
    return TheTree.Find(Path) != nullptr;
}

bool IsDirectory(const std::u16string& Path) {
    Node* N = TheTree.Find(Path);
    return N != nullptr && N->Directory;
}

std::vector<std::u16string> Tree() {
    return TheTree.Listing();
}

// Gives no value both for a missing path and for a node without a reparse point. The record,
// header included, is copied while the tree's lock is held, so a control changing it at the same
// time can't tear it.
std::optional<std::vector<UCHAR>> ReparseData(const std::u16string& Path) {
    Node* N = TheTree.Find(Path);
    if (N == nullptr) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> Guard(TheTree.Lock());
    if (N->Reparse.empty()) {
        return std::nullopt;
    }
    return N->Reparse;
}

unsigned OpenFiles() {
    return LiveOpens.load();
}

} // namespace hosted::sysvol
