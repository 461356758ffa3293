// Callers' buffers of the operations that move data: the buffer of an IRP
// as the driver sees it, and the locking of a caller's buffer so that a
// completion can fill it from the service's thread, without the caller's
// address space. Also what a read and a write both ask of their IRP: the
// handle (whose check flushes and locks make too) and the per-request flags.
#include "core/driver.h"
#include "files/files.h"
#include "ops/ops.h"

PVOID TarvoIrpBuffer(PIRP Irp) {
    PMDL Mdl = Irp->MdlAddress;
    if (Mdl == nullptr) {
        return Irp->UserBuffer;
    }
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE,
                                        NormalPagePriority | MdlNoExecuteFlag);
}

NTSTATUS TarvoLockUserBuffer(PIRP Irp, ULONG Length) {
    if (Irp->MdlAddress != nullptr) {
        return STATUS_SUCCESS;
    }
    PMDL Mdl = IoAllocateMdl(Irp->UserBuffer, Length, FALSE, FALSE, Irp);
    if (Mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Irp->MdlAddress = Mdl;
    NTSTATUS Status = STATUS_SUCCESS;
    SEH_TRY {
        MmProbeAndLockPages(Mdl, Irp->RequestorMode, IoWriteAccess);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        // Whatever the probe raised: the buffer cannot be used.
        Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    SEH_END;
    if (!NT_SUCCESS(Status)) {
        IoFreeMdl(Mdl);
        Irp->MdlAddress = nullptr;
    }
    return Status;
}

void TarvoUnlockUserBuffer(PIRP Irp) {
    PMDL Mdl = Irp->MdlAddress;
    if (Mdl == nullptr) {
        return;
    }
    MmUnlockPages(Mdl);
    IoFreeMdl(Mdl);
    Irp->MdlAddress = nullptr;
}

BOOLEAN TarvoHandleBlocks(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject,
                          PTARVO_HANDLE_BLOCKS Blocks) {
    if (FileObject == nullptr) {
        return FALSE;
    }
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);
    PCCB Ccb = (PCCB)FileObject->FsContext2;
    if (Vcb == nullptr || !TarvoCheckCCB(Vcb->Dcb, Ccb) || TarvoFcbFromBlock(Ccb->Fcb) == nullptr) {
        return FALSE;
    }
    Blocks->Ccb = Ccb;
    Blocks->Dcb = Vcb->Dcb;
    Blocks->Fcb = Ccb->Fcb;
    return TRUE;
}

BOOLEAN TarvoStartTransfer(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, ULONG Length,
                           NTSTATUS NoCcbStatus, PTARVO_HANDLE_BLOCKS Blocks, NTSTATUS* Status) {
    if (Length == 0) {
        *Status = STATUS_SUCCESS;
        return FALSE;
    }
    if (FileObject == nullptr) {
        *Status = STATUS_INVALID_DEVICE_REQUEST;
        return FALSE;
    }
    if (!TarvoHandleBlocks(DeviceObject, FileObject, Blocks)) {
        *Status = NoCcbStatus;
        return FALSE;
    }
    return TRUE;
}

ULONG TarvoTransferFlags(PIRP Irp, PFILE_OBJECT FileObject) {
    ULONG Flags = 0;
    if (Irp->Flags & IRP_PAGING_IO) {
        Flags |= TARVO_FLAG_PAGING_IO;
    }
    if (FileObject->Flags & FO_SYNCHRONOUS_IO) {
        Flags |= TARVO_FLAG_SYNCHRONOUS_IO;
    }
    if (Irp->Flags & IRP_NOCACHE) {
        Flags |= TARVO_FLAG_NO_CACHE;
    }
    return Flags;
}
