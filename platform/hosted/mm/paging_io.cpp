// Paging I/O: how the memory manager reads a section's pages from its file
// and writes dirty ones back. Each transfer is one IRP to the file system
// with IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO and an MDL of
// the section's own memory (never a user buffer), sent in the thread that
// needs it and waited for; the memory manager's completion routine takes
// the IRP back, so no part of completing it depends on the requester. The
// queries a section makes of its file (its size, extending it) go the same
// way.
//
// A page read in is clean; a page written while it is being written back
// stays dirty. Reads come in clusters of absent pages after the one
// needed, within the view; writes in runs of dirty pages.
#include <cstring>

#include "hosted/verifier.h"
#include "state.h"

namespace hosted::mm {
namespace {

struct PagingCall {
    KEVENT Done;
    IO_STATUS_BLOCK Iosb;
};

NTSTATUS PagingDone(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* call = static_cast<PagingCall*>(Context);
    call->Iosb = Irp->IoStatus;
    IoFreeIrp(Irp);
    KeSetEvent(&call->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A kernel request of the memory manager on FileObject, its stack location
// filled by Fill; sent and waited for.
template <typename FillFn>
NTSTATUS SendAndWait(PFILE_OBJECT FileObject, ULONG Flags, PMDL Mdl, PVOID SystemBuffer,
                     FillFn Fill, ULONG_PTR* Information) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->Flags = Flags;
    irp->MdlAddress = Mdl;
    irp->AssociatedIrp.SystemBuffer = SystemBuffer;
    irp->UserBuffer = Mdl != nullptr ? MmGetMdlVirtualAddress(Mdl) : nullptr;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = FileObject;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PagingCall call;
    KeInitializeEvent(&call.Done, NotificationEvent, FALSE);
    call.Iosb.Status = STATUS_PENDING;
    call.Iosb.Information = 0;
    irp->UserIosb = &call.Iosb;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = FileObject;
    Fill(stack);
    IoSetCompletionRoutine(irp, PagingDone, &call, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    // The completion routine runs whatever the dispatch returned.
    KeWaitForSingleObject(&call.Done, Executive, KernelMode, FALSE, nullptr);
    if (Information != nullptr) {
        *Information = call.Iosb.Information;
    }
    return call.Iosb.Status;
}

// A paging read or write of Length bytes at Offset of the file, to or from
// Buffer (the section's memory).
NTSTATUS PagingTransfer(PFILE_OBJECT FileObject, bool Write, char* Buffer, LONGLONG Offset,
                        ULONG Length, ULONG_PTR* Done) {
    PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Kernel memory: the probe cannot fail.
    MmProbeAndLockPages(mdl, KernelMode, Write ? IoReadAccess : IoWriteAccess);
    if (!Write) {
        mdl->MdlFlags |= MDL_IO_PAGE_READ;
    }
    ULONG flags = IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO;
    NTSTATUS status = SendAndWait(
        FileObject, flags, mdl, nullptr,
        [&](PIO_STACK_LOCATION Stack) {
            Stack->MajorFunction = Write ? IRP_MJ_WRITE : IRP_MJ_READ;
            Stack->Parameters.Read.ByteOffset.QuadPart = Offset;
            Stack->Parameters.Read.Length = Length;
            Stack->Parameters.Read.Key = 0;
        },
        Done);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return status;
}

bool StillMaps(const Section* S, const MappedView* View) {
    for (const MappedView* v : S->Views) {
        if (v == View) {
            return true;
        }
    }
    return false;
}

// After the page became resident: the write that wanted it. Caller holds
// Lock().
void ApplyWrite_locked(Section* S, const MappedView* View, LONGLONG P) {
    if (View != nullptr && View->Protection == ViewProtection::WriteCopy) {
        const_cast<MappedView*>(View)->Private[P - View->Offset / PAGE_SIZE] = true;
    } else {
        MarkDirty_locked(S, P);
    }
}

} // namespace

NTSTATUS ResolvePage(Section* S, MappedView* View, LONGLONG P, bool Write) {
    std::unique_lock lock(Lock());
    for (;;) {
        if (View != nullptr && !StillMaps(S, View)) {
            View = nullptr; // unmapped meanwhile: the page is still wanted
        }
        if (P >= static_cast<LONGLONG>(S->Pages.size())) {
            return STATUS_IN_PAGE_ERROR;
        }
        PageState state = S->Pages[P].State;
        if (state == PageState::Reading) {
            WaitForPage(lock);
            continue;
        }
        if (state == PageState::Absent) {
            break;
        }
        if (Write) {
            ApplyWrite_locked(S, View, P);
        }
        Protect_locked(S, P, 1);
        return STATUS_SUCCESS;
    }
    // A cluster: this page and the absent ones after it, within the view
    // and the file's pages.
    LONGLONG limit = (S->Size + PAGE_SIZE - 1) / PAGE_SIZE;
    if (View != nullptr) {
        limit = std::min(limit, (View->Offset + View->Length) / PAGE_SIZE);
    }
    limit = std::min(limit, static_cast<LONGLONG>(S->Pages.size()));
    LONGLONG count = 1;
    while (count < ClusterPages && P + count < limit &&
           S->Pages[P + count].State == PageState::Absent) {
        ++count;
    }
    for (LONGLONG i = 0; i < count; ++i) {
        S->Pages[P + i].State = PageState::Reading;
    }
    PFILE_OBJECT file = S->FileObject;
    char* buffer = AliasOf(S, P * PAGE_SIZE);
    lock.unlock();

    ULONG length = static_cast<ULONG>(count * PAGE_SIZE);
    ULONG_PTR got = 0;
    NTSTATUS status = file != nullptr
                          ? PagingTransfer(file, false, buffer, P * PAGE_SIZE, length, &got)
                          : STATUS_IN_PAGE_ERROR;
    if (status == STATUS_END_OF_FILE) {
        status = STATUS_SUCCESS; // a page past the end of the file reads as zeros
        got = 0;
    }
    if (NT_SUCCESS(status) && got < length) {
        // What the file did not fill is zero, whatever the file system left.
        memset(buffer + got, 0, length - got);
    }

    lock.lock();
    for (LONGLONG i = 0; i < count; ++i) {
        S->Pages[P + i].State = NT_SUCCESS(status) ? PageState::Clean : PageState::Absent;
    }
    if (View != nullptr && !StillMaps(S, View)) {
        View = nullptr;
    }
    if (NT_SUCCESS(status) && Write) {
        ApplyWrite_locked(S, View, P);
    }
    Protect_locked(S, P, count);
    PageChanged().notify_all();
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS WriteDirty(Section* S, LONGLONG Offset, LONGLONG Length, WriteBack Why,
                    ULONG_PTR* Written) {
    if (Written != nullptr) {
        *Written = 0;
    }
    PFILE_OBJECT file;
    LONGLONG first, end;
    {
        std::lock_guard guard(Lock());
        file = S->FileObject;
        if (file == nullptr || S->Pages.empty()) {
            return STATUS_SUCCESS;
        }
        LONGLONG pages = static_cast<LONGLONG>(S->Pages.size());
        first = std::min(Offset / PAGE_SIZE, pages);
        // Compared without adding: a file system may flush from any offset.
        end = Length < 0 || Length > pages * PAGE_SIZE - Offset
                  ? pages
                  : (Offset + Length + PAGE_SIZE - 1) / PAGE_SIZE;
        if (S->DirtyPages == 0) {
            return STATUS_SUCCESS;
        }
    }
    AcquiredFile held;
    NTSTATUS status = AcquireForWriteBack(file, Why, end * PAGE_SIZE, &held);
    if (!NT_SUCCESS(status)) {
        return status; // the file is busy: the pages stay dirty for later
    }
    NTSTATUS result = STATUS_SUCCESS;
    std::unique_lock lock(Lock());
    for (LONGLONG p = first; p < end;) {
        Page& page = S->Pages[p];
        if (page.State == PageState::Writing) {
            // Another writer has it: done only once that write is.
            WaitForPage(lock);
            continue;
        }
        if (page.State != PageState::Dirty || page.WritePins != 0) {
            ++p;
            continue;
        }
        LONGLONG count = 0;
        while (p + count < end && count < ClusterPages &&
               S->Pages[p + count].State == PageState::Dirty &&
               S->Pages[p + count].WritePins == 0) {
            S->Pages[p + count].State = PageState::Writing;
            S->Pages[p + count].Redirty = false;
            ++count;
        }
        S->DirtyPages -= static_cast<ULONG>(count);
        // Writes from now on fault and mark the pages again.
        Protect_locked(S, p, count);
        char* buffer = AliasOf(S, p * PAGE_SIZE);
        lock.unlock();
        ULONG_PTR done = 0;
        NTSTATUS written = PagingTransfer(file, true, buffer, p * PAGE_SIZE,
                                          static_cast<ULONG>(count * PAGE_SIZE), &done);
        lock.lock();
        for (LONGLONG i = 0; i < count; ++i) {
            Page& w = S->Pages[p + i];
            if (NT_SUCCESS(written)) {
                w.State = w.Redirty ? PageState::Dirty : PageState::Clean;
            } else {
                w.State = PageState::Dirty;
                if (!w.Redirty) {
                    S->DirtyPages++;
                }
            }
            w.Redirty = false;
        }
        Protect_locked(S, p, count);
        PageChanged().notify_all();
        if (NT_SUCCESS(written)) {
            if (Written != nullptr) {
                *Written += count * PAGE_SIZE;
            }
        } else if (NT_SUCCESS(result)) {
            result = written;
        }
        p += count;
    }
    lock.unlock();
    ReleaseAfterWriteBack(file, Why, &held);
    return result;
}

NTSTATUS QueryFileSize(PFILE_OBJECT FileObject, LONGLONG* Size, bool* Directory) {
    FILE_STANDARD_INFORMATION info{};
    NTSTATUS status = SendAndWait(
        FileObject, IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO, nullptr, &info,
        [&](PIO_STACK_LOCATION Stack) {
            Stack->MajorFunction = IRP_MJ_QUERY_INFORMATION;
            Stack->Parameters.QueryFile.Length = sizeof(info);
            Stack->Parameters.QueryFile.FileInformationClass = FileStandardInformation;
        },
        nullptr);
    if (NT_SUCCESS(status)) {
        *Size = info.EndOfFile.QuadPart;
        *Directory = info.Directory != FALSE;
    }
    return status;
}

NTSTATUS ExtendFile(PFILE_OBJECT FileObject, LONGLONG Size) {
    struct {
        LARGE_INTEGER EndOfFile;
    } info;
    info.EndOfFile.QuadPart = Size;
    return SendAndWait(
        FileObject, IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO, nullptr, &info,
        [&](PIO_STACK_LOCATION Stack) {
            Stack->MajorFunction = IRP_MJ_SET_INFORMATION;
            Stack->Parameters.SetFile.Length = sizeof(info);
            Stack->Parameters.SetFile.FileInformationClass = FileEndOfFileInformation;
            Stack->Parameters.SetFile.FileObject = nullptr;
        },
        nullptr);
}

} // namespace hosted::mm
