// I/O manager interface: driver, device and file objects, volume parameter
// blocks, I/O request packets with their stack locations, completion and
// cancellation, remove locks, share access, device control codes and the
// fast I/O table. Driver code sees requests only through these records; the
// hosted kernel's io family builds and completes them.
#pragma once

#include "platform/errorlog.h"
#include "platform/ex.h"
#include "platform/mm.h"
#include "platform/ob.h"
#include "platform/se.h"

// Lays out the records that the I/O manager and drivers share, and declares the calls that move a
// request between them. A request is an IRP followed by an array of stack locations, one for each
// driver that handles it; IofCallDriver steps down to the next location and enters the target
// driver through its MajorFunction table, and IofCompleteRequest walks back up through the
// completion routines. The inline helpers prepare the next location before that step down, so they
// belong before IofCallDriver. Device, file and volume objects tie a request to its target. The
// static_asserts pin the 64-bit layout: reordering or resizing a field breaks the build rather
// than the drivers.
struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _FILE_OBJECT;
struct _IRP;
struct _IO_STACK_LOCATION;
struct _VPB;

typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;
typedef struct _VPB VPB, *PVPB;

// Opaque here: the create's security context carries the pointer along, so the layout of the
// structure is not needed.
typedef struct _SECURITY_QUALITY_OF_SERVICE* PSECURITY_QUALITY_OF_SERVICE;

// Statuses that belong to the I/O manager's protocol with drivers.
#ifndef STATUS_MORE_PROCESSING_REQUIRED
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016u)
#endif
#ifndef STATUS_FS_DRIVER_REQUIRED
// The guard lets a definition from an earlier header stand. On Windows a file-system recogniser
// answers a mount request with this status to have the full file-system driver loaded.
#define STATUS_FS_DRIVER_REQUIRED ((NTSTATUS)0xC000019Cu)
#endif

// ---------------------------------------------------------------------------
// Status block, major and minor function codes, flags.

typedef struct _IO_STATUS_BLOCK {
    // Pointer widens the union to 8 bytes, which puts Information at offset 8. Storing Status
    // writes just the low 4 bytes, so the other half of Pointer keeps whatever was there before.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // The meaning depends on the request: a byte count for reads and writes, one of
    // FILE_SUPERSEDED to FILE_DOES_NOT_EXIST for a create.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
static_assert(sizeof(IO_STATUS_BLOCK) == 16, "IO_STATUS_BLOCK is 16 bytes");
static_assert(offsetof(IO_STATUS_BLOCK, Information) == 8, "IO_STATUS_BLOCK.Information");

// ApcContext is the value given to the Zw... call that started the request. The status block has
// been filled in by the time the routine runs.
typedef void IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// Major codes are indexes into DRIVER_OBJECT.MajorFunction, so they run without gaps from 0x00 to
// IRP_MJ_MAXIMUM_FUNCTION.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The highest index, not a count: the dispatch table is declared with + 1 and so has 28 entries
// for 0x00 to 0x1b. Raising it makes DRIVER_OBJECT larger and trips its 336-byte assertion.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Directory control.
#define IRP_MN_QUERY_DIRECTORY 0x01
// A minor code has meaning only together with its major. The value 0x02 is also
// IRP_MN_VERIFY_VOLUME, IRP_MN_UNLOCK_SINGLE, IRP_MN_MDL and IRP_MN_REMOVE_DEVICE.
#define IRP_MN_NOTIFY_CHANGE_DIRECTORY 0x02
// File system control.
#define IRP_MN_USER_FS_REQUEST 0x00
#define IRP_MN_MOUNT_VOLUME 0x01
#define IRP_MN_VERIFY_VOLUME 0x02
#define IRP_MN_LOAD_FILE_SYSTEM 0x03
#define IRP_MN_TRACK_LINK 0x04
// Same value as IRP_MN_TRACK_LINK, so one switch cannot have a case for both.
#define IRP_MN_KERNEL_CALL 0x04
// Lock control.
#define IRP_MN_LOCK 0x01
#define IRP_MN_UNLOCK_SINGLE 0x02
#define IRP_MN_UNLOCK_ALL 0x03
#define IRP_MN_UNLOCK_ALL_BY_KEY 0x04
// Read and write.
#define IRP_MN_NORMAL 0x00
// Read and write minors are bits that combine, unlike the numbered minors of the other majors, so
// test them with a mask. IRP_MN_COMPLETE_MDL_DPC, for instance, is 4 | 2 | 1 = 7.
#define IRP_MN_DPC 0x01
#define IRP_MN_MDL 0x02
#define IRP_MN_COMPLETE 0x04
#define IRP_MN_COMPRESSED 0x08
#define IRP_MN_MDL_DPC (IRP_MN_MDL | IRP_MN_DPC)
#define IRP_MN_COMPLETE_MDL (IRP_MN_COMPLETE | IRP_MN_MDL)
#define IRP_MN_COMPLETE_MDL_DPC (IRP_MN_COMPLETE_MDL | IRP_MN_DPC)
// Plug and play.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_SURPRISE_REMOVAL 0x17

// IRP->Flags.
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
// Shares bit 0x2 with IRP_PAGING_IO; the kind of request decides which of the two is meant, so
// look at the major function before testing it.
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
// In the kernel's protocol this says that AssociatedIrp.SystemBuffer is in use.
// IRP_DEALLOCATE_BUFFER adds that completion frees that buffer, and IRP_INPUT_OPERATION that its
// contents are copied back to UserBuffer first.
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
// The same bit as IRP_INPUT_OPERATION. It has this meaning for paging transfers, so test it
// together with IRP_PAGING_IO.
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400
#define IRP_DEFER_IO_COMPLETION 0x00000800
#define IRP_OB_QUERY_NAME 0x00001000
#define IRP_HOLD_DEVICE_QUEUE 0x00002000

// IO_STACK_LOCATION->Flags.
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80
// Create.
#define SL_FORCE_ACCESS_CHECK 0x01
// Flags bits are defined anew for each kind of request: 0x02 is this one in a create,
// SL_OVERRIDE_VERIFY_VOLUME in a read, SL_EXCLUSIVE_LOCK in a lock and SL_RETURN_SINGLE_ENTRY in a
// directory query. Check MajorFunction before reading them.
#define SL_OPEN_PAGING_FILE 0x02
#define SL_OPEN_TARGET_DIRECTORY 0x04
#define SL_STOP_ON_SYMLINK 0x08
#define SL_CASE_SENSITIVE 0x80
// Read and write.
#define SL_KEY_SPECIFIED 0x01
#define SL_OVERRIDE_VERIFY_VOLUME 0x02
#define SL_WRITE_THROUGH 0x04
#define SL_FT_SEQUENTIAL_WRITE 0x08
#define SL_FORCE_DIRECT_WRITE 0x10
// Device control.
#define SL_READ_ACCESS_GRANTED 0x01
// This is 0x04, not 0x02, the bit after SL_READ_ACCESS_GRANTED, so the pair cannot be treated as
// FILE_READ_ACCESS and FILE_WRITE_ACCESS shifted into place.
#define SL_WRITE_ACCESS_GRANTED 0x04
// Lock control.
#define SL_FAIL_IMMEDIATELY 0x01
#define SL_EXCLUSIVE_LOCK 0x02
// Directory control.
#define SL_RESTART_SCAN 0x01
#define SL_RETURN_SINGLE_ENTRY 0x02
#define SL_INDEX_SPECIFIED 0x04
#define SL_RETURN_ON_DISK_ENTRIES_ONLY 0x08
#define SL_NO_CURSOR_UPDATE 0x10
// Belongs to IRP_MN_NOTIFY_CHANGE_DIRECTORY. It has the same value as SL_RESTART_SCAN of
// IRP_MN_QUERY_DIRECTORY, so here the minor function has to be checked as well as the major.
#define SL_WATCH_TREE 0x01
// Set information.
#define SL_REPLACE_IF_EXISTS 0x01
// Goes with a volume verification rather than with set information; compare the AllowRawMount
// argument of IoVerifyVolume.
#define SL_ALLOW_RAW_MOUNT 0x01

// ---------------------------------------------------------------------------
// Device types, characteristics and flags.

typedef ULONG DEVICE_TYPE;

// A device type also forms the upper 16 bits of the control codes built by CTL_CODE, so these
// numbers are part of the codes that callers send.
#define FILE_DEVICE_BEEP 0x00000001
#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_CD_ROM_FILE_SYSTEM 0x00000003
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define FILE_DEVICE_NETWORK 0x00000012
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_VIRTUAL_DISK 0x00000024
#define FILE_DEVICE_MASS_STORAGE 0x0000002d

#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_FLOPPY_DISKETTE 0x00000004
#define FILE_WRITE_ONCE_MEDIA 0x00000008
#define FILE_REMOTE_DEVICE 0x00000010
#define FILE_DEVICE_IS_MOUNTED 0x00000020
#define FILE_VIRTUAL_VOLUME 0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
// On Windows this makes the device's own security descriptor apply to opens of names below the
// device as well, such as \Device\X\name. Without it, checking those opens is left to the driver.
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_CHARACTERISTIC_PNP_DEVICE 0x00000800
#define FILE_CHARACTERISTIC_TS_DEVICE 0x00001000
#define FILE_CHARACTERISTIC_WEBDAV_DEVICE 0x00002000
#define FILE_DEVICE_ALLOW_APPCONTAINER_TRAVERSAL 0x00020000

// DEVICE_OBJECT->Flags.
#define DO_VERIFY_VOLUME 0x00000002
// DO_BUFFERED_IO and DO_DIRECT_IO choose how read and write buffers reach the driver: through
// AssociatedIrp.SystemBuffer or through the locked pages of MdlAddress. With neither set the
// driver gets the caller's raw address in UserBuffer. Control requests ignore these flags and go
// by the method bits of their code.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// On Windows a new device starts with this flag set, and opens are refused while it is. The I/O
// manager clears it for devices made during driver initialisation; a driver that creates one
// later, for example when mounting a volume, has to clear it itself.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SYSTEM_BOOT_PARTITION 0x00000100
#define DO_LONG_TERM_REQUESTS 0x00000200
#define DO_NEVER_LAST_DEVICE 0x00000400
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000
#define DO_LOW_PRIORITY_FILESYSTEM 0x00010000
#define DO_SUPPORTS_TRANSACTIONS 0x00040000
#define DO_FORCE_NEITHER_IO 0x00080000
#define DO_VOLUME_DEVICE_OBJECT 0x00100000
#define DO_SYSTEM_SYSTEM_PARTITION 0x00200000
#define DO_SYSTEM_CRITICAL_PARTITION 0x00400000

// DEVICE_OBJECT->AlignmentRequirement: the mask a transfer's buffer address
// must clear.
#define FILE_BYTE_ALIGNMENT 0x00000000
// The mask is the alignment minus one. A buffer at 0x1006 checked against FILE_LONG_ALIGNMENT
// gives 0x1006 & 3 = 2, which is not zero, so it is misaligned; 0x1008 passes.
#define FILE_WORD_ALIGNMENT 0x00000001
#define FILE_LONG_ALIGNMENT 0x00000003
#define FILE_QUAD_ALIGNMENT 0x00000007
// A DEVICE_OBJECT->Flags bit like the other DO_* values, not an alignment mask.
#define DO_DISALLOW_EXECUTE 0x00800000

// DEVOBJ_EXTENSION->ExtensionFlags.
#define DOE_UNLOAD_PENDING 0x00000001
#define DOE_DELETE_PENDING 0x00000002
#define DOE_REMOVE_PENDING 0x00000004
#define DOE_REMOVE_PROCESSED 0x00000008
#define DOE_START_PENDING 0x00000010

// ---------------------------------------------------------------------------
// Control codes.

#define CTL_CODE(DeviceType, Function, Method, Access)                                             \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) |            \
     (ULONG)(Method))
// CTL_CODE places the device type in bits 16 to 31, the access in bits 14 and 15, the function in
// bits 2 to 13 and the method in bits 0 and 1. It masks none of its arguments, so a function
// number above 0xFFF would spill into the access bits. For 0x90018 this macro yields 9.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode)&0xffff0000) >> 16)
// Yields one of the four METHOD_* values. Code that looks for the buffers of a control request
// must decide on this first.
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode)&3))

// The method says where the buffers are. Buffered: input and output share
// AssociatedIrp.SystemBuffer, so reading the input after writing output reads the output. Direct:
// input is in SystemBuffer and the second buffer is described by MdlAddress. Neither:
// Type3InputBuffer and UserBuffer hold the caller's own addresses, which a driver has to probe and
// access under exception handling.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT

#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS (FILE_ANY_ACCESS)
// Access bits land at bit 14 of the code: read adds 0x4000 and write adds 0x8000. The I/O manager
// compares them with the access granted to the handle, so FILE_ANY_ACCESS lets any open handle
// send the control.
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

// The standard file-system control that marks a volume dirty.
#define FSCTL_MARK_VOLUME_DIRTY                                                                    \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 12, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Worked through CTL_CODE: 9 << 16 is 0x90000, 12 << 2 is 0x30, and method and access are both 0,
// which gives 0x90030.
static_assert(FSCTL_MARK_VOLUME_DIRTY == 0x90030u);

// Standard volume controls the driver answers without effect or refuses.
#define FSCTL_LOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_UNLOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_DISMOUNT_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_IS_VOLUME_MOUNTED                                                                    \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 10, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_FILESYSTEM_GET_STATISTICS                                                            \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 24, METHOD_BUFFERED, FILE_ANY_ACCESS)
// These checks hold the computed codes to the numbers that callers send, so a slip in CTL_CODE or
// a function number fails at compile time. Function 6 gives 6 << 2 = 0x18, and function 24 gives
// 24 << 2 = 0x60.
static_assert(FSCTL_LOCK_VOLUME == 0x90018u);
static_assert(FSCTL_UNLOCK_VOLUME == 0x9001Cu);
static_assert(FSCTL_DISMOUNT_VOLUME == 0x90020u);
static_assert(FSCTL_IS_VOLUME_MOUNTED == 0x90028u);
static_assert(FSCTL_FILESYSTEM_GET_STATISTICS == 0x90060u);

// ---------------------------------------------------------------------------
// File access rights, share modes, create dispositions and options.

#define FILE_READ_DATA 0x0001
// Several specific rights have two names for one bit, the first for files and the second for
// directories. A check on FILE_READ_DATA therefore also covers listing when the object is a
// directory.
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ADD_FILE 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_ADD_SUBDIRECTORY 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_TRAVERSE 0x0020
#define FILE_DELETE_CHILD 0x0040
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
// 0x1FF is the union of the nine specific rights from FILE_READ_DATA (0x001) to
// FILE_WRITE_ATTRIBUTES (0x100). With the standard rights and SYNCHRONIZE the result is 0x1F01FF.
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
// All three standard sets are READ_CONTROL, so the generic masks below differ only in their
// file-specific bits.
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
// Works out to 0x120089: SYNCHRONIZE 0x100000, READ_CONTROL 0x20000, read attributes 0x80, read EA
// 0x08 and read data 0x01. The write mask is 0x120116 and the execute mask 0x1200A0 by the same
// sum.
#define FILE_GENERIC_READ                                                                          \
    (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE                                                                         \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |             \
     FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE                                                                       \
    (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

// These bits say what an opener lets others do at the same time. Zero shares nothing, so it
// conflicts with any other open that reads, writes or deletes.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_SHARE_VALID_FLAGS 0x00000007

// Dispositions are numbers from 0 to 5, not bits: compare them, do not mask them. FILE_SUPERSEDE
// is zero, so a zeroed field asks for a file to be replaced.
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
// Inclusive upper bound: 5 is itself a valid disposition.
#define FILE_MAXIMUM_DISPOSITION 0x00000005

// Create options are bits that have to fit in the low 24 bits, because the disposition takes the
// top byte of Parameters.Create.Options.
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
// At most one of the two FILE_SYNCHRONOUS_IO_* options may be set, and the caller must also ask
// for SYNCHRONIZE access. With neither, the handle is asynchronous: calls may return
// STATUS_PENDING, and no current file position is kept for them.
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_CREATE_TREE_CONNECTION 0x00000080
#define FILE_COMPLETE_IF_OPLOCKED 0x00000100
#define FILE_NO_EA_KNOWLEDGE 0x00000200
#define FILE_OPEN_REMOTE_INSTANCE 0x00000400
#define FILE_RANDOM_ACCESS 0x00000800
#define FILE_DELETE_ON_CLOSE 0x00001000
#define FILE_OPEN_BY_FILE_ID 0x00002000
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000
#define FILE_NO_COMPRESSION 0x00008000
#define FILE_OPEN_REQUIRING_OPLOCK 0x00010000
#define FILE_RESERVE_OPFILTER 0x00100000
#define FILE_OPEN_REPARSE_POINT 0x00200000
#define FILE_OPEN_NO_RECALL 0x00400000
#define FILE_OPEN_FOR_FREE_SPACE_QUERY 0x00800000
// Doubles as the mask that strips the disposition from Create.Options: 0x03000040 & 0x00ffffff
// leaves 0x40, FILE_NON_DIRECTORY_FILE.
#define FILE_VALID_OPTION_FLAGS 0x00ffffff

// IO_STATUS_BLOCK.Information of a create.
#define FILE_SUPERSEDED 0x00000000
// These results look like dispositions but are numbered differently. A create with FILE_OPEN_IF
// (3) reports 1 if the file was there and 2 if it was made, while a result of 3 means that it was
// overwritten.
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// Byte offsets with a special meaning for read and write.
#define FILE_WRITE_TO_END_OF_FILE 0xffffffff
// The special offsets are the low half of a ByteOffset whose high half is -1. As 64-bit numbers,
// appending is -1 and using the current position is -2; with a high half of zero the same low
// values are ordinary offsets just below 4 GB.
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
// Means that no other attribute is set, so it has meaning only on its own and is dropped once
// another bit joins it.
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800
#define FILE_ATTRIBUTE_OFFLINE 0x00001000
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000
// Covers the attributes defined above except FILE_ATTRIBUTE_DEVICE (0x40); bit 0x08 has no
// definition here and is left out too.
#define FILE_ATTRIBUTE_VALID_FLAGS 0x00007fb7
// Narrower than the mask above: directory, sparse, reparse point, compressed and encrypted are
// missing. Those bits describe how the file is stored and change through other operations, not by
// setting attributes.
#define FILE_ATTRIBUTE_VALID_SET_FLAGS 0x000031a7

// Change notification filters and actions.
#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002
// The two name filters together: 0x1 | 0x2. Test it with a mask, since a caller may ask for just
// one of them.
#define FILE_NOTIFY_CHANGE_NAME 0x00000003
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010
#define FILE_NOTIFY_CHANGE_LAST_ACCESS 0x00000020
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040
#define FILE_NOTIFY_CHANGE_EA 0x00000080
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100
#define FILE_NOTIFY_CHANGE_STREAM_NAME 0x00000200
#define FILE_NOTIFY_CHANGE_STREAM_SIZE 0x00000400
#define FILE_NOTIFY_CHANGE_STREAM_WRITE 0x00000800
// The union of the twelve single-bit filters, 0x001 to 0x800.
#define FILE_NOTIFY_VALID_MASK 0x00000fff

#define FILE_ACTION_ADDED 0x00000001
#define FILE_ACTION_REMOVED 0x00000002
#define FILE_ACTION_MODIFIED 0x00000003
// A rename is reported as two entries, the old name first and the new name directly after it, so
// that a reader can pair them.
#define FILE_ACTION_RENAMED_OLD_NAME 0x00000004
#define FILE_ACTION_RENAMED_NEW_NAME 0x00000005
#define FILE_ACTION_ADDED_STREAM 0x00000006
#define FILE_ACTION_REMOVED_STREAM 0x00000007
#define FILE_ACTION_MODIFIED_STREAM 0x00000008

typedef struct _FILE_NOTIFY_INFORMATION {
    // Byte distance from the start of this entry to the next, 0 in the last. Walk the buffer with
    // this field, not with sizeof, because the name makes the entries differ in length.
    ULONG NextEntryOffset;
    ULONG Action;
    ULONG FileNameLength; // bytes
    // Start of a counted name with no terminator. The space an entry needs is 12 + FileNameLength,
    // not sizeof, which is padded to 16: a name of 5 characters takes 12 + 10 = 22 bytes, and a
    // following entry starts at 24 to stay ULONG-aligned.
    WCHAR FileName[1];
} FILE_NOTIFY_INFORMATION, *PFILE_NOTIFY_INFORMATION;
static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileName) == 12, "FILE_NOTIFY_INFORMATION");

// File-system attribute bits (FILE_FS_ATTRIBUTE_INFORMATION).
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
#define FILE_CASE_PRESERVED_NAMES 0x00000002
#define FILE_UNICODE_ON_DISK 0x00000004
#define FILE_PERSISTENT_ACLS 0x00000008
#define FILE_FILE_COMPRESSION 0x00000010
#define FILE_VOLUME_QUOTAS 0x00000020
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040
#define FILE_SUPPORTS_REPARSE_POINTS 0x00000080
#define FILE_VOLUME_IS_COMPRESSED 0x00008000
#define FILE_NAMED_STREAMS 0x00040000
#define FILE_READ_ONLY_VOLUME 0x00080000
#define FILE_SUPPORTS_HARD_LINKS 0x00400000

// Information classes. Only the numbers are fixed here; the records that go
// with them belong to the code that answers them.
typedef enum _FILE_INFORMATION_CLASS {
    // Numbering starts at 1, so 0 is not a valid class. The value arrives from the caller as a
    // plain number and has to be checked before it selects a record.
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation = 2,
    FileBothDirectoryInformation = 3,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
    FileEaInformation = 7,
    FileAccessInformation = 8,
    FileNameInformation = 9,
    FileRenameInformation = 10,
    FileLinkInformation = 11,
    FileNamesInformation = 12,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileFullEaInformation = 15,
    FileModeInformation = 16,
    FileAlignmentInformation = 17,
    FileAllInformation = 18,
    FileAllocationInformation = 19,
    FileEndOfFileInformation = 20,
    FileAlternateNameInformation = 21,
    FileStreamInformation = 22,
    FilePipeInformation = 23,
    FilePipeLocalInformation = 24,
    FilePipeRemoteInformation = 25,
    FileMailslotQueryInformation = 26,
    FileMailslotSetInformation = 27,
    FileCompressionInformation = 28,
    FileObjectIdInformation = 29,
    FileCompletionInformation = 30,
    FileMoveClusterInformation = 31,
    FileQuotaInformation = 32,
    FileReparsePointInformation = 33,
    FileNetworkOpenInformation = 34,
    FileAttributeTagInformation = 35,
    FileTrackingInformation = 36,
    FileIdBothDirectoryInformation = 37,
    FileIdFullDirectoryInformation = 38,
    FileValidDataLengthInformation = 39,
    FileShortNameInformation = 40,
    FileIoCompletionNotificationInformation = 41,
    FileIoStatusBlockRangeInformation = 42,
    FileIoPriorityHintInformation = 43,
    FileSfioReserveInformation = 44,
    FileSfioVolumeInformation = 45,
    FileHardLinkInformation = 46,
    FileProcessIdsUsingFileInformation = 47,
    FileNormalizedNameInformation = 48,
    FileNetworkPhysicalNameInformation = 49,
    FileIdGlobalTxDirectoryInformation = 50,
    FileIsRemoteDeviceInformation = 51,
    FileUnusedInformation = 52,
    FileNumaNodeInformation = 53,
    FileStandardLinkInformation = 54,
    FileRemoteProtocolInformation = 55,
    FileRenameInformationBypassAccessCheck = 56,
    FileLinkInformationBypassAccessCheck = 57,
    FileVolumeNameInformation = 58,
    FileIdInformation = 59,
    FileIdExtdDirectoryInformation = 60,
    FileReplaceCompletionInformation = 61,
    FileHardLinkFullIdInformation = 62,
    FileIdExtdBothDirectoryInformation = 63,
    FileDispositionInformationEx = 64,
    FileRenameInformationEx = 65,
    FileRenameInformationExBypassAccessCheck = 66,
    FileDesiredStorageClassInformation = 67,
    FileStatInformation = 68,
    FileMemoryPartitionInformation = 69,
    FileStatLxInformation = 70,
    FileCaseSensitiveInformation = 71,
    FileLinkInformationEx = 72,
    FileLinkInformationExBypassAccessCheck = 73,
    FileStorageReserveIdInformation = 74,
    FileCaseSensitiveInformationForceAccessCheck = 75,
    // One past the last class, here 76. A valid class is above 0 and below this value; a new class
    // inserted before it moves the limit along.
    FileMaximumInformation
} FILE_INFORMATION_CLASS,
    *PFILE_INFORMATION_CLASS;

// A separate numbering for volume queries: 4 is FileFsDeviceInformation here but
// FileBasicInformation for a file. The major function tells which enumeration applies.
typedef enum _FSINFOCLASS {
    FileFsVolumeInformation = 1,
    FileFsLabelInformation = 2,
    FileFsSizeInformation = 3,
    FileFsDeviceInformation = 4,
    FileFsAttributeInformation = 5,
    FileFsControlInformation = 6,
    FileFsFullSizeInformation = 7,
    FileFsObjectIdInformation = 8,
    FileFsDriverPathInformation = 9,
    FileFsVolumeFlagsInformation = 10,
    FileFsSectorSizeInformation = 11,
    FileFsDataCopyInformation = 12,
    FileFsMetadataSizeInformation = 13,
    FileFsFullSizeInformationEx = 14,
    // One past the last volume class, here 15.
    FileFsMaximumInformation
} FS_INFORMATION_CLASS,
    *PFS_INFORMATION_CLASS;

// The records the fast I/O table names.
typedef struct _FILE_BASIC_INFORMATION {
    // Times are counts of 100-nanosecond units since 1601, in UTC. When this record is used to set
    // information, a zero time or zero FileAttributes means that the field is to be left
    // unchanged.
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;
// Four times of 8 bytes and a 4-byte attribute word make 36 bytes; the 8-byte alignment of
// LARGE_INTEGER pads that to 40.
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40, "FILE_BASIC_INFORMATION is 40 bytes");
static_assert(offsetof(FILE_BASIC_INFORMATION, FileAttributes) == 32, "FileAttributes");

typedef struct _FILE_STANDARD_INFORMATION {
    // Space reserved on the volume, usually a multiple of the cluster size, whereas EndOfFile is
    // the length in bytes that a reader sees. Swapping the two still compiles, since their types
    // agree.
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;
// The two flags end at byte 22 and padding brings the record to 24. Clear the record before
// filling it, or the two spare bytes carry old memory to the caller.
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24, "FILE_STANDARD_INFORMATION is 24 bytes");
static_assert(offsetof(FILE_STANDARD_INFORMATION, DeletePending) == 20, "DeletePending");

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8, "FILE_POSITION_INFORMATION is 8 bytes");

typedef struct _FILE_NETWORK_OPEN_INFORMATION {
    // Gathers the times, sizes and attributes that otherwise take a basic and a standard query.
    // The order differs from FILE_STANDARD_INFORMATION plus FILE_BASIC_INFORMATION, so fill it
    // field by field rather than by copying those records.
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG FileAttributes;
} FILE_NETWORK_OPEN_INFORMATION, *PFILE_NETWORK_OPEN_INFORMATION;
static_assert(sizeof(FILE_NETWORK_OPEN_INFORMATION) == 56, "FILE_NETWORK_OPEN_INFORMATION");
static_assert(offsetof(FILE_NETWORK_OPEN_INFORMATION, FileAttributes) == 48, "FileAttributes");

// Records of the query-information classes the I/O manager sizes or answers
// itself, and of FileAllInformation, which gathers them.
typedef struct _FILE_INTERNAL_INFORMATION {
    // The file's identifier within its volume; two volumes may use the same number.
    LARGE_INTEGER IndexNumber;
} FILE_INTERNAL_INFORMATION, *PFILE_INTERNAL_INFORMATION;
static_assert(sizeof(FILE_INTERNAL_INFORMATION) == 8, "FILE_INTERNAL_INFORMATION is 8 bytes");

typedef struct _FILE_EA_INFORMATION {
    ULONG EaSize;
} FILE_EA_INFORMATION, *PFILE_EA_INFORMATION;
static_assert(sizeof(FILE_EA_INFORMATION) == 4, "FILE_EA_INFORMATION is 4 bytes");

typedef struct _FILE_ACCESS_INFORMATION {
    ACCESS_MASK AccessFlags;
} FILE_ACCESS_INFORMATION, *PFILE_ACCESS_INFORMATION;
static_assert(sizeof(FILE_ACCESS_INFORMATION) == 4, "FILE_ACCESS_INFORMATION is 4 bytes");

typedef struct _FILE_MODE_INFORMATION {
    // Uses the create option values, not the FO_* flags of the file object, so answering it needs
    // a translation: FO_WRITE_THROUGH is 0x10 but FILE_WRITE_THROUGH is 0x02.
    ULONG Mode; // FILE_WRITE_THROUGH, FILE_SEQUENTIAL_ONLY, FILE_SYNCHRONOUS_IO_...
} FILE_MODE_INFORMATION, *PFILE_MODE_INFORMATION;
static_assert(sizeof(FILE_MODE_INFORMATION) == 4, "FILE_MODE_INFORMATION is 4 bytes");

typedef struct _FILE_ALIGNMENT_INFORMATION {
    ULONG AlignmentRequirement; // the device's FILE_..._ALIGNMENT mask
} FILE_ALIGNMENT_INFORMATION, *PFILE_ALIGNMENT_INFORMATION;
static_assert(sizeof(FILE_ALIGNMENT_INFORMATION) == 4, "FILE_ALIGNMENT_INFORMATION is 4 bytes");

typedef struct _FILE_NAME_INFORMATION {
    ULONG FileNameLength; // bytes
    WCHAR FileName[1];
} FILE_NAME_INFORMATION, *PFILE_NAME_INFORMATION;
// The name starts at offset 4, and padding makes sizeof 8, so sizeof already includes room for two
// characters. Size a buffer as 4 + FileNameLength.
static_assert(sizeof(FILE_NAME_INFORMATION) == 8, "FILE_NAME_INFORMATION is 8 bytes");

typedef struct _FILE_ATTRIBUTE_TAG_INFORMATION {
    ULONG FileAttributes;
    // Has meaning only if FileAttributes contains FILE_ATTRIBUTE_REPARSE_POINT.
    ULONG ReparseTag;
} FILE_ATTRIBUTE_TAG_INFORMATION, *PFILE_ATTRIBUTE_TAG_INFORMATION;
static_assert(sizeof(FILE_ATTRIBUTE_TAG_INFORMATION) == 8, "FILE_ATTRIBUTE_TAG_INFORMATION");

typedef struct _FILE_STREAM_INFORMATION {
    // Entries are chained as in the directory records: 0 marks the last, and the next entry has to
    // start 8-byte aligned because of its LARGE_INTEGER fields. A stream name of 7 characters ends
    // at 24 + 14 = 38, so the next entry starts at 40.
    ULONG NextEntryOffset;
    ULONG StreamNameLength; // bytes
    LARGE_INTEGER StreamSize;
    LARGE_INTEGER StreamAllocationSize;
    WCHAR StreamName[1];
} FILE_STREAM_INFORMATION, *PFILE_STREAM_INFORMATION;
static_assert(sizeof(FILE_STREAM_INFORMATION) == 32, "FILE_STREAM_INFORMATION is 32 bytes");
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamName) == 24, "StreamName");

typedef struct _FILE_ALL_INFORMATION {
    // The parts follow one another without gaps: basic at 0, standard at 40, internal at 64, EA at
    // 72, access at 76, position at 80, mode at 88, alignment at 92 and name at 96.
    FILE_BASIC_INFORMATION BasicInformation;
    FILE_STANDARD_INFORMATION StandardInformation;
    FILE_INTERNAL_INFORMATION InternalInformation;
    FILE_EA_INFORMATION EaInformation;
    FILE_ACCESS_INFORMATION AccessInformation;
    FILE_POSITION_INFORMATION PositionInformation;
    FILE_MODE_INFORMATION ModeInformation;
    FILE_ALIGNMENT_INFORMATION AlignmentInformation;
    // Has to stay last, since its text runs on past the end of the structure. The characters start
    // at 96 + 4 = 100, so the full record takes 100 + FileNameLength bytes.
    FILE_NAME_INFORMATION NameInformation;
} FILE_ALL_INFORMATION, *PFILE_ALL_INFORMATION;
static_assert(sizeof(FILE_ALL_INFORMATION) == 104, "FILE_ALL_INFORMATION is 104 bytes");
static_assert(offsetof(FILE_ALL_INFORMATION, PositionInformation) == 80, "PositionInformation");
static_assert(offsetof(FILE_ALL_INFORMATION, NameInformation) == 96, "NameInformation");

// Entries of directory queries, chained by NextEntryOffset (0 in the last;
// each entry starts 8-byte aligned). FileIndex is the file system's place of
// the entry in its directory; names are counted, not terminated.
typedef struct _FILE_ID_128 {
    // An array of bytes has no alignment need, so the identifier can follow a ULONG without
    // padding in the extended directory records.
    UCHAR Identifier[16];
} FILE_ID_128, *PFILE_ID_128;
static_assert(sizeof(FILE_ID_128) == 16, "FILE_ID_128 is 16 bytes");

typedef struct _FILE_DIRECTORY_INFORMATION {
    // The next entry starts at the end of the name rounded up to 8. With a 5-character name this
    // one ends at 64 + 10 = 74, so NextEntryOffset is 80.
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    // In bytes, not characters, as in the other directory records; divide by sizeof(WCHAR) before
    // using it as an index.
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_DIRECTORY_INFORMATION, *PFILE_DIRECTORY_INFORMATION;
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, FileName) == 64, "FILE_DIRECTORY_INFORMATION");
static_assert(sizeof(FILE_DIRECTORY_INFORMATION) == 72, "FILE_DIRECTORY_INFORMATION is 72 bytes");

typedef struct _FILE_FULL_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    // The one field added to FILE_DIRECTORY_INFORMATION; it moves the name from 64 to 68.
    ULONG EaSize;
    WCHAR FileName[1];
} FILE_FULL_DIR_INFORMATION, *PFILE_FULL_DIR_INFORMATION;
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, FileName) == 68, "FILE_FULL_DIR_INFORMATION");
// sizeof equals that of FILE_DIRECTORY_INFORMATION although the name starts 4 bytes later, because
// padding hides the difference. Use offsetof(..., FileName) to place or measure names.
static_assert(sizeof(FILE_FULL_DIR_INFORMATION) == 72, "FILE_FULL_DIR_INFORMATION is 72 bytes");

typedef struct _FILE_ID_FULL_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    // EaSize ends at 68, and the 8-byte alignment of this field leaves 4 bytes of padding before
    // it at 72. Clear the entry before filling it so that the gap carries no old data.
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
} FILE_ID_FULL_DIR_INFORMATION, *PFILE_ID_FULL_DIR_INFORMATION;
static_assert(offsetof(FILE_ID_FULL_DIR_INFORMATION, FileId) == 72, "FILE_ID_FULL_DIR_INFORMATION");
static_assert(offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName) == 80,
              "FILE_ID_FULL_DIR_INFORMATION");
static_assert(sizeof(FILE_ID_FULL_DIR_INFORMATION) == 88, "FILE_ID_FULL_DIR_INFORMATION");

typedef struct _FILE_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    // A single byte at offset 68, followed by one byte of padding so that ShortName starts on an
    // even address at 70. Zero says that the entry has no separate short name.
    CCHAR ShortNameLength; // bytes
    // Room for exactly an 8.3 name: 8 characters, a dot and 3 more, 24 bytes in all. A full name
    // leaves no space for a terminator, so read it by ShortNameLength.
    WCHAR ShortName[12];
    WCHAR FileName[1];
} FILE_BOTH_DIR_INFORMATION, *PFILE_BOTH_DIR_INFORMATION;
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, ShortName) == 70, "FILE_BOTH_DIR_INFORMATION");
// The short name ends at 70 + 24 = 94 and the long name follows at once. Since 94 is not a
// multiple of 4 or 8, round the whole entry length, not the name length, when placing the next
// entry.
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, FileName) == 94, "FILE_BOTH_DIR_INFORMATION");
static_assert(sizeof(FILE_BOTH_DIR_INFORMATION) == 96, "FILE_BOTH_DIR_INFORMATION is 96 bytes");

typedef struct _FILE_ID_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    // Comes after the short name, which ends at 94, and is aligned up to 96; the name then follows
    // at 104. This record is therefore not FILE_BOTH_DIR_INFORMATION with a field appended: the
    // name moves too.
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
} FILE_ID_BOTH_DIR_INFORMATION, *PFILE_ID_BOTH_DIR_INFORMATION;
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileId) == 96, "FILE_ID_BOTH_DIR_INFORMATION");
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName) == 104,
              "FILE_ID_BOTH_DIR_INFORMATION");
static_assert(sizeof(FILE_ID_BOTH_DIR_INFORMATION) == 112, "FILE_ID_BOTH_DIR_INFORMATION");

typedef struct _FILE_ID_EXTD_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    // Occupies the 4 bytes that are padding in FILE_ID_FULL_DIR_INFORMATION, so the identifier is
    // at 72 in both records. It is 16 bytes long here instead of 8, which puts the name at 88.
    ULONG ReparsePointTag;
    FILE_ID_128 FileId;
    WCHAR FileName[1];
} FILE_ID_EXTD_DIR_INFORMATION, *PFILE_ID_EXTD_DIR_INFORMATION;
static_assert(offsetof(FILE_ID_EXTD_DIR_INFORMATION, FileId) == 72, "FILE_ID_EXTD_DIR_INFORMATION");
static_assert(offsetof(FILE_ID_EXTD_DIR_INFORMATION, FileName) == 88,
              "FILE_ID_EXTD_DIR_INFORMATION");
static_assert(sizeof(FILE_ID_EXTD_DIR_INFORMATION) == 96, "FILE_ID_EXTD_DIR_INFORMATION");

typedef struct _FILE_ID_EXTD_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    ULONG ReparsePointTag;
    FILE_ID_128 FileId;
    // Here the short name follows the identifier, the reverse of FILE_ID_BOTH_DIR_INFORMATION: the
    // length byte is at 88, the short name at 90 and the long name at 114.
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    WCHAR FileName[1];
} FILE_ID_EXTD_BOTH_DIR_INFORMATION, *PFILE_ID_EXTD_BOTH_DIR_INFORMATION;
static_assert(offsetof(FILE_ID_EXTD_BOTH_DIR_INFORMATION, ShortName) == 90,
              "FILE_ID_EXTD_BOTH_DIR_INFORMATION");
static_assert(offsetof(FILE_ID_EXTD_BOTH_DIR_INFORMATION, FileName) == 114,
              "FILE_ID_EXTD_BOTH_DIR_INFORMATION");
static_assert(sizeof(FILE_ID_EXTD_BOTH_DIR_INFORMATION) == 120,
              "FILE_ID_EXTD_BOTH_DIR_INFORMATION");

typedef struct _FILE_NAMES_INFORMATION {
    // The leanest directory entry, without times, sizes or attributes. With no 8-byte field its
    // own alignment is 4, but entries in a query buffer still start at multiples of 8.
    ULONG NextEntryOffset;
    ULONG FileIndex;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_NAMES_INFORMATION, *PFILE_NAMES_INFORMATION;
static_assert(offsetof(FILE_NAMES_INFORMATION, FileName) == 12, "FILE_NAMES_INFORMATION");
static_assert(sizeof(FILE_NAMES_INFORMATION) == 16, "FILE_NAMES_INFORMATION is 16 bytes");

// ---------------------------------------------------------------------------
// Security context of a create.

typedef struct _IO_SECURITY_CONTEXT {
    // Reached through Parameters.Create.SecurityContext. The block belongs to the open in
    // progress, so take what is needed during the create and do not keep the pointer.
    PSECURITY_QUALITY_OF_SERVICE SecurityQos;
    PACCESS_STATE AccessState;
    // The access asked for by the opener. The Create parameters have no mask of their own, so a
    // create handler reads it here and passes it on to the share-access calls.
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;
static_assert(sizeof(IO_SECURITY_CONTEXT) == 24, "IO_SECURITY_CONTEXT is 24 bytes");

// ---------------------------------------------------------------------------
// Sharing and section pointers.

typedef struct _SHARE_ACCESS {
    // Number of opens counted in this record. The fields below count how many of those opens have
    // each access and how many allow it to others, so none of them can exceed this one.
    ULONG OpenCount;
    ULONG Readers;
    ULONG Writers;
    ULONG Deleters;
    // An access is allowed to a newcomer if all present opens share it, that is if the Shared...
    // count equals OpenCount. With two readers of which one shares writing, OpenCount is 2 and
    // SharedWrite is 1, so a writer is refused. The reverse check refuses an open that does not
    // share reading while Readers is above 0. The record has no lock, so its owner must serialise
    // the calls that use it.
    ULONG SharedRead;
    ULONG SharedWrite;
    ULONG SharedDelete;
} SHARE_ACCESS, *PSHARE_ACCESS;
static_assert(sizeof(SHARE_ACCESS) == 28, "SHARE_ACCESS is 28 bytes");

typedef struct _SECTION_OBJECT_POINTERS {
    // There is one such record per file stream, and the file system points the
    // SectionObjectPointer of every open of that stream to it. The memory and cache managers fill
    // in the fields. Giving two opens of one stream different records would split their cached and
    // mapped views of the data.
    PVOID DataSectionObject;
    PVOID SharedCacheMap;
    PVOID ImageSectionObject;
} SECTION_OBJECT_POINTERS, *PSECTION_OBJECT_POINTERS;
static_assert(sizeof(SECTION_OBJECT_POINTERS) == 24, "SECTION_OBJECT_POINTERS is 24 bytes");

// ---------------------------------------------------------------------------
// Volume parameter block: ties a storage device to the volume device of
// the file system that mounted it.

#define MAXIMUM_VOLUME_LABEL_LENGTH (32 * sizeof(WCHAR))

// VPB_MOUNTED says that a file system has claimed the device. Check it before following
// Vpb->DeviceObject.
#define VPB_MOUNTED 0x00000001
#define VPB_LOCKED 0x00000002
#define VPB_PERSISTENT 0x00000004
#define VPB_REMOVE_PENDING 0x00000008
// The volume was mounted without a recognised file system, so opens see the device as plain
// sectors.
#define VPB_RAW_MOUNT 0x00000010
#define VPB_DIRECT_WRITES_ALLOWED 0x00000020

// During a mount the block travels in Parameters.MountVolume.Vpb. The file system that accepts the
// volume stores its volume device, serial number and label here; later opens on the storage device
// use DeviceObject to reach that file system.
struct _VPB {
    SHORT Type;
    SHORT Size;
    USHORT Flags;
    USHORT VolumeLabelLength;    // bytes
    PDEVICE_OBJECT DeviceObject; // volume device of the mounted file system
    PDEVICE_OBJECT RealDevice;   // the storage device
    ULONG SerialNumber;
    ULONG ReferenceCount;
    // 32 characters, 64 bytes, with no extra place for a terminator; VolumeLabelLength gives the
    // used part. The fixed fields take 32 bytes, hence the total of 96.
    WCHAR VolumeLabel[MAXIMUM_VOLUME_LABEL_LENGTH / sizeof(WCHAR)];
};
static_assert(sizeof(VPB) == 96, "VPB is 96 bytes");
static_assert(offsetof(VPB, DeviceObject) == 8, "VPB.DeviceObject");
static_assert(offsetof(VPB, SerialNumber) == 24, "VPB.SerialNumber");
static_assert(offsetof(VPB, VolumeLabel) == 32, "VPB.VolumeLabel");

// ---------------------------------------------------------------------------
// Driver and device objects.

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
// Called when the driver goes away. Whatever still points into the driver, such as devices,
// symbolic links and pending callbacks, has to be gone before it returns.
typedef void DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
// Entered through DRIVER_OBJECT.MajorFunction. The routine must complete the IRP, pass it down, or
// mark it pending, keep it and return STATUS_PENDING. Once completed or passed on, the IRP may
// already be freed, so it must not be read again; keep the status in a local variable for the
// return.
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject,
                                   PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef void DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
// Runs when IoCancelIrp finds the routine set. It has to take the IRP off the driver's queue and
// complete it with STATUS_CANCELLED and Information 0, after it has released the cancel lock.
typedef void DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops the walk up the stack and gives the IRP back to
// the driver, which then has to free it or complete it again. With any other status completion
// goes on; in that case a routine must call IoMarkIrpPending if Irp->PendingReturned is set, or
// the drivers above miss that the request was pended.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

// Fast I/O routines: direct calls a file system may answer without an IRP
// (FALSE = not possible now, build an IRP).
typedef BOOLEAN FAST_IO_CHECK_IF_POSSIBLE(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                                          ULONG Length, BOOLEAN Wait, ULONG LockKey,
                                          BOOLEAN CheckForReadOperation, PIO_STATUS_BLOCK IoStatus,
                                          PDEVICE_OBJECT DeviceObject);
// TRUE means that the call is finished and IoStatus holds the result, which may itself be an error
// such as end of file. After FALSE the caller ignores IoStatus and sends an IRP, so a routine must
// not leave part of the work done.
typedef BOOLEAN FAST_IO_READ(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                             BOOLEAN Wait, ULONG LockKey, PVOID Buffer, PIO_STATUS_BLOCK IoStatus,
                             PDEVICE_OBJECT DeviceObject);
// The signatures are identical, so the compiler cannot notice a read routine stored in the write
// slot or the reverse.
typedef FAST_IO_READ FAST_IO_WRITE;
typedef BOOLEAN FAST_IO_QUERY_BASIC_INFO(PFILE_OBJECT FileObject, BOOLEAN Wait,
                                         PFILE_BASIC_INFORMATION Buffer, PIO_STATUS_BLOCK IoStatus,
                                         PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_QUERY_STANDARD_INFO(PFILE_OBJECT FileObject, BOOLEAN Wait,
                                            PFILE_STANDARD_INFORMATION Buffer,
                                            PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
// Length is a 64-bit value passed by pointer, since a locked range may reach beyond any single
// transfer. ProcessId and Key together with the file object identify the owner, and unlocking has
// to give the same ones.
typedef BOOLEAN FAST_IO_LOCK(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                             PLARGE_INTEGER Length, PEPROCESS ProcessId, ULONG Key,
                             BOOLEAN FailImmediately, BOOLEAN ExclusiveLock,
                             PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_UNLOCK_SINGLE(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                                      PLARGE_INTEGER Length, PEPROCESS ProcessId, ULONG Key,
                                      PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_UNLOCK_ALL(PFILE_OBJECT FileObject, PEPROCESS ProcessId,
                                   PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
// Takes the process as PVOID where the other lock routines take PEPROCESS, so one function cannot
// serve this slot and FastIoUnlockAll, whose argument list also lacks Key.
typedef BOOLEAN FAST_IO_UNLOCK_ALL_BY_KEY(PFILE_OBJECT FileObject, PVOID ProcessId, ULONG Key,
                                          PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_DEVICE_CONTROL(PFILE_OBJECT FileObject, BOOLEAN Wait, PVOID InputBuffer,
                                       ULONG InputBufferLength, PVOID OutputBuffer,
                                       ULONG OutputBufferLength, ULONG IoControlCode,
                                       PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
// Returns nothing, so it cannot refuse: it has to wait until it holds the file. The matching
// release comes later through ReleaseFileForNtCreateSection.
typedef void FAST_IO_ACQUIRE_FILE(PFILE_OBJECT FileObject);
typedef void FAST_IO_RELEASE_FILE(PFILE_OBJECT FileObject);
typedef void FAST_IO_DETACH_DEVICE(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
typedef BOOLEAN FAST_IO_QUERY_NETWORK_OPEN_INFO(PFILE_OBJECT FileObject, BOOLEAN Wait,
                                                PFILE_NETWORK_OPEN_INFORMATION Buffer,
                                                PIO_STATUS_BLOCK IoStatus,
                                                PDEVICE_OBJECT DeviceObject);
// Unlike AcquireFileForNtCreateSection this may fail, which lets the page writer put the write off
// instead of waiting. The resource handed back through ResourceToRelease is passed to the matching
// release routine.
typedef NTSTATUS FAST_IO_ACQUIRE_FOR_MOD_WRITE(PFILE_OBJECT FileObject, PLARGE_INTEGER EndingOffset,
                                               struct _ERESOURCE** ResourceToRelease,
                                               PDEVICE_OBJECT DeviceObject);
// Hands out the cached pages themselves through MdlChain instead of copying them. The pages stay
// in use until the chain is given to MdlReadComplete, so each successful call needs its
// counterpart.
typedef BOOLEAN FAST_IO_MDL_READ(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                 ULONG LockKey, PMDL* MdlChain, PIO_STATUS_BLOCK IoStatus,
                                 PDEVICE_OBJECT DeviceObject);
// Has no status block: the answer is TRUE if the chain was released here and FALSE if an IRP with
// IRP_MN_COMPLETE_MDL has to do it.
typedef BOOLEAN FAST_IO_MDL_READ_COMPLETE(PFILE_OBJECT FileObject, PMDL MdlChain,
                                          PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_PREPARE_MDL_WRITE(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                                          ULONG Length, ULONG LockKey, PMDL* MdlChain,
                                          PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
// Takes the file offset, which MdlReadComplete does not, because the pages now hold new data that
// must be recorded as written at that place.
typedef BOOLEAN FAST_IO_MDL_WRITE_COMPLETE(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                                           PMDL MdlChain, PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_READ_COMPRESSED(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                                        ULONG Length, ULONG LockKey, PVOID Buffer, PMDL* MdlChain,
                                        PIO_STATUS_BLOCK IoStatus, PVOID CompressedDataInfo,
                                        ULONG CompressedDataInfoLength,
                                        PDEVICE_OBJECT DeviceObject);
typedef FAST_IO_READ_COMPRESSED FAST_IO_WRITE_COMPRESSED;
typedef BOOLEAN FAST_IO_MDL_READ_COMPLETE_COMPRESSED(PFILE_OBJECT FileObject, PMDL MdlChain,
                                                     PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_MDL_WRITE_COMPLETE_COMPRESSED(PFILE_OBJECT FileObject,
                                                      PLARGE_INTEGER FileOffset, PMDL MdlChain,
                                                      PDEVICE_OBJECT DeviceObject);
// Works from the create IRP instead of a file object, since the aim is to answer an attribute
// query without completing an open.
typedef BOOLEAN FAST_IO_QUERY_OPEN(PIRP Irp, PFILE_NETWORK_OPEN_INFORMATION NetworkInformation,
                                   PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS FAST_IO_RELEASE_FOR_MOD_WRITE(PFILE_OBJECT FileObject,
                                               struct _ERESOURCE* ResourceToRelease,
                                               PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS FAST_IO_ACQUIRE_FOR_CCFLUSH(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS FAST_IO_RELEASE_FOR_CCFLUSH(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject);

typedef struct _FAST_IO_DISPATCH {
    // The driver sets this to the size of the table it was built with, so that a reader can tell
    // whether the later entries exist. A zero here makes the table look empty even if the pointers
    // are filled in.
    ULONG SizeOfFastIoDispatch;
    // Any pointer in the table may be null, which means the same as an entry that returns FALSE:
    // the request goes by IRP.
    FAST_IO_CHECK_IF_POSSIBLE* FastIoCheckIfPossible;
    FAST_IO_READ* FastIoRead;
    FAST_IO_WRITE* FastIoWrite;
    FAST_IO_QUERY_BASIC_INFO* FastIoQueryBasicInfo;
    FAST_IO_QUERY_STANDARD_INFO* FastIoQueryStandardInfo;
    FAST_IO_LOCK* FastIoLock;
    FAST_IO_UNLOCK_SINGLE* FastIoUnlockSingle;
    FAST_IO_UNLOCK_ALL* FastIoUnlockAll;
    FAST_IO_UNLOCK_ALL_BY_KEY* FastIoUnlockAllByKey;
    FAST_IO_DEVICE_CONTROL* FastIoDeviceControl;
    FAST_IO_ACQUIRE_FILE* AcquireFileForNtCreateSection;
    FAST_IO_RELEASE_FILE* ReleaseFileForNtCreateSection;
    FAST_IO_DETACH_DEVICE* FastIoDetachDevice;
    FAST_IO_QUERY_NETWORK_OPEN_INFO* FastIoQueryNetworkOpenInfo;
    FAST_IO_ACQUIRE_FOR_MOD_WRITE* AcquireForModWrite;
    FAST_IO_MDL_READ* MdlRead;
    FAST_IO_MDL_READ_COMPLETE* MdlReadComplete;
    FAST_IO_PREPARE_MDL_WRITE* PrepareMdlWrite;
    FAST_IO_MDL_WRITE_COMPLETE* MdlWriteComplete;
    FAST_IO_READ_COMPRESSED* FastIoReadCompressed;
    FAST_IO_WRITE_COMPRESSED* FastIoWriteCompressed;
    FAST_IO_MDL_READ_COMPLETE_COMPRESSED* MdlReadCompleteCompressed;
    FAST_IO_MDL_WRITE_COMPLETE_COMPRESSED* MdlWriteCompleteCompressed;
    FAST_IO_QUERY_OPEN* FastIoQueryOpen;
    FAST_IO_RELEASE_FOR_MOD_WRITE* ReleaseForModWrite;
    FAST_IO_ACQUIRE_FOR_CCFLUSH* AcquireForCcFlush;
    FAST_IO_RELEASE_FOR_CCFLUSH* ReleaseForCcFlush;
} FAST_IO_DISPATCH, *PFAST_IO_DISPATCH;
// 4 bytes of size, 4 of padding and 27 pointers: 8 + 27 * 8 = 224. New entries can go only at the
// end, because callers find the entries by offset.
static_assert(sizeof(FAST_IO_DISPATCH) == 224, "SizeOfFastIoDispatch is 224 on 64-bit");
static_assert(offsetof(FAST_IO_DISPATCH, FastIoDeviceControl) == 80, "FastIoDeviceControl");
static_assert(offsetof(FAST_IO_DISPATCH, ReleaseForCcFlush) == 216, "ReleaseForCcFlush");

typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    // Set by plug and play drivers during initialisation; it is called with the physical device on
    // which the driver should attach its own.
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

// Driver, device and file objects, IRPs and volume blocks start with a SHORT that holds one of
// these values, so a debugger or a check can tell from the first two bytes what a pointer refers
// to.
#define IO_TYPE_ADAPTER 1
#define IO_TYPE_CONTROLLER 2
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6
#define IO_TYPE_VPB 10

// One per loaded driver. The driver's initialisation routine fills in the dispatch table,
// DriverUnload and, if used, FastIoDispatch; requests can arrive as soon as a device exists, so
// set these before creating devices.
struct _DRIVER_OBJECT {
    SHORT Type; // IO_TYPE_DRIVER
    SHORT Size;
    // To remove all devices, walk this list through NextDevice and read the link before calling
    // IoDeleteDevice, because the device may be gone afterwards.
    PDEVICE_OBJECT DeviceObject; // head of the driver's devices, newest first
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName; // "\Driver\X"
    PUNICODE_STRING HardwareDatabase;
    PFAST_IO_DISPATCH FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by the IRP_MJ_* code of the request. On Windows the entries start out pointing to a
    // routine that fails the IRP with STATUS_INVALID_DEVICE_REQUEST, so a driver sets just those
    // it supports. The 28 entries fill bytes 112 to 336.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};
static_assert(offsetof(DRIVER_OBJECT, DeviceObject) == 8, "DRIVER_OBJECT.DeviceObject");
static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == 48, "DRIVER_OBJECT.DriverExtension");
static_assert(offsetof(DRIVER_OBJECT, FastIoDispatch) == 80, "DRIVER_OBJECT.FastIoDispatch");
static_assert(offsetof(DRIVER_OBJECT, DriverUnload) == 104, "DRIVER_OBJECT.DriverUnload");
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == 112, "DRIVER_OBJECT.MajorFunction");
static_assert(sizeof(DRIVER_OBJECT) == 336, "DRIVER_OBJECT is 336 bytes");

typedef struct _DEVOBJ_EXTENSION {
    SHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject; // back pointer
    ULONG PowerFlags;
    // Removal state of the device, kept outside DEVICE_OBJECT.Flags; do not test a DOE_* bit
    // there, where the same numbers mean something else.
    ULONG ExtensionFlags; // DOE_*
    PVOID DeviceNode;
    // The device directly below in the stack, the opposite direction to
    // DEVICE_OBJECT.AttachedDevice, which leads up.
    PDEVICE_OBJECT AttachedTo;
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

// Queue entries kept for layout; the hosted kernel starts no device queues.
typedef struct _KDEVICE_QUEUE_ENTRY {
    // This entry shares its space in the IRP with DriverContext, so a driver that uses one of them
    // overwrites the other.
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

typedef struct _KDEVICE_QUEUE {
    SHORT Type;
    SHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

// A device takes part in two lists that are easy to confuse: NextDevice links the devices made by
// one driver, while AttachedDevice leads to the device stacked on top of this one, which usually
// belongs to another driver.
struct _DEVICE_OBJECT {
    SHORT Type; // IO_TYPE_DEVICE
    USHORT Size;
    LONG ReferenceCount; // opens and requests in flight; interlocked only
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice; // next device of the same driver
    // Null at the top of the stack. Following it to the end gives the device that requests should
    // be sent to, which is what IoGetAttachedDevice does.
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    PVOID Timer;
    ULONG Flags;           // DO_*
    ULONG Characteristics; // FILE_* characteristics
    PVPB Vpb;              // storage devices and file-system control devices
    // Private memory of the driver, with the size given as DeviceExtensionSize to IoCreateDevice.
    // It lives and dies with the device object, so the driver must not free it.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // Number of stack locations an IRP needs if it is sent to this device. Attaching above another
    // device sets it to the lower device's value plus one; an IRP allocated with fewer runs out of
    // locations on the way down.
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        PVOID Wcb;
    } Queue;
    // A FILE_*_ALIGNMENT mask, so 0 means that any address will do. It applies to transfers that
    // bypass the cache.
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
};
static_assert(offsetof(DEVICE_OBJECT, ReferenceCount) == 4, "DEVICE_OBJECT.ReferenceCount");
static_assert(offsetof(DEVICE_OBJECT, DriverObject) == 8, "DEVICE_OBJECT.DriverObject");
static_assert(offsetof(DEVICE_OBJECT, Flags) == 48, "DEVICE_OBJECT.Flags");
static_assert(offsetof(DEVICE_OBJECT, Vpb) == 56, "DEVICE_OBJECT.Vpb");
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == 64, "DEVICE_OBJECT.DeviceExtension");
static_assert(offsetof(DEVICE_OBJECT, DeviceType) == 72, "DEVICE_OBJECT.DeviceType");
static_assert(offsetof(DEVICE_OBJECT, StackSize) == 76, "DEVICE_OBJECT.StackSize");

// ---------------------------------------------------------------------------
// File objects.

#define FO_FILE_OPEN 0x00000001
// Requests on such a file are serialised with the Busy, Waiters and Lock fields of the file
// object, and CurrentByteOffset is kept up to date. Without this flag several requests may run at
// once and have to carry their own offsets.
#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_ALERTABLE_IO 0x00000004
#define FO_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FO_WRITE_THROUGH 0x00000010
#define FO_SEQUENTIAL_ONLY 0x00000020
#define FO_CACHE_SUPPORTED 0x00000040
#define FO_NAMED_PIPE 0x00000080
#define FO_STREAM_FILE 0x00000100
#define FO_MAILSLOT 0x00000200
#define FO_GENERATE_AUDIT_ON_CLOSE 0x00000400
// One bit with two names. Use the name that fits the operation, and note that clearing one clears
// the other.
#define FO_QUEUE_IRP_TO_THREAD FO_GENERATE_AUDIT_ON_CLOSE
#define FO_DIRECT_DEVICE_OPEN 0x00000800
#define FO_FILE_MODIFIED 0x00001000
#define FO_FILE_SIZE_CHANGED 0x00002000
// Marks that the last handle is closed and IRP_MJ_CLEANUP has run. The object itself may live on,
// since a mapped view or the cache can still send paging requests until IRP_MJ_CLOSE.
#define FO_CLEANUP_COMPLETE 0x00004000
#define FO_TEMPORARY_FILE 0x00008000
#define FO_DELETE_ON_CLOSE 0x00010000
#define FO_OPENED_CASE_SENSITIVE 0x00020000
#define FO_HANDLE_CREATED 0x00040000
#define FO_FILE_FAST_IO_READ 0x00080000
#define FO_RANDOM_ACCESS 0x00100000
#define FO_FILE_OPEN_CANCELLED 0x00200000
#define FO_VOLUME_OPEN 0x00400000
#define FO_REMOTE_ORIGIN 0x01000000
#define FO_SKIP_COMPLETION_PORT 0x02000000
#define FO_SKIP_SET_EVENT 0x04000000
#define FO_SKIP_SET_FAST_IO 0x08000000

// One per open, not per file. Two opens of the same file have separate file objects and FsContext2
// blocks, but the same FsContext and the same SectionObjectPointer.
struct _FILE_OBJECT {
    SHORT Type; // IO_TYPE_FILE
    SHORT Size;
    PDEVICE_OBJECT DeviceObject; // device the open went to
    PVPB Vpb;                    // volume the file lives on, if mounted
    // If the file is cached or mapped, this block has to start with the common header that the
    // cache and memory managers read for the sizes, so it cannot be an arbitrary private
    // structure.
    PVOID FsContext;             // the file system's per-file block
    PVOID FsContext2;            // the file system's per-open block
    PSECTION_OBJECT_POINTERS SectionObjectPointer;
    // Null until caching has been started for this open; file systems test it to decide whether
    // that is still to be done.
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    // Base of a relative open. It may be used only while the create is being handled, as nothing
    // keeps the related object alive afterwards.
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    // These six flags record the access and sharing with which this open was counted.
    // IoCheckShareAccess or IoSetShareAccess sets them, and IoRemoveShareAccess subtracts by them,
    // so changing one in between leaves the SHARE_ACCESS counts wrong.
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;             // FO_*
    // Relative to RelatedFileObject if that is set. A file system may change it during the create,
    // so copy the name if it is needed later.
    UNICODE_STRING FileName; // the name left after the device
    // Kept for synchronous files. On these it moves on by the bytes transferred, and a read or
    // write without an offset starts here.
    LARGE_INTEGER CurrentByteOffset;
    volatile ULONG Waiters;
    volatile ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    // With several requests in flight on the file a waiter cannot tell which one has finished, so
    // asynchronous callers should give an event of their own.
    KEVENT Event; // signalled when a request on the file completes
    PVOID CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID FileObjectExtension;
};
static_assert(offsetof(FILE_OBJECT, DeviceObject) == 8, "FILE_OBJECT.DeviceObject");
static_assert(offsetof(FILE_OBJECT, FsContext) == 24, "FILE_OBJECT.FsContext");
static_assert(offsetof(FILE_OBJECT, FsContext2) == 32, "FILE_OBJECT.FsContext2");
static_assert(offsetof(FILE_OBJECT, RelatedFileObject) == 64, "FILE_OBJECT.RelatedFileObject");
static_assert(offsetof(FILE_OBJECT, Flags) == 80, "FILE_OBJECT.Flags");
static_assert(offsetof(FILE_OBJECT, FileName) == 88, "FILE_OBJECT.FileName");
static_assert(offsetof(FILE_OBJECT, CurrentByteOffset) == 104, "FILE_OBJECT.CurrentByteOffset");

// ---------------------------------------------------------------------------
// I/O request packets.

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE,
    *PDEVICE_RELATION_TYPE;

typedef struct _DEVICE_RELATIONS {
    // Number of pointers in the array that follows. Space for three devices is 8 + 3 * 8 = 32
    // bytes, as Count is padded to 8. The driver that answers takes a reference on each device it
    // lists, and whoever asked drops them.
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

// Pointer-aligned member, as the parameter records lay out on 64-bit.
#define POINTER_ALIGNMENT alignas(8)

// One driver's share of the IRP: its parameters, and the completion routine of the driver above
// it. The Parameters union is 32 bytes, so a location is 8 + 32 + 4 * 8 = 72 bytes.
struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;   // SL_* of the request
    UCHAR Control; // SL_PENDING_RETURNED and SL_INVOKE_ON_*
    // The first 32-bit word is the output length for reads, the query majors
    // and both control majors, so generic code may read it as such.
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            // Options >> 24 gives the disposition, and the mask FILE_VALID_OPTION_FLAGS gives the
            // options. FILE_OPEN_IF with FILE_NON_DIRECTORY_FILE arrives as 0x03000040, which
            // splits into 3 and 0x40.
            ULONG Options; // disposition << 24 | create options
            // Without the alignment this would follow Options at offset 20. Drivers expect it at
            // 24, with ShareAccess packed right behind at 26.
            POINTER_ALIGNMENT USHORT FileAttributes;
            USHORT ShareAccess;
            // Length of the extended attributes, whose data is in AssociatedIrp.SystemBuffer; 0 if
            // the create has none.
            POINTER_ALIGNMENT ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            // Valid if SL_KEY_SPECIFIED is set in Flags. It is compared with the Key of byte-range
            // locks that cover the transfer.
            POINTER_ALIGNMENT ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            POINTER_ALIGNMENT ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG Length;
            // Search pattern, which may be null for all names. A file system keeps the pattern of
            // the first query on a handle and uses it for later ones, so a continuing scan does
            // not depend on this field.
            PUNICODE_STRING FileName;
            FILE_INFORMATION_CLASS FileInformationClass;
            // Place to resume from, used if SL_INDEX_SPECIFIED is set in Flags.
            POINTER_ALIGNMENT ULONG FileIndex;
        } QueryDirectory;
        struct {
            ULONG Length;
            POINTER_ALIGNMENT ULONG CompletionFilter;
        } NotifyDirectory;
        struct {
            ULONG Length;
            POINTER_ALIGNMENT FILE_INFORMATION_CLASS FileInformationClass;
        } QueryFile;
        struct {
            ULONG Length;
            POINTER_ALIGNMENT FILE_INFORMATION_CLASS FileInformationClass;
            // For a rename or link into another directory this is the file object of the target
            // directory, opened with SL_OPEN_TARGET_DIRECTORY; otherwise it is null.
            PFILE_OBJECT FileObject;
            // FileInformationClass decides which member counts: ReplaceIfExists for rename and
            // link, AdvanceOnly for end of file, ClusterCount for moving clusters. They share
            // storage, so reading the wrong one gives a plausible but meaningless value.
            union {
                struct {
                    BOOLEAN ReplaceIfExists;
                    // Set by the cache manager's lazy writer when it reports how far valid data
                    // has reached. Such a request may raise the valid length but must not change
                    // the size of the file.
                    BOOLEAN AdvanceOnly;
                };
                ULONG ClusterCount;
                HANDLE DeleteHandle;
            };
        } SetFile;
        struct {
            ULONG Length;
            // Optional list of attribute names to return, with its length in EaListLength. Where
            // it is absent, EaIndex and the scan flags say where to continue.
            PVOID EaList;
            ULONG EaListLength;
            POINTER_ALIGNMENT ULONG EaIndex;
        } QueryEa;
        struct {
            ULONG Length;
        } SetEa;
        struct {
            ULONG Length;
            POINTER_ALIGNMENT FS_INFORMATION_CLASS FsInformationClass;
        } QueryVolume;
        struct {
            ULONG Length;
            POINTER_ALIGNMENT FS_INFORMATION_CLASS FsInformationClass;
        } SetVolume;
        struct {
            ULONG OutputBufferLength;
            POINTER_ALIGNMENT ULONG InputBufferLength;
            POINTER_ALIGNMENT ULONG FsControlCode;
            // Used by METHOD_NEITHER codes, where it is the caller's own input address. With the
            // other methods take the input from SystemBuffer.
            PVOID Type3InputBuffer;
        } FileSystemControl;
        struct {
            // A pointer to a 64-bit length, not a byte count. Generic code that reads the first
            // word of the parameters as an output length must leave lock requests out.
            PLARGE_INTEGER Length;
            POINTER_ALIGNMENT ULONG Key;
            LARGE_INTEGER ByteOffset;
        } LockControl;
        struct {
            ULONG OutputBufferLength;
            POINTER_ALIGNMENT ULONG InputBufferLength;
            // DeviceIoControl and FileSystemControl have the same layout, so one helper can read
            // the code and lengths of either.
            POINTER_ALIGNMENT ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            SECURITY_INFORMATION SecurityInformation;
            // Comes second here, after the security information, so the output length is not the
            // first word for this major.
            POINTER_ALIGNMENT ULONG Length;
        } QuerySecurity;
        struct {
            SECURITY_INFORMATION SecurityInformation;
            PSECURITY_DESCRIPTOR SecurityDescriptor;
        } SetSecurity;
        struct {
            // The volume block to fill in if the file system accepts the volume. DeviceObject
            // beside it is the device to read from in order to recognise it.
            PVPB Vpb;
            PDEVICE_OBJECT DeviceObject;
        } MountVolume;
        struct {
            PVPB Vpb;
            // Here this is the file system's own volume device, not the storage device as in
            // MountVolume.
            PDEVICE_OBJECT DeviceObject;
        } VerifyVolume;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            // Four plain pointers that span the whole 32-byte union, for requests without a named
            // record.
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    // Filled in by IofCallDriver with the device being called, so a driver need not set it in the
    // next location.
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Belongs to the driver above: IoSetCompletionRoutine writes it into the location below its
    // caller's. The completion walk therefore finds a driver's own routine in the location of the
    // driver it called.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
static_assert(sizeof(IO_STACK_LOCATION) == 72, "IO_STACK_LOCATION is 72 bytes");
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 8, "Parameters");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Create.Options) == 16, "Create.Options");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Create.FileAttributes) == 24,
              "Create.FileAttributes");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Create.ShareAccess) == 26,
              "Create.ShareAccess");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.ByteOffset) == 24, "Read.ByteOffset");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryDirectory.FileInformationClass) == 24,
              "QueryDirectory.FileInformationClass");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryFile.FileInformationClass) == 16,
              "QueryFile.FileInformationClass");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.SetFile.FileObject) == 24,
              "SetFile.FileObject");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 16,
              "DeviceIoControl.InputBufferLength");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 24,
              "DeviceIoControl.IoControlCode");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 32,
              "DeviceIoControl.Type3InputBuffer");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.FileSystemControl.FsControlCode) == 24,
              "FileSystemControl.FsControlCode");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.MountVolume.DeviceObject) == 16,
              "MountVolume.DeviceObject");
// Follows directly from Parameters being 32 bytes. A parameter record that outgrows the union
// shifts this and the later fields, and it fails here.
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 40, "DeviceObject");
static_assert(offsetof(IO_STACK_LOCATION, CompletionRoutine) == 56, "CompletionRoutine");

// The fixed part, with StackCount stack locations of 72 bytes behind it in the same block. An IRP
// for two drivers takes 208 + 2 * 72 = 352 bytes.
struct _IRP {
    SHORT Type; // IO_TYPE_IRP
    USHORT Size;
    // May be a chain of several MDLs, and is null for a transfer of length zero, so check it
    // before mapping.
    PMDL MdlAddress; // direct transfers: the locked caller buffer
    ULONG Flags;     // IRP_*
    // One use at a time: an associated IRP has MasterIrp, its master counts the outstanding parts
    // in IrpCount, and a buffered request has SystemBuffer. A master IRP therefore cannot have a
    // system buffer as well.
    union {
        struct _IRP* MasterIrp;
        volatile LONG IrpCount;
        PVOID SystemBuffer; // buffered transfers
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry; // hosted: the requestor's outstanding IRPs
    // Set Status and Information before calling IofCompleteRequest. Information also tells how
    // many bytes of a buffered result are copied back, so a value larger than what was written
    // exposes stale buffer contents.
    IO_STATUS_BLOCK IoStatus;
    // For UserMode the addresses and lengths in the request come from a program and have to be
    // probed; for KernelMode the I/O manager skips those checks as well.
    KPROCESSOR_MODE RequestorMode;
    // During completion this takes on the SL_PENDING_RETURNED bit of the location just left, so it
    // tells a completion routine whether the driver below pended the request.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down as the IRP goes down. With StackCount 2 it starts at 3, is 2 in the first driver
    // and 1 in the second; another step down would leave the array.
    CHAR CurrentLocation; // 1-based; StackCount + 1 before the first call
    // Set before the cancel routine is looked up. A driver that pends an IRP therefore sets its
    // cancel routine first and tests this flag afterwards, otherwise a cancel that arrives in
    // between is lost.
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    // A create has no APC to deliver through these fields, so it uses the same 16 bytes for the
    // initial allocation size. Check the major function before reading either.
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // The volatile applies to the pointer itself, since PDRIVER_CANCEL is a pointer type. Change
    // it through IoSetCancelRoutine: the exchange decides whether the canceller or the completing
    // driver owns the IRP.
    volatile PDRIVER_CANCEL CancelRoutine;
    // The caller's address. For METHOD_NEITHER requests the driver uses it directly, so it is
    // meaningful only in the context of the requesting process.
    PVOID UserBuffer;
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    // Four pointers free for the driver that currently holds the IRP. The next
                    // driver may overwrite them, so nothing stored here survives IofCallDriver.
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                // Lets a driver that holds the IRP put it on a queue of its own. An IRP has one
                // such link and can thus be on one queue at a time.
                LIST_ENTRY ListEntry;
                union {
                    // Has to agree with CurrentLocation: the IoSkip... and IoSetNext... helpers
                    // move both. PacketType takes the same space once the finished packet waits in
                    // a completion queue.
                    PIO_STACK_LOCATION CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        // The largest member of Tail: the overlay needs 80 bytes and this takes 88, which gives
        // 120 + 88 = 208. Using it overwrites the overlay, so Thread and the stack pointer must be
        // read before the APC is set up.
        UCHAR Apc[88]; // room of the kernel APC that completes the request
        PVOID CompletionKey;
    } Tail;
};
static_assert(offsetof(IRP, MdlAddress) == 8, "IRP.MdlAddress");
static_assert(offsetof(IRP, AssociatedIrp) == 24, "IRP.AssociatedIrp");
static_assert(offsetof(IRP, IoStatus) == 48, "IRP.IoStatus");
static_assert(offsetof(IRP, RequestorMode) == 64, "IRP.RequestorMode");
static_assert(offsetof(IRP, Cancel) == 68, "IRP.Cancel");
static_assert(offsetof(IRP, UserIosb) == 72, "IRP.UserIosb");
static_assert(offsetof(IRP, CancelRoutine) == 104, "IRP.CancelRoutine");
static_assert(offsetof(IRP, UserBuffer) == 112, "IRP.UserBuffer");
static_assert(offsetof(IRP, Tail.Overlay.DriverContext) == 120, "IRP.Tail.Overlay.DriverContext");
static_assert(offsetof(IRP, Tail.Overlay.Thread) == 152, "IRP.Tail.Overlay.Thread");
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == 168, "IRP.Tail.Overlay.ListEntry");
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 184,
              "IRP.Tail.Overlay.CurrentStackLocation");
static_assert(offsetof(IRP, Tail.Overlay.OriginalFileObject) == 192,
              "IRP.Tail.Overlay.OriginalFileObject");
static_assert(sizeof(IRP) == 208, "IRP is 208 bytes before its stack locations");

// ---------------------------------------------------------------------------
// Remove locks: count the requests in flight on a device so that removal
// waits for them.

typedef struct _IO_REMOVE_LOCK_COMMON_BLOCK {
    // Once this is set, new attempts to acquire the lock fail, while requests that already hold it
    // run on to their release.
    BOOLEAN Removed;
    BOOLEAN Reserved[3];
    // On Windows the count starts at 1 for the device itself. Two requests in flight make it 3,
    // and it can reach 0 only after removal has given up that first count.
    volatile LONG IoCount;
    KEVENT RemoveEvent;
} IO_REMOVE_LOCK_COMMON_BLOCK;

typedef struct _IO_REMOVE_LOCK {
    IO_REMOVE_LOCK_COMMON_BLOCK Common;
    ULONG Tag; // hosted: the tag given at initialisation
    ULONG Reserved;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;

// ---------------------------------------------------------------------------
// Routines.

// Device objects and names.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
// DefaultSDDLString is a security descriptor definition string that every
// open of the device is checked against.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                              PDEVICE_OBJECT* DeviceObject);
// Detach the device from its stack and delete its symbolic links first. The memory may stay until
// the last reference is gone, but the driver must not use the device after this call.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// The reference returned is on the file object. When finished, dereference FileObject and not
// DeviceObject; the device pointer is not to be used after that.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject);
// Gives the device to which requests for this file go, the top of the stack, which need not be the
// FileObject->DeviceObject that was opened.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// Unlike IoGetAttachedDevice this takes a reference on the result, so the device cannot disappear
// while in use; the caller has to dereference it.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
// Puts SourceDevice on top of TargetDevice's stack; returns the device it
// now sits on, or NULL when that device is going away.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice);
// Takes the lower device, the one returned by IoAttachDeviceToDeviceStack, not the caller's own
// device.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// Returns null if there is no device below; otherwise the result carries a reference that the
// caller must drop.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Offers the control device for mount requests. Undo it with IoUnregisterFileSystem before
// deleting the device, because the registration keeps pointing to it.
void IoRegisterFileSystem(PDEVICE_OBJECT DeviceObject);
void IoUnregisterFileSystem(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoVerifyVolume(PDEVICE_OBJECT DeviceObject, BOOLEAN AllowRawMount);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
PGENERIC_MAPPING IoGetFileObjectGenericMapping();

// IRPs.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
// For IRPs from IoAllocateIrp, which their maker owns. The usual place is a completion routine
// that then returns STATUS_MORE_PROCESSING_REQUIRED, so that the completion walk does not touch
// the freed packet.
void IoFreeIrp(PIRP Irp);
// Resets an IRP from IoAllocateIrp for another round and stores Status in it. Do not use it on
// packets from the IoBuild... calls or on requests received from above.
void IoReuseIrp(PIRP Irp, NTSTATUS Status);
USHORT IoSizeOfIrp(CCHAR StackSize);
// Moves the IRP to its next stack location and calls the dispatch routine for the MajorFunction
// found there, so that location must be prepared first. After the call the IRP may be completed
// and freed unless the caller's completion routine keeps it.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
#define IoCallDriver(d, i) IofCallDriver(d, i)
// Gives the IRP away: it walks up the stack and runs completion routines, which may free it. Do
// not call it with a spin lock held, since a completion routine may come back into the driver and
// need that lock.
void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCompleteRequest(i, b) IofCompleteRequest(i, b)
// Returns null if memory is short. The finished packet is freed by the I/O manager, so the caller
// must not free it. If IofCallDriver returns STATUS_PENDING, wait on Event before reading
// IoStatusBlock; both must stay valid until then.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock);
// True for files opened as synchronous and for synchronous paging or API requests. A dispatch
// routine uses it to decide whether it may block the calling thread.
BOOLEAN IoIsOperationSynchronous(PIRP Irp);
ULONG IoGetRequestorProcessId(PIRP Irp);
// May be null if no thread is tied to the IRP, so check the result before using it.
PEPROCESS IoGetRequestorProcess(PIRP Irp);
// Returns a per-thread field in which a file system notes the request it entered first. A routine
// that finds it set is being re-entered. Whoever sets it has to restore the old value before
// returning.
PIRP IoGetTopLevelIrp();
void IoSetTopLevelIrp(PIRP Irp);
// Values of the top-level field that are not IRPs.
#define FSRTL_FSP_TOP_LEVEL_IRP ((PIRP)0x01)
#define FSRTL_CACHE_TOP_LEVEL_IRP ((PIRP)0x02)
#define FSRTL_MOD_WRITE_TOP_LEVEL_IRP ((PIRP)0x03)
#define FSRTL_FAST_IO_TOP_LEVEL_IRP ((PIRP)0x04)
#define FSRTL_NETWORK1_TOP_LEVEL_IRP ((PIRP)0x05)
#define FSRTL_NETWORK2_TOP_LEVEL_IRP ((PIRP)0x06)
// Upper limit of the marker values. Compare with it before following the pointer: a top-level
// value up to 0xFFFF is a code and not the address of an IRP.
#define FSRTL_MAX_TOP_LEVEL_IRP_FLAG ((PIRP)0xFFFF)

// Valid in a driver that has received the IRP. In a fresh packet CurrentLocation is StackCount + 1
// and this points just past the array, so its maker uses the next location instead.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    // The array is used from the highest address downwards, hence minus one. There is no bounds
    // check: at CurrentLocation 1 the result lies in the tail of the IRP itself.
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Cancels out the step that IofCallDriver is about to take, so the lower driver reuses this
// driver's location: CurrentLocation goes from 2 to 3, and the call brings it back to 2. Do not
// set a completion routine or mark the IRP pending after skipping, because that location holds the
// routine of the driver above.
inline void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
// Takes the step of IofCallDriver by hand. A driver that allocates its own IRP with one extra
// location uses this to make that location current, so that its own completion routine has a
// device and context to work with.
inline void IoSetNextIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
// For a driver that passes the same parameters down but wants its own completion routine, or wants
// to change a parameter. Call it before IoSetCompletionRoutine. The loop copies bytes 0 to 55 and
// leaves CompletionRoutine and Context alone.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION Current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    // Everything up to the completion routine; the caller sets its own.
    for (size_t i = 0; i < offsetof(IO_STACK_LOCATION, CompletionRoutine); ++i) {
        ((PUCHAR)Next)[i] = ((PUCHAR)Current)[i];
    }
    // The copy brought along the Control byte, with the invoke bits meant for the driver above and
    // perhaps a pending mark. Clearing it means that whatever is left in the next location's
    // CompletionRoutine is not called.
    Next->Control = 0;
}
inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                   PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                   BOOLEAN InvokeOnCancel) {
    // Writes into the next location, so it must come after IoCopyCurrentIrpStackLocationToNext,
    // which would clear the bits again, and before IofCallDriver, which makes that location the
    // current one.
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    Next->CompletionRoutine = CompletionRoutine;
    Next->Context = Context;
    // Start from nothing, since a reused IRP may still carry bits from its last trip. If all three
    // conditions are false, the routine is stored but not called.
    Next->Control = 0;
    if (InvokeOnSuccess) {
        Next->Control |= SL_INVOKE_ON_SUCCESS;
    }
    if (InvokeOnError) {
        Next->Control |= SL_INVOKE_ON_ERROR;
    }
    // Separate from the error case: it applies when Irp->Cancel is set at completion, whatever the
    // final status is. Drivers that must see the IRP again in every case pass TRUE three times.
    if (InvokeOnCancel) {
        Next->Control |= SL_INVOKE_ON_CANCEL;
    }
}
// Call this before the IRP is queued or handed to another thread, because it may be completed and
// freed from that moment on. The dispatch routine then has to return STATUS_PENDING; either one
// without the other confuses the completion logic.
inline void IoMarkIrpPending(PIRP Irp) {
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

// Cancellation. IoSetCancelRoutine is an atomic exchange returning the
// routine that was set; a cancel routine is called with the cancel spin lock
// held and must release it (IoReleaseCancelSpinLock(Irp->CancelIrql)).
PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);
// Returns TRUE if a cancel routine was found and called, which does not mean that the IRP is
// finished. FALSE means that no routine was set; Cancel stays set in the IRP for the driver to
// notice.
BOOLEAN IoCancelIrp(PIRP Irp);
// One lock for the whole system, so hold it briefly. It raises the IRQL and stores the old level
// in Irql, which has to be given to the matching release.
void IoAcquireCancelSpinLock(PKIRQL Irql);
void IoReleaseCancelSpinLock(KIRQL Irql);

// Remove locks. The Ex forms are what the short names expand to.
void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                              ULONG HighWatermark, ULONG RemlockSize);
// On failure the request must be completed with the returned status and must not be released. On
// success exactly one release with the same Tag has to follow, after the last use of the device.
NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                               ULONG RemlockSize);
void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
// Called by the removal path while it holds the lock itself. It gives up that hold, blocks new
// acquisitions and waits until the other holders have released, so a forgotten release elsewhere
// makes it wait forever.
void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
#define IoInitializeRemoveLock(Lock, Tag, Maxmin, HighWater)                                       \
    IoInitializeRemoveLockEx(Lock, Tag, Maxmin, HighWater, sizeof(IO_REMOVE_LOCK))
// The file and line of the caller go along with the tag, which helps to find who did not release.
// The size argument tells the routine which layout of the lock the caller was compiled with.
#define IoAcquireRemoveLock(RemoveLock, Tag)                                                       \
    IoAcquireRemoveLockEx(RemoveLock, Tag, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(RemoveLock, Tag)                                                       \
    IoReleaseRemoveLockEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLockAndWait(RemoveLock, Tag)                                                \
    IoReleaseRemoveLockAndWaitEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))

// Share access.
NTSTATUS IoCheckShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess,
                            PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess, BOOLEAN Update);
// For the first open of a file: it overwrites the counts instead of adding to them. Using it while
// other opens exist would lose them; for those use IoCheckShareAccess.
void IoSetShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess, PFILE_OBJECT FileObject,
                      PSHARE_ACCESS ShareAccess);
// Adds an open whose check was made earlier with Update FALSE. Hold the same lock over both calls,
// or another open may slip in between them.
void IoUpdateShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess);
// Undoes the counting for one open, normally when its last handle is closed. Call it once per
// counted open; a second call would take away the counts of somebody else.
void IoRemoveShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess);

// Opens from kernel mode.
NTSTATUS IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                      ULONG CreateFileType, PVOID InternalParameters, ULONG Options);
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);
// Opens an existing object and has no disposition, allocation size or extended attributes; a
// missing file is an error rather than created.
NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions);
// May return STATUS_PENDING on an asynchronous handle. Event and IoStatusBlock must then stay
// valid until completion; the final status is in the block, not in the return value.
NTSTATUS ZwDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                               ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                               PVOID OutputBuffer, ULONG OutputBufferLength);
NTSTATUS ZwFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                         PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode,
                         PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                         ULONG OutputBufferLength);
// ByteOffset may be null on a synchronous handle, where the current position is used. An
// asynchronous handle has no such position, so there the offset has to be given.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key);
NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                     PLARGE_INTEGER ByteOffset, PULONG Key);
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass);
NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass);
NTSTATUS ZwQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                      PVOID FsInformation, ULONG Length,
                                      FS_INFORMATION_CLASS FsInformationClass);
// Repeated calls on one handle continue the scan until STATUS_NO_MORE_FILES; RestartScan begins
// again. FileName matters on the first call, which fixes the pattern for the handle.
NTSTATUS ZwQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                              PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass,
                              BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                              BOOLEAN RestartScan);
// Security of a handle's object: a device, or a file through its file system.
NTSTATUS ZwQuerySecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                               PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length,
                               PULONG LengthNeeded);
NTSTATUS ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR SecurityDescriptor);
#define CreateFileTypeNone 0
// Options of IoCreateFile and IoCreateFileEx. IO_OPEN_TARGET_DIRECTORY
// opens the parent directory of the name (SL_OPEN_TARGET_DIRECTORY), as the
// I/O manager does for the target of a rename or link.
#define IO_FORCE_ACCESS_CHECK 0x0001
// The options with values 0x0001, 0x0004 and 0x0008 equal the create flags SL_FORCE_ACCESS_CHECK,
// SL_OPEN_TARGET_DIRECTORY and SL_STOP_ON_SYMLINK. The higher ones have no counterpart there: they
// do not even fit in the UCHAR Flags of a stack location.
#define IO_NO_PARAMETER_CHECKING 0x0100
#define IO_OPEN_TARGET_DIRECTORY 0x0004
#define IO_STOP_ON_SYMLINK 0x0008
#define IO_CHECK_CREATE_PARAMETERS 0x0200
#define IO_IGNORE_SHARE_ACCESS_CHECK 0x0800

// What a kernel-mode caller of IoCreateFileEx hands the open besides its
// parameters: extra create parameters (which then reach the file system
// through FsRtlGetEcpListFromIrp; the caller keeps and frees the list) and
// a hint of the device to send the open to.
struct _ECP_LIST;
typedef struct _IO_DRIVER_CREATE_CONTEXT {
    // Padded to 8 bytes before the first pointer, so the record is 8 + 4 * 8 = 40 bytes.
    SHORT Size; // sizeof(IO_DRIVER_CREATE_CONTEXT)
    struct _ECP_LIST* ExtraCreateParameter;
    PVOID DeviceObjectHint;
    PVOID TxnParameters;
    PVOID SiloContext;
} IO_DRIVER_CREATE_CONTEXT, *PIO_DRIVER_CREATE_CONTEXT;
static_assert(sizeof(IO_DRIVER_CREATE_CONTEXT) == 40, "IO_DRIVER_CREATE_CONTEXT is 40 bytes");

// Call this before filling in single fields. It sets the Size that IoCreateFileEx checks and nulls
// the four pointers, so that leftover stack contents are not taken for a device hint, transaction
// or silo.
inline void IoInitializeDriverCreateContext(PIO_DRIVER_CREATE_CONTEXT DriverContext) {
    DriverContext->Size = sizeof(IO_DRIVER_CREATE_CONTEXT);
    DriverContext->ExtraCreateParameter = nullptr;
    DriverContext->DeviceObjectHint = nullptr;
    DriverContext->TxnParameters = nullptr;
    DriverContext->SiloContext = nullptr;
}

// IoCreateFile with a driver context (may be NULL). A context whose Size is
// wrong, or that names a transaction or silo, gives STATUS_INVALID_PARAMETER;
// a device hint gives STATUS_NOT_SUPPORTED (the hosted kernel has no filter
// stacks to skip).
NTSTATUS IoCreateFileEx(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                        POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                        PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                        ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                        ULONG CreateFileType, PVOID InternalParameters, ULONG Options,
                        PIO_DRIVER_CREATE_CONTEXT DriverContext);
