// The real kernel headers, included once for every platform header of the
// Windows variant. Driver code includes "platform/io.h" and the like as on
// the hosted build; here each of those is a thin file that lands on this
// one, so that the driver compiles against the kernel's own declarations.
#pragma once

// mingw's intrin.h and its wdm.h both define these two intrinsics; let
// wdm.h's definitions stand alone so that the pair compiles as C++.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include <ntifs.h>

#include <ntddk.h>

#include <mountdev.h>
#include <mountmgr.h>
#include <ntdddisk.h>
#include <ntddvol.h>
#include <wdmsec.h>

#include "platform/compat.h"
#include "platform/guard.h"

// A wide string literal of the driver: WCHAR is wchar_t on Windows.
#define TARVO_WIDE(s) L##s
