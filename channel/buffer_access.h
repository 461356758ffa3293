// Input and output buffers of requests the driver answers itself (device
// and file-system controls, some information classes, volume queries):
// picking the right buffer for the major function and transfer method,
// probing user-mode buffers, and building an answer piece by piece while
// Irp->IoStatus.Information stays the number of bytes written so far.
#pragma once

#include "core/control_blocks.h"

// The request's input buffer, probed for reading when it is a user-mode
// pointer; NULL when there is none or the probe fails.
PVOID TarvoGetInputBuffer(PIRP Irp);
// InputBufferLength of the two control majors, 0 for every other.
ULONG TarvoGetInputLength(PIRP Irp);
// The request's output buffer, probed for writing when it is the caller's
// user-mode buffer; NULL when there is none, it cannot be mapped or the
// probe fails.
PVOID TarvoGetOutputBuffer(PIRP Irp);
// The output length of the query majors, the control majors and
// QUERY_SECURITY; 0 for every other.
ULONG TarvoGetOutputLength(PIRP Irp);

// Zeroes the first Size bytes of the output buffer and makes them the whole
// answer (Information = Size). When the buffer is shorter, returns NULL with
// Information = Size if Report is set (the size needed), else 0.
PVOID TarvoPrepareOutput(PIRP Irp, ULONG Size, BOOLEAN Report);
// Appends Count zero bytes to the answer. FALSE when they do not fit (with
// Report, Information then tells the size needed).
BOOLEAN TarvoAppendZeroes(PIRP Irp, ULONG Count, BOOLEAN Report);
// Copies String to Destination, which must lie within the answer so far,
// growing the answer as needed. Without Partial nothing is copied unless
// all of it fits; with Partial as many whole characters as fit are copied.
// TRUE only when the whole string was copied.
BOOLEAN TarvoAppendString(PIRP Irp, PVOID Destination, PCUNICODE_STRING String, BOOLEAN Report,
                          BOOLEAN Partial);
