// A small file system for the tests of the open path and of file data: two
// devices, "\Device\TestFs" (direct I/O) and "\Device\TestFsOther", that
// take opens with the rest of the name. Each open's IRP_MJ_CREATE is
// recorded as the file system saw it (name, related file, flags, options,
// security context and access state, the descriptor SeAssignSecurity makes
// of it, the extra create parameter of a chosen type) and answered as the
// test says. Opens of one full name share a file (TestFcb, behind
// FsContext, gone with its last close) whose bytes live in memory: reads
// and writes (paging ones too, as a disk file system treats them), the
// standard-information query, end of file, byte-range locks through the
// FsRtl package and flushes (test_fs_data.cpp). Its fast I/O table has the
// acquire routines of the memory and cache managers, each counted. What it
// receives of set information, volume information and security is
// recorded and answered as info_fs.h says.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cc.h"
#include "platform/fsrtl.h"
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

// One file, shared by the file objects opened on its name.
struct TestFcb {
    FSRTL_COMMON_FCB_HEADER Header; // first: FsContext points here
    ERESOURCE Main;                 // Header.Resource
    ERESOURCE Paging;               // Header.PagingIoResource
    SECTION_OBJECT_POINTERS Sections;
    FILE_LOCK Locks;
    std::u16string Name;
    bool Directory = false;
    LONG References = 0;     // file objects not yet closed, under State::Lock
    std::mutex DataLock;     // guards Data
    std::vector<UCHAR> Data; // the file's bytes
};

// A read or write the file system received.
struct IoSeen {
    UCHAR Major = 0;
    ULONG IrpFlags = 0;
    LONGLONG Offset = 0;
    ULONG Length = 0;
    PFILE_OBJECT File = nullptr;
    bool MainHeld = false;   // the sending thread held the main resource
    bool PagingHeld = false; // ... and the paging resource
    PMDL Mdl = nullptr;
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
    // Files.
    std::map<std::u16string, TestFcb*> Files;   // under Lock
    std::vector<IoSeen> Ios;                    // reads and writes, under Lock
    NTSTATUS PagingReadAnswer = STATUS_SUCCESS; // a failure fails every paging read
    PKEVENT PagingWriteGate = nullptr;          // when set, each paging write waits for it
    bool SectionFilterCallback = false; // registers PreAcquireForSectionSynchronization (at load)
    // The acquire routines of the fast I/O table, interlocked.
    LONG CreateSectionAcquires = 0;
    LONG CreateSectionReleases = 0;
    LONG CcFlushAcquires = 0;
    LONG CcFlushReleases = 0;
    LONG ModWriteAcquires = 0;
    LONG ModWriteReleases = 0;
    LONG FilterAcquires = 0;
};

State& TheState();
void Reset();
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The last open the file system saw (fails the test when it saw none).
CreateSeen LastCreate();
size_t CreateCount();
// The full name a file object's file has, "" when none.
std::u16string NameOf(PFILE_OBJECT FileObject);

// The file of a file object (NULL when it has none) and by name.
TestFcb* FcbOf(PFILE_OBJECT FileObject);
// The file's bytes now, and new ones (the file must exist: it is made by
// its first open).
std::vector<UCHAR> Contents(const std::u16string& Name);
void SetContents(const std::u16string& Name, const std::vector<UCHAR>& Bytes);
// The reads and writes seen so far, and forgetting them.
std::vector<IoSeen> Ios();
void ClearIos();

// The data side's dispatch routines and fast I/O table (test_fs_data.cpp).
void InstallDataRoutines(PDRIVER_OBJECT DriverObject);
void FreeFcb(TestFcb* Fcb);

} // namespace testfs
