// Sections and views for user-mode callers: NtCreateSection on a file
// handle, NtMapViewOfSection, NtUnmapViewOfSection and NtFlushVirtualMemory.
// Declared now so that callers can be written against them; until the
// memory manager maps files they answer STATUS_NOT_IMPLEMENTED.
#include "hosted/user.h"

NTSTATUS NtCreateSection(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PLARGE_INTEGER, ULONG, ULONG,
                         HANDLE) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NtMapViewOfSection(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, PLARGE_INTEGER, PSIZE_T,
                            SECTION_INHERIT, ULONG, ULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NtUnmapViewOfSection(HANDLE, PVOID) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NtFlushVirtualMemory(HANDLE, PVOID*, PSIZE_T, PIO_STATUS_BLOCK) {
    return STATUS_NOT_IMPLEMENTED;
}
