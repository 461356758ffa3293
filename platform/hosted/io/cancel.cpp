// Cancellation as the driver relies on it. The IRP's CancelRoutine field is
// the single point of ownership: IoSetCancelRoutine is an atomic exchange,
// and IoCancelIrp marks the IRP cancelled, takes the cancel spin lock and
// exchanges the routine out; when there was one it is called with the lock
// still held (it must release it with the IRQL saved in Irp->CancelIrql),
// and when there was none IoCancelIrp answers FALSE. An IRP already handed
// to its final stage is not touched: FALSE. A cancel routine that returns
// still holding the cancel spin lock is reported, and the lock released,
// instead of hanging the next cancel.
#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {
KSPIN_LOCK CancelSpinLock = 0;
}

void IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&CancelSpinLock, Irql);
}

void IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&CancelSpinLock, Irql);
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    PDRIVER_CANCEL Previous = reinterpret_cast<PDRIVER_CANCEL>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Irp->CancelRoutine),
                                   reinterpret_cast<PVOID>(CancelRoutine)));
    if (CancelRoutine != nullptr) {
        // A test may cancel the IRP from here, right after the routine is set.
        hosted::fault::Reached("IoSetCancelRoutine", Irp);
    }
    return Previous;
}

BOOLEAN IoCancelIrp(PIRP Irp) {
    if (!hosted::io::internal::CheckLiveIrp("IoCancelIrp", Irp)) {
        return FALSE;
    }
    return hosted::io::internal::CancelPinnedIrp(Irp);
}

// The IRP's memory is known to be there (live, or pinned by the caller).
// The body is entered through the header's gate: once the IRP has been
// handed over to its final stage (which may be poisoning it), the body is
// not touched; while a canceller is inside, the hand-over waits for the
// last one to leave, which then makes it.
BOOLEAN hosted::io::internal::CancelPinnedIrp(PIRP Irp) {
    IrpHeader* Header = HeaderOf(Irp);
    uint32_t Gate = Header->Gate.load();
    do {
        if (Gate & GateCompleted) {
            return FALSE;
        }
    } while (!Header->Gate.compare_exchange_weak(Gate, Gate + 1));

    BOOLEAN Cancelled = FALSE;
    KIRQL Irql;
    IoAcquireCancelSpinLock(&Irql);
    // Drivers read the flag without the cancel spin lock (right after
    // setting their cancel routine), and a completion may be reading it.
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL Routine = IoSetCancelRoutine(Irp, nullptr);
    if (Routine == nullptr) {
        IoReleaseCancelSpinLock(Irql);
    } else if (Irp->CurrentLocation > Irp->StackCount) {
        hosted::verifier::Report("IoCancelIrp", Irp, "IRP",
                                 "a cancel routine is set on an IRP no driver holds");
        IoReleaseCancelSpinLock(Irql);
    } else {
        Irp->CancelIrql = Irql;
        PDEVICE_OBJECT Device = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
        Routine(Device, Irp);
        Cancelled = TRUE;
        // A routine that keeps the lock would stop every later cancel: it is
        // reported and the lock released for it.
        if (__atomic_load_n(&CancelSpinLock, __ATOMIC_RELAXED) ==
            reinterpret_cast<ULONG_PTR>(KeGetCurrentThread())) {
            std::string Name = hosted::ke::RoutineName(reinterpret_cast<const void*>(Routine));
            std::string Driver =
                Device != nullptr && Device->DriverObject != nullptr
                    ? " of " + Narrow(Device->DriverObject->DriverName.Buffer,
                                      Device->DriverObject->DriverName.Length / sizeof(WCHAR))
                    : std::string();
            hosted::verifier::Report("IoCancelIrp", Irp, "IRP",
                                     "the cancel routine " + Name + Driver +
                                         " returned without releasing the cancel spin lock "
                                         "(IoReleaseCancelSpinLock with Irp->CancelIrql)");
            IoReleaseCancelSpinLock(Irql);
        }
    }

    Gate = Header->Gate.fetch_sub(1);
    if ((Gate & GateCompleted) && (Gate & GateCancellers) == 1) {
        HandOverCompleted(Irp);
    }
    return Cancelled;
}
