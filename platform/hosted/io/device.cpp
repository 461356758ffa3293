// Device objects: creation with an extension, a name in the namespace, a
// default or given security descriptor and, for storage types, a VPB;
// deletion that marks the device delete-pending at once and lets it go when
// its last open is closed; device stacks (attach, detach, lower and top
// devices); the related device of a file object; and symbolic links.
#include <mutex>
#include <string>
#include <unordered_map>

#include "hosted/fault.h"
#include "hosted/security.h"
#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

// What the I/O manager remembers of each device whose memory is alive.
struct DeviceInfo {
    // Copied from the creator's string, and empty for an unnamed device. IoDeleteDevice tests it
    // to learn whether there is a name to take out of the namespace.
    std::u16string Name;
    // Set once by IoDeleteDevice and not cleared again; DecrementDeviceReference reads it to tell
    // a last close that must finish a deletion from an ordinary one.
    bool DeletePending = false;
    bool Linked = false; // in its driver's device list
};

// Not recursive: nothing that may drop the last reference to a device can run with it held,
// because DeleteDeviceBody takes it too.
std::mutex DatabaseLock; // device lists of drivers, stacks, the registry below
// An entry is made by CreateDevice before the steps that can still fail and is erased in
// DeleteDeviceBody, so a deleted device with references left is still listed.
std::unordered_map<PDEVICE_OBJECT, DeviceInfo> Devices;

// Rounds up to a multiple of 8: 13 becomes 20 and is masked to 16, while 16 becomes 23 and is
// masked back to 16.
size_t Align8(size_t Size) {
    return (Size + 7) & ~size_t(7);
}

// The file system device types are not among these, although SectorSizeOf gives two of them a
// sector size.
bool HasVpb(DEVICE_TYPE Type) {
    return Type == FILE_DEVICE_DISK || Type == FILE_DEVICE_CD_ROM ||
           Type == FILE_DEVICE_VIRTUAL_DISK || Type == 0x1F /* tape */;
}

// Zero stands for a type without a sector size here. Attaching to a stack later replaces the value
// with that of the device below.
USHORT SectorSizeOf(DEVICE_TYPE Type) {
    switch (Type) {
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_DISK_FILE_SYSTEM:
    case FILE_DEVICE_VIRTUAL_DISK:
        return 512;
    case FILE_DEVICE_CD_ROM:
    case FILE_DEVICE_CD_ROM_FILE_SYSTEM:
        return 2048;
    default:
        return 0;
    }
}

// Unlinks the device from its driver and drops the I/O manager's reference;
// the memory goes with the last reference. Called without DatabaseLock.
void CompleteDelete(PDEVICE_OBJECT Device) {
    {
        // IoDeleteDevice and the last close can both get here for one device. Testing and clearing
        // Linked under the lock lets only the first go on, so the reference below is dropped once.
        std::lock_guard<std::mutex> Guard(DatabaseLock);
        auto It = Devices.find(Device);
        if (It == Devices.end() || !It->second.Linked) {
            return;
        }
        It->second.Linked = false;
        // Link is the address of the pointer that leads to the device, so the head needs no
        // special case. In a list A, B, C with B leaving, Link stops at A's NextDevice, which then
        // receives C.
        PDEVICE_OBJECT* Link = &Device->DriverObject->DeviceObject;
        while (*Link != nullptr && *Link != Device) {
            Link = &(*Link)->NextDevice;
        }
        if (*Link == Device) {
            *Link = Device->NextDevice;
        }
        Device->NextDevice = nullptr;
    }
    // Must stay outside the block above: if this is the last reference, DeleteDeviceBody runs and
    // locks DatabaseLock itself.
    ObfDereferenceObject(Device);
}

// The descriptor every device gets unless its creator gives one: full
// control for the system and administrators, read, write and execute for
// everyone, read and execute for restricted code.
const char16_t DefaultDeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGWGX;;;WD)(A;;GRGX;;;RC)";

// Parses the string, or the default one when Sddl is null, and builds from it the descriptor that
// the device keeps. On failure the device is left without one and the caller has to drop it.
NTSTATUS AssignDeviceSecurity(PDEVICE_OBJECT Device, PCUNICODE_STRING Sddl) {
    UNICODE_STRING Default = RTL_CONSTANT_STRING(DefaultDeviceSddl);
    PSECURITY_DESCRIPTOR Parsed = nullptr;
    ULONG Length = 0;
    NTSTATUS Status =
        hosted::se::DescriptorFromString(Sddl != nullptr ? Sddl : &Default, &Parsed, &Length);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // The creator's token supplies the owner and group the string leaves out.
    SECURITY_SUBJECT_CONTEXT Subject;
    SeCaptureSubjectContext(&Subject);
    PSECURITY_DESCRIPTOR Assigned = nullptr;
    // There is no parent to inherit from, so the parsed descriptor is the only source of access
    // entries. The file mapping turns generic rights such as GR and GX into the file rights that
    // opens are checked against.
    Status = SeAssignSecurity(nullptr, Parsed, &Assigned, FALSE, &Subject,
                              IoGetFileObjectGenericMapping(), PagedPool);
    // The context and the parsed descriptor are only inputs, so both are released whether or not
    // the assignment succeeded.
    SeReleaseSubjectContext(&Subject);
    hosted::se::FreeDescriptor(Parsed);
    if (NT_SUCCESS(Status)) {
        // From here the device owns the descriptor, and DeleteDeviceBody releases it.
        Device->SecurityDescriptor = Assigned;
    }
    return Status;
}

} // namespace

// Uses the pointer only as a key and as a number to print, so it also works for a device that is
// no longer registered. It takes DatabaseLock, so the caller must not hold it.
std::string DeviceName(PDEVICE_OBJECT Device) {
    if (Device == nullptr) {
        return "no device";
    }
    std::lock_guard<std::mutex> Guard(DatabaseLock);
    auto It = Devices.find(Device);
    if (It != Devices.end() && !It->second.Name.empty()) {
        return "device " + Narrow(It->second.Name);
    }
    char Text[48];
    snprintf(Text, sizeof(Text), "unnamed device %p", static_cast<void*>(Device));
    return Text;
}

// Null is ruled out first, so the type lookup never sees it.
bool IsDeviceObject(PVOID Object) {
    return Object != nullptr && hosted::ob::TypeOf(Object) == &HostedDeviceType;
}

// This count is of opens and is separate from the object manager's references: it decides when a
// deletion may finish, not when the memory goes.
void IncrementDeviceReference(PDEVICE_OBJECT Device) {
    InterlockedIncrement(&Device->ReferenceCount);
}

// Only the call that brings the count to zero goes on. A device that nobody has deleted simply
// stays, ready for the next open; one marked delete-pending is finished here.
void DecrementDeviceReference(PDEVICE_OBJECT Device) {
    if (InterlockedDecrement(&Device->ReferenceCount) != 0) {
        return;
    }
    bool Pending;
    {
        // The guard ends before CompleteDelete is called, since that function takes the same lock.
        std::lock_guard<std::mutex> Guard(DatabaseLock);
        auto It = Devices.find(Device);
        Pending = It != Devices.end() && It->second.DeletePending;
    }
    if (Pending) {
        CompleteDelete(Device);
    }
}

// Returns the device itself when nothing is attached to it. No reference is taken, and the lock is
// taken here, so code that already holds DatabaseLock has to walk the stack on its own.
PDEVICE_OBJECT AttachedTop(PDEVICE_OBJECT Device) {
    std::lock_guard<std::mutex> Guard(DatabaseLock);
    while (Device->AttachedDevice != nullptr) {
        Device = Device->AttachedDevice;
    }
    return Device;
}

std::vector<std::string> DescribeLiveDevices() {
    std::vector<std::string> Names;
    {
        std::lock_guard<std::mutex> Guard(DatabaseLock);
        for (auto& [Device, Info] : Devices) {
            std::string Text = Info.Name.empty() ? "unnamed device" : "device " + Narrow(Info.Name);
            Text += Info.DeletePending ? " (deleted, still referenced)" : " (never deleted)";
            Names.push_back(Text);
        }
    }
    return Names;
}

// Only forgets the entries; no device is dereferenced or freed.
void ResetDevices() {
    std::lock_guard<std::mutex> Guard(DatabaseLock);
    Devices.clear();
}

} // namespace hosted::io::internal

using namespace hosted::io::internal;

// Called by the object manager when the last reference to a device goes.
void DeleteDeviceBody(PVOID Body) {
    // Also the way out for a device whose creation failed halfway, which is why each part is
    // tested before it is released.
    PDEVICE_OBJECT Device = static_cast<PDEVICE_OBJECT>(Body);
    {
        // The entry goes before the memory does, so a later device at the same address does not
        // inherit an old name or delete mark.
        std::lock_guard<std::mutex> Guard(DatabaseLock);
        Devices.erase(Device);
    }
    if (Device->SecurityDescriptor != nullptr) {
        SeDeassignSecurity(&Device->SecurityDescriptor);
    }
    // RealDevice names the device the VPB was made for, and only that device frees it.
    if (Device->Vpb != nullptr && Device->Vpb->RealDevice == Device) {
        delete Device->Vpb;
        Device->Vpb = nullptr;
    }
    if (Device->DriverObject != nullptr) {
        // Returns the reference taken in CreateDevice; until then a device keeps its driver object
        // alive.
        ObfDereferenceObject(Device->DriverObject);
    }
}

namespace {

// Common path of both create routines, with Site naming the caller for fault injection. The order
// is: allocate, fill in, register, secure, name, and link to the driver last. A failure after
// allocation needs only one dereference, because DeleteDeviceBody releases whatever was set up by
// then.
NTSTATUS CreateDevice(const char* Site, PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                      PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                      ULONG DeviceCharacteristics, BOOLEAN Exclusive, PCUNICODE_STRING Sddl,
                      PDEVICE_OBJECT* DeviceObject) {
    NTSTATUS Status;
    // Asked before the arguments are looked at, so an injected failure leaves the caller's output
    // pointer untouched.
    if (hosted::fault::ShouldFail(Site, &Status)) {
        return Status;
    }
    if (DriverObject == nullptr || DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceObject = nullptr;
    // An empty string counts as no name: the device gets no name flag and is not inserted in the
    // namespace.
    bool Named = DeviceName != nullptr && DeviceName->Length != 0;
    // Length counts bytes, so it must be even: 14 is seven characters, while 15 would cut one in
    // half.
    if (Named && (DeviceName->Buffer == nullptr || (DeviceName->Length & 1) != 0 ||
                  DeviceName->Length > DeviceName->MaximumLength)) {
        return STATUS_OBJECT_NAME_INVALID;
    }

    // One allocation holds the device object, the driver's extension and the DEVOBJ_EXTENSION,
    // each starting at a multiple of 8. An extension of 20 bytes takes up 24, so the last part
    // starts 24 bytes after ExtensionOffset.
    size_t ExtensionOffset = Align8(sizeof(DEVICE_OBJECT));
    size_t DoeOffset = ExtensionOffset + Align8(DeviceExtensionSize);
    PVOID Body = nullptr;
    Status =
        hosted::ob::CreateObject(&HostedDeviceType, DoeOffset + sizeof(DEVOBJ_EXTENSION), &Body);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PDEVICE_OBJECT Device = static_cast<PDEVICE_OBJECT>(Body);
    Device->Type = IO_TYPE_DEVICE;
    Device->Size = (USHORT)(DoeOffset + sizeof(DEVOBJ_EXTENSION));
    Device->DriverObject = DriverObject;
    // Taken as soon as the pointer is stored, since DeleteDeviceBody drops a reference whenever
    // DriverObject is set.
    ObfReferenceObject(DriverObject);
    // With size 0 both offsets are equal, and a pointer here would lead into the DEVOBJ_EXTENSION,
    // so the driver gets null.
    Device->DeviceExtension =
        DeviceExtensionSize != 0 ? reinterpret_cast<char*>(Device) + ExtensionOffset : nullptr;
    Device->DeviceType = DeviceType;
    Device->Characteristics = DeviceCharacteristics;
    // LoadDriver clears DO_DEVICE_INITIALIZING for devices made during driver entry; it does not
    // touch one created later.
    Device->Flags =
        DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (Named ? DO_DEVICE_HAS_NAME : 0);
    // A device on its own needs one stack location; attaching it to a stack raises this.
    Device->StackSize = 1;
    Device->SectorSize = SectorSizeOf(DeviceType);
    InitializeListHead(&Device->Queue.ListEntry);
    // Created signalled, so the first wait succeeds at once and the event behaves like a lock that
    // starts out free.
    KeInitializeEvent(&Device->DeviceLock, SynchronizationEvent, TRUE);
    PDEVOBJ_EXTENSION Doe =
        reinterpret_cast<PDEVOBJ_EXTENSION>(reinterpret_cast<char*>(Device) + DoeOffset);
    Doe->Type = 13;
    Doe->Size = sizeof(DEVOBJ_EXTENSION);
    Doe->DeviceObject = Device;
    Device->DeviceObjectExtension = Doe;
    // The VPB starts with a null DeviceObject, so IoGetRelatedDeviceObject keeps choosing the
    // device itself until a mounted one is set there.
    if (HasVpb(DeviceType)) {
        PVPB Vpb = new VPB{};
        Vpb->Type = IO_TYPE_VPB;
        Vpb->Size = sizeof(VPB);
        Vpb->RealDevice = Device;
        Device->Vpb = Vpb;
    }
    {
        std::lock_guard<std::mutex> Guard(DatabaseLock);
        // Linked stays false until the device is complete.
        DeviceInfo& Info = Devices[Device];
        if (Named) {
            Info.Name.assign(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));
        }
    }

    // Security comes before the name, so nobody can find the device by name while it has no
    // descriptor.
    Status = AssignDeviceSecurity(Device, Sddl);
    if (NT_SUCCESS(Status) && Named) {
        Status = hosted::ob::InsertName(DeviceName, Device);
    }
    if (!NT_SUCCESS(Status)) {
        // CompleteDelete would do nothing here, as the device is not linked yet. This drops the
        // creation reference directly.
        ObfDereferenceObject(Device);
        return Status;
    }
    {
        std::lock_guard<std::mutex> Guard(DatabaseLock);
        // The flag and the list change under one lock, so CompleteDelete sees both or neither. New
        // devices go in at the head, which leaves the list newest first.
        Devices[Device].Linked = true;
        Device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = Device;
    }
    *DeviceObject = Device;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    return CreateDevice("IoCreateDevice", DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                        DeviceCharacteristics, Exclusive, nullptr, DeviceObject);
}

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                              PDEVICE_OBJECT* DeviceObject) {
    // Refused here because a null string further down would quietly select the default descriptor.
    if (DefaultSDDLString == nullptr || DefaultSDDLString->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return CreateDevice("IoCreateDeviceSecure", DriverObject, DeviceExtensionSize, DeviceName,
                        DeviceType, DeviceCharacteristics, Exclusive, DefaultSDDLString,
                        DeviceObject);
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    if (!IsDeviceObject(DeviceObject)) {
        hosted::verifier::Report("IoDeleteDevice", DeviceObject, "device", "not a device object");
        return;
    }
    bool Named;
    {
        // Testing and setting the mark under one lock means that of two calls for the same device
        // one proceeds and the other is reported.
        std::lock_guard<std::mutex> Guard(DatabaseLock);
        DeviceInfo& Info = Devices[DeviceObject];
        if (Info.DeletePending) {
            hosted::verifier::Report("IoDeleteDevice", DeviceObject, "device", "deleted twice");
            return;
        }
        Info.DeletePending = true;
        Named = !Info.Name.empty();
    }
    // From now on IoAttachDeviceToDeviceStack refuses to put anything on top of this device.
    DeviceObject->DeviceObjectExtension->ExtensionFlags |= DOE_DELETE_PENDING;
    // The name goes at once, even while opens remain, so the device cannot be found by it during
    // the wait for the last close.
    if (Named) {
        hosted::ob::RemoveName(DeviceObject);
    }
    // Opens still counted keep the device in its driver's list; the last
    // close completes the deletion.
    if (ReadAcquire(&DeviceObject->ReferenceCount) == 0) {
        CompleteDelete(DeviceObject);
    }
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    return AttachedTop(DeviceObject);
}

// Unlike IoGetAttachedDevice, this hands the caller a reference that it must drop.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT Top = AttachedTop(DeviceObject);
    ObfReferenceObject(Top);
    return Top;
}

// Goes down one level only and returns null at the bottom of a stack. The reference is taken with
// the lock still held, so a detach cannot come in between, and the caller must drop it.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> Guard(DatabaseLock);
    PDEVICE_OBJECT Lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (Lower != nullptr) {
        ObfReferenceObject(Lower);
    }
    return Lower;
}

// Attaches to the top of the whole stack, so the device returned, the one directly below
// SourceDevice, may not be TargetDevice. The walk is repeated here because AttachedTop would take
// the lock a second time.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::mutex> Guard(DatabaseLock);
    PDEVICE_OBJECT Top = TargetDevice;
    while (Top->AttachedDevice != nullptr) {
        Top = Top->AttachedDevice;
    }
    // Checked before any link is written, so a refusal leaves both devices as they were.
    if (Top->DeviceObjectExtension->ExtensionFlags &
        (DOE_UNLOAD_PENDING | DOE_DELETE_PENDING | DOE_REMOVE_PENDING | DOE_REMOVE_PROCESSED)) {
        return nullptr;
    }
    Top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = Top;
    // Each level needs one more stack location than the one below: over a single device with
    // StackSize 1 this gives 2, and the next attach gives 3.
    SourceDevice->StackSize = (CCHAR)(Top->StackSize + 1);
    SourceDevice->AlignmentRequirement = Top->AlignmentRequirement;
    SourceDevice->SectorSize = Top->SectorSize;
    return Top;
}

// Takes the lower device of the pair, not the one that leaves. Both links are cleared together;
// the stack size and sector size the upper device took over when attaching stay as they are.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::mutex> Guard(DatabaseLock);
    PDEVICE_OBJECT Upper = TargetDevice->AttachedDevice;
    if (Upper == nullptr) {
        hosted::verifier::Report("IoDetachDevice", TargetDevice, "device", "nothing is attached");
        return;
    }
    Upper->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    PDEVICE_OBJECT Device = FileObject->DeviceObject;
    // The file object's own VPB wins. Next comes the VPB of its device, unless the file was opened
    // directly on the device, and otherwise the device itself is used. Whichever is chosen, the
    // request goes to the top of that stack.
    if (FileObject->Vpb != nullptr && FileObject->Vpb->DeviceObject != nullptr) {
        Device = FileObject->Vpb->DeviceObject;
    } else if (!(FileObject->Flags & FO_DIRECT_DEVICE_OPEN) && Device->Vpb != nullptr &&
               Device->Vpb->DeviceObject != nullptr) {
        Device = Device->Vpb->DeviceObject;
    }
    return AttachedTop(Device);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    NTSTATUS Status;
    if (hosted::fault::ShouldFail("IoCreateSymbolicLink", &Status)) {
        return Status;
    }
    return hosted::ob::CreateSymbolicLink(SymbolicLinkName, DeviceName);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    return hosted::ob::DeleteSymbolicLink(SymbolicLinkName);
}

// Every caller gets the same static object, so a change made through the pointer would affect all
// of them.
PGENERIC_MAPPING IoGetFileObjectGenericMapping() {
    static GENERIC_MAPPING Mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                      FILE_ALL_ACCESS};
    return &Mapping;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    // No plug and play manager is hosted: interfaces have nobody to tell.
    return SymbolicLinkName != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
