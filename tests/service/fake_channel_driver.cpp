// The channel stand-in: a test driver written against the platform's I/O
// interface. Its state lives in one record behind one mutex; parked waits
// follow the cancel-routine ownership rule (whoever clears the routine owns
// the IRP; a cancel routine that runs always completes it).
#include "fake_channel_driver.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "hosted/kernel.h"

namespace tarvo::testing::fake {

namespace {

// Plays the driver's side of the channel: one global device that starts and releases mounts, and
// one device per mounted volume that takes waits, replies, fetches and change reports. Dispatch
// receives the IRPs and uses the kind stored in the device extension to route them. A wait with
// nothing to deliver is parked until Deliver, a cancel or a release completes it. Tests steer and
// inspect the same state through the functions at the end, and block on its condition variable
// until an expected change arrives. A volume must have seen a wait before its keepalive or
// notification file becomes usable.
enum class Kind : ULONG { Global = 1, Volume = 2 };

// Lives in the memory IoCreateDevice reserves with each device, which runs no constructor, so both
// creators assign it whole. MountId is 0 for the global device.
struct Extension {
    Kind What;
    ULONG MountId;
};

// Looked up with operator[], so merely asking about an unknown mount creates an empty entry with a
// null Device.
struct Volume {
    PDEVICE_OBJECT Device = nullptr;
    // Parked waits, oldest first. Each has a cancel routine set when it is added, and whoever
    // clears that routine may complete the IRP.
    std::deque<PIRP> Waits;
    // Batches that were too long for the wait they were meant for; the front one goes to the next
    // wait whose buffer can hold it.
    std::deque<std::vector<UCHAR>> Undelivered;
    std::vector<std::vector<UCHAR>> Replies;
    // Complete records by serial number, each handed out once.
    std::map<ULONG, std::vector<UCHAR>> FullRecords;
    // Counts releases sent to the volume's own device; a release by name or a keepalive close sets
    // Released without counting here.
    size_t Releases = 0;
    bool Released = false;
    // Set by the first wait to arrive, whether or not it was parked.
    bool HadWait = false;
    // The armed file object, kept for comparing pointers and holding no reference of its own.
    PFILE_OBJECT Keepalive = nullptr;
    std::vector<std::vector<UCHAR>> ChangeReports; // FSCTL_NOTIFY_PATH inputs taken
};

struct State {
    // Guards the rest of this record. It is not recursive, so code that holds it must not call the
    // public functions below.
    std::mutex Lock;
    std::condition_variable Changed;
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Global = nullptr;
    // The last mount number given; it is raised before use, so the first mount is 1.
    ULONG Mounts = 0;
    std::map<ULONG, Volume> Volumes;
    // Used up by the next start, as StartAnswer is. When both are set this one goes first and
    // StartAnswer waits for the start after it.
    std::optional<NTSTATUS> FailStart;
    std::optional<std::pair<ULONG, ULONG>> StartAnswer;
    EVENT_START_REQUEST LastStart{};
    std::vector<std::u16string> GlobalReleases;
};

// Allocated once and never deleted, so the mutex stays usable for threads still running while
// statics are destroyed.
State& S() {
    static State* Instance = new State;
    return *Instance;
}

// Turns a wait that would hang the test run into a false result.
constexpr std::chrono::seconds SafetyLimit{30};
const char16_t GlobalName[] = u"\\Device\\VantorQuillon_3229";
const char16_t GlobalLink[] = u"\\DosDevices\\Global\\VantorQuillon_3229";
const char16_t KeepaliveName[] = TARVO_KEEPALIVE_FILE_NAME;
const char16_t NotificationName[] = TARVO_NOTIFICATION_FILE_NAME;
// Mark a file object opened on the keepalive file, and one opened on the
// notification file after the first wait (as the driver, which attaches
// nothing to an earlier open).
PVOID const KeepaliveMark = reinterpret_cast<PVOID>(0x4B41);
// Compared by value and never dereferenced.
PVOID const NotificationMark = reinterpret_cast<PVOID>(0x4E4F);

// FSCTL_NOTIFY_PATH on the notification file: the record is checked as the
// driver checks its size, and kept.
NTSTATUS TakeChangeReport(Volume& V, PIRP Irp, PIO_STACK_LOCATION Sp) {
    if (V.Released) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // A file opened before the first wait carries a null context and is refused here, even if
    // waits have arrived since.
    if (Sp->FileObject == nullptr || Sp->FileObject->FsContext != NotificationMark) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG In = Sp->Parameters.FileSystemControl.InputBufferLength;
    auto* Buffer = static_cast<const UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    USHORT Length = 0;
    // Length is read only once the buffer is known to cover the header; otherwise it stays 0 and
    // the check below refuses the report.
    if (Buffer != nullptr && In >= TARVO_NOTIFY_PATH_MINIMUM_SIZE) {
        std::memcpy(&Length, Buffer + offsetof(NOTIFY_PATH_RECORD, Length), sizeof(Length));
    }
    // Length counts bytes, so the input must hold the header and that many bytes more. Input
    // beyond that is accepted and kept with the report.
    if (Buffer == nullptr || In < TARVO_NOTIFY_PATH_MINIMUM_SIZE ||
        In < offsetof(NOTIFY_PATH_RECORD, Path) + Length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    V.ChangeReports.emplace_back(Buffer, Buffer + In);
    return STATUS_SUCCESS;
}

// Hands back its own argument instead of reading the IRP again, which may be freed as soon as
// IoCompleteRequest has run.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The I/O manager calls this with the cancel spin lock held, so that lock is dropped first, at the
// IRQL saved in the IRP, before the mutex is taken. The IRP may be gone from the queue already, if
// TakeWait popped it and found its routine cleared; the search then finds nothing, and the IRP is
// still completed here, exactly once.
void CancelWait(PDEVICE_OBJECT Device, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    ULONG MountId = static_cast<Extension*>(Device->DeviceExtension)->MountId;
    {
        std::lock_guard Guard(S().Lock);
        std::deque<PIRP>& Waits = S().Volumes[MountId].Waits;
        for (auto At = Waits.begin(); At != Waits.end(); ++At) {
            if (*At == Irp) {
                Waits.erase(At);
                break;
            }
        }
        S().Changed.notify_all();
    }
    Complete(Irp, STATUS_CANCELLED);
}

// Takes the oldest wait whose cancel routine this call clears; waits being
// cancelled are left to their cancel routine. Called with the lock held.
PIRP TakeWait(Volume& V) {
    while (!V.Waits.empty()) {
        PIRP Irp = V.Waits.front();
        V.Waits.pop_front();
        // A null result means the cancel routine has been claimed and will complete this IRP, so
        // it is dropped from the queue and the next one is tried.
        if (IoSetCancelRoutine(Irp, nullptr) != nullptr) {
            return Irp;
        }
    }
    return nullptr;
}

// Releases a volume; its waits are completed outside the lock.
void ReleaseLocked(Volume& V, std::vector<PIRP>& Cancelled) {
    // Needs the lock held. The waits are handed to the caller, who completes them after letting
    // the lock go.
    V.Released = true;
    while (PIRP Irp = TakeWait(V)) {
        Cancelled.push_back(Irp);
    }
}

// Call without the lock: a completion can wake a service thread that comes straight back into this
// driver.
void CompleteAll(const std::vector<PIRP>& Irps, NTSTATUS Status) {
    for (PIRP Irp : Irps) {
        Complete(Irp, Status);
    }
}

NTSTATUS StartMount(PIRP Irp, PIO_STACK_LOCATION Sp) {
    ULONG In = Sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG Out = Sp->Parameters.DeviceIoControl.OutputBufferLength;
    // The input may be longer than the request, but the output size must match the result exactly.
    if (In < sizeof(EVENT_START_REQUEST) || Out != sizeof(EVENT_START_RESULT)) {
        return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    auto* Buffer = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    std::unique_lock Guard(S().Lock);
    // Saved before anything is decided, so a start that is then refused can be inspected too. It
    // also has to precede the write of the result, which goes into the same buffer.
    std::memcpy(&S().LastStart, Buffer, sizeof(EVENT_START_REQUEST));
    if (S().FailStart) {
        NTSTATUS Status = *S().FailStart;
        S().FailStart.reset();
        Guard.unlock();
        return Complete(Irp, Status);
    }
    EVENT_START_RESULT Result;
    std::memcpy(&Result, Buffer, sizeof(Result));
    Result.InterfaceVersion = TARVO_INTERFACE_VERSION;
    ULONG Status = TARVO_START_MOUNTED, Flags = 0;
    if (S().StartAnswer) {
        std::tie(Status, Flags) = *S().StartAnswer;
        S().StartAnswer.reset();
    }
    Result.Status = Status;
    // Flags are passed on only with a mount; with another status they are dropped.
    Result.ResultFlags = Status == TARVO_START_MOUNTED ? Flags : 0;
    if (Status == TARVO_START_MOUNTED) {
        // The number is used up even if creating the device fails.
        ULONG MountId = ++S().Mounts;
        std::u16string Name = VolumeDeviceName(MountId);
        UNICODE_STRING DeviceName{static_cast<USHORT>(Name.size() * 2),
                                  static_cast<USHORT>(Name.size() * 2),
                                  const_cast<PWSTR>(Name.c_str())};
        PDEVICE_OBJECT Device = nullptr;
        NTSTATUS Created = IoCreateDevice(S().Driver, sizeof(Extension), &DeviceName,
                                          FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &Device);
        if (!NT_SUCCESS(Created)) {
            Guard.unlock();
            return Complete(Irp, Created);
        }
        *static_cast<Extension*>(Device->DeviceExtension) = {Kind::Volume, MountId};
        // The I/O manager clears this flag itself just for devices made during DriverEntry. This
        // one is made later and could not be opened with the flag still set.
        Device->Flags &= ~DO_DEVICE_INITIALIZING;
        S().Volumes[MountId].Device = Device;
        Result.MountId = Result.DeviceNumber = MountId;
        std::memset(Result.DeviceName, 0, sizeof(Result.DeviceName));
        // The result carries the name without its \Device prefix: \Device\Volume{fake-1} becomes
        // \Volume{fake-1}, 15 characters or 30 bytes. The zeroed field around it supplies the
        // terminator.
        std::u16string Tail = Name.substr(std::u16string(u"\\Device").size());
        std::memcpy(Result.DeviceName, Tail.data(), Tail.size() * 2);
    }
    std::memcpy(Buffer, &Result, sizeof(Result));
    Guard.unlock();
    // The IRP succeeds even when the answer is a refusal; the caller finds that in the result's
    // Status.
    return Complete(Irp, STATUS_SUCCESS, sizeof(EVENT_START_RESULT));
}

NTSTATUS GlobalRelease(PIRP Irp, PIO_STACK_LOCATION Sp) {
    ULONG In = Sp->Parameters.DeviceIoControl.InputBufferLength;
    auto* Buffer = static_cast<const UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    // The name starts at byte 4, after a 2-byte length and 2 bytes that are not read, so 6 is the
    // least that holds one character.
    if (Buffer == nullptr || In < 6) {
        return Complete(Irp, STATUS_BUFFER_TOO_SMALL);
    }
    USHORT Length;
    std::memcpy(&Length, Buffer, 2);
    // The sum is computed in more than 16 bits, so a length near 65535 cannot wrap and pass.
    if (Length + 4u > In) {
        return Complete(Irp, STATUS_BUFFER_TOO_SMALL);
    }
    std::u16string Name(Length / 2, u'\0');
    std::memcpy(Name.data(), Buffer + 4, Length);
    std::vector<PIRP> Cancelled;
    {
        std::lock_guard Guard(S().Lock);
        // Recorded before any volume is looked for, and the request succeeds even if none is left
        // to release.
        S().GlobalReleases.push_back(Name);
        // The stand-in has one mount point per test; the name picks the
        // newest volume still mounted.
        for (auto At = S().Volumes.rbegin(); At != S().Volumes.rend(); ++At) {
            if (!At->second.Released) {
                ReleaseLocked(At->second, Cancelled);
                break;
            }
        }
        S().Changed.notify_all();
    }
    CompleteAll(Cancelled, STATUS_CANCELLED);
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS VolumeControl(ULONG MountId, PIRP Irp, PIO_STACK_LOCATION Sp) {
    ULONG Code = Sp->Parameters.DeviceIoControl.IoControlCode;
    ULONG In = Sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG Out = Sp->Parameters.DeviceIoControl.OutputBufferLength;
    std::unique_lock Guard(S().Lock);
    Volume& V = S().Volumes[MountId];
    // Once released, a volume refuses each further control code, a second release included.
    if (V.Released) {
        Guard.unlock();
        return Complete(Irp, STATUS_NO_SUCH_DEVICE);
    }
    switch (Code) {
    case IOCTL_EVENT_WAIT: {
        V.HadWait = true;
        if (!V.Undelivered.empty()) {
            // As the delivery thread does: records that fit go out, a
            // record too long for this buffer fails the wait empty.
            if (V.Undelivered.front().size() > Out) {
                Guard.unlock();
                return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
            }
            std::vector<UCHAR> Records = std::move(V.Undelivered.front());
            V.Undelivered.pop_front();
            std::memcpy(Irp->AssociatedIrp.SystemBuffer, Records.data(), Records.size());
            Guard.unlock();
            return Complete(Irp, STATUS_SUCCESS, Records.size());
        }
        // Set while the lock is held: if a cancel arrives from here on, CancelWait blocks on the
        // lock until the IRP has been queued below, and then finds and removes it.
        IoSetCancelRoutine(Irp, CancelWait);
        // A cancel that came before the routine was set found nothing to call, so it has to be
        // noticed here. If the second exchange returns null, CancelWait already owns the IRP and
        // will complete it; parking it and returning pending is then still right.
        if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
            Guard.unlock();
            return Complete(Irp, STATUS_CANCELLED);
        }
        // Must come before the lock is released, because from then on another thread may complete
        // the IRP.
        IoMarkIrpPending(Irp);
        V.Waits.push_back(Irp);
        S().Changed.notify_all();
        return STATUS_PENDING;
    }
    case IOCTL_EVENT_REPLY: {
        auto* Buffer = static_cast<const UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
        // Short replies are kept as well, although the caller gets STATUS_BUFFER_TOO_SMALL for
        // them.
        V.Replies.emplace_back(Buffer, Buffer + In);
        S().Changed.notify_all();
        Guard.unlock();
        return Complete(Irp,
                        In < TARVO_REPLY_MINIMUM_SIZE ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS);
    }
    case IOCTL_FETCH_REQUEST: {
        if (In < TARVO_REPLY_MINIMUM_SIZE) {
            Guard.unlock();
            return Complete(Irp, STATUS_BUFFER_TOO_SMALL);
        }
        ULONG Serial;
        std::memcpy(&Serial, Irp->AssociatedIrp.SystemBuffer, 4);
        auto Found = V.FullRecords.find(Serial);
        // An unknown serial number, or one fetched before, is answered as a cancelled request.
        if (Found == V.FullRecords.end()) {
            Guard.unlock();
            return Complete(Irp, STATUS_CANCELLED);
        }
        std::vector<UCHAR> Record = std::move(Found->second);
        // Removed before the output is checked, so a fetch that then fails uses up the record.
        V.FullRecords.erase(Found);
        Guard.unlock();
        if (Out < Record.size() || Irp->MdlAddress == nullptr) {
            return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        // Bytes 8 to 11 are overwritten with the serial number asked for, so an offered record
        // must be at least 12 bytes long.
        std::memcpy(&Record[8], &Serial, 4);
        // The output is reached through the MDL here, while the wait writes to the system buffer.
        // Mapping can fail and return null.
        PVOID Target = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
        if (Target == nullptr) {
            return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        std::memcpy(Target, Record.data(), Record.size());
        return Complete(Irp, STATUS_SUCCESS, Record.size());
    }
    case IOCTL_EVENT_RELEASE: {
        std::vector<PIRP> Cancelled;
        ++V.Releases;
        ReleaseLocked(V, Cancelled);
        S().Changed.notify_all();
        Guard.unlock();
        CompleteAll(Cancelled, STATUS_CANCELLED);
        return Complete(Irp, STATUS_SUCCESS);
    }
    default:
        Guard.unlock();
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS Dispatch(PDEVICE_OBJECT Device, PIRP Irp) {
    PIO_STACK_LOCATION Sp = IoGetCurrentIrpStackLocation(Irp);
    Extension* Ext = static_cast<Extension*>(Device->DeviceExtension);
    switch (Sp->MajorFunction) {
    case IRP_MJ_CREATE: {
        PFILE_OBJECT File = Sp->FileObject;
        // Opens of the global device, and of a volume without a file name, succeed and leave the
        // file object unmarked.
        if (Ext->What == Kind::Volume && File != nullptr && File->FileName.Length != 0) {
            std::u16string Name(File->FileName.Buffer, File->FileName.Length / 2);
            if (Name == NotificationName) {
                std::lock_guard Guard(S().Lock);
                // Decided once, at the open: a wait that arrives later does not make this file
                // object usable.
                File->FsContext = S().Volumes[Ext->MountId].HadWait ? NotificationMark : nullptr;
                return Complete(Irp, STATUS_SUCCESS);
            }
            if (Name != KeepaliveName) {
                return Complete(Irp, STATUS_OBJECT_NAME_NOT_FOUND);
            }
            File->FsContext = KeepaliveMark;
        }
        return Complete(Irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLEANUP: {
        std::vector<PIRP> Cancelled;
        if (Ext->What == Kind::Volume) {
            std::lock_guard Guard(S().Lock);
            Volume& V = S().Volumes[Ext->MountId];
            // Cleanup of a file object that is not the armed one changes nothing. For the armed
            // one it acts as an unmount and cancels the parked waits.
            if (V.Keepalive != nullptr && V.Keepalive == Sp->FileObject) {
                V.Keepalive = nullptr;
                ReleaseLocked(V, Cancelled);
                S().Changed.notify_all();
            }
        }
        CompleteAll(Cancelled, STATUS_CANCELLED);
        return Complete(Irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLOSE:
        return Complete(Irp, STATUS_SUCCESS);
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
        if (Ext->What == Kind::Volume &&
            Sp->Parameters.FileSystemControl.FsControlCode == FSCTL_NOTIFY_PATH) {
            std::unique_lock Guard(S().Lock);
            NTSTATUS Taken = TakeChangeReport(S().Volumes[Ext->MountId], Irp, Sp);
            // Also signalled for a refused report, which costs waiting tests no more than another
            // look at their condition.
            S().Changed.notify_all();
            Guard.unlock();
            return Complete(Irp, Taken);
        }
        if (Ext->What != Kind::Volume ||
            Sp->Parameters.FileSystemControl.FsControlCode != FSCTL_ACTIVATE_KEEPALIVE) {
            return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        std::unique_lock Guard(S().Lock);
        Volume& V = S().Volumes[Ext->MountId];
        // Arming takes both a file object opened under the keepalive name and a volume that has
        // seen a wait.
        if (Sp->FileObject == nullptr || Sp->FileObject->FsContext != KeepaliveMark || !V.HadWait) {
            Guard.unlock();
            return Complete(Irp, STATUS_INVALID_PARAMETER);
        }
        V.Keepalive = Sp->FileObject;
        S().Changed.notify_all();
        Guard.unlock();
        return Complete(Irp, STATUS_SUCCESS);
    }
    case IRP_MJ_DEVICE_CONTROL:
        if (Ext->What == Kind::Global) {
            switch (Sp->Parameters.DeviceIoControl.IoControlCode) {
            case IOCTL_EVENT_START:
                return StartMount(Irp, Sp);
            case IOCTL_EVENT_RELEASE:
                return GlobalRelease(Irp, Sp);
            default:
                return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
            }
        }
        // Reached for volume devices alone, as each branch for the global device has returned.
        return VolumeControl(Ext->MountId, Irp, Sp);
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void DriverUnload(PDRIVER_OBJECT Driver) {
    UNICODE_STRING Link = RTL_CONSTANT_STRING(GlobalLink);
    IoDeleteSymbolicLink(&Link);
    std::lock_guard Guard(S().Lock);
    for (auto& [Id, V] : S().Volumes) {
        // Entries made by asking about an unknown mount have no device to delete.
        if (V.Device != nullptr) {
            IoDeleteDevice(V.Device);
        }
    }
    if (S().Global != nullptr) {
        IoDeleteDevice(S().Global);
    }
    S().Volumes.clear();
    S().Global = nullptr;
    // Makes a second Unload do nothing.
    S().Driver = nullptr;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING) {
    UNICODE_STRING Name = RTL_CONSTANT_STRING(GlobalName);
    UNICODE_STRING Link = RTL_CONSTANT_STRING(GlobalLink);
    PDEVICE_OBJECT Global = nullptr;
    NTSTATUS Status =
        IoCreateDevice(Driver, sizeof(Extension), &Name, FILE_DEVICE_UNKNOWN, 0, FALSE, &Global);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    *static_cast<Extension*>(Global->DeviceExtension) = {Kind::Global, 0};
    Global->Flags &= ~DO_DEVICE_INITIALIZING;
    Status = IoCreateSymbolicLink(&Link, &Name);
    if (!NT_SUCCESS(Status)) {
        // The unload routine does not run after a failed entry, so the device has to be removed
        // here.
        IoDeleteDevice(Global);
        return Status;
    }
    // Fills each slot with the same routine; Dispatch itself refuses the functions it does not
    // handle.
    for (PDRIVER_DISPATCH& Slot : Driver->MajorFunction) {
        Slot = Dispatch;
    }
    Driver->DriverUnload = DriverUnload;
    std::lock_guard Guard(S().Lock);
    S().Driver = Driver;
    S().Global = Global;
    return STATUS_SUCCESS;
}

// Done runs with the lock held, so it must read the state directly; calling ParkedWaits or Replies
// from it would deadlock. The result is false if the condition still fails at the safety limit.
template <class Pred> bool WaitUntil(Pred Done) {
    std::unique_lock Guard(S().Lock);
    return S().Changed.wait_for(Guard, SafetyLimit, Done);
}

} // namespace

// Clears what an earlier test left, except LastStart, which keeps the previous request until the
// next start. The lock is let go before the driver is loaded, because DriverEntry takes it.
NTSTATUS Load() {
    {
        std::lock_guard Guard(S().Lock);
        S().Mounts = 0;
        S().Volumes.clear();
        S().FailStart.reset();
        S().StartAnswer.reset();
        S().GlobalReleases.clear();
    }
    PDRIVER_OBJECT Driver = nullptr;
    NTSTATUS Status = hosted::LoadDriver(u"FakeChannel", DriverEntry, &Driver);
    if (NT_SUCCESS(Status)) {
        std::lock_guard Guard(S().Lock);
        S().Driver = Driver;
    }
    return Status;
}

void Unload() {
    PDRIVER_OBJECT Driver;
    {
        // Held just to copy the pointer: DriverUnload takes the same lock.
        std::lock_guard Guard(S().Lock);
        Driver = S().Driver;
    }
    if (Driver != nullptr) {
        hosted::UnloadDriver(Driver);
    }
}

void FailNextStart(NTSTATUS Status) {
    std::lock_guard Guard(S().Lock);
    S().FailStart = Status;
}

void AnswerNextStart(ULONG ResultStatus, ULONG ResultFlags) {
    std::lock_guard Guard(S().Lock);
    S().StartAnswer = std::make_pair(ResultStatus, ResultFlags);
}

EVENT_START_REQUEST LastStartRequest() {
    std::lock_guard Guard(S().Lock);
    return S().LastStart;
}

std::u16string VolumeDeviceName(ULONG MountId) {
    std::u16string Name = u"\\Device\\Volume{fake-";
    for (char C : std::to_string(MountId)) {
        Name += static_cast<char16_t>(C);
    }
    return Name + u"}";
}

size_t ParkedWaits(ULONG MountId) {
    std::lock_guard Guard(S().Lock);
    return S().Volumes[MountId].Waits.size();
}

// Satisfied by Count or more.
bool WaitForParkedWaits(ULONG MountId, size_t Count) {
    return WaitUntil([&] { return S().Volumes[MountId].Waits.size() >= Count; });
}

// Returns whether a wait was there to take, not whether the records fitted. Without a parked wait
// the records are not kept, and the caller has to deliver them again.
bool Deliver(ULONG MountId, const std::vector<UCHAR>& Records) {
    PIRP Irp;
    {
        std::lock_guard Guard(S().Lock);
        Irp = TakeWait(S().Volumes[MountId]);
        if (Irp == nullptr) {
            return false;
        }
        // As in the driver's delivery, the wait fails empty and the batch is kept for a later,
        // larger one.
        if (Records.size() >
            IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength) {
            S().Volumes[MountId].Undelivered.push_back(Records);
            Irp->IoStatus.Information = 0;
        } else {
            std::memcpy(Irp->AssociatedIrp.SystemBuffer, Records.data(), Records.size());
            Irp->IoStatus.Information = Records.size();
        }
    }
    // Information carries the outcome out of the locked block: 0 with a non-empty batch means it
    // did not fit, while an empty batch also has 0 and still succeeds.
    bool Fit = Irp->IoStatus.Information != 0 || Records.empty();
    Complete(Irp, Fit ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, Irp->IoStatus.Information);
    return true;
}

// A second offer under the same serial number replaces the first.
void OfferFullRecord(ULONG MountId, ULONG SerialNumber, std::vector<UCHAR> Record) {
    std::lock_guard Guard(S().Lock);
    S().Volumes[MountId].FullRecords[SerialNumber] = std::move(Record);
}

// Returns a copy, so the caller can read it while the driver goes on adding replies.
std::vector<std::vector<UCHAR>> Replies(ULONG MountId) {
    std::lock_guard Guard(S().Lock);
    return S().Volumes[MountId].Replies;
}

bool WaitForReplies(ULONG MountId, size_t Count) {
    return WaitUntil([&] { return S().Volumes[MountId].Replies.size() >= Count; });
}

size_t VolumeReleases(ULONG MountId) {
    std::lock_guard Guard(S().Lock);
    return S().Volumes[MountId].Releases;
}

std::vector<std::u16string> GlobalReleases() {
    std::lock_guard Guard(S().Lock);
    return S().GlobalReleases;
}

bool Released(ULONG MountId) {
    std::lock_guard Guard(S().Lock);
    return S().Volumes[MountId].Released;
}

bool KeepaliveArmed(ULONG MountId) {
    std::lock_guard Guard(S().Lock);
    return S().Volumes[MountId].Keepalive != nullptr;
}

std::vector<std::vector<UCHAR>> ChangeReports(ULONG MountId) {
    std::lock_guard Guard(S().Lock);
    return S().Volumes[MountId].ChangeReports;
}

// Length is the size of the whole record and must be at least that of EVENT_REQUEST, since the
// full header is copied in. What follows the header stays zero.
std::vector<UCHAR> MakeRecord(ULONG Length, ULONG MountId, ULONG Serial, UCHAR Major) {
    std::vector<UCHAR> Bytes(Length, 0);
    EVENT_REQUEST Header{};
    Header.Length = Length;
    Header.MountId = MountId;
    Header.SerialNumber = Serial;
    Header.MajorFunction = Major;
    std::memcpy(Bytes.data(), &Header, sizeof(Header));
    return Bytes;
}

} // namespace tarvo::testing::fake
