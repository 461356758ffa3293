// The hosted object manager's inner interface, used by the other families
// of the hosted kernel (threads, devices, files, links, processes). Every
// object is a body preceded by a hidden header that carries its type, its
// pointer and handle counts and its name; the body pointer is what the
// driver sees.
#pragma once

#include <string>
#include <vector>

#include "platform/ob.h"

// The driver-visible OBJECT_TYPE is this record.
struct _OBJECT_TYPE {
    const char* Name;
    // Called once when the last reference goes; frees what the body owns.
    // The header and body themselves are freed by the object manager.
    void (*Delete)(PVOID Body);
    // Called when a handle to the object closes, with the handle count left
    // (0 = that was the last handle: file objects send cleanup then).
    void (*CloseHandle)(PVOID Body, PEPROCESS Process, ULONG HandlesLeft);
    // The specific rights the generic rights stand for on this type; all
    // zero when the type leaves them as they are (GENERIC_ALL then means
    // every standard and specific right).
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
};

namespace hosted::ob {

// Creates a zero-filled body with one pointer reference and no name.
NTSTATUS CreateObject(POBJECT_TYPE Type, SIZE_T BodySize, PVOID* Body);
POBJECT_TYPE TypeOf(PVOID Body);
LONG_PTR PointerCount(PVOID Body);
LONG_PTR HandleCount(PVOID Body);
// Drops one reference unless it is the last one: FALSE then, and nothing
// changed. For a caller that must not run the object's deletion where it
// stands (the I/O manager's final stage hands the last reference of a file
// object to its worker, as the kernel defers deletions it cannot run in an
// APC).
bool DereferenceUnlessLast(PVOID Body);

// Handle tables. Process NULL means the kernel's own table (kernel handles).
// A handle holds one reference. ReferenceByHandle adds one for the caller.
NTSTATUS InsertHandle(PEPROCESS Process, PVOID Body, ACCESS_MASK GrantedAccess, PHANDLE Handle);
NTSTATUS ReferenceByHandle(PEPROCESS Process, HANDLE Handle, POBJECT_TYPE Type, PVOID* Body,
                           ACCESS_MASK* GrantedAccess);
NTSTATUS CloseHandle(PEPROCESS Process, HANDLE Handle);
// Closes every handle of the table (process exit).
void CloseAllHandles(PEPROCESS Process);

// Namespace. Names are full NT paths ("\Device\X", "\DosDevices\Global\Y",
// "\??\C:"); "\??" and "\DosDevices" are the same directory, and
// "\DosDevices\Global" leads to it too. A named object holds one reference
// until its name is removed.
NTSTATUS InsertName(PCUNICODE_STRING Name, PVOID Body);
NTSTATUS RemoveName(PVOID Body);
// Looks a name up without following links; adds a reference on success.
NTSTATUS LookupName(PCUNICODE_STRING Name, PVOID* Body);
// Follows symbolic links in every prefix of Name. On success Body is the
// object reached (referenced) and Remaining is what is left of the name
// after it (for example "\dir\file" after a device), empty when none.
NTSTATUS ResolveName(PCUNICODE_STRING Name, PVOID* Body, std::u16string* Remaining);

// Creates a permanent directory (parents must exist), e.g. "\FileSystem\Filters".
NTSTATUS CreateDirectory(PCUNICODE_STRING Name);

// Symbolic links (also behind IoCreateSymbolicLink).
NTSTATUS CreateSymbolicLink(PCUNICODE_STRING Link, PCUNICODE_STRING Target);
NTSTATUS DeleteSymbolicLink(PCUNICODE_STRING Link);

struct NameEntry {
    std::u16string Name;   // full path
    std::string Type;      // object type name
    std::u16string Target; // for symbolic links
};
// Every named object, for listings and leak checks.
std::vector<NameEntry> ListNames();

} // namespace hosted::ob

// Object types the hosted kernel defines (the driver sees them through the
// POBJECT_TYPE* pointers of ob.h).
extern OBJECT_TYPE HostedThreadType;
extern OBJECT_TYPE HostedProcessType;
extern OBJECT_TYPE HostedFileType;
extern OBJECT_TYPE HostedDeviceType;
extern OBJECT_TYPE HostedDriverType;
extern OBJECT_TYPE HostedSymbolicLinkType;
extern OBJECT_TYPE HostedEventType;
extern OBJECT_TYPE HostedDirectoryType;
