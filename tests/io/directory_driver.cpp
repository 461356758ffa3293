// The directory test driver (directory_driver.h).
#include "directory_driver.h"

#include <cstring>

namespace dirtest {
namespace {

// Answers file requests with no storage behind them. Create hangs a Context on the file object,
// and its address then identifies the handle's watches: DirectoryControl registers under it,
// Cleanup removes by it and Close frees it last. Queries are recorded by Remember and completed at
// once, while a notify request stays with the package until a change, a cancel or a cleanup ends
// it. The watch list, the counters and the last query sit in the one State that TheState returns,
// which tests read too.
UNICODE_STRING DeviceName = RTL_CONSTANT_STRING(u"\\Device\\DirTest");

// One open: the directory it names, handed to the package by pointer.
struct Context {
    std::u16string Name;
    // Counts bytes and points into Name, so Name must not change and the Context must not move
    // while a watch uses it.
    STRING Counted;
};

// Returns the Status argument instead of reading it back from the request, which may be gone once
// IoCompleteRequest has run.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS Create(PDEVICE_OBJECT, PIRP Irp) {
    PFILE_OBJECT File = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    auto* C = new Context;
    C->Name.assign(File->FileName.Buffer, File->FileName.Length / sizeof(WCHAR));
    if (C->Name.empty()) {
        C->Name = u"\\";
    }
    C->Counted.Buffer = reinterpret_cast<PCHAR>(C->Name.data());
    C->Counted.Length = C->Counted.MaximumLength =
        static_cast<USHORT>(C->Name.size() * sizeof(WCHAR));
    File->FsContext = C;
    return Complete(Irp, STATUS_SUCCESS, FILE_OPENED);
}

NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP Irp) {
    State& S = TheState();
    FsRtlNotifyCleanup(S.Sync, &S.Watches,
                       IoGetCurrentIrpStackLocation(Irp)->FileObject->FsContext);
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS Close(PDEVICE_OBJECT, PIRP Irp) {
    delete static_cast<Context*>(IoGetCurrentIrpStackLocation(Irp)->FileObject->FsContext);
    return Complete(Irp, STATUS_SUCCESS, 0);
}

void Remember(PIO_STACK_LOCATION Stack) {
    State& S = TheState();
    std::lock_guard Guard(S.Lock);
    S.LastStack = *Stack;
    S.LastPattern.clear();
    if (Stack->MajorFunction == IRP_MJ_DIRECTORY_CONTROL &&
        Stack->Parameters.QueryDirectory.FileName != nullptr) {
        PUNICODE_STRING P = Stack->Parameters.QueryDirectory.FileName;
        // The copied stack location holds only a pointer to the search name, so the text itself is
        // copied while the request is still alive.
        S.LastPattern.assign(P->Buffer, P->Length / sizeof(WCHAR));
    }
}

NTSTATUS DirectoryControl(PDEVICE_OBJECT, PIRP Irp) {
    State& S = TheState();
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    auto* C = static_cast<Context*>(Stack->FileObject->FsContext);
    if (Stack->MinorFunction == IRP_MN_NOTIFY_CHANGE_DIRECTORY) {
        FsRtlNotifyFullChangeDirectory(
            S.Sync, &S.Watches, C, &C->Counted, (Stack->Flags & SL_WATCH_TREE) != 0, FALSE,
            Stack->Parameters.NotifyDirectory.CompletionFilter, Irp, nullptr, nullptr);
        // Counted after the package has the request, so a test that sees the new count knows a
        // report can reach this watch. The request now belongs to the package and may already be
        // completed, so it is not touched again.
        S.NotifiesParked.fetch_add(1);
        return STATUS_PENDING;
    }
    Remember(Stack);
    S.DirectoryQueries.fetch_add(1);
    PVOID Buffer = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    memset(Buffer, 'D', Stack->Parameters.QueryDirectory.Length);
    return Complete(Irp, STATUS_SUCCESS, Stack->Parameters.QueryDirectory.Length);
}

NTSTATUS QueryInformation(PDEVICE_OBJECT, PIRP Irp) {
    State& S = TheState();
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    Remember(Stack);
    S.Queries.fetch_add(1);
    memset(Irp->AssociatedIrp.SystemBuffer, 'Q', Stack->Parameters.QueryFile.Length);
    return Complete(Irp, STATUS_SUCCESS, Stack->Parameters.QueryFile.Length);
}

NTSTATUS DeviceControl(PDEVICE_OBJECT, PIRP Irp) {
    State& S = TheState();
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->Parameters.DeviceIoControl.IoControlCode != IoctlReport ||
        Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ChangeReport)) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    auto* R = static_cast<ChangeReport*>(Irp->AssociatedIrp.SystemBuffer);
    // Ends an unterminated name at 119 characters, so building the string below stops inside the
    // record.
    R->Name[sizeof(R->Name) / sizeof(WCHAR) - 1] = 0;
    std::u16string Name(R->Name);
    // The package takes the last component as a byte offset: in "\dir\new.txt" the last backslash
    // has index 4, which gives (4 + 1) * 2 = 10.
    size_t Slash = Name.rfind(u'\\');
    STRING Counted;
    Counted.Buffer = reinterpret_cast<PCHAR>(Name.data());
    Counted.Length = Counted.MaximumLength = static_cast<USHORT>(Name.size() * sizeof(WCHAR));
    FsRtlNotifyFullReportChange(
        S.Sync, &S.Watches, &Counted,
        static_cast<USHORT>(Slash == std::u16string::npos ? 0 : (Slash + 1) * sizeof(WCHAR)),
        nullptr, nullptr, R->Filter, R->Action, nullptr);
    return Complete(Irp, STATUS_SUCCESS, 0);
}

void Unload(PDRIVER_OBJECT) {
    State& S = TheState();
    // Waiting notify requests are completed while the sync object still exists; only then can it
    // be freed.
    FsRtlNotifyCleanupAll(S.Sync, &S.Watches);
    FsRtlNotifyUninitializeSync(&S.Sync);
    IoDeleteDevice(S.Device);
    S.Device = nullptr;
}

} // namespace

State& TheState() {
    static State S;
    return S;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    State& S = TheState();
    // The State is static and outlives an unload, so the counters restart with each load.
    S.NotifiesParked = 0;
    S.Queries = 0;
    S.DirectoryQueries = 0;
    NTSTATUS Status =
        IoCreateDevice(DriverObject, 0, &DeviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &S.Device);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // Makes the I/O manager describe a directory query's buffer by an MDL, which DirectoryControl
    // maps.
    S.Device->Flags |= DO_DIRECT_IO;
    S.Device->AlignmentRequirement = FILE_WORD_ALIGNMENT;
    FsRtlNotifyInitializeSync(&S.Sync);
    InitializeListHead(&S.Watches);
    DriverObject->MajorFunction[IRP_MJ_CREATE] = Create;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = Close;
    DriverObject->MajorFunction[IRP_MJ_DIRECTORY_CONTROL] = DirectoryControl;
    DriverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = QueryInformation;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    DriverObject->DriverUnload = Unload;
    // Cleared last, when the watch list and dispatch table are ready, because a device still
    // marked as initializing cannot be opened.
    S.Device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

} // namespace dirtest
