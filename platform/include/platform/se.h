// Security: identifiers (SIDs), access-control lists, self-relative security
// descriptors, the subject context and access state of an open, generic
// mappings, and the calls the driver makes to build and measure descriptors.
// The hosted kernel's side (language strings, tokens, access checks) is in
// hosted/security.h.
#pragma once

#include <cstddef>

#include "platform/ex.h"
#include "platform/ntstatus.h"
#include "platform/ob.h"
#include "platform/types.h"

typedef PVOID PSECURITY_DESCRIPTOR;
typedef PVOID PACCESS_TOKEN;
typedef PVOID PSID;

typedef struct _LUID {
    ULONG LowPart;
    LONG HighPart;
} LUID, *PLUID;

// Security identifier: S-Revision-Authority-SubAuthority...
typedef struct _SID_IDENTIFIER_AUTHORITY {
    UCHAR Value[6]; // big-endian 48-bit authority
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE (8 + SID_MAX_SUB_AUTHORITIES * 4)

typedef struct _SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[1]; // SubAuthorityCount entries
} SID;
static_assert(offsetof(SID, IdentifierAuthority) == 2, "SID layout");
static_assert(offsetof(SID, SubAuthority) == 8, "SID layout");
static_assert(sizeof(SID) == 12, "SID is 12 bytes with one sub-authority");

// Access-control list: a header followed by AceCount ACEs.
#define ACL_REVISION 2
#define ACL_REVISION_DS 4

typedef struct _ACL {
    UCHAR AclRevision;
    UCHAR Sbz1;
    USHORT AclSize; // bytes, header and ACEs
    USHORT AceCount;
    USHORT Sbz2;
} ACL, *PACL;
static_assert(sizeof(ACL) == 8, "ACL is 8 bytes");

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2

// ACE flags.
#define OBJECT_INHERIT_ACE 0x1
#define CONTAINER_INHERIT_ACE 0x2
#define NO_PROPAGATE_INHERIT_ACE 0x4
#define INHERIT_ONLY_ACE 0x8
#define INHERITED_ACE 0x10
#define VALID_INHERIT_FLAGS 0x1F

typedef struct _ACE_HEADER {
    UCHAR AceType;
    UCHAR AceFlags;
    USHORT AceSize; // bytes, header, mask and SID
} ACE_HEADER, *PACE_HEADER;
static_assert(sizeof(ACE_HEADER) == 4, "ACE_HEADER is 4 bytes");

// Allowed and denied ACEs share one layout: the SID starts at SidStart.
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    ULONG SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;
typedef ACCESS_ALLOWED_ACE ACCESS_DENIED_ACE;
typedef ACCESS_ALLOWED_ACE* PACCESS_DENIED_ACE;
static_assert(offsetof(ACCESS_ALLOWED_ACE, Mask) == 4, "ACE layout");
static_assert(offsetof(ACCESS_ALLOWED_ACE, SidStart) == 8, "ACE layout");
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12, "ACCESS_ALLOWED_ACE is 12 bytes");

// Security descriptors.
#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH 40

typedef USHORT SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_SELF_RELATIVE 0x8000

// Self-relative form: one block, the parts found by offsets from its start
// (0 = absent).
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    UCHAR Revision;
    UCHAR Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control; // SE_SELF_RELATIVE set
    ULONG Owner;
    ULONG Group;
    ULONG Sacl;
    ULONG Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Control) == 2, "descriptor layout");
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner) == 4, "descriptor layout");
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group) == 8, "descriptor layout");
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Sacl) == 12, "descriptor layout");
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl) == 16, "descriptor layout");
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20, "relative descriptor is 20 bytes");

// Absolute form: the parts by pointer.
typedef struct _SECURITY_DESCRIPTOR {
    UCHAR Revision;
    UCHAR Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40, "absolute descriptor is 40 bytes");

// Which parts of a descriptor a query or set names.
typedef ULONG SECURITY_INFORMATION, *PSECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001L
#define GROUP_SECURITY_INFORMATION 0x00000002L
#define DACL_SECURITY_INFORMATION 0x00000004L
#define SACL_SECURITY_INFORMATION 0x00000008L
#define LABEL_SECURITY_INFORMATION 0x00000010L
#define ATTRIBUTE_SECURITY_INFORMATION 0x00000020L
#define SCOPE_SECURITY_INFORMATION 0x00000040L
#define PROCESS_TRUST_LABEL_SECURITY_INFORMATION 0x00000080L
#define BACKUP_SECURITY_INFORMATION 0x00010000L
#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000L
#define PROTECTED_SACL_SECURITY_INFORMATION 0x40000000L
#define UNPROTECTED_DACL_SECURITY_INFORMATION 0x20000000L
#define UNPROTECTED_SACL_SECURITY_INFORMATION 0x10000000L

// What each generic right means for one kind of object.
typedef struct _GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

// Replaces generic rights in *AccessMask by the mapping's specific rights.
void RtlMapGenericMask(PACCESS_MASK AccessMask, const GENERIC_MAPPING* GenericMapping);

// Privileges carried by an access state.
typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    ULONG Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12, "LUID_AND_ATTRIBUTES is 12 bytes");

#define INITIAL_PRIVILEGE_COUNT 3
typedef struct _INITIAL_PRIVILEGE_SET {
    ULONG PrivilegeCount;
    ULONG Control;
    LUID_AND_ATTRIBUTES Privilege[INITIAL_PRIVILEGE_COUNT];
} INITIAL_PRIVILEGE_SET, *PINITIAL_PRIVILEGE_SET;

typedef struct _PRIVILEGE_SET {
    ULONG PrivilegeCount;
    ULONG Control;
    LUID_AND_ATTRIBUTES Privilege[1];
} PRIVILEGE_SET, *PPRIVILEGE_SET;

typedef enum _SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL;

// Who asks: the tokens of the requesting thread and process. In the hosted
// kernel PrimaryToken is the requesting process (PEPROCESS).
typedef struct _SECURITY_SUBJECT_CONTEXT {
    PACCESS_TOKEN ClientToken;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    PACCESS_TOKEN PrimaryToken;
    PVOID ProcessAuditId;
} SECURITY_SUBJECT_CONTEXT, *PSECURITY_SUBJECT_CONTEXT;
static_assert(sizeof(SECURITY_SUBJECT_CONTEXT) == 32, "SECURITY_SUBJECT_CONTEXT is 32 bytes");

// ACCESS_STATE.Flags: what the subject's token allows beyond its access.
#define TOKEN_HAS_TRAVERSE_PRIVILEGE 0x0001
#define TOKEN_HAS_BACKUP_PRIVILEGE 0x0002
#define TOKEN_HAS_RESTORE_PRIVILEGE 0x0004
#define TOKEN_WRITE_RESTRICTED 0x0008
#define TOKEN_IS_RESTRICTED 0x0010
#define TOKEN_SESSION_NOT_REFERENCED 0x0020
#define TOKEN_SANDBOX_INERT 0x0040
#define TOKEN_HAS_IMPERSONATE_PRIVILEGE 0x0080
#define SE_BACKUP_PRIVILEGES_CHECKED 0x0100

// State of an open's access check, handed to the file system with the
// create request.
typedef struct _ACCESS_STATE {
    LUID OperationID;
    BOOLEAN SecurityEvaluated;
    BOOLEAN GenerateAudit;
    BOOLEAN GenerateOnClose;
    BOOLEAN PrivilegesAllocated;
    ULONG Flags;
    ACCESS_MASK RemainingDesiredAccess;
    ACCESS_MASK PreviouslyGrantedAccess;
    ACCESS_MASK OriginalDesiredAccess;
    SECURITY_SUBJECT_CONTEXT SubjectSecurityContext;
    PSECURITY_DESCRIPTOR SecurityDescriptor; // the creator's explicit descriptor, or NULL
    PVOID AuxData;
    union {
        INITIAL_PRIVILEGE_SET InitialPrivilegeSet;
        PRIVILEGE_SET PrivilegeSet;
    } Privileges;
    BOOLEAN AuditPrivileges;
    UNICODE_STRING ObjectName;
    UNICODE_STRING ObjectTypeName;
} ACCESS_STATE, *PACCESS_STATE;
static_assert(offsetof(ACCESS_STATE, Flags) == 12, "ACCESS_STATE layout");
static_assert(offsetof(ACCESS_STATE, RemainingDesiredAccess) == 16, "ACCESS_STATE layout");
static_assert(offsetof(ACCESS_STATE, SubjectSecurityContext) == 32, "ACCESS_STATE layout");
static_assert(offsetof(ACCESS_STATE, SecurityDescriptor) == 64, "ACCESS_STATE layout");
static_assert(offsetof(ACCESS_STATE, Privileges) == 80, "ACCESS_STATE layout");
static_assert(offsetof(ACCESS_STATE, AuditPrivileges) == 124, "ACCESS_STATE layout");
static_assert(offsetof(ACCESS_STATE, ObjectName) == 128, "ACCESS_STATE layout");
static_assert(offsetof(ACCESS_STATE, ObjectTypeName) == 144, "ACCESS_STATE layout");
static_assert(sizeof(ACCESS_STATE) == 160, "ACCESS_STATE is 160 bytes");

// Bytes of a self-relative descriptor, from its header to the end of its
// last part.
ULONG RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor);
// TRUE when the Length bytes at SecurityDescriptorInput are a well-formed
// self-relative descriptor that holds the parts RequiredInformation names
// (owner, group, DACL, SACL): every offset and size inside the buffer,
// every ACL and SID consistent.
BOOLEAN RtlValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptorInput,
                                           ULONG SecurityDescriptorLength,
                                           SECURITY_INFORMATION RequiredInformation);
// TRUE when the descriptor (absolute or self-relative, in kernel memory,
// its length unknown) has the current revision and well-formed parts: every
// SID and ACL consistent, no part of a self-relative one inside its header.
BOOLEAN RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor);
BOOLEAN RtlValidSid(PSID Sid);
ULONG RtlLengthSid(PSID Sid);
BOOLEAN RtlEqualSid(PSID Sid1, PSID Sid2);

// Builds the descriptor of a new object: the explicit descriptor's parts,
// with owner and group defaulted from the subject's token where missing,
// generic rights mapped through GenericMapping. The result is self-relative,
// from pool of PoolType, and is released with SeDeassignSecurity.
NTSTATUS SeAssignSecurity(PSECURITY_DESCRIPTOR ParentDescriptor,
                          PSECURITY_DESCRIPTOR ExplicitDescriptor,
                          PSECURITY_DESCRIPTOR* NewDescriptor, BOOLEAN IsDirectoryObject,
                          PSECURITY_SUBJECT_CONTEXT SubjectContext, PGENERIC_MAPPING GenericMapping,
                          POOL_TYPE PoolType);
NTSTATUS SeDeassignSecurity(PSECURITY_DESCRIPTOR* SecurityDescriptor);

// Captures the calling thread's subject context (the hosted kernel: its
// process) and lets it go again.
void SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext);
void SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext);
