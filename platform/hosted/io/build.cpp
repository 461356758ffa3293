// IRPs that drivers have the I/O manager build for them:
// IoBuildDeviceIoControlRequest and IoBuildSynchronousFsdRequest. The
// buffers are the caller's kernel buffers, attached by transfer method as
// for user calls; completion writes the caller's status block, sets its
// event and frees the IRP with what the I/O manager attached to it.
#include <cstring>
#include <new>

#include "internal.h"

using namespace hosted::io::internal;

namespace {

// Shared start of both builders. The caller's status block and event are stored as plain pointers,
// with no reference taken here, so both must stay valid until the final stage has written the one
// and set the other.
PIRP NewThreadIrp(PDEVICE_OBJECT DeviceObject, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP Irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (Irp == nullptr) {
        return nullptr;
    }
    AssociateThread(Irp);
    // Without this the final stage leaves the status block unwritten when a request fails without
    // having been pended.
    HeaderOf(Irp)->AlwaysWriteIosb = true;
    Irp->RequestorMode = KernelMode;
    Irp->UserIosb = IoStatusBlock;
    Irp->UserEvent = Event;
    return Irp;
}

// One system buffer serves both directions, so it takes the larger length: 16 bytes in and 64 out
// give 64 bytes. When both lengths are zero it succeeds and attaches nothing.
bool BufferSystem(PIRP Irp, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength) {
    ULONG Size = InputLength > OutputLength ? InputLength : OutputLength;
    if (Size == 0) {
        return true;
    }
    void* System = AllocateSystemBuffer(Size, Input, Input != nullptr ? InputLength : 0);
    if (System == nullptr) {
        return false;
    }
    Irp->AssociatedIrp.SystemBuffer = System;
    Irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    // IRP_INPUT_OPERATION makes the final stage copy back to UserBuffer, and OutputLength caps
    // that copy: a driver reporting 100 bytes for a 64-byte output gets 64 copied.
    if (Output != nullptr && OutputLength != 0) {
        Irp->Flags |= IRP_INPUT_OPERATION;
        Irp->UserBuffer = Output;
        HeaderOf(Irp)->OutputLength = OutputLength;
    }
    return true;
}

// A null or empty buffer counts as success and leaves the IRP without an MDL. Otherwise
// IoAllocateMdl itself hangs the MDL on the IRP.
bool LockKernelBuffer(PIRP Irp, PVOID Buffer, ULONG Length, LOCK_OPERATION Operation) {
    if (Buffer == nullptr || Length == 0) {
        return true;
    }
    PMDL Mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, Irp);
    if (Mdl == nullptr) {
        return false;
    }
    bool Locked = true;
    SEH_TRY {
        MmProbeAndLockPages(Mdl, KernelMode, Operation);
    }
    // MmProbeAndLockPages reports failure by raising. MdlAddress is cleared because Discard takes
    // an MDL still on the IRP as locked, and would unlock and free it again.
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        Locked = false;
        Irp->MdlAddress = nullptr;
        IoFreeMdl(Mdl);
    }
    SEH_END;
    return Locked;
}

// Undoes a partly built IRP that was never sent, so no final stage will release its attachments.
void Discard(PIRP Irp) {
    if (Irp->MdlAddress != nullptr) {
        MmUnlockPages(Irp->MdlAddress);
        IoFreeMdl(Irp->MdlAddress);
        Irp->MdlAddress = nullptr;
    }
    if (Irp->Flags & IRP_DEALLOCATE_BUFFER) {
        FreeSystemBuffer(Irp->AssociatedIrp.SystemBuffer);
    }
    ReleaseIrp(Irp);
}

} // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP Irp = NewThreadIrp(DeviceObject, Event, IoStatusBlock);
    if (Irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    Stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    Stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    Stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    bool Ok = true;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED:
        Ok = BufferSystem(Irp, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength);
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // The system buffer carries the input only, hence no output is passed. If locking then
        // fails, Discard still frees that buffer.
        Ok = BufferSystem(Irp, InputBuffer, InputBufferLength, nullptr, 0) &&
             LockKernelBuffer(Irp, OutputBuffer, OutputBufferLength,
                              METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT
                                  ? IoReadAccess
                                  : IoWriteAccess);
        Irp->UserBuffer = OutputBuffer;
        break;
    // METHOD_NEITHER hands the driver both raw pointers, with no copy and no locked pages.
    default:
        Irp->UserBuffer = OutputBuffer;
        Stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        break;
    }
    if (!Ok) {
        Discard(Irp);
        return nullptr;
    }
    PublishUserCall(Irp);
    return Irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock) {
    // NULL therefore means either an unsupported major function or a failed allocation.
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE &&
        MajorFunction != IRP_MJ_FLUSH_BUFFERS && MajorFunction != IRP_MJ_SHUTDOWN) {
        return nullptr;
    }
    PIRP Irp = NewThreadIrp(DeviceObject, Event, IoStatusBlock);
    if (Irp == nullptr) {
        return nullptr;
    }
    Irp->Flags |= IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MajorFunction = (UCHAR)MajorFunction;
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        bool Read = MajorFunction == IRP_MJ_READ;
        // Writes are filled in through Parameters.Read too, as the Read and Write members share
        // one layout.
        Stack->Parameters.Read.Length = Length;
        if (StartingOffset != nullptr) {
            Stack->Parameters.Read.ByteOffset = *StartingOffset;
        }
        Irp->UserBuffer = Buffer;
        bool Ok = true;
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            // A read passes its buffer as output, to be copied back on completion; a write passes
            // it as input, copied in now.
            Ok = Read ? BufferSystem(Irp, nullptr, 0, Buffer, Length)
                      : BufferSystem(Irp, Buffer, Length, nullptr, 0);
        } else if (DeviceObject->Flags & DO_DIRECT_IO) {
            // The access is the device's view of memory: a read request writes into the buffer, so
            // it needs IoWriteAccess.
            Ok = LockKernelBuffer(Irp, Buffer, Length, Read ? IoWriteAccess : IoReadAccess);
        }
        if (!Ok) {
            Discard(Irp);
            return nullptr;
        }
    }
    PublishUserCall(Irp);
    return Irp;
}
