// Kernel debugger output. DbgPrint and DbgPrintEx format 8-bit text with the
// _vsnprintf conventions (see rtl.h); the hosted kernel keeps every line for
// tests and tools (hosted/debugger.h).
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_DEFAULT_ID 101

#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

// Longest line kept; longer output is cut there.
#define DBG_PRINT_MAXIMUM_LENGTH 512

ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
