// Starting the per-mount system threads of the channel (delivery and
// time-outs): the thread is created with the DCB as its context and kept
// as a referenced thread object, which the unmount waits on to see it end.
#include "channel/channel.h"

NTSTATUS TarvoStartMountThread(PDCB Dcb, PKSTART_ROUTINE Routine, PKEVENT StopEvent,
                               PETHREAD* Thread) {
    HANDLE Handle;
    NTSTATUS Status =
        PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Routine, Dcb);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PVOID Object;
    Status = ObReferenceObjectByHandle(Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &Object, nullptr);
    if (NT_SUCCESS(Status)) {
        *Thread = (PETHREAD)Object;
    } else {
        // Without a thread object nobody could wait for its end, and it
        // would go on using the DCB: stop it now.
        KeSetEvent(StopEvent, IO_NO_INCREMENT, FALSE);
    }
    ZwClose(Handle);
    return Status;
}
