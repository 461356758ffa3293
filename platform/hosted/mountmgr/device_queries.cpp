// The mount manager's conversation with storage devices: open by name,
// buffered device controls sent and waited for, the identity questions of a
// volume arrival and the link reports.
#include "device_queries.h"

#include <cstring>

#include "platform/mountmgr.h"

namespace hosted::mountmgr {
namespace {

// A counted answer (MOUNTDEV_NAME, MOUNTDEV_UNIQUE_ID) read from Output:
// the 16-bit length at LengthOffset, the bytes at DataOffset. FALSE when the
// answer is shorter than what it claims.
bool ReadCounted(const Bytes& Output, size_t LengthOffset, size_t DataOffset, Bytes* Data) {
    if (Output.size() < LengthOffset + sizeof(USHORT)) {
        return false;
    }
    USHORT Length;
    std::memcpy(&Length, Output.data() + LengthOffset, sizeof(Length));
    if (Output.size() < DataOffset + Length) {
        return false;
    }
    Data->assign(Output.begin() + DataOffset, Output.begin() + DataOffset + Length);
    return true;
}

std::u16string TextOf(const Bytes& Data) {
    std::u16string Text(Data.size() / sizeof(WCHAR), u'\0');
    std::memcpy(Text.data(), Data.data(), Text.size() * sizeof(WCHAR));
    return Text;
}

// Asks a question whose answer is a counted block behind a fixed header:
// first with room for the header alone, which a device answers with
// STATUS_BUFFER_OVERFLOW and the length it needs, then with that room.
NTSTATUS AskCounted(DeviceHandle& Device, ULONG Code, size_t HeaderSize, size_t LengthOffset,
                    Bytes* Output) {
    NTSTATUS Status = Device.Send(Code, {}, (ULONG)HeaderSize, Output);
    if (Status == STATUS_BUFFER_OVERFLOW) {
        if (Output->size() < LengthOffset + sizeof(USHORT)) {
            return STATUS_UNSUCCESSFUL;
        }
        USHORT Length;
        std::memcpy(&Length, Output->data() + LengthOffset, sizeof(Length));
        Status = Device.Send(Code, {}, (ULONG)(HeaderSize + Length), Output);
    }
    return Status;
}

} // namespace

DeviceHandle::~DeviceHandle() {
    if (File_ != nullptr) {
        ObfDereferenceObject(File_);
    }
}

NTSTATUS DeviceHandle::Open(const std::u16string& Name) {
    if (Name.empty() || Name.size() * sizeof(WCHAR) > MAXUSHORT) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    UNICODE_STRING Counted = CountedString(Name);
    return IoGetDeviceObjectPointer(&Counted, FILE_READ_ATTRIBUTES, &File_, &Device_);
}

NTSTATUS DeviceHandle::Send(ULONG Code, const Bytes& Input, ULONG OutputLength, Bytes* Output) {
    if (Device_ == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    Bytes In = Input;
    Bytes Out(OutputLength, 0);
    KEVENT Done;
    IO_STATUS_BLOCK Iosb = {};
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    PIRP Irp = IoBuildDeviceIoControlRequest(Code, Device_, In.empty() ? nullptr : In.data(),
                                             (ULONG)In.size(), Out.empty() ? nullptr : Out.data(),
                                             OutputLength, FALSE, &Done, &Iosb);
    if (Irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS Status = IoCallDriver(Device_, Irp);
    if (Status == STATUS_PENDING) {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
        Status = Iosb.Status;
    }
    if (Output != nullptr) {
        size_t Reported = Iosb.Information < OutputLength ? (size_t)Iosb.Information : OutputLength;
        if (NT_ERROR(Status)) {
            Reported = 0;
        }
        Output->assign(Out.begin(), Out.begin() + Reported);
    }
    return Status;
}

NTSTATUS QueryIdentity(DeviceHandle& Device, DeviceIdentity* Identity) {
    Bytes Output;
    Bytes Data;
    NTSTATUS Status = AskCounted(Device, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, sizeof(MOUNTDEV_NAME),
                                 offsetof(MOUNTDEV_NAME, NameLength), &Output);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (!ReadCounted(Output, offsetof(MOUNTDEV_NAME, NameLength), offsetof(MOUNTDEV_NAME, Name),
                     &Data) ||
        Data.empty() || Data.size() % sizeof(WCHAR) != 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    Identity->DeviceName = TextOf(Data);

    Status = AskCounted(Device, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, sizeof(MOUNTDEV_UNIQUE_ID),
                        offsetof(MOUNTDEV_UNIQUE_ID, UniqueIdLength), &Output);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (!ReadCounted(Output, offsetof(MOUNTDEV_UNIQUE_ID, UniqueIdLength),
                     offsetof(MOUNTDEV_UNIQUE_ID, UniqueId), &Data) ||
        Data.empty()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    Identity->UniqueId = Data;

    // The suggestion is optional: a device that has none answers
    // STATUS_NOT_FOUND, and a malformed one is ignored.
    Identity->Suggested.reset();
    Status = AskCounted(Device, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME,
                        sizeof(MOUNTDEV_SUGGESTED_LINK_NAME),
                        offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, NameLength), &Output);
    if (NT_SUCCESS(Status) &&
        ReadCounted(Output, offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, NameLength),
                    offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, Name), &Data) &&
        !Data.empty() && Data.size() % sizeof(WCHAR) == 0) {
        Suggestion Suggested;
        Suggested.Name = TextOf(Data);
        Suggested.UseOnlyIfNoOtherLinks =
            Output[offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, UseOnlyIfThereAreNoOtherLinks)] != 0;
        Identity->Suggested = Suggested;
    }
    return STATUS_SUCCESS;
}

void ReportLink(const std::u16string& DeviceName, ULONG Code, const std::u16string& LinkName) {
    DeviceHandle Device;
    if (!NT_SUCCESS(Device.Open(DeviceName))) {
        return;
    }
    USHORT Length = (USHORT)(LinkName.size() * sizeof(WCHAR));
    Bytes Input(offsetof(MOUNTDEV_NAME, Name) + Length, 0);
    std::memcpy(Input.data() + offsetof(MOUNTDEV_NAME, NameLength), &Length, sizeof(Length));
    std::memcpy(Input.data() + offsetof(MOUNTDEV_NAME, Name), LinkName.data(), Length);
    Device.Send(Code, Input, 0, nullptr);
}

} // namespace hosted::mountmgr
