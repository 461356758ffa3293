// Events and waits for user-mode callers: event objects to pass to the
// asynchronous calls, and NtWaitForSingleObject on an event, a file handle
// (signalled when a request on it completes) or any other waitable object.
// Time-outs follow the hosted clock.
#include <thread>

#include "hosted/simulation.h"
#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

// Gives user callers events and waits on top of the object manager and the kernel's dispatcher
// calls. Each call on an existing handle looks it up in the current handle table, works on the
// referenced body and drops that reference. Creation runs the other way: it makes the body,
// initializes it and then publishes a handle.
NTSTATUS NtCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                       POBJECT_ATTRIBUTES ObjectAttributes, EVENT_TYPE EventType,
                       BOOLEAN InitialState) {
    UserCall Returning("NtCreateEvent");
    if (EventHandle == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    PVOID Body = nullptr;
    NTSTATUS Status = hosted::ob::CreateObject(&HostedEventType, sizeof(KEVENT), &Body);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // Must come before InsertHandle, since other threads can reach the event once it has a handle.
    KeInitializeEvent(static_cast<PKEVENT>(Body), EventType, InitialState);
    Status = hosted::ob::InsertHandle(CurrentHandleTable(), Body,
                                      DesiredAccess != 0 ? DesiredAccess : 0x1F0003u, EventHandle);
    // Drops the creator's reference whether or not the insertion worked; after success the handle
    // keeps the event alive.
    ObfDereferenceObject(Body);
    return Status;
}

namespace {

// Handles of other types fail here. Event is written even on failure, so callers test the status
// first; after success they owe a dereference.
NTSTATUS WithEvent(HANDLE EventHandle, PKEVENT* Event) {
    PVOID Body = nullptr;
    ACCESS_MASK Granted;
    NTSTATUS Status = hosted::ob::ReferenceByHandle(CurrentHandleTable(), EventHandle,
                                                    &HostedEventType, &Body, &Granted);
    *Event = static_cast<PKEVENT>(Body);
    return Status;
}

} // namespace

NTSTATUS NtSetEvent(HANDLE EventHandle, PLONG PreviousState) {
    UserCall Returning("NtSetEvent");
    PKEVENT Event;
    NTSTATUS Status = WithEvent(EventHandle, &Event);
    if (NT_SUCCESS(Status)) {
        LONG Previous = KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
        if (PreviousState != nullptr) {
            *PreviousState = Previous;
        }
        ObfDereferenceObject(Event);
    }
    return Status;
}

NTSTATUS NtResetEvent(HANDLE EventHandle, PLONG PreviousState) {
    UserCall Returning("NtResetEvent");
    PKEVENT Event;
    NTSTATUS Status = WithEvent(EventHandle, &Event);
    if (NT_SUCCESS(Status)) {
        LONG Previous = KeResetEvent(Event);
        if (PreviousState != nullptr) {
            *PreviousState = Previous;
        }
        ObfDereferenceObject(Event);
    }
    return Status;
}

NTSTATUS NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    UserCall Returning("NtWaitForSingleObject");
    PVOID Body = nullptr;
    ACCESS_MASK Granted;
    // No type is demanded, so any object resolves; unsuitable types are sorted out below.
    NTSTATUS Status =
        hosted::ob::ReferenceByHandle(CurrentHandleTable(), Handle, nullptr, &Body, &Granted);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PVOID Waitable = Body;
    if (hosted::ob::TypeOf(Body) == &HostedFileType) {
        // The event lies inside the file object, so the reference on the file must last until the
        // wait is over.
        Waitable = &static_cast<PFILE_OBJECT>(Body)->Event;
    } else if (hosted::ob::TypeOf(Body) == &HostedDeviceType ||
               hosted::ob::TypeOf(Body) == &HostedDriverType) {
        // This early return has to drop the reference itself.
        ObfDereferenceObject(Body);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    Status = KeWaitForSingleObject(Waitable, UserRequest, UserMode, Alertable, Timeout);
    ObfDereferenceObject(Body);
    return Status;
}

NTSTATUS NtYieldExecution() {
    UserCall Returning("NtYieldExecution");
    // Lets the simulation switch first, then offers the host thread's time slice as well.
    hosted::sim::Yield("NtYieldExecution");
    std::this_thread::yield();
    return STATUS_SUCCESS;
}
