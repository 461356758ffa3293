// The user-mode API of the hosted kernel: the native calls applications,
// the service library, tools and integration tests make. A call acts for
// the process the calling thread is attached to (hosted::ps::Attach; the
// system process otherwise), with that process's handle table, and reaches
// drivers with RequestorMode UserMode.
//
// Buffers. The buffers a call is given are that process's user memory for
// the life of the request: registered when the call starts and forgotten
// when the request completes, so driver probes of them pass and probes of
// anything else (another length, another pointer) raise. Pointers into
// NoAccessAddress() are never registered: they are how a test passes a bad
// pointer. Records that describe the call itself (object attributes and
// names, status blocks, byte offsets, security descriptors) are read
// directly and must be valid.
//
// Synchronous and asynchronous calls. On a file opened with
// FILE_SYNCHRONOUS_IO_ALERT or _NONALERT every call waits for its request.
// Otherwise a call whose request is pended returns STATUS_PENDING, and its
// completion writes the IO_STATUS_BLOCK, sets the call's event (if given)
// and the file handle's own signal (waitable with NtWaitForSingleObject),
// and calls the ApcRoutine (if given) with ApcContext. All of that belongs
// to the thread that made the call, as on Windows: it happens in that
// thread, whichever thread completed the request, when it next waits in
// the kernel (NtWaitForSingleObject) or returns from any call, the
// ApcRoutine last, on the way back from a call. A thread that waits for its
// own request by other means (a condition variable, a busy loop over the
// status block) never sees it complete. Query and set of information,
// flush, unlock and security calls always wait. A request that fails at
// once does not write the status block; the return value tells. A caller
// that polls a status block instead of waiting calls NtYieldExecution
// between looks and reads Status with an acquire load (completion writes it
// last, with a release store); it may then read Information.
#pragma once

#include "platform/io.h"

// Files.
NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);
NTSTATUS NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions);
NTSTATUS NtClose(HANDLE Handle);

// Controls.
NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                               ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                               PVOID OutputBuffer, ULONG OutputBufferLength);
NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                         PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode,
                         PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                         ULONG OutputBufferLength);

// Data.
NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key);
NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                     PLARGE_INTEGER ByteOffset, PULONG Key);
NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);

// Information. The records of the set and volume classes are in
// platform/information.h. A class that cannot be queried (or set) is
// STATUS_INVALID_INFO_CLASS, a buffer shorter than the class's record
// STATUS_INFO_LENGTH_MISMATCH, both before the handle is looked at.
//
// NtQueryInformationFile: the handle needs FILE_READ_ATTRIBUTES for the
// attribute classes (basic, all, network open, attribute tag, stat...)
// (STATUS_ACCESS_DENIED). FileAccessInformation, FileModeInformation,
// FileAlignmentInformation and, on a synchronous handle,
// FilePositionInformation are answered without the file system.
//
// NtSetInformationFile: the handle needs FILE_WRITE_ATTRIBUTES for basic
// information and case sensitivity, FILE_WRITE_DATA for end of file,
// allocation and valid data length, DELETE for dispositions, renames and
// short names; a link needs no right on the file. The classes that bypass
// access checks are refused to user mode. The position of a synchronous
// file object (not negative, sector-aligned without intermediate
// buffering: STATUS_INVALID_PARAMETER) and the mode (write-through and
// sequential-only; the synchronous mode stays as opened) are set by the
// I/O manager itself; an asynchronous file's position goes to its file
// system. Dispositions carry the handle in Parameters.SetFile.DeleteHandle.
// A rename or link whose FileNameLength passes the end of the buffer is
// STATUS_INVALID_PARAMETER; when its name is a full path or RootDirectory
// is given, the target's directory is opened first (hosted/rename_target.h:
// STATUS_NOT_SAME_DEVICE for another volume, or the open's failure) and
// handed to the file system in Parameters.SetFile.FileObject;
// Parameters.SetFile.ReplaceIfExists is the record's first byte, or the
// REPLACE_IF_EXISTS flag of the Ex classes.
//
// NtQueryVolumeInformationFile: FileFsDeviceInformation is answered from
// the device the file was opened on (FILE_DEVICE_IS_MOUNTED while its
// volume is mounted) and never sent. NtSetVolumeInformationFile: the label,
// control, object-id and volume-flags classes, with FILE_WRITE_DATA; a
// label whose VolumeLabelLength passes the end of the buffer is
// STATUS_INVALID_PARAMETER.
NTSTATUS NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass);
NTSTATUS NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass);
NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                      PVOID FsInformation, ULONG Length,
                                      FS_INFORMATION_CLASS FsInformationClass);
NTSTATUS NtSetVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                    PVOID FsInformation, ULONG Length,
                                    FS_INFORMATION_CLASS FsInformationClass);

// Directories. A query's buffer must hold at least one entry of its class
// without the name (STATUS_INFO_LENGTH_MISMATCH); only the directory
// classes are accepted (STATUS_INVALID_INFO_CLASS). FileName is the search
// expression; the file system keeps the one of a handle's first query.
// QueryFlags of the Ex form: SL_RESTART_SCAN, SL_RETURN_SINGLE_ENTRY,
// SL_INDEX_SPECIFIED, SL_RETURN_ON_DISK_ENTRIES_ONLY, SL_NO_CURSOR_UPDATE
// (others: STATUS_INVALID_PARAMETER). A change notification completes with
// FILE_NOTIFY_INFORMATION entries, STATUS_NOTIFY_ENUM_DIR (changes lost:
// list again), STATUS_NOTIFY_CLEANUP (the handle was cleaned up) or
// STATUS_CANCELLED; it needs FILE_LIST_DIRECTORY and a valid filter.
NTSTATUS NtQueryDirectoryFileEx(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass, ULONG QueryFlags,
                                PUNICODE_STRING FileName);
NTSTATUS NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                              PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass,
                              BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                              BOOLEAN RestartScan);
NTSTATUS NtNotifyChangeDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                     PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                     ULONG Length, ULONG CompletionFilter, BOOLEAN WatchTree);

// Names: the matching of search expressions as FsRtlIsNameInExpression
// and FsRtlDoesNameContainWildCards do it, for applications and the
// service library.
BOOLEAN RtlIsNameInExpression(PUNICODE_STRING Expression, PUNICODE_STRING Name, BOOLEAN IgnoreCase,
                              PWCH UpcaseTable);
BOOLEAN RtlDoesNameContainWildCards(PUNICODE_STRING Name);

// Byte-range locks.
NTSTATUS NtLockFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset,
                    PLARGE_INTEGER Length, ULONG Key, BOOLEAN FailImmediately,
                    BOOLEAN ExclusiveLock);
NTSTATUS NtUnlockFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset,
                      PLARGE_INTEGER Length, ULONG Key);

// Security, of files and of devices opened directly. A query needs
// READ_CONTROL (owner, group, DACL, label) and ACCESS_SYSTEM_SECURITY (SACL),
// a set WRITE_OWNER (owner, group, label), WRITE_DAC (DACL) and
// ACCESS_SYSTEM_SECURITY (SACL). A query's buffer too small:
// STATUS_BUFFER_TOO_SMALL with *LengthNeeded. A set's descriptor must be
// self-relative (STATUS_INVALID_SECURITY_DESCR otherwise) of the current
// revision (STATUS_UNKNOWN_REVISION), with every part after its header and
// starting within 256 KiB of it, every SID and ACL well formed
// (STATUS_INVALID_SECURITY_DESCR), and an owner and a group when the set
// names them (STATUS_INVALID_OWNER, STATUS_INVALID_PRIMARY_GROUP). It is
// read as far as its parts claim to reach; the file system gets a copy.
NTSTATUS NtQuerySecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                               PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length,
                               PULONG LengthNeeded);
NTSTATUS NtSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR SecurityDescriptor);

// Sections and mapped views of files. A section made on a file handle
// (FILE_READ_DATA needed; FILE_WRITE_DATA too for PAGE_READWRITE) maps the
// file's data section, shared by every section and cache map of the file.
// MaximumSize NULL or 0: the file's size, which must not be 0
// (STATUS_MAPPED_FILE_SIZE_ZERO); larger than the file extends it for a
// writable section (STATUS_SECTION_TOO_BIG for a read-only one). Only data
// sections (SEC_COMMIT, or no SEC_ flag) of files are made. A view's pages
// are read from the file when first touched (a paging read through the
// file system: a real page fault, or the probe of a call's buffer) and
// written back as paging writes when dirty: by NtFlushVirtualMemory, at
// unmap, by the lazy writer (each second of the hosted clock) and when the
// file system's CcFlushCache asks. Views belong to the calling process
// (ProcessHandle NtCurrentProcess()) and go when it ends. A page whose
// paging read fails on a real touch ends the process as Windows ends an
// application that does not handle the in-page error; calls given such a
// buffer fail with STATUS_IN_PAGE_ERROR instead.
typedef enum _SECTION_INHERIT { ViewShare = 1, ViewUnmap = 2 } SECTION_INHERIT;
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)

#define SECTION_QUERY 0x0001
#define SECTION_MAP_WRITE 0x0002
#define SECTION_MAP_READ 0x0004
#define SECTION_MAP_EXECUTE 0x0008
#define SECTION_EXTEND_SIZE 0x0010
#define SECTION_ALL_ACCESS 0x000F001F

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_EXECUTE_WRITECOPY 0x80

#define SEC_IMAGE 0x01000000
#define SEC_RESERVE 0x04000000
#define SEC_COMMIT 0x08000000
#define SEC_NOCACHE 0x10000000

NTSTATUS NtCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess,
                         POBJECT_ATTRIBUTES ObjectAttributes, PLARGE_INTEGER MaximumSize,
                         ULONG SectionPageProtection, ULONG AllocationAttributes,
                         HANDLE FileHandle);
// Maps *ViewSize bytes (0: to the end of the section) from *SectionOffset
// (NULL: 0; a multiple of 64 KiB) at an address the kernel chooses (*BaseAddress
// NULL) and returns the address and the size rounded up to whole pages.
// Win32Protect must be allowed by the section's protection and the
// handle's rights (SECTION_MAP_READ, SECTION_MAP_WRITE for PAGE_READWRITE).
NTSTATUS NtMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress,
                            ULONG_PTR ZeroBits, SIZE_T CommitSize, PLARGE_INTEGER SectionOffset,
                            PSIZE_T ViewSize, SECTION_INHERIT InheritDisposition,
                            ULONG AllocationType, ULONG Win32Protect);
// Unmaps the view that contains BaseAddress (STATUS_NOT_MAPPED_VIEW when
// none does); its dirty pages are written back first.
NTSTATUS NtUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress);
// Writes back the dirty pages of [*BaseAddress, + *RegionSize) (size 0: to
// the end of the view), which must lie in one view
// (STATUS_NOT_MAPPED_VIEW otherwise); returns the page-aligned range
// flushed. IoStatus gets the status of the paging writes.
NTSTATUS NtFlushVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, PSIZE_T RegionSize,
                              PIO_STATUS_BLOCK IoStatus);

// Cancellation: the calling thread's requests on the file, or (Ex) the
// process's — all of them, or the one whose status block is
// IoRequestToCancel (STATUS_NOT_FOUND when none is outstanding).
NTSTATUS NtCancelIoFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);
NTSTATUS NtCancelIoFileEx(HANDLE FileHandle, PIO_STATUS_BLOCK IoRequestToCancel,
                          PIO_STATUS_BLOCK IoStatusBlock);

// Events and waits. Timeouts as KeWaitForSingleObject's (negative =
// relative, 100-ns units) on the hosted clock.
NTSTATUS NtCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                       POBJECT_ATTRIBUTES ObjectAttributes, EVENT_TYPE EventType,
                       BOOLEAN InitialState);
NTSTATUS NtSetEvent(HANDLE EventHandle, PLONG PreviousState);
NTSTATUS NtResetEvent(HANDLE EventHandle, PLONG PreviousState);
NTSTATUS NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// Gives up the processor. Like every call it returns through the kernel, so
// the calling thread's completed requests finish on the way (what a caller
// that polls a status block calls between looks).
NTSTATUS NtYieldExecution();

namespace hosted::user {

// An extra create parameter a user-mode caller attaches to its open: the
// file system finds it with FsRtlFindExtraCreateParameter, and
// FsRtlIsEcpFromUserMode says TRUE for it. Context (Length bytes, at least
// 1) is copied for the open.
struct CreateParameter {
    GUID Type;
    const void* Context;
    ULONG Length;
};

// NtCreateFile with extra create parameters (Count of them, no two of one
// type: STATUS_INVALID_PARAMETER).
NTSTATUS CreateFileWithParameters(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes,
                                  PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                  ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition,
                                  ULONG CreateOptions, const CreateParameter* Parameters,
                                  ULONG Count);

// An address no call ever accepts as user memory (reading it faults).
PVOID NoAccessAddress(SIZE_T Offset = 0);

// Registers a buffer as user memory of the current process while it lives,
// for tests that call driver routines directly with user-mode requests.
class UserMemory {
  public:
    UserMemory(const void* Address, SIZE_T Length);
    ~UserMemory();
    UserMemory(const UserMemory&) = delete;
    UserMemory& operator=(const UserMemory&) = delete;

  private:
    uint64_t Ticket;
};

} // namespace hosted::user
