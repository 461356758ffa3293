// The mount manager as a device of its own, "\Device\MountPointManager",
// owned by the hosted driver "\Driver\MountMgr": opens and closes always
// succeed, device controls go to mount_controls.cpp and are completed here.
// Start and Stop also bring the system volume up and down, and Stop tells
// the verifier about every mount point still held for a device that still
// exists (its file system never removed it) before removing it.
#include "mount_manager.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "device_queries.h"
#include "hosted/kernel.h"
#include "hosted/mountmgr.h"
#include "hosted/object.h"
#include "hosted/verifier.h"
#include "platform/mountmgr.h"
#include "system_volume.h"
#include "unc_providers.h"

namespace hosted::mountmgr {
namespace {

// Anyone may ask; only the system and administrators may change points.
constexpr char16_t MountManagerSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD)";

// Guards the driver pointer, the leftovers and the watchers, not the database, which has a lock of
// its own. It is held just long enough to copy, move or clear them; drivers are loaded and
// unloaded and watchers are run with it released.
std::mutex StateLock;
PDRIVER_OBJECT Driver = nullptr;    // guarded by StateLock
std::vector<std::string> Leftovers; // found by the last Stop; guarded by StateLock
// Tests' watchers of the next control of a code; guarded by StateLock.
std::vector<std::pair<ULONG, std::function<void(const Bytes&)>>> Watchers;

// The database asks this about names it has no record of. A successful lookup hands back a
// referenced object, so the reference is dropped at once: just the existence of the name matters.
// A failed lookup of whatever kind counts as a free name.
bool NameExists(const std::u16string& Name) {
    UNICODE_STRING Counted = CountedString(Name);
    PVOID Body = nullptr;
    if (!NT_SUCCESS(hosted::ob::LookupName(&Counted, &Body))) {
        return false;
    }
    ObfDereferenceObject(Body);
    return true;
}

// A device is present while its name leads to a device not being deleted.
bool DevicePresent(const std::u16string& Name) {
    UNICODE_STRING Counted = CountedString(Name);
    PVOID Body = nullptr;
    if (!NT_SUCCESS(hosted::ob::LookupName(&Counted, &Body))) {
        return false;
    }
    // The type is tested first because the cast and the extension read make sense only for a
    // device body; a link name may lead to another kind of object. The reference is dropped after
    // the flags are read, since it keeps the body alive until then.
    bool Present = hosted::ob::TypeOf(Body) == &HostedDeviceType &&
                   !(static_cast<PDEVICE_OBJECT>(Body)->DeviceObjectExtension->ExtensionFlags &
                     DOE_DELETE_PENDING);
    ObfDereferenceObject(Body);
    return Present;
}

// Returns the status from its parameter, since the IRP may already be freed once IoCompleteRequest
// has run.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    switch (Stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Complete(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
        break;
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    ULONG Code = Stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG InputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG OutputLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The low two bits of a control code give its transfer method, and only 00 (buffered) passes.
    // The other methods would not place both input and output in the system buffer, which the code
    // below relies on.
    if (METHOD_FROM_CTL_CODE(Code) != METHOD_BUFFERED) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    PUCHAR System = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    // A null buffer is accepted only when both lengths are zero; Input is then built from an empty
    // range and the handler sees an empty vector.
    if (System == nullptr && (InputLength != 0 || OutputLength != 0)) {
        return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    // The answer is written over the input, so the input is read first.
    Bytes Input(System, System + InputLength);
    // For a buffered control, Information is the number of bytes the I/O manager copies back to
    // the caller, so the handler's count goes on unchanged beside its status.
    ControlAnswer Answer = HandleControl(Code, Input, System, OutputLength);
    return Complete(Irp, Answer.Status, Answer.Information);
}

// Deletes the device at the head of the driver's list until the list is empty. A device that stays
// at the head after its deletion ends the loop, which would otherwise spin on it for ever.
void Unload(PDRIVER_OBJECT DriverObject) {
    while (DriverObject->DeviceObject != nullptr) {
        PDEVICE_OBJECT Device = DriverObject->DeviceObject;
        IoDeleteDevice(Device);
        if (DriverObject->DeviceObject == Device) {
            break; // still referenced; the verifier names it
        }
    }
}

// Sends every major function to Dispatch, then creates the named device with the access rights
// above. The device pointer isn't kept, because Unload finds the device through the driver object,
// and a failed creation becomes the status of the whole load.
NTSTATUS Entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& Routine : DriverObject->MajorFunction) {
        Routine = Dispatch;
    }
    DriverObject->DriverUnload = Unload;
    UNICODE_STRING Name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    UNICODE_STRING Sddl = RTL_CONSTANT_STRING(MountManagerSddl);
    PDEVICE_OBJECT Device = nullptr;
    return IoCreateDeviceSecure(DriverObject, 0, &Name, MOUNTMGRCONTROLTYPE, 0, FALSE, &Sddl,
                                nullptr, &Device);
}

// Copies the leftovers rather than taking them, so a repeated check reports the same ones until
// the next Start clears them.
void LeakCheck(std::vector<std::string>& Leaks) {
    std::lock_guard<std::mutex> Guard(StateLock);
    Leaks.insert(Leaks.end(), Leftovers.begin(), Leftovers.end());
}

MountDatabase TheDatabase(NameExists);

} // namespace

MountDatabase& Database() {
    return TheDatabase;
}

// Each watcher runs once. With two watchers set for the same code, the first control runs the one
// set first and the second control runs the other.
void RunControlWatcher(ULONG Code, const Bytes& Input) {
    std::function<void(const Bytes&)> Watcher;
    {
        std::lock_guard<std::mutex> Guard(StateLock);
        for (auto It = Watchers.begin(); It != Watchers.end(); ++It) {
            if (It->first == Code) {
                // Moved out before the erase destroys the entry. It is called after the lock is
                // released, so a watcher may itself call WatchNextControl without deadlock.
                Watcher = std::move(It->second);
                Watchers.erase(It);
                break;
            }
        }
    }
    if (Watcher) {
        Watcher(Input);
    }
}

void WatchNextControl(ULONG Code, std::function<void(const std::vector<UCHAR>& Input)> Watcher) {
    std::lock_guard<std::mutex> Guard(StateLock);
    Watchers.emplace_back(Code, std::move(Watcher));
}

// The database forgets the links first and returns copies of their records; the link objects are
// deleted from those copies. Each counted string points into its record, which lives until the end
// of that turn of the loop.
void ForgetDepartedVolumes() {
    for (const PointRecord& Lost : TheDatabase.DepartGone(DevicePresent)) {
        UNICODE_STRING Link = CountedString(Lost.LinkName);
        IoDeleteSymbolicLink(&Link);
    }
}

// The old leftovers go before the leak check is registered, and the old records before the driver
// loads, because controls can arrive as soon as the device exists. A failed load is reported, and
// the UNC providers and the system volume are started all the same.
void Start() {
    {
        std::lock_guard<std::mutex> Guard(StateLock);
        Leftovers.clear();
        Watchers.clear();
    }
    hosted::verifier::RegisterLeakCheck("mountmgr", LeakCheck);
    TheDatabase.Clear();
    PDRIVER_OBJECT Loaded = nullptr;
    NTSTATUS Status = hosted::LoadDriver(u"MountMgr", Entry, &Loaded);
    if (!NT_SUCCESS(Status)) {
        hosted::verifier::Report("hosted::mountmgr::Start", nullptr, "driver",
                                 "the mount manager did not start: status " +
                                     std::to_string((unsigned long)(ULONG)Status));
    }
    {
        std::lock_guard<std::mutex> Guard(StateLock);
        Driver = Loaded;
    }
    unc::Start();
    sysvol::Start();
}

// Volumes whose device is gone are dropped first, so that they aren't reported as leaks. The
// remaining points are listed before they are deleted, and the system volume and the UNC providers
// then add their own findings to the same list.
void Stop() {
    std::vector<std::string> Found;
    ForgetDepartedVolumes();
    for (const PointRecord& P : TheDatabase.AllPoints()) {
        Found.push_back("mount point " + Narrow(P.LinkName) + " -> " + Narrow(P.DeviceName) +
                        " was never deleted");
    }
    for (const auto& [Directory, Target] : TheDatabase.DirectoryPoints()) {
        Found.push_back("directory mount point " + Narrow(Directory) + " -> " + Narrow(Target) +
                        " was never deleted");
    }
    // Criteria with no name set match every point, so this empties the list of links and returns
    // all that need their link object removed.
    for (const PointRecord& P : TheDatabase.Delete(PointCriteria{})) {
        UNICODE_STRING Link = CountedString(P.LinkName);
        IoDeleteSymbolicLink(&Link);
    }
    TheDatabase.Clear();
    sysvol::Stop(Found);
    unc::Stop(Found);
    PDRIVER_OBJECT Loaded;
    {
        std::lock_guard<std::mutex> Guard(StateLock);
        // Taking the pointer and clearing it in one locked step lets a second Stop find null and
        // skip the unload. The findings are published here too, before the unload begins, so a
        // leak check made during it can already see them.
        Loaded = Driver;
        Driver = nullptr;
        Leftovers = Found;
        Watchers.clear();
    }
    if (Loaded != nullptr) {
        hosted::UnloadDriver(Loaded);
    }
}

bool IsStarted() {
    std::lock_guard<std::mutex> Guard(StateLock);
    return Driver != nullptr;
}

// Listing has a side effect: links of departed devices are deleted first, so the result holds no
// point whose device was found gone. DriveLetterOf and VolumeNameOf inherit this.
std::vector<MountPoint> MountPoints() {
    ForgetDepartedVolumes();
    std::vector<MountPoint> Points;
    for (const PointRecord& P : TheDatabase.AllPoints()) {
        Points.push_back({P.LinkName, P.DeviceName});
    }
    return Points;
}

std::vector<DirectoryMountPoint> DirectoryMountPoints() {
    std::vector<DirectoryMountPoint> Points;
    for (const auto& [Directory, Target] : TheDatabase.DirectoryPoints()) {
        Points.push_back({Directory, Target});
    }
    return Points;
}

char16_t DriveLetterOf(const std::u16string& DeviceName) {
    for (const MountPoint& P : MountPoints()) {
        if (EqualNoCase(P.DeviceName, DeviceName)) {
            // A link that isn't a drive letter gives 0 and the search goes on. A device with a
            // volume name and "\DosDevices\E:" thus answers 'E'; the first letter listed wins.
            if (char16_t Letter = DriveLetterOfLink(P.LinkName)) {
                return Letter;
            }
        }
    }
    return 0;
}

std::u16string VolumeNameOf(const std::u16string& DeviceName) {
    for (const MountPoint& P : MountPoints()) {
        if (EqualNoCase(P.DeviceName, DeviceName) && IsVolumeName(P.LinkName)) {
            return P.LinkName;
        }
    }
    return {};
}

bool AutoMount() {
    return TheDatabase.AutoMount();
}

} // namespace hosted::mountmgr
