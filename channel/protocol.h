// The contract between the driver and its user-mode service: the control
// codes the service sends, the mount request and its result, the request and
// reply record headers, the file-flag bits that travel in request headers,
// the unmount notice and the change-report record. Everything here is a wire
// format: plain records with fixed offsets, little-endian integers, UTF-16LE
// text, checked by static_asserts. The service library includes this header,
// so it holds no driver internals.
#pragma once

#include "platform/types.h"

// ---------------------------------------------------------------------------
// Names the service opens.

// The global control device, opened to mount and to unmount by mount point.
#define TARVO_GLOBAL_DEVICE_LINK TARVO_WIDE("\\DosDevices\\Global\\VantorQuillon_3229")
// Special files on every volume: the keepalive handle ties the mount to the
// service's life; the notification file carries change reports.
#define TARVO_KEEPALIVE_FILE_NAME TARVO_WIDE("\\__quillon_keepalive")
#define TARVO_NOTIFICATION_FILE_NAME TARVO_WIDE("\\quillon_notification")
// What FSCTL_GET_FILE_SYSTEM_NAME answers, terminator included (28 bytes).
#define TARVO_FILE_SYSTEM_NAME TARVO_WIDE("VANTORQUILLON")

// ---------------------------------------------------------------------------
// Control codes. All are built as (DeviceType << 16) | (Access << 14) |
// (Function << 2) | Method with FILE_ANY_ACCESS (0); the literal values are
// the contract, the helper below proves they are built as described.

constexpr ULONG TarvoControlCode(ULONG DeviceType, ULONG Function, ULONG Method) {
    return (DeviceType << 16) | (Function << 2) | Method;
}

// Device controls (device type 0x22, FILE_DEVICE_UNKNOWN).
#define IOCTL_SET_DEBUG_LEVEL 0x222004u    // global device, METHOD_BUFFERED, 4-byte level
#define IOCTL_EVENT_WAIT 0x222008u         // volume, METHOD_BUFFERED, receives request records
#define IOCTL_EVENT_REPLY 0x22200Cu        // volume, METHOD_BUFFERED, carries reply records
#define IOCTL_EVENT_RELEASE 0x222010u      // volume, or global device naming a mount point
#define IOCTL_EVENT_START 0x222014u        // global device, METHOD_BUFFERED, mount request
#define IOCTL_FETCH_REQUEST 0x22201Au      // volume, METHOD_OUT_DIRECT, full write record
#define IOCTL_GET_VOLUME_METRICS 0x222044u // volume, METHOD_BUFFERED, 56-byte answer
// The reply records of IOCTL_EVENT_REPLY in the output buffer of a
// METHOD_IN_DIRECT control instead: the driver reads them where the service
// wrote them, through an MDL, so a large read's data is copied once, into
// the application's buffer. The service's choice; the buffered control
// keeps working as before. Its split form answers one read with data the
// service keeps elsewhere, so that they need not be copied behind a
// header first: the input buffer holds exactly one reply record of 48
// bytes (its Buffer unused), the output buffer the read's data, at least
// BufferLength bytes. Any other input length is refused with
// STATUS_INFO_LENGTH_MISMATCH before anything else, which a service can use
// to learn that the driver offers the split form.
#define IOCTL_EVENT_REPLY_DIRECT 0x222029u // volume, METHOD_IN_DIRECT, carries reply records
// volume, METHOD_BUFFERED: reply records in (none, or as IOCTL_EVENT_REPLY
// carries them), then a wait as IOCTL_EVENT_WAIT for request records out.
// The replies are applied before the wait is parked; when they fail, the
// call completes with their status and parks nothing. An input of 1 to 47
// bytes is refused with STATUS_BUFFER_TOO_SMALL before anything else, which
// a service can use to learn that the driver offers this control.
#define IOCTL_EVENT_REPLY_WAIT 0x22201Cu

static_assert(IOCTL_SET_DEBUG_LEVEL == TarvoControlCode(0x22, 0x801, 0));
static_assert(IOCTL_EVENT_WAIT == TarvoControlCode(0x22, 0x802, 0));
static_assert(IOCTL_EVENT_REPLY == TarvoControlCode(0x22, 0x803, 0));
static_assert(IOCTL_EVENT_RELEASE == TarvoControlCode(0x22, 0x804, 0));
static_assert(IOCTL_EVENT_START == TarvoControlCode(0x22, 0x805, 0));
static_assert(IOCTL_FETCH_REQUEST == TarvoControlCode(0x22, 0x806, 2));
static_assert(IOCTL_GET_VOLUME_METRICS == TarvoControlCode(0x22, 0x811, 0));
static_assert(IOCTL_EVENT_REPLY_DIRECT == TarvoControlCode(0x22, 0x80A, 1));
static_assert(IOCTL_EVENT_REPLY_WAIT == TarvoControlCode(0x22, 0x807, 0));

// File-system controls of the service (device type 9, FILE_DEVICE_FILE_SYSTEM,
// METHOD_BUFFERED), sent as IRP_MN_USER_FS_REQUEST on a handle of the volume.
#define FSCTL_ACTIVATE_KEEPALIVE 0x00092038u   // on the keepalive file's handle
#define FSCTL_NOTIFY_PATH 0x0009203Cu          // input: NOTIFY_PATH_RECORD
#define FSCTL_GET_FILE_SYSTEM_NAME 0x00092040u // output: TARVO_FILE_SYSTEM_NAME

static_assert(FSCTL_ACTIVATE_KEEPALIVE == TarvoControlCode(9, 0x80E, 0));
static_assert(FSCTL_NOTIFY_PATH == TarvoControlCode(9, 0x80F, 0));
static_assert(FSCTL_GET_FILE_SYSTEM_NAME == TarvoControlCode(9, 0x810, 0));

// ---------------------------------------------------------------------------
// Mount request and result (IOCTL_EVENT_START). Request and result share
// one METHOD_BUFFERED buffer: the result is written over the request.

// {F02B9866-6D78-348B-AD99-2A55AA54A850}: starts every mount request and
// result; a request carrying another value is refused.
inline constexpr GUID TARVO_INTERFACE_VERSION = {
    0xF02B9866, 0x6D78, 0x348B, {0xAD, 0x99, 0x2A, 0x55, 0xAA, 0x54, 0xA8, 0x50}};

// EVENT_START_REQUEST.DeviceType: 1 mounts a network file system, every
// other value a disk file system.
#define TARVO_DEVICE_TYPE_NETWORK 1u

// EVENT_START_REQUEST.Flags. Bits not listed are ignored by the driver.
#define TARVO_EVENT_STREAM_NAMES 0x1u
#define TARVO_EVENT_READ_ONLY_VOLUME 0x2u
#define TARVO_EVENT_REMOVABLE_VOLUME 0x4u
#define TARVO_EVENT_USE_MOUNT_MANAGER 0x8u
#define TARVO_EVENT_LINK_IN_CALLER_CONTEXT 0x10u
#define TARVO_EVENT_LOCKS_IN_SERVICE 0x20u
#define TARVO_EVENT_LOCK_DEBUGGING 0x40u
#define TARVO_EVENT_RESOLVE_MOUNT_CONFLICTS 0x80u
#define TARVO_EVENT_OPLOCKS 0x100u
#define TARVO_EVENT_FORCE_AUTO_ASSIGN 0x400u
#define TARVO_EVENT_LOG_OPLOCKS 0x800u
#define TARVO_EVENT_OPEN_BEFORE_WAIT 0x1000u
#define TARVO_EVENT_PAGING_SET_INFO_UNLOCKED 0x4000u
#define TARVO_EVENT_BATCHING 0x8000u

#define TARVO_MOUNT_POINT_CHARS 260
#define TARVO_UNC_NAME_CHARS 64
#define TARVO_SECURITY_DESCRIPTOR_BYTES 16384

typedef struct _EVENT_START_REQUEST {
    GUID InterfaceVersion;                     // must equal TARVO_INTERFACE_VERSION
    GUID BaseGuid;                             // the volume GUID is derived from it
    ULONG DeviceType;                          // TARVO_DEVICE_TYPE_NETWORK or disk
    ULONG Flags;                               // TARVO_EVENT_...
    WCHAR MountPoint[TARVO_MOUNT_POINT_CHARS]; // drive letter or directory, NUL inside
    WCHAR UNCName[TARVO_UNC_NAME_CHARS];       // NUL inside; empty for none
    ULONG IrpTimeout;                          // milliseconds; 0 = default
    ULONG VolumeSecurityDescriptorLength;      // nonzero when a descriptor is given
    UCHAR VolumeSecurityDescriptor[TARVO_SECURITY_DESCRIPTOR_BYTES]; // self-relative
    ULONG FcbGarbageCollectionIntervalMs; // 0 = no FCB garbage collection
} EVENT_START_REQUEST, *PEVENT_START_REQUEST;

static_assert(sizeof(EVENT_START_REQUEST) == 17084);
static_assert(offsetof(EVENT_START_REQUEST, InterfaceVersion) == 0);
static_assert(offsetof(EVENT_START_REQUEST, BaseGuid) == 16);
static_assert(offsetof(EVENT_START_REQUEST, DeviceType) == 32);
static_assert(offsetof(EVENT_START_REQUEST, Flags) == 36);
static_assert(offsetof(EVENT_START_REQUEST, MountPoint) == 40);
static_assert(offsetof(EVENT_START_REQUEST, UNCName) == 560);
static_assert(offsetof(EVENT_START_REQUEST, IrpTimeout) == 688);
static_assert(offsetof(EVENT_START_REQUEST, VolumeSecurityDescriptorLength) == 692);
static_assert(offsetof(EVENT_START_REQUEST, VolumeSecurityDescriptor) == 696);
static_assert(offsetof(EVENT_START_REQUEST, FcbGarbageCollectionIntervalMs) == 17080);

// EVENT_START_RESULT.Status.
#define TARVO_START_MOUNTED 1u
#define TARVO_START_FAILED 3u

// EVENT_START_RESULT.ResultFlags.
#define TARVO_RESULT_MOUNT_POINT_FORCED 0x1u
#define TARVO_RESULT_AUTO_ASSIGN_FORCED 0x2u
#define TARVO_RESULT_REPLACED_DRIVE 0x4u
#define TARVO_RESULT_KEPT_OTHER_DRIVE 0x8u
#define TARVO_RESULT_MOUNT_POINT_MISSING 0x10u

#define TARVO_DEVICE_NAME_CHARS 64

typedef struct _EVENT_START_RESULT {
    GUID InterfaceVersion;                     // always TARVO_INTERFACE_VERSION
    ULONG Status;                              // TARVO_START_MOUNTED or TARVO_START_FAILED
    ULONG ResultFlags;                         // TARVO_RESULT_...; 0 on failure
    ULONG DeviceNumber;                        // the mount ID
    ULONG MountId;                             // the mount ID (same value)
    WCHAR DeviceName[TARVO_DEVICE_NAME_CHARS]; // "\Volume{GUID}", NUL-terminated
    WCHAR ActualDriveLetter;                   // only when the drive letter was forced
    USHORT Reserved;                           // never written
} EVENT_START_RESULT, *PEVENT_START_RESULT;

static_assert(sizeof(EVENT_START_RESULT) == 164);
static_assert(offsetof(EVENT_START_RESULT, InterfaceVersion) == 0);
static_assert(offsetof(EVENT_START_RESULT, Status) == 16);
static_assert(offsetof(EVENT_START_RESULT, ResultFlags) == 20);
static_assert(offsetof(EVENT_START_RESULT, DeviceNumber) == 24);
static_assert(offsetof(EVENT_START_RESULT, MountId) == 28);
static_assert(offsetof(EVENT_START_RESULT, DeviceName) == 32);
static_assert(offsetof(EVENT_START_RESULT, ActualDriveLetter) == 160);
static_assert(offsetof(EVENT_START_RESULT, Reserved) == 162);

// ---------------------------------------------------------------------------
// Unmount by mount point (IOCTL_EVENT_RELEASE on the global device).

// The input: a counted name without a terminator.
typedef struct _RELEASE_MOUNT_POINT_REQUEST {
    USHORT Length;        // bytes of Buffer
    USHORT MaximumLength; // bytes of the name area, not less than Length
    WCHAR Buffer[1];      // X, X: or a path, without the DosDevices prefix
} RELEASE_MOUNT_POINT_REQUEST, *PRELEASE_MOUNT_POINT_REQUEST;
static_assert(offsetof(RELEASE_MOUNT_POINT_REQUEST, MaximumLength) == 2);
static_assert(offsetof(RELEASE_MOUNT_POINT_REQUEST, Buffer) == 4);
static_assert(sizeof(RELEASE_MOUNT_POINT_REQUEST) == 6);

// ---------------------------------------------------------------------------
// Request records (EVENT_REQUEST), delivered by IOCTL_EVENT_WAIT, one or,
// with batching, several back to back (each starts where the previous one's
// Length ends; the completed wait's Information gives the total).

#define TARVO_REQUEST_HEADER_SIZE 40u
#define TARVO_REQUEST_PAYLOAD_SIZE 136u
// Every record is at least this long; variable data follows the fixed part.
#define TARVO_REQUEST_FIXED_SIZE 176u

// FileFlags bits: the FCB and CCB Flags words and the per-request bits.
#define TARVO_FLAG_DIRECTORY 0x1u
#define TARVO_FLAG_OPENED 0x4u
#define TARVO_FLAG_MATCH_ALL 0x8u
#define TARVO_FLAG_DELETE_ON_CLOSE 0x10u
#define TARVO_FLAG_PAGING_IO 0x20u
#define TARVO_FLAG_SYNCHRONOUS_IO 0x40u
#define TARVO_FLAG_WRITE_TO_END_OF_FILE 0x80u
#define TARVO_FLAG_NO_CACHE 0x100u
#define TARVO_FLAG_RETRY_OPEN 0x200u
#define TARVO_FLAG_CHANGE_NOTIFY 0x400u

typedef struct _EVENT_REQUEST {
    ULONG Length;        // whole record in bytes, variable data included; >= 176
    ULONG MountId;       // the mount the request belongs to
    ULONG SerialNumber;  // the reply names it; 0 when no reply is expected
    ULONG ProcessId;     // process that sent the IRP
    UCHAR MajorFunction; // IRP major function
    UCHAR MinorFunction; // IRP minor function
    USHORT Reserved1;    // 0
    ULONG Flags;         // the stack location's SL_... flags, zero-extended
    ULONG FileFlags;     // TARVO_FLAG_... bits
    ULONG Reserved2;     // 0
    ULONGLONG Context;   // the handle's context from the service; 0 for an open
    UCHAR Payload[TARVO_REQUEST_PAYLOAD_SIZE]; // per operation
} EVENT_REQUEST, *PEVENT_REQUEST;

static_assert(sizeof(EVENT_REQUEST) == TARVO_REQUEST_FIXED_SIZE);
static_assert(offsetof(EVENT_REQUEST, Length) == 0);
static_assert(offsetof(EVENT_REQUEST, MountId) == 4);
static_assert(offsetof(EVENT_REQUEST, SerialNumber) == 8);
static_assert(offsetof(EVENT_REQUEST, ProcessId) == 12);
static_assert(offsetof(EVENT_REQUEST, MajorFunction) == 16);
static_assert(offsetof(EVENT_REQUEST, MinorFunction) == 17);
static_assert(offsetof(EVENT_REQUEST, Reserved1) == 18);
static_assert(offsetof(EVENT_REQUEST, Flags) == 20);
static_assert(offsetof(EVENT_REQUEST, FileFlags) == 24);
static_assert(offsetof(EVENT_REQUEST, Reserved2) == 28);
static_assert(offsetof(EVENT_REQUEST, Context) == 32);
static_assert(offsetof(EVENT_REQUEST, Payload) == TARVO_REQUEST_HEADER_SIZE);

// ---------------------------------------------------------------------------
// The open request (IRP_MJ_CREATE): the payload of its fixed part, then a
// variable part. Offsets stored in the payload count from the start of the
// payload (record byte 40), as do the offsets below. The variable part
// starts at payload offset 136 (the end of the fixed part) and holds, in this
// order: the self-relative security descriptor, taking its length rounded up
// to 8 (absent when SecurityDescriptorOffset is 0); the object-name string
// record; the object-type-name string record; the file name, FileNameLength
// bytes and a NUL. Total length = 176 + descriptor + both string records +
// FileNameLength + 2. The header's Context is 0 and its FileFlags carry the
// FCB's Flags.

typedef struct _CREATE_REQUEST_PAYLOAD {
    UCHAR SecurityEvaluated;        // ACCESS_STATE.SecurityEvaluated
    UCHAR GenerateAudit;            // ACCESS_STATE.GenerateAudit
    UCHAR GenerateOnClose;          // ACCESS_STATE.GenerateOnClose
    UCHAR AuditPrivileges;          // ACCESS_STATE.AuditPrivileges
    ULONG AccessStateFlags;         // ACCESS_STATE.Flags
    ULONG RemainingDesiredAccess;   // ACCESS_STATE.RemainingDesiredAccess
    ULONG PreviouslyGrantedAccess;  // ACCESS_STATE.PreviouslyGrantedAccess
    ULONG OriginalDesiredAccess;    // ACCESS_STATE.OriginalDesiredAccess
    ULONG SecurityDescriptorOffset; // self-relative descriptor; 0 when none is sent
    ULONG ObjectNameOffset;         // string record of ACCESS_STATE.ObjectName; 0 without one
    ULONG ObjectTypeNameOffset;     // string record of ACCESS_STATE.ObjectTypeName; 0 without one
    ULONG DesiredAccess;            // the security context's DesiredAccess
    ULONG FileAttributes;           // Parameters.Create.FileAttributes, zero-extended
    ULONG CreateOptions;            // disposition in bits 24-31, create options in bits 0-23
    ULONG ShareAccess;              // Parameters.Create.ShareAccess, zero-extended
    ULONG FileNameLength;           // bytes of the file name, without its NUL
    ULONG FileNameOffset;           // the file name, followed by a NUL
    UCHAR Zero[80];                 // rest of the fixed part, all 0
} CREATE_REQUEST_PAYLOAD, *PCREATE_REQUEST_PAYLOAD;

static_assert(sizeof(CREATE_REQUEST_PAYLOAD) == TARVO_REQUEST_PAYLOAD_SIZE);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, SecurityEvaluated) == 0);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, GenerateAudit) == 1);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, GenerateOnClose) == 2);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, AuditPrivileges) == 3);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, AccessStateFlags) == 4);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, RemainingDesiredAccess) == 8);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, PreviouslyGrantedAccess) == 12);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, OriginalDesiredAccess) == 16);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, SecurityDescriptorOffset) == 20);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, ObjectNameOffset) == 24);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, ObjectTypeNameOffset) == 28);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, DesiredAccess) == 32);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, FileAttributes) == 36);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, CreateOptions) == 40);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, ShareAccess) == 44);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, FileNameLength) == 48);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, FileNameOffset) == 52);
static_assert(offsetof(CREATE_REQUEST_PAYLOAD, Zero) == 56);

// Payload offset where the open request's variable part starts.
#define TARVO_CREATE_VARIABLE_OFFSET TARVO_REQUEST_PAYLOAD_SIZE

// CreateOptions: the disposition (FILE_SUPERSEDE ... FILE_OVERWRITE_IF) is
// the top 8 bits, the FILE_... create options the low 24.
#define TARVO_CREATE_DISPOSITION_SHIFT 24u
#define TARVO_CREATE_OPTIONS_MASK 0x00FFFFFFu
constexpr ULONG TarvoCreateDisposition(ULONG CreateOptions) {
    return CreateOptions >> TARVO_CREATE_DISPOSITION_SHIFT;
}

// A string record: 16-bit text length in bytes (without the NUL), 16-bit
// record size, the UTF-16 text and a NUL. The record occupies exactly its
// record size: the text length plus 8, rounded up to a multiple of 8 (8 for
// an empty text), so an empty record is this structure's 8 bytes.
typedef struct _STRING_RECORD {
    USHORT Length;     // bytes of Text, without the NUL
    USHORT RecordSize; // bytes the whole record occupies
    WCHAR Text[2];     // the text and its NUL; longer texts continue past the end
} STRING_RECORD, *PSTRING_RECORD;

static_assert(sizeof(STRING_RECORD) == 8);
static_assert(offsetof(STRING_RECORD, Length) == 0);
static_assert(offsetof(STRING_RECORD, RecordSize) == 2);
static_assert(offsetof(STRING_RECORD, Text) == 4);

// The record size for a text of TextBytes bytes.
constexpr ULONG TarvoStringRecordSize(ULONG TextBytes) {
    return (TextBytes + 8u + 7u) & ~7u;
}
static_assert(TarvoStringRecordSize(0) == 8);
static_assert(TarvoStringRecordSize(2) == 16);
static_assert(TarvoStringRecordSize(8) == 16);
static_assert(TarvoStringRecordSize(10) == 24);

// The self-relative security descriptor takes its length rounded up to 8.
constexpr ULONG TarvoSecurityDescriptorRoom(ULONG DescriptorBytes) {
    return (DescriptorBytes + 7u) & ~7u;
}

// The open reply (to IRP_MJ_CREATE): an EVENT_INFORMATION whose Result
// carries two 32-bit words, the flags at reply offset 16 and the outcome at
// 20; Context becomes the handle's context, whatever the status.
typedef struct _CREATE_REPLY_RESULT {
    ULONG Flags;       // TARVO_FLAG_DIRECTORY: the opened file is a directory; other bits ignored
    ULONG Information; // FILE_SUPERSEDED ... FILE_DOES_NOT_EXIST; the IRP's Information
} CREATE_REPLY_RESULT, *PCREATE_REPLY_RESULT;

static_assert(sizeof(CREATE_REPLY_RESULT) == sizeof(ULONGLONG));
static_assert(offsetof(CREATE_REPLY_RESULT, Flags) == 0);
static_assert(offsetof(CREATE_REPLY_RESULT, Information) == 4);

// Record offsets of the two words (Result is little-endian, so Flags is its
// low half and Information its high half).
#define TARVO_CREATE_REPLY_FLAGS_OFFSET 16u
#define TARVO_CREATE_REPLY_INFORMATION_OFFSET 20u

constexpr ULONG TarvoCreateReplyFlags(ULONGLONG Result) {
    return (ULONG)(Result & 0xFFFFFFFFu);
}
constexpr ULONG TarvoCreateReplyInformation(ULONGLONG Result) {
    return (ULONG)(Result >> 32);
}
constexpr ULONGLONG TarvoCreateReplyResult(ULONG Flags, ULONG Information) {
    return ((ULONGLONG)Information << 32) | Flags;
}

// Cleanup (IRP_MJ_CLEANUP) and close (IRP_MJ_CLOSE) requests are the
// 176-byte fixed part alone: the payload is all zero and no name is sent.
// The header's Context is the handle's context and its FileFlags the CCB's
// Flags (TARVO_FLAG_DELETE_ON_CLOSE, TARVO_FLAG_DIRECTORY, ...). A cleanup
// reply uses only Status and Context; a close has SerialNumber 0 and gets
// no reply.

// The read request (IRP_MJ_READ): the fixed part alone, whatever the read's
// size; the data travels in the reply (Buffer, BufferLength bytes, at most
// the length asked for), whose Result is the file position after the read.
// The header's Context is the handle's context; its FileFlags carry
// TARVO_FLAG_PAGING_IO, TARVO_FLAG_SYNCHRONOUS_IO and TARVO_FLAG_NO_CACHE
// as they apply.

typedef struct _READ_REQUEST_PAYLOAD {
    LONGLONG ByteOffset; // where the read starts
    ULONG BufferLength;  // bytes asked for
    UCHAR Zero[124];     // rest of the fixed part, all 0
} READ_REQUEST_PAYLOAD, *PREAD_REQUEST_PAYLOAD;

static_assert(sizeof(READ_REQUEST_PAYLOAD) == TARVO_REQUEST_PAYLOAD_SIZE);
static_assert(offsetof(READ_REQUEST_PAYLOAD, ByteOffset) == 0);
static_assert(offsetof(READ_REQUEST_PAYLOAD, BufferLength) == 8);

// The write request (IRP_MJ_WRITE): the fields below, then the data from
// record byte 66 (BufferOffset); the record is 176 + BufferLength bytes.
// A record that would be longer than 32768 bytes travels as a write notice
// instead: 176 bytes, the same first 66 bytes but Length 176 and
// RequestLength the full record's size, which the service fetches with
// IOCTL_FETCH_REQUEST by the notice's serial number. ByteOffset is
// FILE_WRITE_TO_END_OF_FILE (all ones) with TARVO_FLAG_WRITE_TO_END_OF_FILE
// for an append, and the current-position marker on a handle without
// synchronous I/O. The reply carries no data: BufferLength is the number of
// bytes written, Result the file position after the write.

#define TARVO_WRITE_DATA_OFFSET 66u
// Largest write that travels in one record: 32768 - 176 bytes.
#define TARVO_WRITE_INLINE_MAXIMUM (32768u - TARVO_REQUEST_FIXED_SIZE)

#pragma pack(push, 2)
typedef struct _WRITE_REQUEST_PAYLOAD {
    LONGLONG ByteOffset; // where the write starts (see above)
    ULONG BufferLength;  // data bytes
    ULONG BufferOffset;  // 66: the data's offset from the start of the record
    ULONG RequestLength; // 0 in a full record; the full record's size in a notice
    UCHAR Zero[6];       // 0
} WRITE_REQUEST_PAYLOAD, *PWRITE_REQUEST_PAYLOAD;
#pragma pack(pop)

static_assert(sizeof(WRITE_REQUEST_PAYLOAD) == TARVO_WRITE_DATA_OFFSET - TARVO_REQUEST_HEADER_SIZE);
static_assert(offsetof(WRITE_REQUEST_PAYLOAD, ByteOffset) == 0);
static_assert(offsetof(WRITE_REQUEST_PAYLOAD, BufferLength) == 8);
static_assert(offsetof(WRITE_REQUEST_PAYLOAD, BufferOffset) == 12);
static_assert(offsetof(WRITE_REQUEST_PAYLOAD, RequestLength) == 16);

// The volume query (IRP_MJ_QUERY_VOLUME_INFORMATION): the fixed part alone.
// The header's Context and FileFlags are the handle's when the query came
// on a file's handle, 0 for an open of the volume itself. The reply's
// Buffer holds the answer in the layout of the class (BufferLength bytes,
// at most the caller's BufferLength); its Context is not kept.

typedef struct _QUERY_VOLUME_REQUEST_PAYLOAD {
    ULONG FsInformationClass; // FileFsVolumeInformation, FileFsSizeInformation, ...
    ULONG BufferLength;       // the caller's buffer size
    UCHAR Zero[128];          // rest of the fixed part, all 0
} QUERY_VOLUME_REQUEST_PAYLOAD, *PQUERY_VOLUME_REQUEST_PAYLOAD;

static_assert(sizeof(QUERY_VOLUME_REQUEST_PAYLOAD) == TARVO_REQUEST_PAYLOAD_SIZE);
static_assert(offsetof(QUERY_VOLUME_REQUEST_PAYLOAD, FsInformationClass) == 0);
static_assert(offsetof(QUERY_VOLUME_REQUEST_PAYLOAD, BufferLength) == 4);

// The security query (IRP_MJ_QUERY_SECURITY): the fixed part alone; the
// header's Context is the handle's. The reply's Buffer is a self-relative
// descriptor of BufferLength bytes holding the parts SecurityInformation
// names; with STATUS_BUFFER_OVERFLOW, BufferLength is the size the caller's
// buffer would need (the record still covers that many bytes, which the
// driver does not read).

typedef struct _QUERY_SECURITY_REQUEST_PAYLOAD {
    ULONG SecurityInformation; // OWNER_SECURITY_INFORMATION, ...
    ULONG BufferLength;        // the caller's buffer size
    UCHAR Zero[128];           // rest of the fixed part, all 0
} QUERY_SECURITY_REQUEST_PAYLOAD, *PQUERY_SECURITY_REQUEST_PAYLOAD;

static_assert(sizeof(QUERY_SECURITY_REQUEST_PAYLOAD) == TARVO_REQUEST_PAYLOAD_SIZE);
static_assert(offsetof(QUERY_SECURITY_REQUEST_PAYLOAD, SecurityInformation) == 0);
static_assert(offsetof(QUERY_SECURITY_REQUEST_PAYLOAD, BufferLength) == 4);

// The security set (IRP_MJ_SET_SECURITY): the fields below, then the
// caller's self-relative descriptor byte for byte from record offset 60;
// the record is 179 + SecurityDescriptorLength bytes, at most 32768. The
// reply uses Status and Context only.

#define TARVO_SET_SECURITY_DESCRIPTOR_OFFSET 60u
// Bytes of a set-security record beyond its descriptor.
#define TARVO_SET_SECURITY_RECORD_EXTRA 179u

#pragma pack(push, 4)
typedef struct _SET_SECURITY_REQUEST_PAYLOAD {
    ULONG SecurityInformation;      // the parts the set replaces
    ULONG SecurityDescriptorLength; // bytes of the descriptor
    ULONG SecurityDescriptorOffset; // 60: from the start of the record
    UCHAR Zero[8];                  // 0
} SET_SECURITY_REQUEST_PAYLOAD, *PSET_SECURITY_REQUEST_PAYLOAD;
#pragma pack(pop)

static_assert(sizeof(SET_SECURITY_REQUEST_PAYLOAD) ==
              TARVO_SET_SECURITY_DESCRIPTOR_OFFSET - TARVO_REQUEST_HEADER_SIZE);
static_assert(offsetof(SET_SECURITY_REQUEST_PAYLOAD, SecurityInformation) == 0);
static_assert(offsetof(SET_SECURITY_REQUEST_PAYLOAD, SecurityDescriptorLength) == 4);
static_assert(offsetof(SET_SECURITY_REQUEST_PAYLOAD, SecurityDescriptorOffset) == 8);
// The flush request (IRP_MJ_FLUSH_BUFFERS): the fixed part alone, payload
// all zero; the header's Context is the handle's context and its FileFlags
// the CCB's Flags. The reply uses Status and Context (the handle's new
// context).

// The byte-range lock request (IRP_MJ_LOCK_CONTROL, sent only on mounts
// with TARVO_EVENT_LOCKS_IN_SERVICE): the fields below, then the FCB's name
// (FileNameLength bytes, not terminated); the record is 176 +
// FileNameLength bytes. The header's MinorFunction is IRP_MN_LOCK,
// IRP_MN_UNLOCK_SINGLE, IRP_MN_UNLOCK_ALL or IRP_MN_UNLOCK_ALL_BY_KEY, its
// Flags SL_FAIL_IMMEDIATELY and SL_EXCLUSIVE_LOCK, its Context the
// handle's context. The reply carries only a Status.

typedef struct _LOCK_REQUEST_PAYLOAD {
    LONGLONG ByteOffset;  // first byte of the range
    LONGLONG LockLength;  // bytes of the range; 0 when the request gave no length
    ULONG Key;            // the caller's key
    ULONG FileNameLength; // bytes of the name that follows at payload offset 24
} LOCK_REQUEST_PAYLOAD, *PLOCK_REQUEST_PAYLOAD;

static_assert(sizeof(LOCK_REQUEST_PAYLOAD) == 24);
static_assert(offsetof(LOCK_REQUEST_PAYLOAD, ByteOffset) == 0);
static_assert(offsetof(LOCK_REQUEST_PAYLOAD, LockLength) == 8);
static_assert(offsetof(LOCK_REQUEST_PAYLOAD, Key) == 16);
static_assert(offsetof(LOCK_REQUEST_PAYLOAD, FileNameLength) == 20);

// Payload offset of the name in a lock request.
#define TARVO_LOCK_NAME_OFFSET 24u

// The file-information query (IRP_MJ_QUERY_INFORMATION): the fixed part,
// plus for FileAllInformation the file's name, from payload offset 12 (not
// terminated; the record is 176 + FileNameLength bytes). The reply carries
// the class's record, as Windows lays it out, in Buffer (BufferLength bytes,
// at most the BufferLength asked for: a longer answer fails the query).

typedef struct _QUERY_INFORMATION_REQUEST_PAYLOAD {
    ULONG FileInformationClass; // FILE_INFORMATION_CLASS asked for
    ULONG BufferLength;         // bytes of the caller's buffer
    ULONG FileNameLength;       // FileAllInformation: bytes of the name that follows; else 0
    UCHAR FileName[124];        // FileAllInformation: the name, running on past the fixed part
} QUERY_INFORMATION_REQUEST_PAYLOAD, *PQUERY_INFORMATION_REQUEST_PAYLOAD;

static_assert(sizeof(QUERY_INFORMATION_REQUEST_PAYLOAD) == TARVO_REQUEST_PAYLOAD_SIZE);
static_assert(offsetof(QUERY_INFORMATION_REQUEST_PAYLOAD, FileInformationClass) == 0);
static_assert(offsetof(QUERY_INFORMATION_REQUEST_PAYLOAD, BufferLength) == 4);
static_assert(offsetof(QUERY_INFORMATION_REQUEST_PAYLOAD, FileNameLength) == 8);
static_assert(offsetof(QUERY_INFORMATION_REQUEST_PAYLOAD, FileName) == 12);

// The directory query (IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY):
// the fields below, then the handle's search pattern (the one of its first
// query, not terminated) from record byte 66; the record is 176 +
// SearchPatternLength bytes. The header's Flags carry SL_RESTART_SCAN,
// SL_RETURN_SINGLE_ENTRY and SL_INDEX_SPECIFIED, its FileFlags
// TARVO_FLAG_MATCH_ALL for a handle whose first query had no pattern. The
// reply carries the entries in the layout of FileInformationClass, chained
// by NextEntryOffset, at most BufferLength bytes of them, and in the low 32
// bits of Result the index the next query of the handle starts from.

#define TARVO_DIRECTORY_PATTERN_OFFSET 66u

#pragma pack(push, 2)
typedef struct _DIRECTORY_REQUEST_PAYLOAD {
    ULONG FileInformationClass; // the class the entries are laid out in
    ULONG FileIndex;            // where the listing starts
    ULONG BufferLength;         // the caller's buffer: the answer's limit
    ULONG Zero1;                // 0
    ULONG SearchPatternLength;  // pattern bytes; 0 without one
    ULONG SearchPatternOffset;  // 0: the pattern starts at record byte 66
    USHORT Zero2;               // 0
} DIRECTORY_REQUEST_PAYLOAD, *PDIRECTORY_REQUEST_PAYLOAD;
#pragma pack(pop)

static_assert(sizeof(DIRECTORY_REQUEST_PAYLOAD) ==
              TARVO_DIRECTORY_PATTERN_OFFSET - TARVO_REQUEST_HEADER_SIZE);
static_assert(offsetof(DIRECTORY_REQUEST_PAYLOAD, FileInformationClass) == 0);
static_assert(offsetof(DIRECTORY_REQUEST_PAYLOAD, FileIndex) == 4);
static_assert(offsetof(DIRECTORY_REQUEST_PAYLOAD, BufferLength) == 8);
static_assert(offsetof(DIRECTORY_REQUEST_PAYLOAD, SearchPatternLength) == 16);
static_assert(offsetof(DIRECTORY_REQUEST_PAYLOAD, SearchPatternOffset) == 20);

// The set-information request (IRP_MJ_SET_INFORMATION): the fields below,
// the FCB's name from record byte 56 (FileNameLength bytes and a NUL), then
// the information block from record byte 58 + FileNameLength (BufferOffset),
// BufferLength bytes long. For every class but a rename or link the block is
// a copy of the caller's record of the class; for FileRenameInformation and
// FileLinkInformation it is a SET_RENAME_BLOCK. The header's Context is the
// handle's context, its FileFlags the CCB's Flags and, for the memory
// manager's requests, TARVO_FLAG_PAGING_IO. The reply's BufferLength becomes the caller's
// Information; a rename's reply carries the file's new full name in Buffer
// (UTF-16, no terminator), a disposition's the service's verdict in the
// first byte of Result (nonzero: the file is deleted when its last handle
// goes).
typedef struct _SET_INFORMATION_REQUEST_PAYLOAD {
    ULONG FileInformationClass; // the class being set
    ULONG BufferLength;         // bytes of the information block
    ULONG BufferOffset;         // record offset of the information block: 58 + FileNameLength
    ULONG FileNameLength;       // bytes of the FCB's name, without its NUL
} SET_INFORMATION_REQUEST_PAYLOAD, *PSET_INFORMATION_REQUEST_PAYLOAD;

static_assert(offsetof(SET_INFORMATION_REQUEST_PAYLOAD, FileInformationClass) == 0);
static_assert(offsetof(SET_INFORMATION_REQUEST_PAYLOAD, BufferLength) == 4);
static_assert(offsetof(SET_INFORMATION_REQUEST_PAYLOAD, BufferOffset) == 8);
static_assert(offsetof(SET_INFORMATION_REQUEST_PAYLOAD, FileNameLength) == 12);
static_assert(sizeof(SET_INFORMATION_REQUEST_PAYLOAD) == 16);

// Record offset of the FCB's name in a set-information request.
#define TARVO_SET_INFORMATION_NAME_OFFSET 56u
// The information block follows the name and its NUL.
constexpr ULONG TarvoSetInformationBlockOffset(ULONG FileNameLength) {
    return TARVO_SET_INFORMATION_NAME_OFFSET + FileNameLength + 2u;
}

// The information block of a rename or link: the target name is the new
// name given by the caller (a bare name, meant in the file's own
// directory), or the full name from the volume root when the system opened
// the target's directory (then possibly with a doubled leading backslash,
// the directory's name and the new name joined by one).
typedef struct _SET_RENAME_BLOCK {
    UCHAR ReplaceIfExists; // nonzero: an existing file of the target name is replaced
    UCHAR Zero[3];         // 0
    ULONG FileNameLength;  // bytes of the target name that follows
    WCHAR FileName[1];     // the target name, not terminated
} SET_RENAME_BLOCK, *PSET_RENAME_BLOCK;

static_assert(offsetof(SET_RENAME_BLOCK, ReplaceIfExists) == 0);
static_assert(offsetof(SET_RENAME_BLOCK, FileNameLength) == 4);
static_assert(offsetof(SET_RENAME_BLOCK, FileName) == 8);
#define TARVO_SET_RENAME_BLOCK_HEADER 8u

// The unmount notice: a 176-byte request record whose header is zero except
// Length, queued for the service when the driver unmounts a volume by
// itself. Its payload names the volume: the tail of the volume's link from
// its last backslash ("\Volume{GUID}"), at most 63 characters and a NUL.
typedef struct _UNMOUNT_NOTICE {
    ULONG Length;                                                // 176
    UCHAR ZeroHeader[TARVO_REQUEST_HEADER_SIZE - sizeof(ULONG)]; // all 0
    WCHAR DeviceName[TARVO_DEVICE_NAME_CHARS];                   // "\Volume{GUID}", NUL-terminated
    UCHAR Unused[TARVO_REQUEST_FIXED_SIZE - TARVO_REQUEST_HEADER_SIZE -
                 TARVO_DEVICE_NAME_CHARS * sizeof(WCHAR)];
} UNMOUNT_NOTICE, *PUNMOUNT_NOTICE;

static_assert(sizeof(UNMOUNT_NOTICE) == TARVO_REQUEST_FIXED_SIZE);
static_assert(offsetof(UNMOUNT_NOTICE, DeviceName) == TARVO_REQUEST_HEADER_SIZE);

// ---------------------------------------------------------------------------
// Reply records (EVENT_INFORMATION), sent with IOCTL_EVENT_REPLY, one or,
// with batching, several in ascending SerialNumber order. A record occupies
// max(48, 40 + BufferLength) bytes, except that a reply to a WRITE and a
// reply with STATUS_BUFFER_OVERFLOW occupy exactly 48.

#define TARVO_REPLY_HEADER_SIZE 40u
#define TARVO_REPLY_MINIMUM_SIZE 48u

typedef struct _EVENT_INFORMATION {
    ULONG SerialNumber; // the request being answered
    NTSTATUS Status;    // outcome; becomes the IRP's status
    ULONGLONG Reserved; // not read by the driver
    ULONGLONG Result;   // operation-specific (file position, file index, ...)
    ULONGLONG Context;  // new context for the handle
    ULONG BufferLength; // valid bytes in Buffer
    UCHAR Buffer[8];    // operation data; longer records continue past the end
} EVENT_INFORMATION, *PEVENT_INFORMATION;

static_assert(sizeof(EVENT_INFORMATION) == TARVO_REPLY_MINIMUM_SIZE);
static_assert(offsetof(EVENT_INFORMATION, SerialNumber) == 0);
static_assert(offsetof(EVENT_INFORMATION, Status) == 4);
static_assert(offsetof(EVENT_INFORMATION, Reserved) == 8);
static_assert(offsetof(EVENT_INFORMATION, Result) == 16);
static_assert(offsetof(EVENT_INFORMATION, Context) == 24);
static_assert(offsetof(EVENT_INFORMATION, BufferLength) == 32);
static_assert(offsetof(EVENT_INFORMATION, Buffer) == 36);
static_assert(offsetof(EVENT_INFORMATION, Result) + offsetof(CREATE_REPLY_RESULT, Flags) ==
              TARVO_CREATE_REPLY_FLAGS_OFFSET);
static_assert(offsetof(EVENT_INFORMATION, Result) + offsetof(CREATE_REPLY_RESULT, Information) ==
              TARVO_CREATE_REPLY_INFORMATION_OFFSET);

// ---------------------------------------------------------------------------
// Volume metrics (IOCTL_GET_VOLUME_METRICS): seven 64-bit counters, each a
// copy of the VCB counter of the same name, in this order, 56 bytes.

typedef struct _VOLUME_METRICS_RESULT {
    ULONGLONG AgingRunsMetric;         // runs of the FCB garbage collector's aging
    ULONGLONG GarbagePassesMetric;     // passes over the garbage list by those runs
    ULONGLONG ForcedCollectionsMetric; // forced deletions of the whole garbage list
    ULONGLONG FcbsAllocatedMetric;     // FCBs created
    ULONGLONG FcbsDeletedMetric;       // FCBs deleted
    ULONGLONG FcbsReusedMetric;        // FCBs taken back from the garbage list
    ULONGLONG OversizedRequestsMetric; // requests refused for a record too large
} VOLUME_METRICS_RESULT, *PVOLUME_METRICS_RESULT;

static_assert(sizeof(VOLUME_METRICS_RESULT) == 56);
static_assert(offsetof(VOLUME_METRICS_RESULT, AgingRunsMetric) == 0);
static_assert(offsetof(VOLUME_METRICS_RESULT, GarbagePassesMetric) == 8);
static_assert(offsetof(VOLUME_METRICS_RESULT, ForcedCollectionsMetric) == 16);
static_assert(offsetof(VOLUME_METRICS_RESULT, FcbsAllocatedMetric) == 24);
static_assert(offsetof(VOLUME_METRICS_RESULT, FcbsDeletedMetric) == 32);
static_assert(offsetof(VOLUME_METRICS_RESULT, FcbsReusedMetric) == 40);
static_assert(offsetof(VOLUME_METRICS_RESULT, OversizedRequestsMetric) == 48);

// ---------------------------------------------------------------------------
// Change report (FSCTL_NOTIFY_PATH input). No padding between fields; the
// input must be at least 12 bytes and at least 10 + Length bytes.

typedef struct _NOTIFY_PATH_RECORD {
    ULONG FilterMatch; // FILE_NOTIFY_CHANGE_... bits of the change
    ULONG Action;      // FILE_ACTION_... code of the change
    USHORT Length;     // bytes of Path
    WCHAR Path[1];     // from the volume root with a leading backslash, not terminated
} NOTIFY_PATH_RECORD, *PNOTIFY_PATH_RECORD;

#define TARVO_NOTIFY_PATH_MINIMUM_SIZE 12u

static_assert(sizeof(NOTIFY_PATH_RECORD) == TARVO_NOTIFY_PATH_MINIMUM_SIZE);
static_assert(offsetof(NOTIFY_PATH_RECORD, FilterMatch) == 0);
static_assert(offsetof(NOTIFY_PATH_RECORD, Action) == 4);
static_assert(offsetof(NOTIFY_PATH_RECORD, Length) == 8);
static_assert(offsetof(NOTIFY_PATH_RECORD, Path) == 10);
