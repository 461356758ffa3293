// Driver objects: loading a driver ("\Driver\X", the default dispatch for
// every major function, the driver's entry routine run in the system
// process), readying the devices it created there, and unloading it through
// its DriverUnload routine, after which the verifier hears of requests still
// outstanding on its devices and of devices it left behind.
#include <mutex>
#include <string>
#include <unordered_map>

#include "hosted/ke.h"
#include "hosted/kernel.h"
#include "hosted/process.h"
#include "hosted/verifier.h"
#include "internal.h"

namespace hosted::io::internal {
namespace {

// DeleteDriverBody takes this lock, so a driver must not be dereferenced while it is held.
std::mutex DriversLock;
// Holds its own copy of each name, from creation until the last reference goes, for the list of
// drivers still alive.
std::unordered_map<PDRIVER_OBJECT, std::u16string> Drivers;

// Borrows the text without copying it, so the result is good only while the string lives
// unchanged. Lengths are in bytes: ten characters give 20, with the terminator not counted.
UNICODE_STRING CountedString(const std::u16string& Text) {
    UNICODE_STRING Out;
    Out.Length = (USHORT)(Text.size() * sizeof(WCHAR));
    Out.MaximumLength = Out.Length;
    Out.Buffer = const_cast<PWSTR>(Text.data());
    return Out;
}

} // namespace

// Returns the constant rather than reading the status back, because the IRP may be gone once it
// has been completed.
NTSTATUS DefaultDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

std::vector<std::string> DescribeLiveDrivers() {
    std::vector<std::string> Out;
    std::lock_guard<std::mutex> Guard(DriversLock);
    for (auto& [Driver, Name] : Drivers) {
        Out.push_back("driver " + Narrow(Name) + " still referenced");
    }
    return Out;
}

// Drops the records only; the driver objects and their references are left alone.
void ResetDrivers() {
    std::lock_guard<std::mutex> Guard(DriversLock);
    Drivers.clear();
}

} // namespace hosted::io::internal

using namespace hosted::io::internal;

// Called by the object manager when the last reference to a driver goes.
void DeleteDriverBody(PVOID Body) {
    PDRIVER_OBJECT Driver = static_cast<PDRIVER_OBJECT>(Body);
    std::lock_guard<std::mutex> Guard(DriversLock);
    Drivers.erase(Driver);
    // The buffer comes from LoadDriver, which allocates it before its first failing exit past
    // object creation, so a failed load is cleaned up here as well.
    delete[] Driver->DriverName.Buffer;
    Driver->DriverName.Buffer = nullptr;
}

namespace hosted {

// Builds the driver object, registers and names it, then runs the entry routine. On success the
// caller holds the creation reference, which UnloadDriver later drops; on failure the output stays
// null once the arguments have passed.
NTSTATUS LoadDriver(const char16_t* Name, HOSTED_DRIVER_INITIALIZE* Entry,
                    PDRIVER_OBJECT* DriverObject) {
    if (DriverObject == nullptr || Entry == nullptr || Name == nullptr || *Name == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *DriverObject = nullptr;
    if (!IsBooted()) {
        verifier::Report("LoadDriver", nullptr, "driver", "the hosted kernel is not booted");
        return STATUS_DEVICE_NOT_READY;
    }
    std::u16string FullName = std::u16string(u"\\Driver\\") + Name;
    std::u16string RegistryPath =
        std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + Name;

    // The driver extension shares the allocation and sits directly behind the driver object, so it
    // needs no release of its own.
    PVOID Body = nullptr;
    NTSTATUS Status = ob::CreateObject(&HostedDriverType,
                                       sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION), &Body);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PDRIVER_OBJECT Driver = static_cast<PDRIVER_OBJECT>(Body);
    Driver->Type = IO_TYPE_DRIVER;
    Driver->Size = sizeof(DRIVER_OBJECT);
    Driver->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(Driver + 1);
    Driver->DriverExtension->DriverObject = Driver;
    // The object needs its own copy, since FullName ends with this function. For "\Driver\X", nine
    // characters, Length is 18 and MaximumLength 20, which includes the terminator.
    PWSTR NameBuffer = new WCHAR[FullName.size() + 1];
    FullName.copy(NameBuffer, FullName.size());
    NameBuffer[FullName.size()] = 0;
    Driver->DriverName.Buffer = NameBuffer;
    Driver->DriverName.Length = (USHORT)(FullName.size() * sizeof(WCHAR));
    Driver->DriverName.MaximumLength = (USHORT)(Driver->DriverName.Length + sizeof(WCHAR));
    Driver->DriverInit = Entry;
    // Filled in before the entry routine runs, so a driver replaces only the functions it handles
    // and no slot is left null.
    for (PDRIVER_DISPATCH& Dispatch : Driver->MajorFunction) {
        Dispatch = DefaultDispatch;
    }
    {
        std::lock_guard<std::mutex> Guard(DriversLock);
        Drivers[Driver] = FullName;
    }
    UNICODE_STRING CountedName = CountedString(FullName);
    Status = ob::InsertName(&CountedName, Driver);
    if (!NT_SUCCESS(Status)) {
        ObfDereferenceObject(Driver);
        return Status;
    }

    {
        // Both objects are undone when the block closes, so the caller's process and previous mode
        // are back before the status is examined.
        ps::Attach System(nullptr);
        ke::PreviousModeScope Mode(KernelMode);
        // Points into a local string: a driver that wants the path after its entry routine returns
        // has to copy it.
        UNICODE_STRING Path = CountedString(RegistryPath);
        Status = Entry(Driver, &Path);
    }
    if (!NT_SUCCESS(Status)) {
        ob::RemoveName(Driver);
        ObfDereferenceObject(Driver);
        return Status;
    }
    // Devices made during driver entry are ready once it returns.
    for (PDEVICE_OBJECT Device = Driver->DeviceObject; Device != nullptr;
         Device = Device->NextDevice) {
        Device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    *DriverObject = Driver;
    return STATUS_SUCCESS;
}

// Marks the devices, lets pending completions finish, runs the driver's unload routine and then
// reports what remains. Leftovers are only reported; the call still succeeds.
NTSTATUS UnloadDriver(PDRIVER_OBJECT DriverObject) {
    if (DriverObject == nullptr || ob::TypeOf(DriverObject) != &HostedDriverType) {
        verifier::Report("UnloadDriver", DriverObject, "driver", "not a driver object");
        return STATUS_INVALID_PARAMETER;
    }
    // Checked before anything is marked, so a driver without an unload routine stays loaded and
    // fully usable.
    if (DriverObject->DriverUnload == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    for (PDEVICE_OBJECT Device = DriverObject->DeviceObject; Device != nullptr;
         Device = Device->NextDevice) {
        // Set before the unload routine runs, so no other device can attach on top of these in the
        // meantime.
        Device->DeviceObjectExtension->ExtensionFlags |= DOE_UNLOAD_PENDING;
    }
    // Completions finishing on the worker may still send the driver closes.
    DrainCompletionWorker();
    CheckQuarantine();
    {
        ps::Attach System(nullptr);
        ke::PreviousModeScope Mode(KernelMode);
        DriverObject->DriverUnload(DriverObject);
    }
    // The unload routine may itself have queued work. Waiting again lets that finish before the
    // checks below look for leftovers.
    DrainCompletionWorker();
    for (const std::string& Irp : DescribeIrpsOnDriver(DriverObject)) {
        verifier::Report("UnloadDriver", DriverObject, "driver",
                         Irp + " is still outstanding after unload");
    }
    // A device is still listed if it was never deleted, or if it was deleted while opens were
    // still counted, because CompleteDelete is what unlinks it.
    for (PDEVICE_OBJECT Device = DriverObject->DeviceObject; Device != nullptr;
         Device = Device->NextDevice) {
        verifier::Report("UnloadDriver", Device, "device",
                         DeviceName(Device) + " was left behind by the unloaded driver");
    }
    ob::RemoveName(DriverObject);
    // Drops the reference LoadDriver created. Devices left behind hold their own, so the driver
    // object lives on until the last of them goes.
    ObfDereferenceObject(DriverObject);
    return STATUS_SUCCESS;
}

} // namespace hosted
