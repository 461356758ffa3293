// The driver's long-lived system threads (the deletion thread, and each
// mount's delivery and time-out threads) are started here: each is kept as
// a referenced thread object, which whoever stops it waits on to see it end.
#include "core/driver.h"

NTSTATUS TarvoStartSystemThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT StopEvent,
                                PETHREAD* Thread) {
    *Thread = nullptr;
    HANDLE Handle;
    NTSTATUS Status = PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           Routine, Context);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PVOID Object;
    Status = ObReferenceObjectByHandle(Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &Object, nullptr);
    if (NT_SUCCESS(Status)) {
        // Taken by the stop on another thread (the release's exchange).
        InterlockedExchangePointer((PVOID volatile*)Thread, Object);
    } else {
        // Without a thread object nobody could wait for its end later, and
        // it would go on using its context: stop it and wait for it here,
        // through the handle, then leave its stop event as it was.
        KeSetEvent(StopEvent, IO_NO_INCREMENT, FALSE);
        ZwWaitForSingleObject(Handle, FALSE, nullptr);
        KeClearEvent(StopEvent);
    }
    ZwClose(Handle);
    return Status;
}
