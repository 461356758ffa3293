// Acquiring a file for what the memory and cache managers do to it, in the
// kernel's order: the file-system filter callbacks the file system
// registered (a callback that answers STATUS_FSFILTER_OP_COMPLETED_SUCCESSFULLY,
// or for a section STATUS_FILE_LOCKED_WITH_ONLY_READERS / _WITH_WRITERS,
// has acquired the file itself), then its fast I/O routine, else the
// resources of the common FCB header behind FsContext.
//
// - Creating a section: the main resource exclusively.
// - A view's flush (NtFlushVirtualMemory): the cache-flush pair, by default
//   the main resource (shared again if this thread reads under it, else
//   exclusively), then the paging resource shared.
// - Writing modified pages (unmap, teardown, the lazy writer for mapped
//   files): the modified-page-writer pair, by default one resource taken
//   without waiting (the main one when the header asks for it, or when the
//   write ends beyond the valid data length; else the paging one, shared),
//   so a busy file answers STATUS_CANT_WAIT and its pages wait for a later
//   pass.
// - The lazy writer for a file with a cache map: the map's own callbacks.
// A CcFlushCache call from the file system acquires nothing: the caller
// holds its locks.
#include <cstddef>

#include "hosted/filter_callbacks.h"
#include "state.h"

namespace hosted::mm {
namespace {

// The cast is not checked: a file system that sets FsContext must begin that structure with the
// common header. Null means there is none, and the default paths then take no resource.
PFSRTL_COMMON_FCB_HEADER HeaderOf(PFILE_OBJECT FileObject) {
    return static_cast<PFSRTL_COMMON_FCB_HEADER>(FileObject->FsContext);
}

// The dispatch table has grown over time, and a driver states the size of the one it fills in. A
// field is read if it lies wholly within that size: a pointer of 8 bytes at offset 128 needs a
// size of at least 136.
PFAST_IO_DISPATCH FastIoOf(PDEVICE_OBJECT Device, size_t FieldEnd) {
    PFAST_IO_DISPATCH fast = Device->DriverObject->FastIoDispatch;
    return fast != nullptr && fast->SizeOfFastIoDispatch >= FieldEnd ? fast : nullptr;
}
// Gives null for a missing table, a table too short for the field, or an empty field, so callers
// need a single test. Device is evaluated twice and should be a plain variable.
#define FAST_IO(Device, Field)                                                                     \
    (FastIoOf(Device, offsetof(FAST_IO_DISPATCH, Field) + sizeof(void*)) != nullptr                \
         ? (Device)->DriverObject->FastIoDispatch->Field                                           \
         : nullptr)

// One operation's state, shared by its pre and post callbacks: Pre may store a Context, and Post
// gets it back with the same Data. Acquire and release build separate objects, so a context does
// not carry over from one to the other.
struct Filter {
    const FS_FILTER_CALLBACKS* Callbacks = nullptr;
    FS_FILTER_CALLBACK_DATA Data{};
    PVOID Context = nullptr;
};

// Fills in the common part. Data starts zeroed, and a caller whose operation has parameters must
// set them before RunPre. Callbacks may be null, which the CALLBACK macro allows for.
Filter FilterFor(PFILE_OBJECT FileObject, PDEVICE_OBJECT Device, UCHAR Operation) {
    Filter f;
    f.Callbacks = hosted::fsrtl::FilterCallbacks(Device->DriverObject);
    f.Data.SizeOfFsFilterCallbackData = sizeof(FS_FILTER_CALLBACK_DATA);
    f.Data.Operation = Operation;
    f.Data.DeviceObject = Device;
    f.Data.FileObject = FileObject;
    return f;
}

// The filter step: TRUE when the file system's callback did the work.
// *Status gets an error it answered.
bool RunPre(Filter& F, PFS_FILTER_CALLBACK Pre, NTSTATUS* Status, bool SectionSync) {
    *Status = STATUS_SUCCESS;
    if (Pre == nullptr) {
        return false;
    }
    NTSTATUS status = Pre(&F.Data, &F.Context);
    // An error also counts as handled, so the caller skips its fast I/O and default steps and does
    // not acquire a file the file system refused.
    if (!NT_SUCCESS(status)) {
        *Status = status;
        return true;
    }
    // Plain STATUS_SUCCESS gives false: the filter let the operation through without doing it, and
    // the caller goes on to the fast I/O routine or the resources.
    return status == STATUS_FSFILTER_OP_COMPLETED_SUCCESSFULLY ||
           (SectionSync && (status == STATUS_FILE_LOCKED_WITH_ONLY_READERS ||
                            status == STATUS_FILE_LOCKED_WITH_WRITERS));
}

// Called by the acquire and release functions whether the work succeeded or not, with the final
// status, so a file system can undo in Post what it set up in Pre.
void RunPost(Filter& F, PFS_FILTER_COMPLETION_CALLBACK Post, NTSTATUS Status) {
    if (Post != nullptr) {
        Post(&F.Data, Status, F.Context);
    }
}

#define CALLBACK(F, Field) ((F).Callbacks != nullptr ? (F).Callbacks->Field : nullptr)

// The critical region comes first because a thread must not take normal kernel APCs while it owns
// a resource; an APC could suspend it with the lock held. Release undoes the two steps in reverse
// order, in the same thread.
void AcquireExclusive(PERESOURCE R) {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(R, TRUE);
}

void Release(PERESOURCE R) {
    ExReleaseResourceLite(R);
    KeLeaveCriticalRegion();
}

// On failure Held->Held stays false, so ReleaseAfterWriteBack does nothing for this file. On
// success the resource to release is kept in Held, whether the filter, the fast I/O routine or the
// default step chose it.
NTSTATUS AcquireForModWrite(PFILE_OBJECT FileObject, LONGLONG EndingOffset, AcquiredFile* Held) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    Filter f = FilterFor(FileObject, device, FS_FILTER_ACQUIRE_FOR_MOD_WRITE);
    LARGE_INTEGER ending;
    ending.QuadPart = EndingOffset;
    PERESOURCE resource = nullptr;
    f.Data.Parameters.AcquireForModifiedPageWriter.EndingOffset = &ending;
    f.Data.Parameters.AcquireForModifiedPageWriter.ResourceToRelease = &resource;
    NTSTATUS status;
    if (!RunPre(f, CALLBACK(f, PreAcquireForModifiedPageWriter), &status, false)) {
        if (auto* acquire = FAST_IO(device, AcquireForModWrite)) {
            status = acquire(FileObject, &ending, &resource, device);
        } else if (PFSRTL_COMMON_FCB_HEADER h = HeaderOf(FileObject); h != nullptr) {
            // A write past the valid data length needs the main resource exclusively. With a valid
            // length of 4096, no flags set and a paging resource present, an ending offset of 8192
            // takes the main resource exclusively, while 4096 takes the paging resource shared.
            bool exclusive = (h->Flags & FSRTL_FLAG_ACQUIRE_MAIN_RSRC_EX) != 0 ||
                             EndingOffset > h->ValidDataLength.QuadPart;
            bool main =
                exclusive || (h->Flags & FSRTL_FLAG_ACQUIRE_MAIN_RSRC_SH) || !h->PagingIoResource;
            resource = main ? h->Resource : h->PagingIoResource;
            status = STATUS_SUCCESS;
            // A header without the chosen resource is no error: the file counts as acquired with
            // nothing to release.
            if (resource != nullptr) {
                KeEnterCriticalRegion();
                BOOLEAN got = exclusive ? ExAcquireResourceExclusiveLite(resource, FALSE)
                                        : ExAcquireResourceSharedLite(resource, FALSE);
                // The resource was busy and the call does not wait. The region entered just before
                // must be left here, because no release will follow a failed acquire.
                if (!got) {
                    KeLeaveCriticalRegion();
                    resource = nullptr;
                    status = STATUS_CANT_WAIT;
                } else {
                    // Records that the default step entered the critical region. A filter or fast
                    // I/O routine that acquired the file leaves this unset, and the release then
                    // does not leave a region that was not entered here.
                    Held->Region = true;
                }
            }
        } else {
            status = STATUS_SUCCESS;
        }
    }
    RunPost(f, CALLBACK(f, PostAcquireForModifiedPageWriter), status);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Held->Held = true;
    Held->ModWriteResource = resource;
    return STATUS_SUCCESS;
}

// Uses the resource stored by AcquireForModWrite rather than choosing again, since the flags and
// valid data length that decided it may have changed during the write.
void ReleaseForModWrite(PFILE_OBJECT FileObject, AcquiredFile* Held) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    Filter f = FilterFor(FileObject, device, FS_FILTER_RELEASE_FOR_MOD_WRITE);
    f.Data.Parameters.ReleaseForModifiedPageWriter.ResourceToRelease = Held->ModWriteResource;
    NTSTATUS status;
    if (!RunPre(f, CALLBACK(f, PreReleaseForModifiedPageWriter), &status, false)) {
        if (auto* release = FAST_IO(device, ReleaseForModWrite)) {
            status = release(FileObject, Held->ModWriteResource, device);
        } else if (Held->ModWriteResource != nullptr) {
            ExReleaseResourceLite(Held->ModWriteResource);
        }
        if (Held->Region) {
            KeLeaveCriticalRegion();
        }
    }
    RunPost(f, CALLBACK(f, PostReleaseForModifiedPageWriter), status);
}

// Unlike AcquireForModWrite, this waits for the resources and returns no status, so a view's flush
// is not put off because the file is busy.
void AcquireForCcFlush(PFILE_OBJECT FileObject, AcquiredFile* Held) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    Filter f = FilterFor(FileObject, device, FS_FILTER_ACQUIRE_FOR_CC_FLUSH);
    NTSTATUS status;
    if (!RunPre(f, CALLBACK(f, PreAcquireForCcFlush), &status, false)) {
        if (auto* acquire = FAST_IO(device, AcquireForCcFlush)) {
            status = acquire(FileObject, device);
        } else if (PFSRTL_COMMON_FCB_HEADER h = HeaderOf(FileObject); h != nullptr) {
            KeEnterCriticalRegion();
            Held->Region = true;
            if (h->Resource != nullptr) {
                // The shared test is also true for an exclusive owner, hence the second test. A
                // thread that holds the resource just shared would wait for itself if it asked for
                // exclusive access, so it takes it shared once more; an exclusive owner can take
                // it exclusively again.
                if (ExIsResourceAcquiredSharedLite(h->Resource) &&
                    !ExIsResourceAcquiredExclusiveLite(h->Resource)) {
                    ExAcquireResourceSharedLite(h->Resource, TRUE);
                } else {
                    ExAcquireResourceExclusiveLite(h->Resource, TRUE);
                }
            }
            if (h->PagingIoResource != nullptr) {
                ExAcquireResourceSharedLite(h->PagingIoResource, TRUE);
            }
        }
    }
    RunPost(f, CALLBACK(f, PostAcquireForCcFlush), status);
    Held->Held = true;
}

// The default step finds the resources through the header again and releases them in the reverse
// of the order taken, paging before main. The header's two resource pointers must therefore stay
// the same between acquire and release.
void ReleaseForCcFlush(PFILE_OBJECT FileObject, AcquiredFile* Held) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    Filter f = FilterFor(FileObject, device, FS_FILTER_RELEASE_FOR_CC_FLUSH);
    NTSTATUS status;
    if (!RunPre(f, CALLBACK(f, PreReleaseForCcFlush), &status, false)) {
        if (auto* release = FAST_IO(device, ReleaseForCcFlush)) {
            status = release(FileObject, device);
        } else if (PFSRTL_COMMON_FCB_HEADER h = HeaderOf(FileObject); h != nullptr) {
            if (h->PagingIoResource != nullptr) {
                ExReleaseResourceLite(h->PagingIoResource);
            }
            if (h->Resource != nullptr) {
                ExReleaseResourceLite(h->Resource);
            }
        }
        if (Held->Region) {
            KeLeaveCriticalRegion();
        }
    }
    RunPost(f, CALLBACK(f, PostReleaseForCcFlush), status);
}

} // namespace

// An error can come from the filter callback alone: the fast I/O routine returns nothing and the
// default step waits for the main resource. A file with neither a routine nor a main resource
// succeeds with nothing held.
NTSTATUS AcquireForCreateSection(PFILE_OBJECT FileObject, ULONG PageProtection) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    Filter f = FilterFor(FileObject, device, FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION);
    f.Data.Parameters.AcquireForSectionSynchronization.SyncType = SyncTypeCreateSection;
    f.Data.Parameters.AcquireForSectionSynchronization.PageProtection = PageProtection;
    f.Data.Parameters.AcquireForSectionSynchronization.AllocationAttributes =
        0x08000000; // SEC_COMMIT
    NTSTATUS status;
    if (!RunPre(f, CALLBACK(f, PreAcquireForSectionSynchronization), &status, true)) {
        if (auto* acquire = FAST_IO(device, AcquireFileForNtCreateSection)) {
            acquire(FileObject);
        } else if (PFSRTL_COMMON_FCB_HEADER h = HeaderOf(FileObject);
                   h != nullptr && h->Resource != nullptr) {
            AcquireExclusive(h->Resource);
        }
    }
    RunPost(f, CALLBACK(f, PostAcquireForSectionSynchronization), status);
    return status;
}

// Goes through the same order of choices as AcquireForCreateSection and keeps no record of which
// one was used, so it must be called in the acquiring thread and just after a successful acquire.
void ReleaseForCreateSection(PFILE_OBJECT FileObject) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    Filter f = FilterFor(FileObject, device, FS_FILTER_RELEASE_FOR_SECTION_SYNCHRONIZATION);
    NTSTATUS status;
    if (!RunPre(f, CALLBACK(f, PreReleaseForSectionSynchronization), &status, false)) {
        if (auto* release = FAST_IO(device, ReleaseFileForNtCreateSection)) {
            release(FileObject);
        } else if (PFSRTL_COMMON_FCB_HEADER h = HeaderOf(FileObject);
                   h != nullptr && h->Resource != nullptr) {
            Release(h->Resource);
        }
    }
    RunPost(f, CALLBACK(f, PostReleaseForSectionSynchronization), status);
}

// Picks the acquire step from the reason for the write. Held must start out cleared, and the same
// Why must be given to ReleaseAfterWriteBack, which uses it to pick the matching release.
// STATUS_CANT_WAIT leaves the pages dirty for a later pass.
NTSTATUS AcquireForWriteBack(PFILE_OBJECT FileObject, WriteBack Why, LONGLONG EndingOffset,
                             AcquiredFile* Held) {
    switch (Why) {
    case WriteBack::FileSystemFlush:
        // Held->Held stays false here, which makes the later release a no-op and leaves the
        // caller's own locks alone.
        return STATUS_SUCCESS;
    case WriteBack::ViewFlush:
        AcquireForCcFlush(FileObject, Held);
        return STATUS_SUCCESS;
    case WriteBack::LazyWriter: {
        PACQUIRE_FOR_LAZY_WRITE acquire = nullptr;
        {
            // The callbacks and context are copied under Lock() and called after it is released,
            // because the file system takes its own locks in them and may hold those when it calls
            // the cache manager. The copies also let the release work without finding the map
            // again.
            std::lock_guard guard(Lock());
            PSECTION_OBJECT_POINTERS file = FileObject->SectionObjectPointer;
            if (SharedCacheMap* m = file != nullptr ? SharedMapOf("lazy writer", file) : nullptr) {
                acquire = m->Callbacks.AcquireForLazyWrite;
                Held->LazyWriteContext = m->LazyWriteContext;
                Held->ReleaseFromLazyWrite = m->Callbacks.ReleaseFromLazyWrite;
            }
        }
        if (acquire != nullptr) {
            if (!acquire(Held->LazyWriteContext, TRUE)) {
                return STATUS_CANT_WAIT;
            }
            Held->Held = true;
            return STATUS_SUCCESS;
        }
        // Without an acquire callback the modified-writer path is used instead. Clearing the
        // release callback makes ReleaseAfterWriteBack take ReleaseForModWrite, so the release
        // matches what was really acquired.
        Held->ReleaseFromLazyWrite = nullptr;
        return AcquireForModWrite(FileObject, EndingOffset, Held);
    }
    case WriteBack::ModifiedWriter:
        return AcquireForModWrite(FileObject, EndingOffset, Held);
    }
    return STATUS_SUCCESS;
}

void ReleaseAfterWriteBack(PFILE_OBJECT FileObject, WriteBack Why, AcquiredFile* Held) {
    // Covers a file system's own flush and a failed acquire, and since Held is reset at the end, a
    // second call for the same file does nothing.
    if (!Held->Held) {
        return;
    }
    if (Why == WriteBack::ViewFlush) {
        ReleaseForCcFlush(FileObject, Held);
    } else if (Why == WriteBack::LazyWriter && Held->ReleaseFromLazyWrite != nullptr) {
        Held->ReleaseFromLazyWrite(Held->LazyWriteContext);
    } else if (Why == WriteBack::LazyWriter || Why == WriteBack::ModifiedWriter) {
        ReleaseForModWrite(FileObject, Held);
    }
    Held->Held = false;
}

} // namespace hosted::mm
