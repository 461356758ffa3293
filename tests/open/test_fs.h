// A small file system for the tests of the open path: two devices,
// "\Device\TestFs" and "\Device\TestFsOther", that take opens with the rest
// of the name. Each open's IRP_MJ_CREATE is recorded as the file system saw
// it (name, related file, flags, options, security context and access
// state, the descriptor SeAssignSecurity makes of it, the extra create
// parameter of a chosen type) and answered as the test says. Each opened
// file object carries its full name in FsContext, freed at close.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/io.h"

namespace testfs {

struct CreateSeen {
    PDEVICE_OBJECT Device = nullptr;
    std::u16string FileName;
    bool HasRelated = false;
    std::u16string RelatedName; // the related file object's full name
    UCHAR Flags = 0;            // SL_*
    ULONG Options = 0;          // disposition << 24 | options
    USHORT FileAttributes = 0;
    USHORT ShareAccess = 0;
    ULONG EaLength = 0;
    KPROCESSOR_MODE RequestorMode = KernelMode;
    ULONG FileObjectFlags = 0;
    // IO_SECURITY_CONTEXT.
    bool HasSecurityContext = false;
    ACCESS_MASK DesiredAccess = 0;
    ULONG FullCreateOptions = 0;
    // ACCESS_STATE.
    bool HasAccessState = false;
    ULONG AccessFlags = 0;
    ACCESS_MASK RemainingDesiredAccess = 0;
    ACCESS_MASK PreviouslyGrantedAccess = 0;
    ACCESS_MASK OriginalDesiredAccess = 0;
    bool SubjectIsRequestor = false; // SubjectSecurityContext names the requesting process
    std::u16string ObjectName;
    std::u16string ObjectTypeName;
    PSECURITY_DESCRIPTOR Descriptor = nullptr; // the pointer the file system was given
    ULONG DescriptorLength = 0;
    std::string AssignedOwner; // owner SID of SeAssignSecurity's result, "" when it failed
    // Extra create parameters.
    NTSTATUS EcpListStatus = STATUS_UNSUCCESSFUL;
    bool HasEcpList = false;
    bool EcpFound = false;
    bool EcpFromUserMode = false;
    std::vector<UCHAR> EcpBytes;
};

struct State {
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Device = nullptr;
    PDEVICE_OBJECT Other = nullptr;
    // How the next opens are answered.
    NTSTATUS Answer = STATUS_SUCCESS;
    ULONG_PTR Information = FILE_OPENED;
    GUID EcpType = {}; // the parameter type the file system looks for
    std::mutex Lock;
    std::vector<CreateSeen> Creates; // under Lock
    LONG Cleanups = 0;
    LONG Closes = 0;
};

State& TheState();
void Reset();
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The last open the file system saw (fails the test when it saw none).
CreateSeen LastCreate();
size_t CreateCount();
// The full name a file object carries (FsContext), "" when none.
std::u16string NameOf(PFILE_OBJECT FileObject);

} // namespace testfs
