// DriverEntry and TarvoUnload: the driver-wide values chosen by Windows
// version, the lookaside lists, the dispatch and fast I/O tables and the
// filter callbacks, around the global devices of global_devices.cpp. Every
// failure of DriverEntry undoes what it set up before returning.
#include "channel/protocol.h"
#include "core/dispatch.h"
#include "core/driver.h"
#include "core/resource_lock.h"
#include "platform/rtl.h"

POOL_TYPE DriverPoolType;
ULONG MdlNoExecuteFlag;
BOOLEAN PreRs4System;
volatile LONG DebugLevel;
FAST_IO_DISPATCH TarvoFastIoDispatch;

NPAGED_LOOKASIDE_LIST TarvoPendingEntryLookasideList;
LOOKASIDE_LIST_EX TarvoCcbLookasideList;
LOOKASIDE_LIST_EX TarvoFcbLookasideList;
LOOKASIDE_LIST_EX TarvoFcbResourceLookasideList;

namespace {

// The majors the driver handles; every other keeps the system default.
const UCHAR HandledMajors[] = {
    IRP_MJ_CREATE,
    IRP_MJ_CLOSE,
    IRP_MJ_READ,
    IRP_MJ_WRITE,
    IRP_MJ_QUERY_INFORMATION,
    IRP_MJ_SET_INFORMATION,
    IRP_MJ_FLUSH_BUFFERS,
    IRP_MJ_QUERY_VOLUME_INFORMATION,
    IRP_MJ_SET_VOLUME_INFORMATION,
    IRP_MJ_DIRECTORY_CONTROL,
    IRP_MJ_FILE_SYSTEM_CONTROL,
    IRP_MJ_DEVICE_CONTROL,
    IRP_MJ_SHUTDOWN,
    IRP_MJ_LOCK_CONTROL,
    IRP_MJ_CLEANUP,
    IRP_MJ_QUERY_SECURITY,
    IRP_MJ_SET_SECURITY,
    IRP_MJ_PNP,
};

void FillFastIoDispatch() {
    RtlZeroMemory(&TarvoFastIoDispatch, sizeof(TarvoFastIoDispatch));
    TarvoFastIoDispatch.SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
    TarvoFastIoDispatch.FastIoCheckIfPossible = TarvoFastIoCheckIfPossible;
    TarvoFastIoDispatch.FastIoRead = FsRtlCopyRead;
    TarvoFastIoDispatch.FastIoWrite = FsRtlCopyWrite;
    TarvoFastIoDispatch.AcquireFileForNtCreateSection = TarvoAcquireForCreateSection;
    TarvoFastIoDispatch.ReleaseFileForNtCreateSection = TarvoReleaseForCreateSection;
    TarvoFastIoDispatch.MdlRead = FsRtlMdlReadDev;
    TarvoFastIoDispatch.MdlReadComplete = FsRtlMdlReadCompleteDev;
    TarvoFastIoDispatch.PrepareMdlWrite = FsRtlPrepareMdlWriteDev;
    TarvoFastIoDispatch.MdlWriteComplete = FsRtlMdlWriteCompleteDev;
    TarvoFastIoDispatch.AcquireForCcFlush = TarvoAcquireForCcFlush;
    TarvoFastIoDispatch.ReleaseForCcFlush = TarvoReleaseForCcFlush;
}

} // namespace

BOOLEAN TarvoInitLookasideList(PLOOKASIDE_LIST_EX List, SIZE_T EntrySize) {
    return NT_SUCCESS(ExInitializeLookasideListEx(List, nullptr, nullptr, DriverPoolType, 0,
                                                  EntrySize, TARVO_POOL_TAG, 0));
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // A driver image loaded again starts from the values of a first load.
    DriverPoolType = NonPagedPool;
    MdlNoExecuteFlag = 0;
    PreRs4System = FALSE;
    InterlockedExchange(&DebugLevel, 0);

    // The interface identifier must convert to text; the text itself is not
    // kept.
    UNICODE_STRING VersionText;
    NTSTATUS Status = RtlStringFromGUID(TARVO_INTERFACE_VERSION, &VersionText);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    RtlFreeUnicodeString(&VersionText);

    PTARVO_GLOBAL Global = nullptr;
    Status = TarvoCreateGlobalDevices(DriverObject, &Global);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    for (UCHAR Major : HandledMajors) {
        DriverObject->MajorFunction[Major] = TarvoTopLevelDispatch;
    }
    DriverObject->DriverUnload = TarvoUnload;

    FillFastIoDispatch();
    DriverObject->FastIoDispatch = &TarvoFastIoDispatch;

    // Windows 8 (6.2) and later can keep non-paged pool and mappings of
    // locked pages non-executable.
    RTL_OSVERSIONINFOW Version;
    RtlZeroMemory(&Version, sizeof(Version));
    Version.dwOSVersionInfoSize = sizeof(Version);
    if (NT_SUCCESS(RtlGetVersion(&Version)) &&
        (Version.dwMajorVersion > 6 ||
         (Version.dwMajorVersion == 6 && Version.dwMinorVersion >= 2))) {
        DriverPoolType = NonPagedPoolNx;
        MdlNoExecuteFlag = MdlMappingNoExecute;
    }

    ExInitializeNPagedLookasideList(&TarvoPendingEntryLookasideList, nullptr, nullptr,
                                    (ULONG)DriverPoolType, sizeof(PENDING_ENTRY), TARVO_POOL_TAG,
                                    0);

    FS_FILTER_CALLBACKS FilterCallbacks;
    RtlZeroMemory(&FilterCallbacks, sizeof(FilterCallbacks));
    FilterCallbacks.SizeOfFsFilterCallbacks = sizeof(FS_FILTER_CALLBACKS);
    FilterCallbacks.PreAcquireForSectionSynchronization =
        TarvoFilterCallbackAcquireForCreateSection;
    Status = FsRtlRegisterFileSystemFilterCallbacks(DriverObject, &FilterCallbacks);
    if (!NT_SUCCESS(Status)) {
        ExDeleteNPagedLookasideList(&TarvoPendingEntryLookasideList);
        TarvoDeleteGlobalDevices(Global);
        return Status;
    }

    // The three Ex lists in order; a failure deletes those made before it.
    PLOOKASIDE_LIST_EX Lists[] = {&TarvoCcbLookasideList, &TarvoFcbLookasideList,
                                  &TarvoFcbResourceLookasideList};
    SIZE_T Sizes[] = {sizeof(CCB), sizeof(FCB), sizeof(ERESOURCE)};
    for (ULONG i = 0; i < ARRAYSIZE(Lists); i++) {
        if (!TarvoInitLookasideList(Lists[i], Sizes[i])) {
            while (i > 0) {
                ExDeleteLookasideListEx(Lists[--i]);
            }
            ExDeleteNPagedLookasideList(&TarvoPendingEntryLookasideList);
            TarvoDeleteGlobalDevices(Global);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    PreRs4System = !RtlIsNtDdiVersionAvailable(NTDDI_WIN10_RS4);
    return STATUS_SUCCESS;
}

void TarvoUnload(PDRIVER_OBJECT DriverObject) {
    PTARVO_GLOBAL Global = TarvoGetGlobal(DriverObject);
    if (Global != nullptr) {
        TarvoDeleteGlobalDevices(Global);
    }
    ExDeleteNPagedLookasideList(&TarvoPendingEntryLookasideList);
    ExDeleteLookasideListEx(&TarvoCcbLookasideList);
    ExDeleteLookasideListEx(&TarvoFcbLookasideList);
    ExDeleteLookasideListEx(&TarvoFcbResourceLookasideList);
}

PTARVO_GLOBAL TarvoGetGlobal(PDRIVER_OBJECT DriverObject) {
    // The driver's device list is newest first, so the global device is not
    // at its head once the file-system devices (or a mount's devices) exist:
    // look for the one whose extension is the global record.
    if (DriverObject == nullptr) {
        return nullptr;
    }
    for (PDEVICE_OBJECT Device = DriverObject->DeviceObject; Device != nullptr;
         Device = Device->NextDevice) {
        PTARVO_GLOBAL Global = TarvoGlobalFromDevice(Device);
        if (Global != nullptr) {
            return Global;
        }
    }
    return nullptr;
}
