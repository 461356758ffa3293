// Passing an IRP down to a driver and completing it back up. IoCallDriver
// moves to the next stack location and calls the driver's dispatch routine.
// IoCompleteRequest walks the stack locations upward, running completion
// routines as their Control bits ask, and stops when one answers
// STATUS_MORE_PROCESSING_REQUIRED; once every location is done, the I/O
// manager's own part runs: METHOD_BUFFERED output is copied back, MDLs it
// built are unlocked and freed, the caller's status block, event and
// completion callback are served, the file object's reference is dropped
// and the IRP is freed. The verifier sees completion twice, completion with
// STATUS_PENDING and completion with a cancel routine still set.
#include <cstring>

#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::io::internal;

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!CheckLiveIrp("IoCallDriver", Irp)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!hosted::ke::IrqlAtMost(DISPATCH_LEVEL)) {
        hosted::ke::ReportIrql("IoCallDriver", Irp, "IRP to " + DeviceName(DeviceObject),
                               DISPATCH_LEVEL, __builtin_return_address(0));
    }
    if (Irp->CurrentLocation <= 1) {
        hosted::verifier::Report("IoCallDriver", Irp, "IRP",
                                 "no stack location left for " + DeviceName(DeviceObject));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION Stack = Irp->Tail.Overlay.CurrentStackLocation;
    Stack->DeviceObject = DeviceObject;
    if (Stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        hosted::verifier::Report("IoCallDriver", Irp, "IRP", "major function out of range");
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PDRIVER_DISPATCH Dispatch = DeviceObject->DriverObject->MajorFunction[Stack->MajorFunction];
    KIRQL Before = KeGetCurrentIrql();
    NTSTATUS Status = Dispatch(DeviceObject, Irp);
    if (KeGetCurrentIrql() != Before) {
        hosted::verifier::Report("IoCallDriver", DeviceObject, "device",
                                 "dispatch routine returned at another IRQL than it was called at");
    }
    return Status;
}

void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    if (!CheckLiveIrp("IoCompleteRequest", Irp)) {
        return;
    }
    if (Irp->CurrentLocation > Irp->StackCount + 1) {
        hosted::verifier::Report("IoCompleteRequest", Irp, "IRP",
                                 "completed twice: every stack location was already completed");
        return;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        hosted::verifier::Report("IoCompleteRequest", Irp, "IRP", "completed with STATUS_PENDING");
    }
    if (CancelRoutineOf(Irp) != nullptr) {
        hosted::verifier::Report("IoCompleteRequest", Irp, "IRP",
                                 "completed while its cancel routine is still set");
    }

    // Each location holds the completion routine its upper driver set with
    // IoSetCompletionRoutine; the routine gets the upper driver's device.
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    for (; Irp->CurrentLocation <= Irp->StackCount + 1;
         Stack++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
        Irp->PendingReturned = (Stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        NTSTATUS Status = Irp->IoStatus.Status;
        bool Invoke = Stack->CompletionRoutine != nullptr &&
                      ((NT_SUCCESS(Status) && (Stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(Status) && (Stack->Control & SL_INVOKE_ON_ERROR)) ||
                       (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) &&
                        (Stack->Control & SL_INVOKE_ON_CANCEL)));
        PIO_COMPLETION_ROUTINE Routine = Stack->CompletionRoutine;
        PVOID Context = Stack->Context;
        // The location is done: nothing of it may be used again.
        memset(Stack, 0, sizeof(*Stack));
        if (Invoke) {
            PDEVICE_OBJECT Upper = Irp->CurrentLocation == Irp->StackCount + 1
                                       ? nullptr
                                       : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            if (Routine(Upper, Irp, Context) == STATUS_MORE_PROCESSING_REQUIRED) {
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }
    FinishIrp(Irp);
}

namespace hosted::io::internal {

namespace {

void FinishFromApc(hosted::ke::KernelApc* Apc) {
    FinishIrp(reinterpret_cast<IrpApc*>(Apc)->Irp);
}

} // namespace

void FinishIrp(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    // Cleanup and close only write the I/O manager's own status block and
    // event; they finish at once, at any IRQL.
    if (KeGetCurrentIrql() > APC_LEVEL && !(Irp->Flags & IRP_CLOSE_OPERATION)) {
        PKTHREAD Self = KeGetCurrentThread();
        Header->FinishApc.Apc.Routine = FinishFromApc;
        Header->FinishApc.Irp = Irp;
        if (Header->Thread != Self || !hosted::ke::QueueKernelApc(Self, &Header->FinishApc.Apc)) {
            DeferFinish(Irp);
        }
        return;
    }
    NTSTATUS Status = Irp->IoStatus.Status;

    if (Irp->Flags & IRP_BUFFERED_IO) {
        if ((Irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(Status) && Irp->UserBuffer != nullptr &&
            Irp->AssociatedIrp.SystemBuffer != nullptr) {
            ULONG_PTR Bytes = Irp->IoStatus.Information;
            // A driver that reports more than the caller's buffer holds
            // must not make the I/O manager write past it.
            if (Bytes > Header->OutputLength) {
                verifier::Report("IoCompleteRequest", Irp, "IRP",
                                 "Information exceeds the caller's output buffer");
                Bytes = Header->OutputLength;
            }
            memcpy(Irp->UserBuffer, Irp->AssociatedIrp.SystemBuffer, Bytes);
        }
        if ((Irp->Flags & IRP_DEALLOCATE_BUFFER) && Irp->AssociatedIrp.SystemBuffer != nullptr) {
            ::operator delete(Irp->AssociatedIrp.SystemBuffer);
            Irp->AssociatedIrp.SystemBuffer = nullptr;
        }
    }

    // MDLs of requests the I/O manager built belong to it.
    if (Header->FromUserCall) {
        PMDL Mdl = Irp->MdlAddress;
        while (Mdl != nullptr) {
            PMDL Next = Mdl->Next;
            if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
                MmUnlockPages(Mdl);
            }
            IoFreeMdl(Mdl);
            Mdl = Next;
        }
        Irp->MdlAddress = nullptr;
    }

    for (void* Block : Header->Owned) {
        ::operator delete(Block);
    }
    Header->Owned.clear();

    // Reparse data of an open travels to the open path with the file object;
    // anything else left in the auxiliary slot is the I/O manager's to free.
    PVOID Auxiliary = Irp->Tail.Overlay.AuxiliaryBuffer;
    if (Auxiliary != nullptr) {
        Irp->Tail.Overlay.AuxiliaryBuffer = nullptr;
        PFILE_OBJECT Opened = Irp->Tail.Overlay.OriginalFileObject;
        FileExtra* Extra = Opened != nullptr ? ExtraOf(Opened) : nullptr;
        if ((Irp->Flags & IRP_CREATE_OPERATION) && Status == STATUS_REPARSE && Extra != nullptr &&
            Extra->ReparseData == nullptr) {
            Extra->ReparseData = Auxiliary;
        } else {
            ExFreePool(Auxiliary);
        }
    }

    // A failure that was not pended is reported by the call's return value
    // alone; the status block is written otherwise. The status goes last,
    // with a release store: a caller may poll it instead of waiting, and
    // once it leaves STATUS_PENDING the count beside it is final too.
    if (Irp->UserIosb != nullptr &&
        (!NT_ERROR(Status) || Irp->PendingReturned || Header->AlwaysWriteIosb)) {
        Irp->UserIosb->Information = Irp->IoStatus.Information;
        __atomic_store_n(&Irp->UserIosb->Status, Status, __ATOMIC_RELEASE);
    }

    PFILE_OBJECT FileObject = Irp->Tail.Overlay.OriginalFileObject;
    if (Irp->UserEvent != nullptr) {
        // The waiter owns the file object again as soon as the event is set
        // (it may send the next request on it, finish an open or free it):
        // the file object is signalled first, and never for an open, whose
        // file object is the open path's.
        if (FileObject != nullptr && !(Irp->Flags & IRP_CREATE_OPERATION) &&
            (FileObject->Flags & FO_SYNCHRONOUS_IO)) {
            FileObject->FinalStatus = Status;
            KeSetEvent(&FileObject->Event, IO_NO_INCREMENT, FALSE);
        }
        KeSetEvent(Irp->UserEvent, IO_NO_INCREMENT, FALSE);
        if (Header->ReferencedEvent) {
            ObfDereferenceObject(Irp->UserEvent);
        }
    } else if (FileObject != nullptr) {
        // Requests on an asynchronous file object are not serialised, so
        // several may complete at once; the store is atomic for them. A
        // synchronous file object's waiter reads it after the event.
        __atomic_store_n(&FileObject->FinalStatus, Status, __ATOMIC_RELAXED);
        KeSetEvent(&FileObject->Event, IO_NO_INCREMENT, FALSE);
    }

    if (Header->CompletionCallback != nullptr) {
        Header->CompletionCallback(Header->CompletionContext, Irp->UserIosb, 0);
    }
    if (FileObject != nullptr && Header->ReferencedFile) {
        ObfDereferenceObject(FileObject);
    }
    // Completion with a routine still set was reported above; once is enough.
    IoSetCancelRoutine(Irp, nullptr);
    IoFreeIrp(Irp);
}

} // namespace hosted::io::internal
