// Memory manager interface: memory descriptor lists over caller buffers,
// locking and mapping them, probing user buffers, and the section queries a
// file system makes before truncating or deleting. On the hosted kernel user
// memory is what a process has registered with the kernel for the duration
// of a call, so a bad user pointer or length is a real input: probes raise
// STATUS_ACCESS_VIOLATION or STATUS_DATATYPE_MISALIGNMENT as on Windows.
#pragma once

#include "platform/ex.h"

struct _IRP;
struct _SECTION_OBJECT_POINTERS;

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)                                                   \
    ((ULONG)((((ULONG_PTR)(Size)) >> PAGE_SHIFT) +                                                 \
             ((BYTE_OFFSET(Va) + ((ULONG_PTR)(Size) & (PAGE_SIZE - 1)) + PAGE_SIZE - 1) >>         \
              PAGE_SHIFT)))

typedef ULONG_PTR PFN_NUMBER, *PPFN_NUMBER;

// MDL->MdlFlags.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_PARENT_MAPPED_SYSTEM_VA 0x0100
#define MDL_FREE_EXTRA_PTES 0x0200
#define MDL_DESCRIBES_AWE 0x0400
#define MDL_IO_SPACE 0x0800
#define MDL_NETWORK_HEADER 0x1000
#define MDL_MAPPING_CAN_FAIL 0x2000
#define MDL_ALLOCATED_MUST_SUCCEED 0x4000
#define MDL_INTERNAL 0x8000
#define MDL_MAPPING_FLAGS                                                                          \
    (MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL |                    \
     MDL_PARTIAL_HAS_BEEN_MAPPED | MDL_PARENT_MAPPED_SYSTEM_VA | MDL_IO_SPACE)

// Describes a virtually contiguous buffer; an array of page frame numbers
// (one per page spanned) follows the header in memory.
typedef struct _MDL {
    struct _MDL* Next;
    SHORT Size; // bytes of header plus frame array
    SHORT MdlFlags;
    PEPROCESS Process; // owner of a user buffer, NULL for system memory
    PVOID MappedSystemVa;
    PVOID StartVa; // page-aligned start
    ULONG ByteCount;
    ULONG ByteOffset; // of the buffer within its first page
} MDL, *PMDL;
static_assert(sizeof(MDL) == 48, "MDL is 48 bytes");
static_assert(offsetof(MDL, MdlFlags) == 10, "MDL.MdlFlags");
static_assert(offsetof(MDL, Process) == 16, "MDL.Process");
static_assert(offsetof(MDL, MappedSystemVa) == 24, "MDL.MappedSystemVa");
static_assert(offsetof(MDL, ByteCount) == 40, "MDL.ByteCount");
static_assert(offsetof(MDL, ByteOffset) == 44, "MDL.ByteOffset");

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached = 3,
    MmNonCachedUnordered = 4,
    MmUSWCCached = 5,
    MmMaximumCacheType = 6,
    MmNotMapped = -1
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

// Or-ed into the priority of a mapping.
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlPfnArray(Mdl) ((PPFN_NUMBER)((Mdl) + 1))
#define MmGetMdlBaseVa(Mdl) ((Mdl)->StartVa)

// Bytes needed for an MDL over Length bytes at Base.
inline SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
    return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

inline void MmInitializeMdl(PMDL Mdl, PVOID BaseVa, SIZE_T Length) {
    Mdl->Next = nullptr;
    Mdl->Size = (SHORT)MmSizeOfMdl(BaseVa, Length);
    Mdl->MdlFlags = 0;
    Mdl->Process = nullptr;
    Mdl->MappedSystemVa = nullptr;
    Mdl->StartVa = PAGE_ALIGN(BaseVa);
    Mdl->ByteCount = (ULONG)Length;
    Mdl->ByteOffset = BYTE_OFFSET(BaseVa);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   struct _IRP* Irp);
void IoFreeMdl(PMDL Mdl);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Raises STATUS_ACCESS_VIOLATION when the buffer is not valid memory of the
// mode asked for (user mode: registered by the calling process).
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                         LOCK_OPERATION Operation);
void MmUnlockPages(PMDL MemoryDescriptorList);
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);
PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

// The system address of the buffer, mapping it first when needed; NULL when
// no mapping can be made.
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}

// Probes of user buffers: a zero length passes; otherwise Address must be
// aligned to Alignment (1, 2, 4, 8 or 16) and the whole range valid user
// memory of the current process. Raise, never return a status.
void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment);
void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment);

// Section queries a file system makes before it writes, truncates or
// deletes a file. A file's sections are named by its SECTION_OBJECT_POINTERS
// (DataSectionObject, ImageSectionObject); a section lives while a cache map
// or a mapped view uses it.
typedef enum _MMFLUSH_TYPE { MmFlushForDelete, MmFlushForWrite } MMFLUSH_TYPE;
// Gives up the file's image section so that the file can be written
// (MmFlushForWrite) or deleted (MmFlushForDelete): TRUE when there is none
// or it had no mapped view (it is gone now), FALSE while a view maps it.
// For a delete, FALSE also while a user view maps the data section.
BOOLEAN MmFlushImageSection(struct _SECTION_OBJECT_POINTERS* SectionObjectPointer,
                            MMFLUSH_TYPE FlushType);
// TRUE when no image view maps the file and no data view maps anything at
// or beyond NewFileSize (NULL: any view at all blocks).
BOOLEAN MmCanFileBeTruncated(struct _SECTION_OBJECT_POINTERS* SectionPointer,
                             PLARGE_INTEGER NewFileSize);
// The number of writable user views of the file's data section (0: none).
ULONG MmDoesFileHaveUserWritableReferences(struct _SECTION_OBJECT_POINTERS* SectionPointer);
