// A tiny driver for the I/O manager's tests. It creates "\Device\IoTest"
// (linked as "\??\IoTest"), counts opens, cleanups and closes, records the
// last request it saw, answers a few controls by each transfer method,
// parks requests (with or without a cancel routine) for the test to
// complete or cancel, completes one control under a spin lock, and on
// purpose misbehaves on the controls that prove the verifier: completing
// twice, completing with STATUS_PENDING or with a cancel routine still set,
// breaking the pending rules, touching an IRP after completing it, reaching
// a user buffer by its user address from the wrong context, staying in a
// critical region, keeping the cancel spin lock, leaking a request, leaving
// a device behind, and breaking the kernel's IRQL and APC rules.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/io.h"

namespace iotest {

#define IOTEST_CODE(Function, Method, Access)                                                      \
    CTL_CODE(FILE_DEVICE_UNKNOWN, Function, Method, Access)

// Copies the input to the output, reversed, Information = input length.
constexpr ULONG IoctlEcho = IOTEST_CODE(0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Fills the MDL-described output with 0x5A.
constexpr ULONG IoctlFillDirect = IOTEST_CODE(0x801, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Sums the bytes of the MDL-described buffer into the input's first ULONG
// slot of the state (LastSum).
constexpr ULONG IoctlSumInDirect = IOTEST_CODE(0x802, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
// Probes both caller pointers and copies the input to the output; a raised
// probe becomes the status.
constexpr ULONG IoctlNeither = IOTEST_CODE(0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
// Parks the request with a cancel routine / without one.
constexpr ULONG IoctlPend = IOTEST_CODE(0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IoctlPendNoCancel = IOTEST_CODE(0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Faults for the verifier.
constexpr ULONG IoctlCompleteTwice = IOTEST_CODE(0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IoctlCompletePending = IOTEST_CODE(0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IoctlLeak = IOTEST_CODE(0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IoctlCompleteWithCancel = IOTEST_CODE(0x809, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Needs read access on the handle.
constexpr ULONG IoctlNeedsRead = IOTEST_CODE(0x80A, METHOD_BUFFERED, FILE_READ_ACCESS);
// Reports more output than the caller's buffer holds.
constexpr ULONG IoctlOverreport = IOTEST_CODE(0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Writes nothing and reports the whole output as written.
constexpr ULONG IoctlReportUnwritten = IOTEST_CODE(0x815, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Fills the output with 'L' and completes the request while holding a spin
// lock, then returns its status at once, as lock packages do.
constexpr ULONG IoctlCompleteUnderLock = IOTEST_CODE(0x80C, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Faults of the pending rules and of touching a completed IRP.
// Parks the request (cancellable) and returns STATUS_PENDING without
// IoMarkIrpPending.
constexpr ULONG IoctlPendUnmarked = IOTEST_CODE(0x80D, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Marks the request pending, completes it and returns STATUS_SUCCESS.
constexpr ULONG IoctlMarkedButSuccess = IOTEST_CODE(0x80E, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Parks the request (cancellable, unmarked) and returns STATUS_SUCCESS.
constexpr ULONG IoctlParkedButSuccess = IOTEST_CODE(0x80F, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Completes the request, then writes its Information.
constexpr ULONG IoctlTouchAfterComplete = IOTEST_CODE(0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Park a METHOD_NEITHER / METHOD_OUT_DIRECT control (cancellable), for a
// completion from elsewhere through one of the addresses below.
constexpr ULONG IoctlPendNeither = IOTEST_CODE(0x811, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IoctlPendDirect = IOTEST_CODE(0x812, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Enters a critical region it never leaves, and completes the request.
constexpr ULONG IoctlStayInCriticalRegion = IOTEST_CODE(0x813, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Parks the request with a cancel routine that completes it but never
// releases the cancel spin lock.
constexpr ULONG IoctlPendKeepingCancelLock = IOTEST_CODE(0x814, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Faults against the kernel's IRQL and APC rules (test_driver_ke_faults.cpp),
// each completed with STATUS_SUCCESS: the driver's resource acquired without
// a critical region / under a spin lock, a Zw open while a fast mutex is
// held, a Zw close under a spin lock, IoCallDriver at HIGH_LEVEL.
constexpr ULONG IoctlResourceWithoutCriticalRegion =
    IOTEST_CODE(0x880, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IoctlResourceUnderSpinLock = IOTEST_CODE(0x881, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IoctlZwOpenUnderFastMutex = IOTEST_CODE(0x882, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IoctlZwCloseUnderSpinLock = IOTEST_CODE(0x883, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IoctlCallDriverAtHighLevel = IOTEST_CODE(0x884, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Faults against the rules of raised statuses: a METHOD_NEITHER input probed
// and read with no guard around it (a bad pointer stops the system), and a
// filter that answers EXCEPTION_CONTINUE_EXECUTION to a raised status (an
// outer guard of the same routine then takes it).
constexpr ULONG IoctlProbeWithoutGuard = IOTEST_CODE(0x885, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IoctlContinueAfterRaise = IOTEST_CODE(0x886, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct State {
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Device = nullptr;
    bool LeakDeviceAtUnload = false; // unload "forgets" the device
    LONG Creates = 0;
    LONG Cleanups = 0;
    LONG Closes = 0;
    LONG UnlockAlls = 0;             // IRP_MN_UNLOCK_ALL requests
    KIRQL CloseIrql = PASSIVE_LEVEL; // the IRQL the last close ran at
    // The last request of any major function, as the driver saw it.
    IO_STACK_LOCATION LastStack = {};
    ULONG LastIrpFlags = 0;
    PIRP LastIrp = nullptr;
    KPROCESSOR_MODE LastRequestorMode = KernelMode;
    ULONG LastRequestorPid = 0;
    ULONG CleanupPid = 0; // requestor of the last cleanup
    PMDL LastMdl = nullptr;
    PVOID LastSystemBuffer = nullptr;
    PVOID LastUserBuffer = nullptr;
    std::u16string LastFileName;
    ULONG LastSum = 0;
    // Cancel routine observations.
    LONG CancelsRun = 0;
    KIRQL CancelIrql = PASSIVE_LEVEL;
    bool CancelHeldLock = false;
    KSPIN_LOCK SpinLock = 0;  // held by IoctlCompleteUnderLock while it completes
    LONG TakenInTwoSteps = 0; // requests TakeParkedInTwoSteps took (under SpinLock)
    // Requests parked by IoctlPend / IoctlPendNoCancel, oldest first.
    std::mutex Lock;
    struct Parking {
        PIRP Irp;
        bool Cancellable;
    };
    std::vector<Parking> Parked;
    KEVENT ParkedEvent; // notification, set whenever a request is parked
    KEVENT ClosedEvent; // notification, set by every close
};

State& TheState();
void Reset();

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Takes the oldest parked request back from its cancel routine. NULL when
// none is parked or its cancellation already owns it.
PIRP TakeParked();
// The same with a planted race against IoCancelIrp (a request completed
// twice): for the simulation's exploration to find.
PIRP TakeParkedInTwoSteps();
// Completes a taken request: its output filled with 'P', Information =
// the output length (0 for an error status).
void CompleteParked(PIRP Irp, NTSTATUS Status);
// CompleteParked, then (the fault) writes the IRP's Information.
void CompleteParkedThenTouch(PIRP Irp);
// Fills a parked request's output with Fill and completes it with its
// length, writing through Irp->UserBuffer (right only in the requester's
// context), through the user address of its MDL (the same fault), or
// through the MDL's system address (right anywhere).
enum class Through { UserBuffer, MdlUserAddress, MdlSystemAddress };
void CompleteParkedThrough(PIRP Irp, Through Address, UCHAR Fill);
// Probes a parked request's output for writing; the raised status, or
// STATUS_SUCCESS.
NTSTATUS ProbeParkedOutput(PIRP Irp);
size_t ParkedCount();

// The kernel-rule faults (test_driver_ke_faults.cpp): their objects live
// from DriverEntry to unload; DeviceControl runs the fault of Code and says
// whether Code was one of them.
namespace kefaults {
void Initialize();
void Delete();
bool DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Code);
} // namespace kefaults

} // namespace iotest
