// Passing an IRP down to a driver and completing it back up. IoCallDriver
// moves to the next stack location and calls the driver's dispatch routine.
// IoCompleteRequest walks the stack locations upward, running completion
// routines as their Control bits ask, and stops when one answers
// STATUS_MORE_PROCESSING_REQUIRED. Once every location is done the request
// is handed over to the I/O manager's final stage, which belongs to the
// thread that issued the request, as the kernel's completion APC does: it
// runs in that thread when it waits, when its IRQL drops to PASSIVE_LEVEL
// or when its call returns, whichever thread completed the IRP. The final
// stage copies METHOD_BUFFERED output back, unlocks and frees the MDLs the
// I/O manager built, serves the caller's status block, event and
// completion callback, drops the file object's reference and frees the IRP.
//
// The verifier sees completion twice, completion with STATUS_PENDING or
// with a cancel routine still set, and the pending rules of every stack
// location: a dispatch routine that returns STATUS_PENDING must have marked
// its location pending (IoMarkIrpPending), one that marked it must return
// STATUS_PENDING, and one that returns another status must have completed
// the IRP. Whichever of the completion and the return comes second checks.
#include <cstring>
#include <thread>

#include "hosted/irp_names.h"
#include "hosted/object.h"
#include "hosted/simulation.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

// The pending rules: four bits for each of the first 16 stack locations.
constexpr int RuleLocations = 16;
constexpr uint64_t RuleDone = 1;            // the location has completed
constexpr uint64_t RuleMarked = 2;          // it was marked pending when it completed
constexpr uint64_t RuleReturnedPending = 4; // its dispatch routine returned STATUS_PENDING
constexpr uint64_t RuleReturnedOther = 8;   // its dispatch routine returned another status

uint64_t RuleBits(int Location, uint64_t Bits) {
    return Bits << (4 * (Location - 1));
}

bool Checked(int Location) {
    return Location >= 1 && Location <= RuleLocations;
}

std::string Hex(ULONG Value) {
    char Text[16];
    snprintf(Text, sizeof(Text), "0x%08X", Value);
    return Text;
}

} // namespace

std::string hosted::io::internal::DescribeDispatch(PDEVICE_OBJECT Device, UCHAR Major) {
    std::string Routine = "?";
    std::string Driver = "an unknown driver";
    if (Device != nullptr && Device->DriverObject != nullptr) {
        PDRIVER_OBJECT Object = Device->DriverObject;
        Routine = hosted::ke::RoutineName(reinterpret_cast<const void*>(
            Major <= IRP_MJ_MAXIMUM_FUNCTION ? Object->MajorFunction[Major] : nullptr));
        Driver = Narrow(Object->DriverName.Buffer, Object->DriverName.Length / sizeof(WCHAR));
    }
    return "the IRP_MJ_" + hosted::IrpMajorFunctionName(Major) + " dispatch routine " + Routine +
           " of " + Driver;
}

namespace {

// Checks the rules of one location once both its completion and its
// dispatch routine's return are known. Rules holds both.
void CheckPendingRules(const char* Call, PIRP Irp, uint64_t Rules, int Location,
                       PDEVICE_OBJECT Device, UCHAR Major, NTSTATUS Returned) {
    uint64_t Bits = Rules >> (4 * (Location - 1));
    if ((Bits & RuleReturnedPending) && !(Bits & RuleMarked)) {
        hosted::verifier::Report(Call, Irp, "IRP",
                                 DescribeDispatch(Device, Major) + " on " + DeviceName(Device) +
                                     " returned STATUS_PENDING without marking the IRP pending "
                                     "(IoMarkIrpPending)");
    }
    if ((Bits & RuleReturnedOther) && (Bits & RuleMarked)) {
        hosted::verifier::Report(
            Call, Irp, "IRP",
            DescribeDispatch(Device, Major) + " on " + DeviceName(Device) +
                " marked the IRP pending but returned " +
                (Returned == STATUS_PENDING ? std::string("another status") : Hex(Returned)) +
                " instead of STATUS_PENDING");
    }
}

void RunFinalStageApc(hosted::ke::KernelApc* Apc) {
    RunFinalStage(reinterpret_cast<IrpApc*>(Apc)->Irp);
}

// Drops the IRP's reference on its file object. The last one goes to the
// completion worker: it sends the close and waits for it, which must not
// happen inside whatever the requesting thread was doing when its final
// stage ran.
void ReleaseFile(PFILE_OBJECT FileObject) {
    if (!hosted::ob::DereferenceUnlessLast(FileObject)) {
        DeferDereference(FileObject);
    }
}

} // namespace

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
    IrpHeader* Header = HeaderOf(Irp);
    UCHAR Major = Stack->MajorFunction;
    int Location = Irp->CurrentLocation;
    Header->LastDevice = DeviceObject;
    Header->LastMajor = Major;
    if (Checked(Location)) {
        // The location starts afresh (a driver may send an IRP down again).
        Header->PendingRules.fetch_and(~RuleBits(Location, 0xF));
    }
    // The IRP may be completed and freed before the dispatch routine
    // returns; its header stays readable while pinned.
    PinIrp(Irp);
    PDRIVER_DISPATCH Dispatch = DeviceObject->DriverObject->MajorFunction[Major];
    KIRQL Before = KeGetCurrentIrql();
    NTSTATUS Status = Dispatch(DeviceObject, Irp);
    if (KeGetCurrentIrql() != Before) {
        hosted::verifier::Report("IoCallDriver", DeviceObject, "device",
                                 "dispatch routine returned at another IRQL than it was called at");
    }
    if (Checked(Location)) {
        uint64_t Returned =
            RuleBits(Location, Status == STATUS_PENDING ? RuleReturnedPending : RuleReturnedOther);
        uint64_t Before = Header->PendingRules.fetch_or(Returned);
        if (Before & RuleBits(Location, RuleDone)) {
            CheckPendingRules("IoCallDriver", Irp, Before | Returned, Location, DeviceObject, Major,
                              Status);
        } else if (Status != STATUS_PENDING) {
            hosted::verifier::Report("IoCallDriver", Irp, "IRP",
                                     DescribeDispatch(DeviceObject, Major) + " on " +
                                         DeviceName(DeviceObject) + " returned " + Hex(Status) +
                                         " without completing the IRP (a request it does not "
                                         "complete is pended and answered with STATUS_PENDING)");
        }
    }
    UnpinIrp(Irp);
    return Status;
}

void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    hosted::sim::Point("IoCompleteRequest");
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
    IrpHeader* Header = HeaderOf(Irp);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    for (; Irp->CurrentLocation <= Irp->StackCount + 1;
         Stack++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
        Irp->PendingReturned = (Stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        int Location = Irp->CurrentLocation - 1;
        if (Checked(Location)) {
            uint64_t Done = RuleBits(Location, RuleDone | (Irp->PendingReturned ? RuleMarked : 0));
            uint64_t Before = Header->PendingRules.fetch_or(Done);
            if (Before & RuleBits(Location, RuleReturnedPending | RuleReturnedOther)) {
                CheckPendingRules("IoCompleteRequest", Irp, Before | Done, Location,
                                  Stack->DeviceObject, Stack->MajorFunction, STATUS_PENDING);
            }
        }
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
    HandOver(Irp);
}

namespace hosted::io::internal {

void HandOver(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    Header->Threaded = Header->Thread != nullptr && !(Irp->Flags & IRP_CLOSE_OPERATION);
    Header->FinishApc.Apc.Routine = RunFinalStageApc;
    Header->FinishApc.Irp = Irp;
    // An IoCancelIrp still inside the body hands the IRP on when it leaves.
    if ((Header->Gate.fetch_or(GateCompleted) & GateCancellers) == 0) {
        HandOverCompleted(Irp);
    }
}

void HandOverCompleted(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    NudgeRundowns();
    PoisonCompleted(Irp);
    // Read before the APC is queued: once it is, the requester may run the
    // final stage and free the IRP at any moment.
    PKTHREAD Requester = Header->Thread;
    if (Header->Threaded && hosted::ke::QueueKernelApc(Requester, &Header->FinishApc.Apc)) {
        // Completed by the requester itself: it runs the final stage at
        // once, or as soon as its IRQL drops.
        if (Requester == KeGetCurrentThread()) {
            hosted::ke::DeliverKernelApcs();
        }
        return;
    }
    // No requesting thread, or it has ended. Cleanup and close only write
    // the I/O manager's own status block and event: they finish at once.
    if (KeGetCurrentIrql() > APC_LEVEL && !(Irp->Flags & IRP_CLOSE_OPERATION)) {
        DeferFinish(Irp);
    } else {
        RunFinalStage(Irp);
    }
}

void RunFinalStage(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    UnpoisonCompleted(Irp);
    NTSTATUS Status = Irp->IoStatus.Status;
    // The caller's memory: its buffer, status block, own event and callback.
    bool Caller = !Header->CallerGone.load();

    if (Irp->Flags & IRP_BUFFERED_IO) {
        if (Caller && (Irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(Status) &&
            Irp->UserBuffer != nullptr && Irp->AssociatedIrp.SystemBuffer != nullptr) {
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
            FreeSystemBuffer(Irp->AssociatedIrp.SystemBuffer);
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
        if (Caller && (Irp->Flags & IRP_CREATE_OPERATION) && Status == STATUS_REPARSE &&
            Extra != nullptr && Extra->ReparseData == nullptr) {
            Extra->ReparseData = Auxiliary;
        } else {
            ExFreePool(Auxiliary);
        }
    }

    // What the driver wrote through the caller's user views goes back to
    // the caller's buffers before the status block tells it is there.
    ReleaseUserViews(Irp, Caller);

    // A failure that was not pended is reported by the call's return value
    // alone; the status block is written otherwise. The status goes last,
    // with a release store: a caller may poll it instead of waiting, and
    // once it leaves STATUS_PENDING the count beside it is final too.
    if (Caller && Irp->UserIosb != nullptr &&
        (!NT_ERROR(Status) || Irp->PendingReturned || Header->AlwaysWriteIosb)) {
        Irp->UserIosb->Information = Irp->IoStatus.Information;
        __atomic_store_n(&Irp->UserIosb->Status, Status, __ATOMIC_RELEASE);
    }

    // An event the IRP does not reference lives in the caller's frame.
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
        if (Caller || Header->ReferencedEvent) {
            KeSetEvent(Irp->UserEvent, IO_NO_INCREMENT, FALSE);
        }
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

    // The callback is the caller's user-mode APC: it runs when the thread
    // returns to user mode.
    if (Caller && Header->CompletionCallback != nullptr && Header->Thread == KeGetCurrentThread()) {
        QueueCompletionCallback(Header->CompletionCallback, Header->CompletionContext,
                                Irp->UserIosb);
    }
    if (FileObject != nullptr && Header->ReferencedFile) {
        ReleaseFile(FileObject);
    }
    // Completion with a routine still set was reported above; once is enough.
    IoSetCancelRoutine(Irp, nullptr);
    ReleaseIrp(Irp);
}

void AwaitFinalStage(PIRP Irp, NTSTATUS Returned) {
    if (Returned == STATUS_PENDING) {
        return;
    }
    hosted::ke::DeliverKernelApcs();
    if (IsFreed(Irp)) {
        return;
    }
    IrpHeader* Header = HeaderOf(Irp);
    if (Header->Gate.load() & GateCompleted) {
        // An IoCancelIrp racing the completion hands it over as it leaves.
        auto Handed = [Header] { return (Header->Gate.load() & GateCancellers) == 0; };
        while (!Handed()) {
            if (!hosted::sim::Controls() || !hosted::sim::WaitUntil("IoCallDriver", Handed)) {
                std::this_thread::yield();
            }
        }
        // Issued from inside an APC or above PASSIVE_LEVEL: the final stage
        // is queued to this thread but could not run yet.
        hosted::ke::DeliverKernelApcs();
        if (IsFreed(Irp) || hosted::ke::RunKernelApcNow(&Header->FinishApc.Apc)) {
            return;
        }
    }
    // Neither completed nor pended (IoCallDriver reported it), or handed to
    // a canceller still inside it: the caller goes on without the result.
    Header->CallerGone.store(true);
}

} // namespace hosted::io::internal
