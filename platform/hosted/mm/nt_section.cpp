// Sections and views for user-mode callers: NtCreateSection on a file
// handle, NtMapViewOfSection, NtUnmapViewOfSection and NtFlushVirtualMemory,
// and the end of a process's views when it ends.
//
// A section object names the file's one data section with its own size
// and protection. Making it acquires the file (the file system's callbacks,
// as for any section), asks the file system for the file's size, extends
// the file when the section is larger and writable, and gives the data
// section its memory. The data section keeps a reference on the first file
// object that mapped it: paging I/O goes through it, and the file system
// sees that file object's close only once the section is gone.
#include <algorithm>

#include "hosted/object.h"
#include "hosted/process.h"
#include "hosted/user.h"
#include "state.h"

namespace hosted::mm {
namespace {

// Ties user-mode section handles and views to a shared Section: section objects are counted in its
// Objects, views listed in its Views, both under Lock(). CreateOnFile finds or makes the Section
// and fills in a SectionObject; mapping checks each request against that object's own Size and
// Protection before the view is placed. Explicit unmapping and process exit both end in Unmap.
// Requests to the file system run with Lock() released, so code that needs the Section across a
// write-back calls Hold first and Drop afterwards.
struct SectionObject {
    Section* Control;
    LONGLONG Size;
    ULONG Protection; // PAGE_READONLY, PAGE_READWRITE or PAGE_WRITECOPY
};

void DeleteSectionBody(PVOID Body) {
    auto* object = static_cast<SectionObject*>(Body);
    // CreateOnFile sets Control only when it succeeds, so null means no Objects count was taken
    // and none is given back.
    if (object->Control == nullptr) {
        return;
    }
    // Declared before the guard, so it is destroyed after Lock() is released; keep this order
    // wherever a Deferred and a guard meet.
    Deferred after;
    std::lock_guard guard(Lock());
    object->Control->Objects--;
    ReleaseIfUnused(object->Control, after);
}

// The protection without its execute part; 0 when it is none of those a
// data section knows.
ULONG DataProtection(ULONG Protection) {
    switch (Protection) {
    case PAGE_READONLY:
    case PAGE_EXECUTE_READ:
        return PAGE_READONLY;
    case PAGE_READWRITE:
    case PAGE_EXECUTE_READWRITE:
        return PAGE_READWRITE;
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_WRITECOPY:
        return PAGE_WRITECOPY;
    default:
        return 0;
    }
}

// On success the caller owns a reference on *Process and must drop it; on failure *Process is
// untouched.
NTSTATUS ProcessOf(HANDLE ProcessHandle, PEPROCESS* Process) {
    PVOID body = nullptr;
    NTSTATUS status =
        ObReferenceObjectByHandle(ProcessHandle, 0, *PsProcessType, UserMode, &body, nullptr);
    if (NT_SUCCESS(status)) {
        *Process = static_cast<PEPROCESS>(body);
    }
    return status;
}

// Writes the view's dirty pages back and unmaps it.
void Unmap(MappedView* V) {
    Section* s;
    {
        std::lock_guard guard(Lock());
        s = V->Owner;
        Hold(s);
    }
    // Writes through a write-copy view are private and go with its mapping, so just a read-write
    // view needs this. WriteDirty takes Lock() itself and must be called without it. Pages whose
    // write fails become dirty again and stay with the section.
    if (V->Protection == ViewProtection::ReadWrite) {
        WriteDirty(s, V->Offset, V->Length, WriteBack::ModifiedWriter, nullptr);
    }
    Deferred after;
    std::lock_guard guard(Lock());
    RemoveView_locked(V);
    // The view leaves the list before it is deleted, because Protect_locked and StillMaps walk
    // Views under this lock.
    s->Views.erase(std::remove(s->Views.begin(), s->Views.end(), V), s->Views.end());
    delete V;
    Drop(s, after);
}

void OnProcessExit(PEPROCESS Process) {
    std::vector<MappedView*> views;
    {
        // Views are collected first and unmapped later: Unmap takes Lock() itself and erases from
        // the list this loop walks.
        std::lock_guard guard(Lock());
        for (Section* s : AllSections()) {
            for (MappedView* v : s->Views) {
                if (v->Base != nullptr && v->Process == Process) {
                    views.push_back(v);
                }
            }
        }
    }
    for (MappedView* v : views) {
        Unmap(v);
    }
}

// Makes the section object on FileObject, whose file the caller acquired.
NTSTATUS CreateOnFile(PFILE_OBJECT FileObject, PLARGE_INTEGER MaximumSize, ULONG Protection,
                      SectionObject* Object) {
    LONGLONG fileSize = 0;
    bool directory = false;
    NTSTATUS status = QueryFileSize(FileObject, &fileSize, &directory);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (directory) {
        return STATUS_INVALID_FILE_FOR_SECTION;
    }
    // A missing or zero MaximumSize means the file's present size: for a file of 0x1800 bytes null
    // gives 0x1800, while 0x3000 leads to the extension below.
    LONGLONG size =
        MaximumSize != nullptr && MaximumSize->QuadPart != 0 ? MaximumSize->QuadPart : fileSize;
    if (size < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (size == 0) {
        return STATUS_MAPPED_FILE_SIZE_ZERO;
    }
    if (size > fileSize) {
        // Only a writable section may make the file longer.
        if (Protection != PAGE_READWRITE) {
            return STATUS_SECTION_TOO_BIG;
        }
        status = ExtendFile(FileObject, size);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    Deferred after;
    std::lock_guard guard(Lock());
    Section* s = EnsureSection(FileObject->SectionObjectPointer, SectionKind::Data);
    if (s == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Other objects may share this section, so its memory must cover the largest size so far: with
    // s->Size 0x8000 and size 0x3000, 0x8000 is asked for.
    status = EnsureMemory(s, std::max(size, s->Size));
    if (!NT_SUCCESS(status)) {
        ReleaseIfUnused(s, after);
        return status;
    }
    // Set once and then kept: ResolvePage and WriteDirty send their transfers through it. The
    // section needs its own reference because NtCreateSection drops the caller's on return.
    if (s->FileObject == nullptr) {
        ObfReferenceObject(FileObject);
        s->FileObject = FileObject;
    }
    // Size only grows here, and can pass the memory ensured above when the file is longer than the
    // section asked for. ResolvePage therefore also limits its clusters to Pages.size().
    s->Size = std::max({s->Size, size, fileSize});
    s->Objects++;
    Object->Control = s;
    Object->Size = size;
    Object->Protection = Protection;
    return STATUS_SUCCESS;
}

} // namespace

OBJECT_TYPE HostedSectionType = {
    "Section",
    DeleteSectionBody,
    nullptr,
    STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
    STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
    STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE,
    SECTION_ALL_ACCESS,
};

void HookProcessExit() {
    static std::once_flag hooked;
    std::call_once(hooked, [] { hosted::ps::RegisterExitHook(OnProcessExit); });
}

} // namespace hosted::mm

using namespace hosted::mm;

// Checks the arguments first, while there is nothing to undo, then references the file, makes the
// object, fills it through CreateOnFile and inserts the handle. The handle comes last so that no
// caller can reach an object whose Control is not set.
NTSTATUS NtCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess,
                         POBJECT_ATTRIBUTES ObjectAttributes, PLARGE_INTEGER MaximumSize,
                         ULONG SectionPageProtection, ULONG AllocationAttributes,
                         HANDLE FileHandle) {
    if (SectionHandle == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    ULONG protection = DataProtection(SectionPageProtection);
    if (protection == 0) {
        return STATUS_INVALID_PAGE_PROTECTION;
    }
    if (AllocationAttributes & SEC_IMAGE) {
        return STATUS_NOT_SUPPORTED; // the hosted kernel maps no images
    }
    if ((AllocationAttributes & ~(SEC_COMMIT | SEC_NOCACHE)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ObjectAttributes != nullptr && ObjectAttributes->ObjectName != nullptr &&
        ObjectAttributes->ObjectName->Length != 0) {
        return STATUS_NOT_SUPPORTED; // named sections are not kept
    }
    if (FileHandle == nullptr) {
        return STATUS_NOT_SUPPORTED; // sections backed by the paging file are not kept
    }
    PVOID body = nullptr;
    OBJECT_HANDLE_INFORMATION info{};
    NTSTATUS status =
        ObReferenceObjectByHandle(FileHandle, 0, *IoFileObjectType, UserMode, &body, &info);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* file = static_cast<PFILE_OBJECT>(body);
    // A write-copy section needs just FILE_READ_DATA, as its changes do not go back to the file.
    ACCESS_MASK needed = FILE_READ_DATA | (protection == PAGE_READWRITE ? FILE_WRITE_DATA : 0);
    if ((info.GrantedAccess & needed) != needed) {
        ObfDereferenceObject(file);
        return STATUS_ACCESS_DENIED;
    }
    if (file->SectionObjectPointer == nullptr) {
        ObfDereferenceObject(file);
        return STATUS_INVALID_FILE_FOR_SECTION;
    }
    PVOID objectBody = nullptr;
    status = hosted::ob::CreateObject(&HostedSectionType, sizeof(SectionObject), &objectBody);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(file);
        return status;
    }
    auto* object = static_cast<SectionObject*>(objectBody);
    status = AcquireForCreateSection(file, SectionPageProtection);
    if (NT_SUCCESS(status)) {
        status = CreateOnFile(file, MaximumSize, protection, object);
        ReleaseForCreateSection(file);
    }
    if (NT_SUCCESS(status)) {
        // A DesiredAccess of 0 is granted as SECTION_ALL_ACCESS.
        status = hosted::ob::InsertHandle(PsGetCurrentProcess(), objectBody,
                                          DesiredAccess != 0 ? DesiredAccess : SECTION_ALL_ACCESS,
                                          SectionHandle);
    }
    ObfDereferenceObject(objectBody); // the handle's reference, if any, keeps it
    ObfDereferenceObject(file);
    return status;
}

// References the process and the section object, then builds, places and protects the view in one
// hold of Lock(). ZeroBits and CommitSize are ignored; InheritDisposition is checked but not
// stored. On failure *BaseAddress and *ViewSize are unchanged.
NTSTATUS NtMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress,
                            ULONG_PTR ZeroBits, SIZE_T CommitSize, PLARGE_INTEGER SectionOffset,
                            PSIZE_T ViewSize, SECTION_INHERIT InheritDisposition,
                            ULONG AllocationType, ULONG Win32Protect) {
    if (BaseAddress == nullptr || ViewSize == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (*BaseAddress != nullptr) {
        return STATUS_CONFLICTING_ADDRESSES; // the kernel chooses every address
    }
    if (InheritDisposition != ViewShare && InheritDisposition != ViewUnmap) {
        return STATUS_INVALID_PARAMETER;
    }
    constexpr ULONG MemTopDown = 0x00100000;
    if ((AllocationType & ~MemTopDown) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG protection = DataProtection(Win32Protect);
    if (protection == 0) {
        return STATUS_INVALID_PAGE_PROTECTION;
    }
    LONGLONG offset = SectionOffset != nullptr ? SectionOffset->QuadPart : 0;
    if (offset < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (offset % AllocationGranularity != 0) {
        return STATUS_MAPPED_ALIGNMENT;
    }
    PEPROCESS process = nullptr;
    NTSTATUS status = ProcessOf(ProcessHandle, &process);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID body = nullptr;
    ACCESS_MASK granted = 0;
    status = hosted::ob::ReferenceByHandle(PsGetCurrentProcess(), SectionHandle, &HostedSectionType,
                                           &body, &granted);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(process);
        return status;
    }
    auto* object = static_cast<SectionObject*>(body);
    ACCESS_MASK needed = SECTION_MAP_READ | (protection == PAGE_READWRITE ? SECTION_MAP_WRITE : 0);
    LONGLONG size = static_cast<LONGLONG>(*ViewSize);
    if (size == 0) {
        // The rest of the section: Size 0x15000 at offset 0x10000 gives 0x5000. An offset at or
        // past the end gives zero or less, refused below.
        size = object->Size - offset;
    }
    if ((granted & needed) != needed) {
        status = STATUS_ACCESS_DENIED;
    } else if (object->Protection == PAGE_READONLY && protection != PAGE_READONLY) {
        // A read-only section refuses write-copy views too; a write-copy section refuses just
        // read-write ones.
        status = STATUS_SECTION_PROTECTION;
    } else if (object->Protection == PAGE_WRITECOPY && protection == PAGE_READWRITE) {
        status = STATUS_SECTION_PROTECTION;
    } else if (size <= 0 || offset >= object->Size || size > object->Size - offset) {
        status = STATUS_INVALID_VIEW_SIZE;
    }
    MappedView* view = nullptr;
    if (NT_SUCCESS(status)) {
        // With 4 KB pages a size of 0x1234 becomes 0x2000. Rounding past object->Size stays within
        // the memory, which EnsureMemory rounds up to the allocation granularity.
        LONGLONG length = (size + PAGE_SIZE - 1) & ~LONGLONG(PAGE_SIZE - 1);
        std::lock_guard guard(Lock());
        Section* s = object->Control;
        view = new MappedView{s, offset, length, true, protection == PAGE_READWRITE};
        view->Process = process;
        view->Protection = protection == PAGE_READWRITE   ? ViewProtection::ReadWrite
                           : protection == PAGE_WRITECOPY ? ViewProtection::WriteCopy
                                                          : ViewProtection::ReadOnly;
        // Protection must be set by now, since it decides between a private and a shared mapping.
        status = PlaceView_locked(view);
        if (NT_SUCCESS(status)) {
            s->Views.push_back(view);
            // The view was mapped with no access. It must already be in Views, the list this call
            // walks to open the pages that are resident.
            Protect_locked(s, offset / PAGE_SIZE, length / PAGE_SIZE);
            *BaseAddress = view->Base;
            *ViewSize = static_cast<SIZE_T>(length);
        } else {
            delete view;
        }
    }
    ObfDereferenceObject(body);
    ObfDereferenceObject(process);
    return status;
}

// BaseAddress may lie anywhere inside the view, since ViewAt_locked tests the whole range.
NTSTATUS NtUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress) {
    PEPROCESS process = nullptr;
    NTSTATUS status = ProcessOf(ProcessHandle, &process);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    MappedView* view;
    {
        std::lock_guard guard(Lock());
        view = ViewAt_locked(process, BaseAddress);
    }
    ObfDereferenceObject(process);
    if (view == nullptr) {
        return STATUS_NOT_MAPPED_VIEW;
    }
    Unmap(view);
    return STATUS_SUCCESS;
}

NTSTATUS NtFlushVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, PSIZE_T RegionSize,
                              PIO_STATUS_BLOCK IoStatus) {
    if (BaseAddress == nullptr || RegionSize == nullptr || IoStatus == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    PEPROCESS process = nullptr;
    NTSTATUS status = ProcessOf(ProcessHandle, &process);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Section* s = nullptr;
    LONGLONG offset = 0, length = 0;
    char* start = nullptr;
    bool writable = false;
    {
        std::lock_guard guard(Lock());
        MappedView* v = ViewAt_locked(process, *BaseAddress);
        if (v != nullptr) {
            start = static_cast<char*>(PAGE_ALIGN(*BaseAddress));
            char* viewEnd = v->Base + v->Length;
            // The end is counted from the address as given, not from the rounded start. With 4 KB
            // pages, view base+0x1800 and size 0x1000 give start base+0x1000 and end base+0x2800,
            // rounded below to base+0x3000, so length is 0x2000.
            char* end = *RegionSize == 0 ? viewEnd : static_cast<char*>(*BaseAddress) + *RegionSize;
            // A range that runs past the view is refused whole, not cut down: s stays null, which
            // becomes STATUS_NOT_MAPPED_VIEW below.
            if (end > viewEnd || end < start) {
                v = nullptr;
            } else {
                end = reinterpret_cast<char*>(ROUND_TO_PAGES(reinterpret_cast<uintptr_t>(end)));
                offset = v->Offset + (start - v->Base);
                length = end - start;
                writable = v->Protection == ViewProtection::ReadWrite;
                s = v->Owner;
                Hold(s);
            }
        }
    }
    ObfDereferenceObject(process);
    if (s == nullptr) {
        return STATUS_NOT_MAPPED_VIEW;
    }
    ULONG_PTR written = 0;
    status =
        writable ? WriteDirty(s, offset, length, WriteBack::ViewFlush, &written) : STATUS_SUCCESS;
    {
        Deferred after;
        std::lock_guard guard(Lock());
        Drop(s, after);
    }
    // Filled in after a failed write too; Information then counts the runs that did succeed.
    IoStatus->Status = status;
    IoStatus->Information = written;
    *BaseAddress = start;
    *RegionSize = static_cast<SIZE_T>(length);
    return status;
}
