// Whether two disk devices belong to the same owner: the owner part of
// each device's security descriptor, read through a kernel handle, compared
// byte for byte. A new mount at a mount point held by another mount of this
// driver replaces that mount only when both were made by the same owner.
#include "core/driver.h"
#include "mount/mount.h"
#include "platform/se.h"

namespace {

// Reads the owner descriptor of Device into a new pool block (*Owner, of
// *Length bytes). FALSE, with the reason logged, when it cannot be read.
BOOLEAN TarvoQueryDeviceOwner(PTARVO_LOG_CONTEXT Log, PDEVICE_OBJECT Device, PCWSTR Label,
                              PVOID* Owner, PULONG Length) {
    *Owner = nullptr;
    *Length = 0;
    HANDLE Handle;
    NTSTATUS Status = ObOpenObjectByPointer(Device, OBJ_KERNEL_HANDLE, nullptr, READ_CONTROL,
                                            *IoDeviceObjectType, KernelMode, &Handle);
    if (!NT_SUCCESS(Status)) {
        TarvoLogInfo(Log, TARVO_WIDE("Failed to open device: %s, status: 0x%x"), Label,
                     (ULONG)Status);
        return FALSE;
    }

    BOOLEAN Read = FALSE;
    ULONG Needed = 0;
    Status = ZwQuerySecurityObject(Handle, OWNER_SECURITY_INFORMATION, nullptr, 0, &Needed);
    if (Status != STATUS_BUFFER_TOO_SMALL) {
        TarvoLogInfo(Log,
                     TARVO_WIDE("Failed to query for owner length of device: %s, status: 0x%x"),
                     Label, (ULONG)Status);
    } else if (Needed != 0) {
        PVOID Buffer = ExAllocatePoolWithTag(DriverPoolType, Needed, TARVO_POOL_TAG);
        if (Buffer != nullptr) {
            ULONG Written = 0;
            Status =
                ZwQuerySecurityObject(Handle, OWNER_SECURITY_INFORMATION, Buffer, Needed, &Written);
            if (!NT_SUCCESS(Status)) {
                TarvoLogInfo(Log,
                             TARVO_WIDE("Failed to query for owner of device: %s, status: 0x%x"),
                             Label, (ULONG)Status);
                ExFreePoolWithTag(Buffer, TARVO_POOL_TAG);
            } else {
                *Owner = Buffer;
                *Length = Needed;
                Read = TRUE;
            }
        }
    }
    ZwClose(Handle);
    return Read;
}

} // namespace

BOOLEAN TarvoSameDeviceOwner(PTARVO_LOG_CONTEXT Log, PDEVICE_OBJECT NewDevice,
                             PDEVICE_OBJECT OldDevice) {
    PVOID NewOwner = nullptr;
    PVOID OldOwner = nullptr;
    ULONG NewLength = 0;
    ULONG OldLength = 0;
    BOOLEAN Same = FALSE;
    if (TarvoQueryDeviceOwner(Log, NewDevice, TARVO_WIDE("new device"), &NewOwner, &NewLength) &&
        TarvoQueryDeviceOwner(Log, OldDevice, TARVO_WIDE("old device"), &OldOwner, &OldLength)) {
        Same = NewLength == OldLength && RtlEqualMemory(NewOwner, OldOwner, NewLength);
        if (!Same) {
            TarvoLogInfo(Log, TARVO_WIDE("Retrieved device owners and they do not match."));
        }
    }
    if (NewOwner != nullptr) {
        ExFreePoolWithTag(NewOwner, TARVO_POOL_TAG);
    }
    if (OldOwner != nullptr) {
        ExFreePoolWithTag(OldOwner, TARVO_POOL_TAG);
    }
    return Same;
}
