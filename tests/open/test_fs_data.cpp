// The test file system's file data (see test_fs.h): reads and writes as a
// disk file system does them, paging ones included, the size query and
// end of file the memory manager sends, byte-range locks through the FsRtl
// package, flushes, and the fast I/O routines that acquire a file for the
// memory and cache managers.
//
// A non-paging read or write first flushes the file's cached pages of its
// range (and a write purges them), under both resources exclusively, so
// that it sees what mapped views wrote; it is checked against byte-range
// locks. Paging I/O takes no lock and is never checked: a paging read past
// the end reads zeros, a paging write never makes the file longer. Every
// read and write is recorded with the resources its sender held.
#include <algorithm>
#include <cstring>
#include <optional>

#include "test_fs.h"

namespace testfs {
namespace {

// Serves file data from a byte vector per file and lets the memory and cache managers lock that
// file. Read and Write take the same path: early answers, offset, record, then for non-paging I/O
// a flush and a lock check, and last the copy under DataLock. The flush sends paging writes back
// into Write, which takes DataLock itself, so DataLock must not be held across it. Where both
// resources are taken, the main one comes before the paging one. InstallDataRoutines connects all
// this to the driver, and FreeFcb ends a file's life.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The critical region holds off normal kernel APCs, so the thread cannot be suspended while others
// wait for its resources. It is entered before the first acquire and left after the last release.
void AcquireBoth(TestFcb* Fcb) {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Fcb->Main, TRUE);
    ExAcquireResourceExclusiveLite(&Fcb->Paging, TRUE);
}

void ReleaseBoth(TestFcb* Fcb) {
    ExReleaseResourceLite(&Fcb->Paging);
    ExReleaseResourceLite(&Fcb->Main);
    KeLeaveCriticalRegion();
}

void Record(PIRP Irp, TestFcb* Fcb, LONGLONG Offset) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    IoSeen seen;
    seen.Major = stack->MajorFunction;
    seen.IrpFlags = Irp->Flags;
    seen.Offset = Offset;
    // Also used for writes: the Read and Write parameters have the same layout.
    seen.Length = stack->Parameters.Read.Length;
    seen.File = stack->FileObject;
    // The shared test is also true for an exclusive hold. It asks about the current thread, so
    // Record has to run before Read or Write acquires anything itself.
    seen.MainHeld = ExIsResourceAcquiredSharedLite(&Fcb->Main) != 0;
    seen.PagingHeld = ExIsResourceAcquiredSharedLite(&Fcb->Paging) != 0;
    seen.Mdl = Irp->MdlAddress;
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Ios.push_back(seen);
}

UCHAR* BufferOf(PIRP Irp) {
    // Null comes back when the MDL cannot be mapped, and the callers answer that with
    // STATUS_INSUFFICIENT_RESOURCES. Without an MDL the caller's own address is used, which is
    // valid only in the context of its process.
    if (Irp->MdlAddress != nullptr) {
        return static_cast<UCHAR*>(
            MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority));
    }
    return static_cast<UCHAR*>(Irp->UserBuffer);
}

LONGLONG ResolvedOffset(PIO_STACK_LOCATION Stack) {
    LARGE_INTEGER offset = Stack->Parameters.Read.ByteOffset;
    // This special pair means the file object's current position. Other values pass through
    // unchanged, including the append marker, which Write replaces afterwards.
    if (offset.u.HighPart == -1 && offset.u.LowPart == FILE_USE_FILE_POINTER_POSITION) {
        return Stack->FileObject->CurrentByteOffset.QuadPart;
    }
    return offset.QuadPart;
}

// What a read or write is answered with before any data moves: no file of
// ours, a directory, or nothing to transfer.
std::optional<NTSTATUS> AnsweredBeforeTransfer(PIRP Irp, TestFcb* fcb, ULONG length) {
    // A returned value means the IRP is already completed, so the caller may only pass the status
    // on. The null test must come first because the next one reads the file.
    if (fcb == nullptr) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    if (fcb->Directory) {
        return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (length == 0) {
        return Complete(Irp, STATUS_SUCCESS, 0);
    }
    return std::nullopt;
}

NTSTATUS Read(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    TestFcb* fcb = FcbOf(stack->FileObject);
    ULONG length = stack->Parameters.Read.Length;
    if (auto answered = AnsweredBeforeTransfer(Irp, fcb, length)) {
        return *answered;
    }
    bool paging = (Irp->Flags & IRP_PAGING_IO) != 0;
    LONGLONG offset = ResolvedOffset(stack);
    // Comes before the flush, so this read stands in the list ahead of the paging writes it
    // causes. Requests answered above are not recorded.
    Record(Irp, fcb, offset);
    if (!paging) {
        // Without a data section no view or cache holds pages of the file, so there is nothing to
        // flush.
        if (fcb->Sections.DataSectionObject != nullptr) {
            AcquireBoth(fcb);
            LARGE_INTEGER start;
            start.QuadPart = offset;
            // Dirty pages of the range return as paging writes and land in Data, where the copy
            // below finds them.
            CcFlushCache(&fcb->Sections, &start, length, nullptr);
            ReleaseBoth(fcb);
        }
        if (!FsRtlCheckLockForReadAccess(&fcb->Locks, Irp)) {
            return Complete(Irp, STATUS_FILE_LOCK_CONFLICT, 0);
        }
    } else if (!NT_SUCCESS(TheState().PagingReadAnswer)) {
        return Complete(Irp, TheState().PagingReadAnswer, 0);
    }
    UCHAR* buffer = BufferOf(Irp);
    if (buffer == nullptr) {
        return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    size_t done = 0;
    {
        std::lock_guard guard(fcb->DataLock);
        LONGLONG size = static_cast<LONGLONG>(fcb->Data.size());
        // In a file of 100 bytes, a normal read at 100 ends here; a paging read goes on with
        // nothing copied and gets zeros.
        if (offset >= size && !paging) {
            return Complete(Irp, STATUS_END_OF_FILE, 0);
        }
        if (offset < size) {
            // With 100 bytes in the file, a read of 20 at offset 90 copies 10.
            done = static_cast<size_t>(std::min<LONGLONG>(length, size - offset));
            memcpy(buffer, fcb->Data.data() + offset, done);
        }
    }
    if (paging) {
        // The rest of the page must be cleared, or a view would show whatever the memory held
        // before. The information returned still counts only the bytes copied from the file.
        memset(buffer + done, 0, length - done);
    } else if (stack->FileObject->Flags & FO_SYNCHRONOUS_IO) {
        // Only file objects opened for synchronous I/O keep a position, and paging I/O leaves it
        // alone.
        stack->FileObject->CurrentByteOffset.QuadPart = offset + static_cast<LONGLONG>(done);
    }
    return Complete(Irp, STATUS_SUCCESS, done);
}

NTSTATUS Write(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    TestFcb* fcb = FcbOf(stack->FileObject);
    ULONG length = stack->Parameters.Write.Length;
    if (auto answered = AnsweredBeforeTransfer(Irp, fcb, length)) {
        return *answered;
    }
    bool paging = (Irp->Flags & IRP_PAGING_IO) != 0;
    LARGE_INTEGER raw = stack->Parameters.Write.ByteOffset;
    bool append = raw.u.HighPart == -1 && raw.u.LowPart == FILE_WRITE_TO_END_OF_FILE;
    LONGLONG offset = ResolvedOffset(stack);
    // ResolvedOffset has returned the marker as a negative number; the current size takes its
    // place, so an append to a file of 100 bytes goes to offset 100.
    if (append) {
        std::lock_guard guard(fcb->DataLock);
        offset = static_cast<LONGLONG>(fcb->Data.size());
    }
    Record(Irp, fcb, offset);
    if (paging) {
        // The wait follows Record, so a test can see that the write has arrived while the gate
        // still holds it.
        if (PKEVENT gate = TheState().PagingWriteGate) {
            KeWaitForSingleObject(gate, Executive, KernelMode, FALSE, nullptr);
        }
    } else {
        if (fcb->Sections.DataSectionObject != nullptr) {
            AcquireBoth(fcb);
            LARGE_INTEGER start;
            start.QuadPart = offset;
            CcFlushCache(&fcb->Sections, &start, length, nullptr);
            // The purge must follow the flush: it throws whole pages away, and changed bytes on
            // them outside this write would be lost. Later accesses then read the new bytes from
            // Data.
            CcPurgeCacheSection(&fcb->Sections, &start, length, FALSE);
            ReleaseBoth(fcb);
        }
        if (!FsRtlCheckLockForWriteAccess(&fcb->Locks, Irp)) {
            return Complete(Irp, STATUS_FILE_LOCK_CONFLICT, 0);
        }
    }
    UCHAR* buffer = BufferOf(Irp);
    if (buffer == nullptr) {
        return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    size_t done = length;
    {
        std::lock_guard guard(fcb->DataLock);
        LONGLONG size = static_cast<LONGLONG>(fcb->Data.size());
        // With 100 bytes in the file, a paging write of 4096 at offset 0 stores 100, and one
        // starting at 4096 stores none.
        if (paging) {
            // Paging writes never make the file longer.
            done =
                offset >= size ? 0 : static_cast<size_t>(std::min<LONGLONG>(length, size - offset));
        } else if (offset + length > size) {
            // Resizing fills a gap with zeros: 50 bytes written at 200 into a file of 100 make it
            // 250 long, with 100 to 199 zero.
            fcb->Data.resize(static_cast<size_t>(offset + length));
        }
        memcpy(fcb->Data.data() + offset, buffer, done);
    }
    if (!paging && (stack->FileObject->Flags & FO_SYNCHRONOUS_IO)) {
        stack->FileObject->CurrentByteOffset.QuadPart = offset + static_cast<LONGLONG>(done);
    }
    return Complete(Irp, STATUS_SUCCESS, done);
}

NTSTATUS QueryInformation(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    TestFcb* fcb = FcbOf(stack->FileObject);
    if (fcb == nullptr ||
        stack->Parameters.QueryFile.FileInformationClass != FileStandardInformation) {
        return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (stack->Parameters.QueryFile.Length < sizeof(FILE_STANDARD_INFORMATION)) {
        return Complete(Irp, STATUS_INFO_LENGTH_MISMATCH, 0);
    }
    // The structure is cleared first, so fields not set below, such as DeletePending, read as
    // zero.
    auto* info = static_cast<PFILE_STANDARD_INFORMATION>(Irp->AssociatedIrp.SystemBuffer);
    *info = {};
    {
        std::lock_guard guard(fcb->DataLock);
        info->EndOfFile.QuadPart = static_cast<LONGLONG>(fcb->Data.size());
    }
    // Rounds up to a multiple of 4096: 0 stays 0, 1 becomes 4096, 4096 stays, and 5000 becomes
    // 8192.
    info->AllocationSize.QuadPart = (info->EndOfFile.QuadPart + 4095) & ~4095ll;
    info->NumberOfLinks = 1;
    info->Directory = fcb->Directory ? TRUE : FALSE;
    return Complete(Irp, STATUS_SUCCESS, sizeof(FILE_STANDARD_INFORMATION));
}

NTSTATUS SetInformation(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    TestFcb* fcb = FcbOf(stack->FileObject);
    if (fcb == nullptr ||
        stack->Parameters.SetFile.FileInformationClass != FileEndOfFileInformation ||
        stack->Parameters.SetFile.Length < sizeof(LARGE_INTEGER)) {
        return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    auto* end = static_cast<PLARGE_INTEGER>(Irp->AssociatedIrp.SystemBuffer);
    if (end->QuadPart < 0) {
        return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    // Held over both the check and the resize, so the size compared is the size that changes.
    std::lock_guard guard(fcb->DataLock);
    // Only shrinking needs the memory manager's consent, since a mapped view may still use the
    // bytes beyond the new end. A refusal leaves the file as it was.
    if (end->QuadPart < static_cast<LONGLONG>(fcb->Data.size()) &&
        !MmCanFileBeTruncated(&fcb->Sections, end)) {
        return Complete(Irp, STATUS_USER_MAPPED_FILE, 0);
    }
    // Growing adds zero bytes.
    fcb->Data.resize(static_cast<size_t>(end->QuadPart));
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS LockControl(PDEVICE_OBJECT, PIRP Irp) {
    TestFcb* fcb = FcbOf(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (fcb == nullptr) {
        return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    // The package completes the IRP itself, possibly later when the lock has to wait, so it must
    // not be completed here as well.
    return FsRtlProcessFileLock(&fcb->Locks, Irp, nullptr);
}

NTSTATUS FlushBuffers(PDEVICE_OBJECT, PIRP Irp) {
    TestFcb* fcb = FcbOf(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (fcb == nullptr) {
        return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    IO_STATUS_BLOCK iosb{};
    // A null offset means the whole file. The status left in iosb becomes the answer, so a failed
    // flush reaches the caller.
    CcFlushCache(&fcb->Sections, nullptr, 0, &iosb);
    return Complete(Irp, iosb.Status, 0);
}

// The fast I/O acquire routines, as a disk file system writes them.
void AcquireForCreateSection(PFILE_OBJECT FileObject) {
    InterlockedIncrement(&TheState().CreateSectionAcquires);
    // The thread returns still inside the critical region and holding the main resource;
    // ReleaseForCreateSection undoes both.
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&FcbOf(FileObject)->Main, TRUE);
}

void ReleaseForCreateSection(PFILE_OBJECT FileObject) {
    InterlockedIncrement(&TheState().CreateSectionReleases);
    ExReleaseResourceLite(&FcbOf(FileObject)->Main);
    KeLeaveCriticalRegion();
}

NTSTATUS AcquireForCcFlush(PFILE_OBJECT FileObject, PDEVICE_OBJECT) {
    InterlockedIncrement(&TheState().CcFlushAcquires);
    TestFcb* fcb = FcbOf(FileObject);
    KeEnterCriticalRegion();
    // The shared test is also true for an exclusive owner, hence the second test. A thread with
    // only a shared hold would wait for itself if it asked for exclusive access, so it takes
    // another shared one. An exclusive owner just acquires again.
    if (ExIsResourceAcquiredSharedLite(&fcb->Main) &&
        !ExIsResourceAcquiredExclusiveLite(&fcb->Main)) {
        ExAcquireResourceSharedLite(&fcb->Main, TRUE);
    } else {
        ExAcquireResourceExclusiveLite(&fcb->Main, TRUE);
    }
    // Succeeds at once for a thread that already owns the resource exclusively, as Read and Write
    // do during their flush.
    ExAcquireResourceSharedLite(&fcb->Paging, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseForCcFlush(PFILE_OBJECT FileObject, PDEVICE_OBJECT) {
    InterlockedIncrement(&TheState().CcFlushReleases);
    TestFcb* fcb = FcbOf(FileObject);
    ExReleaseResourceLite(&fcb->Paging);
    ExReleaseResourceLite(&fcb->Main);
    KeLeaveCriticalRegion();
    return STATUS_SUCCESS;
}

NTSTATUS AcquireForModWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER, PERESOURCE* Resource,
                            PDEVICE_OBJECT) {
    // Counted before the attempt, so a refused acquire counts too and the acquires can outnumber
    // the releases.
    InterlockedIncrement(&TheState().ModWriteAcquires);
    TestFcb* fcb = FcbOf(FileObject);
    KeEnterCriticalRegion();
    // Does not wait. On refusal nothing is held and no release follows, so the critical region
    // must be left here.
    if (!ExAcquireResourceSharedLite(&fcb->Paging, FALSE)) {
        KeLeaveCriticalRegion();
        return STATUS_CANT_WAIT;
    }
    *Resource = &fcb->Paging;
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseForModWrite(PFILE_OBJECT, PERESOURCE Resource, PDEVICE_OBJECT) {
    InterlockedIncrement(&TheState().ModWriteReleases);
    // Releases what AcquireForModWrite handed out through its Resource parameter, so no file
    // object is needed.
    ExReleaseResourceLite(Resource);
    KeLeaveCriticalRegion();
    return STATUS_SUCCESS;
}

// The filter callback a file system may register instead: it acquires the
// file itself and says whether the file has writers.
NTSTATUS PreAcquireForSection(PFS_FILTER_CALLBACK_DATA Data, PVOID*) {
    InterlockedIncrement(&TheState().FilterAcquires);
    KeEnterCriticalRegion();
    // Leaves the same state as AcquireForCreateSection, so ReleaseForCreateSection can undo it.
    ExAcquireResourceExclusiveLite(&FcbOf(Data->FileObject)->Main, TRUE);
    // A fixed answer: it does not depend on how the file was opened.
    return STATUS_FILE_LOCKED_WITH_ONLY_READERS;
}

// The driver object keeps a pointer to this table, so it must outlive InstallDataRoutines and
// cannot be a local.
FAST_IO_DISPATCH FastIo;

} // namespace

void InstallDataRoutines(PDRIVER_OBJECT DriverObject) {
    DriverObject->MajorFunction[IRP_MJ_READ] = Read;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = Write;
    DriverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = QueryInformation;
    DriverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = SetInformation;
    DriverObject->MajorFunction[IRP_MJ_LOCK_CONTROL] = LockControl;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = FlushBuffers;
    // Clearing first leaves null in the entries not filled in below, which marks those routines as
    // absent.
    FastIo = {};
    FastIo.SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
    FastIo.AcquireFileForNtCreateSection = AcquireForCreateSection;
    FastIo.ReleaseFileForNtCreateSection = ReleaseForCreateSection;
    FastIo.AcquireForCcFlush = AcquireForCcFlush;
    FastIo.ReleaseForCcFlush = ReleaseForCcFlush;
    FastIo.AcquireForModWrite = AcquireForModWrite;
    FastIo.ReleaseForModWrite = ReleaseForModWrite;
    DriverObject->FastIoDispatch = &FastIo;
    // Looked at only here, so changing the flag after loading has no effect until the next load.
    if (TheState().SectionFilterCallback) {
        FS_FILTER_CALLBACKS callbacks{};
        callbacks.SizeOfFsFilterCallbacks = sizeof(callbacks);
        callbacks.PreAcquireForSectionSynchronization = PreAcquireForSection;
        FsRtlRegisterFileSystemFilterCallbacks(DriverObject, &callbacks);
    }
}

void FreeFcb(TestFcb* Fcb) {
    // The lock package and both resources must be torn down before the memory goes, since the
    // system keeps resources on a list. Close calls this once the file is out of the table.
    FsRtlUninitializeFileLock(&Fcb->Locks);
    ExDeleteResourceLite(&Fcb->Paging);
    ExDeleteResourceLite(&Fcb->Main);
    delete Fcb;
}

std::vector<UCHAR> Contents(const std::u16string& Name) {
    State& s = TheState();
    TestFcb* fcb;
    {
        std::lock_guard guard(s.Lock);
        auto it = s.Files.find(Name);
        if (it == s.Files.end()) {
            // An unknown name gives the same empty result as an empty file.
            return {};
        }
        fcb = it->second;
    }
    // State::Lock is already released and no reference was taken, so the file must stay open
    // during the call.
    std::lock_guard guard(fcb->DataLock);
    return fcb->Data;
}

void SetContents(const std::u16string& Name, const std::vector<UCHAR>& Bytes) {
    State& s = TheState();
    TestFcb* fcb;
    {
        std::lock_guard guard(s.Lock);
        // Throws std::out_of_range when no open file has this name.
        fcb = s.Files.at(Name);
    }
    std::lock_guard guard(fcb->DataLock);
    // Replaces the bytes without flushing or purging, so pages already in memory keep what they
    // had.
    fcb->Data = Bytes;
}

std::vector<IoSeen> Ios() {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    return s.Ios;
}

void ClearIos() {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Ios.clear();
}

} // namespace testfs
