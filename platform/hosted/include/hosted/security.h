// The hosted kernel's security: security descriptor language strings turned
// into self-relative descriptors, the token (a list of SIDs) each process
// carries, and the access check that opens of secured objects go through.
//
// Default tokens: the system process holds {SY, BA, WD, AU}; a user process
// {its own user SID, BU, WD, AU}. SetProcessToken replaces a process's token
// (e.g. add BA for an administrator, or {user, RC} for a restricted one).
#pragma once

#include <string>
#include <vector>

#include "platform/ke.h"
#include "platform/se.h"

namespace hosted::se {

// A SID in its binary form (SID layout of se.h).
using Sid = std::vector<UCHAR>;

// "S-1-5-18" or a two-letter alias (SY BA BU WD RC AU LS NS...) → Sid.
// FALSE for anything else.
bool SidFromString(const std::u16string& Text, Sid& Out);
// "S-1-5-18" form of a binary SID ("" when it is malformed).
std::string SidToString(const void* Sid, size_t Length);

// Parses a descriptor string ("O:BAG:SYD:P(A;;GA;;;SY)(D;;GW;;;WD)...") into
// a self-relative descriptor allocated from paged pool (tag "SeSd") with
// ExAllocatePoolWithTag; free it with FreeDescriptor. Supported: O:, G:, D:
// with the P and AI flags, A and D ACEs with the CI OI NP IO ID flags, rights
// as two-letter codes (GA GR GW GX, FA FR FW FX, KA KR KW KX, SD RC WD WO) or
// 0x hex masks, SIDs as aliases or S-1-... literals. Anything malformed:
// STATUS_INVALID_PARAMETER and *Descriptor untouched.
NTSTATUS DescriptorFromString(PCUNICODE_STRING Text, PSECURITY_DESCRIPTOR* Descriptor,
                              ULONG* Length);
void FreeDescriptor(PSECURITY_DESCRIPTOR Descriptor);

// Tokens. A process without an explicit token gets its default on first use.
void SetProcessToken(PEPROCESS Process, const std::vector<Sid>& Sids);
std::vector<Sid> ProcessToken(PEPROCESS Process);
// The token back to its default.
void ResetProcessToken(PEPROCESS Process);
// Well-known token pieces for tests: the user SID given to user processes.
Sid UserSid(PEPROCESS Process);

// Checks DesiredAccess of Process against the descriptor's DACL. Generic
// rights are mapped through Mapping first; MAXIMUM_ALLOWED asks for every
// right the DACL allows. Deny ACEs take effect in their order. No DACL at
// all grants everything; an empty DACL grants nothing. Returns STATUS_SUCCESS
// with *Granted, or STATUS_ACCESS_DENIED (*Granted = 0).
NTSTATUS AccessCheck(PSECURITY_DESCRIPTOR Descriptor, PEPROCESS Process, ACCESS_MASK DesiredAccess,
                     const GENERIC_MAPPING& Mapping, ACCESS_MASK* Granted);

// Captures a creator's descriptor (absolute or self-relative, read as
// valid memory) into a self-relative copy from paged pool, freed with
// FreeDescriptor. STATUS_INVALID_SECURITY_DESCR when it is malformed.
NTSTATUS CaptureDescriptor(PSECURITY_DESCRIPTOR Descriptor, PSECURITY_DESCRIPTOR* Captured);

// ACCESS_STATE.Flags for an open by Process: everyone may traverse; a token
// with the system SID (SY) holds the backup and restore privileges too.
ULONG AccessStateFlags(PEPROCESS Process);

} // namespace hosted::se
