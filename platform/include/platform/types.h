// Basic kernel types with the widths of 64-bit Windows, the doubly linked list
// helpers and counted strings. Every other platform header and all driver
// code build on these; nothing here depends on the hosted kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#define NTAPI
#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(p) ((void)(p))

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;
typedef CHAR* PSTR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
// A wide string literal of the driver: WCHAR is char16_t here, so the
// literal is u"..."; the Windows variant of this header spells it L"...".
// Driver code writes TARVO_WIDE("text") and never a prefix of its own.
#define TARVO_WIDE(s) u##s
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
// 32 bits by way of uint32_t, because unsigned long is 64 bits on many 64-bit hosts and would
// change every record built from these types.
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef ULONG64* PULONG64;
typedef uint64_t ULONG_PTR;
typedef int64_t LONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T* PSIZE_T;
// One byte wide, so a cast from a wider integer keeps only the low 8 bits: (BOOLEAN)0x100 is
// FALSE. Compare a flag test with 0 before storing it here.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef CHAR KPROCESSOR_MODE;
typedef CHAR CCHAR;

#define TRUE 1
#define FALSE 0

#define KernelMode 0
#define UserMode 1

// Tests the sign bit, so informational codes pass as well and warnings do not:
// STATUS_BUFFER_OVERFLOW (0x80000005) is negative as an NTSTATUS and counts as no success.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The severity is the top two bits. The cast to ULONG makes the shift bring in zeros; shifting a
// negative NTSTATUS would smear the sign and never give 2 or 3.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back from a field to the record around it, which is how a list link leads to its owner.
// Nothing is checked: a list head or a null address passed here yields a pointer to no record.
#define CONTAINING_RECORD(address, type, field)                                                    \
    ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

#define MAXULONG 0xFFFFFFFFu
#define MAXUSHORT 0xFFFFu
#define MAXLONG 0x7FFFFFFF

// Both views share the same 8 bytes, with the low half first as on a little-endian machine.
// HighPart is signed to carry the sign: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart
// -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminating NUL
    USHORT MaximumLength; // bytes of Buffer
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
// Two 2-byte lengths, 4 bytes of padding and an 8-byte pointer; a build with 32-bit pointers stops
// here.
static_assert(sizeof(UNICODE_STRING) == 16, "UNICODE_STRING is 16 bytes");

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

// Builds a counted string over a literal: RTL_CONSTANT_STRING(TARVO_WIDE("\\Device\\X")).
#define RTL_CONSTANT_STRING(s)                                                                     \
    {(USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s)}

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// An empty list is a head that points to itself, so the links are never null and the helpers below
// need no null checks. A head must pass through here before any of them sees it. None of them
// locks; callers serialise access.
inline void InitializeListHead(PLIST_ENTRY Head) { Head->Flink = Head->Blink = Head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* Head) { return Head->Flink == Head; }

// Returns TRUE when both neighbours are the same node, which means that only the head is left. The
// entry's own links stay as they were, so removing it a second time would write into neighbours
// that may have moved on.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}

// On an empty list this returns Head itself, not null; check IsListEmpty first, or
// CONTAINING_RECORD will be applied to the head.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY Head) {
    PLIST_ENTRY Entry = Head->Flink;
    RemoveEntryList(Entry);
    return Entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY Head) {
    PLIST_ENTRY Entry = Head->Blink;
    RemoveEntryList(Entry);
    return Entry;
}

// With an empty list Blink is Head, so the write to Blink->Flink sets Head->Flink too and no
// special case is needed. Paired with RemoveHeadList this gives first in, first out.
inline void InsertTailList(PLIST_ENTRY Head, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = Head->Blink;
    Entry->Flink = Head;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    Head->Blink = Entry;
}

inline void InsertHeadList(PLIST_ENTRY Head, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Head->Flink;
    Entry->Flink = Flink;
    Entry->Blink = Head;
    Flink->Blink = Entry;
    Head->Flink = Entry;
}

inline void PushEntryList(PSINGLE_LIST_ENTRY Head, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = Head->Next;
    Head->Next = Entry;
}

// Unlike the doubly linked removals, an empty list gives null here. The list ends in a null Next,
// so the head must start with one.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY Head) {
    PSINGLE_LIST_ENTRY First = Head->Next;
    if (First != nullptr) {
        Head->Next = First->Next;
    }
    return First;
}
