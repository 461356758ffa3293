// Inner declarations shared by the files of the hosted kernel's io family:
// the hosted record kept in front of every IRP, the live-IRP registry the
// verifier reads, the per-process registry of valid user memory, the hosted
// state of file objects, the open path and the helpers the user-mode API
// builds its requests with. Nothing outside platform/hosted/io includes this.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hosted/ke.h"
#include "platform/fsrtl.h"
#include "hosted/object.h"
#include "platform/io.h"

namespace hosted::io::internal {

// ---------------------------------------------------------------------------
// IRPs (irp.cpp).

enum class IrpState : uint32_t { Live, Freed };

// A kernel APC that runs an IRP's final stage in its requesting thread. The
// APC comes first, so the queue's record leads back to the IRP.
struct IrpApc {
    hosted::ke::KernelApc Apc;
    PIRP Irp;
};

// IrpHeader::Gate: set once every stack location has completed and the
// request is handed to the I/O manager's final stage; the low bits count
// IoCancelIrp calls inside the IRP's body, and the last of them to leave a
// completed IRP hands it on.
constexpr uint32_t GateCompleted = 0x80000000u;
constexpr uint32_t GateCancellers = 0x7FFFFFFFu;

// Lives in front of each IRP. Everything here belongs to the I/O manager;
// the driver sees only the IRP behind it.
struct IrpHeader {
    uint64_t Magic;
    IrpState State; // guarded by the registry lock
    // Pins keep a freed IRP's memory (not its use) while the hosted kernel
    // looks at it from outside, e.g. while cancelling a process's requests
    // or while IoCallDriver checks what the dispatch routine did (interlocked only).
    std::atomic<uint32_t> Pins;
    std::atomic<uint32_t> Gate; // GateCompleted and the canceller count (interlocked only)
    // Per stack location (1 to 16, four bits each): completed, marked
    // pending, its dispatch routine returned STATUS_PENDING, or returned
    // another status; checked by whichever of completion and return comes
    // second (interlocked only).
    std::atomic<uint64_t> PendingRules;
    CCHAR AllocatedStackSize;
    PEPROCESS Process;    // requestor (IoGetRequestorProcess)
    PKTHREAD Thread;      // issuing thread, which runs the final stage; referenced
    bool FromUserCall;    // built by the user-mode API or a Zw call; set by PublishUserCall
    bool ReferencedFile;  // OriginalFileObject holds a reference for the IRP
    bool AlwaysWriteIosb; // internal requests: write the status block even on error
    bool ReferencedEvent; // UserEvent is an event object referenced for the IRP
    bool Threaded;        // the final stage runs in Thread (set at completion)
    bool Poisoned;        // the body is filled and poisoned; Shadow holds it
    // The caller that issued the request has returned without its final
    // stage (its dispatch routine broke the pending rules), or its thread
    // ended first: the final stage leaves the caller's memory alone. Only
    // the requesting thread sets it while the IRP is its own.
    std::atomic<bool> CallerGone;
    ULONG OutputLength; // bytes of UserBuffer the buffered copy-back may write
    PIO_APC_ROUTINE CompletionCallback;
    PVOID CompletionContext;
    // What the cancel sweeps match on, captured by PublishUserCall so that
    // they never read an IRP's body, which completion may be poisoning.
    PFILE_OBJECT File;
    PIO_STATUS_BLOCK Iosb;
    bool Create;
    // The last device the IRP was sent to and its major function there, for
    // descriptions of an IRP whose body is not to be read.
    PDEVICE_OBJECT LastDevice;
    UCHAR LastMajor;
    // Blocks the I/O manager captured for the request (a lock length, a
    // search name, a security descriptor), freed with the IRP.
    std::vector<void*> Owned;
    // User memory registered for the IRP's life (tickets of RegisterUserRange).
    std::vector<uint64_t> UserRanges;
    // An open's extra create parameters (FsRtlGetEcpListFromIrp); the list
    // belongs to whoever made the open.
    PECP_LIST EcpList;
    IrpApc FinishApc;
    void* Shadow; // room for a copy of the body while it is poisoned
    // The request's user views of its caller's buffers (user_views.cpp);
    // only the requesting thread changes the list.
    std::vector<struct UserView*> Views;
};

IrpHeader* HeaderOf(PIRP Irp);
PIRP IrpOfHeader(IrpHeader* Header);
// IoAllocateIrp without the fault-injection site: what cleanup and close
// use, which the kernel never lets fail.
PIRP AllocateIrp(CCHAR StackSize, bool Injectable);
// TRUE when Irp is an IRP of the hosted kernel that is neither completed
// nor freed. Reports through the verifier under Call when it is not.
bool CheckLiveIrp(const char* Call, PIRP Irp);
// Makes the calling thread the IRP's requester: its process is the
// requestor, and the IRP's final stage runs in this thread.
void AssociateThread(PIRP Irp);
// Marks a fully built IRP as a caller's request (FromUserCall), which makes
// it visible to the cancel sweeps of NtCancelIoFile and of an ending
// process. Called once the fields those sweeps read (requestor, thread,
// status block, file object, flags) are final, before the IRP goes to a
// driver: the IRP is in the live registry from its allocation on, and a
// sweep must never read a header that is still being written.
void PublishUserCall(PIRP Irp);
// Runs Visit on every live IRP, not yet completed, that Match picks, while
// it is pinned (the registry lock is not held during Visit, so Visit may
// cancel or complete). Match reads only the header.
void ForEachLiveIrp(bool (*Match)(PIRP Irp, void* Context), void (*Visit)(PIRP Irp, void* Context),
                    void* Context);
// Frees an IRP whose final stage has run (or that was never sent) into the
// quarantine, with the thread reference it holds.
void ReleaseIrp(PIRP Irp);
// Visits every IRP not yet freed, under the registry's lock: Visit reads
// headers only.
void ForEachRegisteredIrp(const std::function<void(PIRP Irp)>& Visit);
// TRUE when the calling thread has issued a request since it began.
bool IssuedRequests();
void PinIrp(PIRP Irp);
void UnpinIrp(PIRP Irp);
// TRUE once the IRP's final stage has freed it.
bool IsFreed(PIRP Irp);
std::vector<std::string> DescribeLiveIrps();
// Live IRPs whose current stack location is on a device of Driver.
std::vector<std::string> DescribeIrpsOnDriver(PDRIVER_OBJECT Driver);
void ResetIrps();

// The poisoned quarantine of completed IRPs (extra checks). Poison keeps a
// copy of the body in the header and fills the body with a pattern, which
// AddressSanitizer builds also poison, so that a driver reading a completed
// IRP faults at the access; Unpoison checks the pattern (a write after
// completion is reported) and puts the body back.
void PoisonCompleted(PIRP Irp);
void UnpoisonCompleted(PIRP Irp);
// Checks the pattern of every freed IRP in the quarantine now (unload does,
// while the devices the reports name still exist).
void CheckQuarantine();

// Reads the cancel routine as the atomic it is (others exchange it).
inline PDRIVER_CANCEL CancelRoutineOf(PIRP Irp) {
    return __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST);
}

// IoCancelIrp for an IRP the caller has pinned (ForEachLiveIrp), which may
// have completed meanwhile: FALSE then, and its body is not touched.
BOOLEAN CancelPinnedIrp(PIRP Irp);

// Completion's hand-over, once every stack location is done (or by the
// last IoCancelIrp to leave a completed IRP): the body is poisoned when
// the extra checks are on, and the final stage is queued as a kernel APC to
// the requesting thread, which runs it when it waits, when its IRQL drops
// or when its call returns, whichever thread completed the IRP. Cleanup
// and close, and IRPs without a requesting thread, finish where they are
// (on the completion worker above APC_LEVEL).
void HandOver(PIRP Irp);
// The rest of it, once no IoCancelIrp is inside the body.
void HandOverCompleted(PIRP Irp);
// The final stage: unpoison, then the I/O manager's part of completion
// (copy-back, status block, events, callback, file reference, free).
void RunFinalStage(PIRP Irp);

// Hands the request back to the caller that sent it with IoCallDriver (the
// IRP pinned across the call): a request whose dispatch routine did not
// return STATUS_PENDING must have finished, so its final stage runs now if
// it is still queued to this thread. A request its dispatch routine
// neither completed nor pended (reported) is given up by the caller: its
// final stage, whenever it comes, leaves the caller's memory alone.
void AwaitFinalStage(PIRP Irp, NTSTATUS Returned);

std::string DescribeIrp(PIRP Irp);
// From the header alone (the last device and major function it was sent
// with, its process): for IRPs whose body another thread may be changing.
std::string DescribeSent(PIRP Irp);

// The completion worker (completion_worker.cpp), at PASSIVE_LEVEL: the
// final stage of an IRP without a requesting thread completed above
// APC_LEVEL, and the last reference of a file object that a final stage
// drops.
void DeferFinish(PIRP Irp);
void DeferDereference(PVOID Object);
void StartCompletionWorker();
void StopCompletionWorker();
// Blocks until every deferred completion queued so far has finished (the
// closes they send included), so that unload sees the requests as they
// stand. Not for the worker's own thread.
void DrainCompletionWorker();

// Requests the I/O manager sends on its own behalf (mount, verify, cleanup,
// close, unlock-all) and waits for: kernel mode, on a private event and
// status block (internal_request.cpp).
struct InternalCall {
    KEVENT Done;
    IO_STATUS_BLOCK Iosb;
};
PIRP NewInternalIrp(PDEVICE_OBJECT Target, InternalCall& Call, bool Injectable);
NTSTATUS CallAndWait(PDEVICE_OBJECT Target, PIRP Irp, InternalCall& Call);

// Names for the verifier's texts: UTF-16 cut down to ASCII.
inline std::string Narrow(const char16_t* Text, size_t Count) {
    std::string Out;
    for (size_t I = 0; I < Count; ++I) {
        Out += Text[I] < 0x80 ? static_cast<char>(Text[I]) : '?';
    }
    return Out;
}
inline std::string Narrow(const std::u16string& Text) {
    return Narrow(Text.data(), Text.size());
}

// The return to user mode (user_return.cpp). Every call of the user-mode
// API holds a UserCall while it runs; when the outermost one ends, the
// thread's kernel APCs run (final stages of its requests), then the
// completion callbacks its final stages queued.
// Returning to user mode inside a critical region is reported (with the
// last request the thread sent a driver) and the regions are left.
struct UserCall {
    explicit UserCall(const char* Name);
    ~UserCall();
    UserCall(const UserCall&) = delete;
    UserCall& operator=(const UserCall&) = delete;
    const char* Name;
};
// Notes the request the calling thread hands a driver, for that report.
void NoteRequest(PDEVICE_OBJECT Device, UCHAR Major);
// "the IRP_MJ_READ dispatch routine 0x... of \Driver\X".
std::string DescribeDispatch(PDEVICE_OBJECT Device, UCHAR Major);
// Queues a request's completion callback (a user-mode APC) to the calling
// thread, which runs it when it next returns to user mode.
void QueueCompletionCallback(PIO_APC_ROUTINE Routine, PVOID Context, PIO_STATUS_BLOCK Iosb);
// The calling thread ends: its pending callbacks go, and none is queued
// any more.
void EndUserMode();

// ---------------------------------------------------------------------------
// Devices and drivers (device.cpp, driver.cpp).

std::string DeviceName(PDEVICE_OBJECT Device); // "\Device\X" or "unnamed device 0x..."
bool IsDeviceObject(PVOID Object);
// A device whose deletion waited for its last open goes now.
void DecrementDeviceReference(PDEVICE_OBJECT Device);
void IncrementDeviceReference(PDEVICE_OBJECT Device);
PDEVICE_OBJECT AttachedTop(PDEVICE_OBJECT Device);
std::vector<std::string> DescribeLiveDevices();
std::vector<std::string> DescribeLiveDrivers();
void ResetDevices();
void ResetDrivers();
NTSTATUS DefaultDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// File-system registry and mounting (volume.cpp).
void ResetFileSystems();
// Mounts Device's VPB through the registered file systems of its type.
NTSTATUS MountVolume(PDEVICE_OBJECT Device);

// ---------------------------------------------------------------------------
// File objects (file_object.cpp, open.cpp).

// Hosted state of a file object, behind FILE_OBJECT::FileObjectExtension.
struct FileExtra {
    uint64_t Magic;
    bool Opened; // the create succeeded: cleanup and close are owed
    // Set (before the request goes) once cleanup is sent; read by the
    // change-notification package from any thread.
    std::atomic<bool> CleanupSent;
    PDEVICE_OBJECT CountedDevice; // ReferenceCount taken on it for this open
    PVPB CountedVpb;              // ReferenceCount taken on it for this open
    ACCESS_MASK GrantedAccess;    // what the handle (if any) was granted
    PVOID ReparseData;            // reparse data of a STATUS_REPARSE answer, from pool
};

FileExtra* ExtraOf(PFILE_OBJECT FileObject);
// A zeroed file object with its events and hosted state, referenced once.
PFILE_OBJECT NewFileObject(NTSTATUS* Status);
std::vector<std::string> DescribeLiveFiles();
void ResetFiles();

struct OpenParameters {
    ACCESS_MASK DesiredAccess = 0;
    POBJECT_ATTRIBUTES ObjectAttributes = nullptr;
    PIO_STATUS_BLOCK IoStatusBlock = nullptr;
    PLARGE_INTEGER AllocationSize = nullptr;
    ULONG FileAttributes = 0;
    ULONG ShareAccess = 0;
    ULONG Disposition = FILE_OPEN;
    ULONG CreateOptions = 0;
    PVOID EaBuffer = nullptr;
    ULONG EaLength = 0;
    ULONG Options = 0; // IO_FORCE_ACCESS_CHECK...
    KPROCESSOR_MODE Mode = UserMode;
    PECP_LIST EcpList = nullptr; // extra create parameters, kept by the caller
};
// The open path behind NtCreateFile, NtOpenFile, ZwOpenFile and IoCreateFile.
NTSTATUS OpenFile(PHANDLE FileHandle, const OpenParameters& Parameters);

// Sends an I/O-manager request on a file object and waits for it: cleanup,
// close and unlock-all. Returns the final status.
NTSTATUS SendInternalFileRequest(PFILE_OBJECT FileObject, UCHAR MajorFunction, UCHAR MinorFunction);

// Rundown (rundown.cpp). A thread that ends cancels the requests it issued
// and waits for them, final stages included; an ending process cancels
// its requests and waits for their drivers to complete them, before its
// handles close. What is not back within the cancel time-out is reported
// and given up. Every hand-over nudges the rundowns waiting.
void RunDownThread(PKTHREAD Thread);
void RunDownProcess(PEPROCESS Process);
void NudgeRundowns();

// ---------------------------------------------------------------------------
// User memory (user_memory.cpp).

// Registers [Address, Address + Length) as valid memory of Process. Returns
// 0 when it is not registered: the range wraps around or touches the
// no-access region tests use for bogus pointers. Length 0 is never
// registered (and needs no registration).
uint64_t RegisterUserRange(PEPROCESS Process, const void* Address, SIZE_T Length);
void UnregisterUserRange(uint64_t Ticket);
bool IsUserRange(PEPROCESS Process, const void* Address, SIZE_T Length);
// The process whose user memory holds the range, NULL when none's does;
// Preferred when one of its own ranges holds it.
PEPROCESS UserRangeOwner(const void* Address, SIZE_T Length, PEPROCESS Preferred);
// Reports a probe or lock (under Call) of a user buffer that is another
// process's, or its own process's from DISPATCH_LEVEL: a driver reaching a
// user address from a system thread, a DPC or another process.
void CheckUserContext(const char* Call, const void* Address, SIZE_T Length);
// TRUE when the range may be used as a user buffer of a call: NULL only
// with length 0, no wrap-around, outside the no-access region.
bool IsPlausibleUserBuffer(const void* Address, SIZE_T Length);
void ForgetUserRangesOf(PEPROCESS Process);
std::vector<std::string> DescribeUserRanges();
void ResetUserRanges();

// User views (user_views.cpp, extra checks): a caller's buffer that a
// user-mode request hands the driver by address, moved into pages mapped
// twice. MakeUserView copies the buffer in and returns the user address
// the driver sees (at the buffer's own offset in its page), NULL when the
// checks are off or no view can be made (the caller's address serves
// then). CloseUserViews makes a pended request's views unreachable until
// its final stage; a touch in between is noted and ReleaseUserViews, at
// the final stage, reports it, copies written buffers back to the caller
// (when it is still there) and unmaps. SystemAddressOf gives the second
// mapping of a view address (what an MDL over it maps to), else Address.
PVOID MakeUserView(PIRP Irp, PVOID Buffer, SIZE_T Length, bool CopyBack);
void CloseUserViews(PIRP Irp);
void ReleaseUserViews(PIRP Irp, bool Caller);
PVOID SystemAddressOf(PVOID Address);

// MDLs (mdl.cpp).
std::vector<std::string> DescribeLiveMdls();
void ResetMdls();

// ---------------------------------------------------------------------------
// Helpers of the requests the user-mode API builds (request.cpp).

struct Request {
    PFILE_OBJECT File = nullptr; // referenced for the call
    ACCESS_MASK Granted = 0;
    PDEVICE_OBJECT Device = nullptr; // where the IRP goes
    PIRP Irp = nullptr;
    bool Synchronous = false; // FO_SYNCHRONOUS_IO: the call waits
    bool LockHeld = false;    // the file object's lock of synchronous I/O
    PKEVENT Event = nullptr;  // the caller's event, referenced
    KPROCESSOR_MODE Mode = UserMode;
};

// The I/O manager's rules for information classes (information_classes.cpp).
struct ClassRule {
    ULONG MinimumLength; // the class's fixed record: a shorter buffer is refused
    ACCESS_MASK Access;  // rights the handle needs for the class
};
// FALSE for a class NtQueryInformationFile does not accept.
bool QueryFileClassRule(FILE_INFORMATION_CLASS Class, ClassRule* Rule);
// The fixed record of a directory query's entry; 0 for a class directory
// queries do not accept.
ULONG DirectoryClassMinimum(FILE_INFORMATION_CLASS Class);

// Looks the handle up (file objects only), checks that every right in
// Required was granted (AnyOf: at least one of them), takes the caller's
// event, and allocates an IRP with the common fields filled. On failure
// nothing is held.
NTSTATUS BeginRequest(Request& R, HANDLE FileHandle, ACCESS_MASK Required, ACCESS_MASK AnyOf,
                      HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                      PIO_STATUS_BLOCK IoStatusBlock, UCHAR MajorFunction, UCHAR MinorFunction,
                      KPROCESSOR_MODE Mode);
// Registers a caller buffer for the IRP's life, as a user view when the
// extra checks are on (Buffer becomes the view's user address; Output: the
// driver may write it). FALSE: not valid memory.
bool AddUserBuffer(Request& R, PVOID* Buffer, SIZE_T Length, bool Output);
// Gives the request up before it was sent (bad parameters found late).
NTSTATUS AbandonRequest(Request& R, NTSTATUS Status);
// Sends the IRP; for synchronous file objects, and for calls that are
// synchronous by nature (SynchronousApi), waits for the final status.
NTSTATUS SubmitRequest(Request& R, bool SynchronousApi);

// A system buffer of Size bytes holding the InputLength bytes of Input and
// zeros after them; nullptr when memory is short. Freed by FreeSystemBuffer
// (which takes nullptr too), on any thread.
void* AllocateSystemBuffer(ULONG Size, const void* Input, ULONG InputLength);
void FreeSystemBuffer(void* Buffer);

// Buffers by transfer method. Buffered: a system buffer of the larger of
// the two lengths, holding a copy of Input; Output (if any) gets the first
// Information bytes back at completion. Direct: an MDL over Buffer, probed
// and locked for Operation. Neither: UserBuffer = Buffer. Return a failure
// status when a buffer is bad.
NTSTATUS AttachSystemBuffer(Request& R, PVOID Input, ULONG InputLength, PVOID Output,
                            ULONG OutputLength);
NTSTATUS AttachMdl(Request& R, PVOID Buffer, ULONG Length, LOCK_OPERATION Operation);
// By the device's DO_BUFFERED_IO / DO_DIRECT_IO, as reads and writes do.
NTSTATUS AttachByDeviceFlags(Request& R, PVOID Buffer, ULONG Length, bool Output);

PFILE_OBJECT ReferenceFileByHandle(HANDLE Handle, KPROCESSOR_MODE Mode, ACCESS_MASK* Granted,
                                   NTSTATUS* Status);
// The handle table new handles of the calling thread go to: NULL (the
// kernel's) for the system process, else the current process's.
PEPROCESS CurrentHandleTable();
// TRUE for a kernel handle named by a user-mode call of a user process.
bool IsForeignKernelHandle(HANDLE Handle, KPROCESSOR_MODE Mode);

} // namespace hosted::io::internal
