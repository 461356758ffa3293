// Run-time library: counted strings, GUID text, the reported Windows version,
// stack capture, memory helpers, and the bounded printf-style formatters the
// logging code builds its messages with. The hosted kernel implements these
// in platform/hosted/rtl.
#pragma once

#include <cstdarg>
#include <cstring>

#include "platform/ntstatus.h"
#include "platform/types.h"

// Memory helpers.
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// Count of leading bytes that match.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

// Counted strings. Lengths are in bytes; Buffer need not be NUL-terminated.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
// Copies as much of Source as fits Destination's MaximumLength; NUL-terminates
// when room remains. A NULL Source gives an empty Destination.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                               BOOLEAN CaseInSensitive);
// STATUS_BUFFER_TOO_SMALL (Destination unchanged) when the text does not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
// Upper-cases Source into Destination (allocated from pool when
// AllocateDestinationString, to be freed with RtlFreeUnicodeString).
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString);
// Frees a Buffer allocated by the run-time library (RtlStringFromGUID,
// RtlUpcaseUnicodeString) and empties the string.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

// GUID text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex. The
// buffer comes from paged pool with tag "Ustr", as every string buffer the
// run-time library allocates, and is released with RtlFreeUnicodeString.
NTSTATUS RtlStringFromGUID(const GUID& Guid, PUNICODE_STRING GuidString);
// STATUS_INVALID_PARAMETER for anything but the braced form above (either case).
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid);

// Version of the running system.
typedef struct _OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276, "RTL_OSVERSIONINFOW is 276 bytes");

#define VER_PLATFORM_WIN32_NT 2

// STATUS_INVALID_PARAMETER when dwOSVersionInfoSize is not the record's size.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);

// Versions for RtlIsNtDdiVersionAvailable: major in the top byte, minor in
// the next, the service pack or release in the low word.
#define NTDDI_WIN7 0x06010000u
#define NTDDI_WIN8 0x06020000u
#define NTDDI_WINBLUE 0x06030000u
#define NTDDI_WIN10 0x0A000000u
#define NTDDI_WIN10_TH2 0x0A000001u
#define NTDDI_WIN10_RS1 0x0A000002u
#define NTDDI_WIN10_RS2 0x0A000003u
#define NTDDI_WIN10_RS3 0x0A000004u
#define NTDDI_WIN10_RS4 0x0A000005u
#define NTDDI_WIN10_RS5 0x0A000006u
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);

// Captures up to FramesToCapture return addresses of the caller's stack
// after skipping FramesToSkip; returns the count captured.
USHORT RtlCaptureStackBackTrace(ULONG FramesToSkip, ULONG FramesToCapture, PVOID* BackTrace,
                                PULONG BackTraceHash);

// Bounded formatters. Conventions of the wide form: %s and %ws wide text, %wZ
// a PUNICODE_STRING, %S and %hs 8-bit text, %Z a PANSI_STRING, %c wide and
// %C 8-bit characters, integers with h, l, ll, I32, I64 and z sizes, %p as 16
// hex digits. The 8-bit form swaps the default: %s and %hs 8-bit, %S and %ws
// wide text, %c 8-bit and %C wide characters.
//
// Both write at most Count characters and return the number written; when
// the output does not fit, the buffer is filled to Count without a NUL and
// -1 is returned. Output of exactly Count characters returns Count, no NUL.
// NULL strings print "(null)"; counted strings are never read past Length.
int _vsnwprintf(WCHAR* Buffer, SIZE_T Count, const WCHAR* Format, va_list Arguments);
int _snwprintf(WCHAR* Buffer, SIZE_T Count, const WCHAR* Format, ...);
int _vsnprintf(CHAR* Buffer, SIZE_T Count, const CHAR* Format, va_list Arguments);
int _snprintf(CHAR* Buffer, SIZE_T Count, const CHAR* Format, ...);
