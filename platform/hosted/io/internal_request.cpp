// Requests the I/O manager sends on its own behalf and waits for: mount and
// verify requests to file systems, and the cleanup, close and unlock-all
// that closing a file brings. They go out in kernel mode from the calling
// thread, with a private event and status block.
#include "internal.h"

namespace hosted::io::internal {

PIRP NewInternalIrp(PDEVICE_OBJECT Target, InternalCall& Call, bool Injectable) {
    PIRP Irp = AllocateIrp(Target->StackSize, Injectable);
    if (Irp == nullptr) {
        return nullptr;
    }
    KeInitializeEvent(&Call.Done, NotificationEvent, FALSE);
    Call.Iosb = IO_STATUS_BLOCK{};
    AssociateThread(Irp);
    HeaderOf(Irp)->AlwaysWriteIosb = true;
    Irp->RequestorMode = KernelMode;
    Irp->UserEvent = &Call.Done;
    Irp->UserIosb = &Call.Iosb;
    return Irp;
}

NTSTATUS CallAndWait(PDEVICE_OBJECT Target, PIRP Irp, InternalCall& Call) {
    PinIrp(Irp);
    NTSTATUS Status = IofCallDriver(Target, Irp);
    AwaitFinalStage(Irp, Status);
    UnpinIrp(Irp);
    if (Status == STATUS_PENDING) {
        KeWaitForSingleObject(&Call.Done, Executive, KernelMode, FALSE, nullptr);
        Status = Call.Iosb.Status;
    }
    return Status;
}

} // namespace hosted::io::internal
