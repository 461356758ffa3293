// RtlCaptureStackBackTrace of rtl.h: return addresses of the caller's stack,
// which the driver prints to say where a bad release came from.
#include <execinfo.h>

#include "platform/rtl.h"

namespace {
// Windows refuses a skip plus capture of 63 frames or more.
constexpr ULONG MaxFrames = 63;
} // namespace

USHORT RtlCaptureStackBackTrace(ULONG FramesToSkip, ULONG FramesToCapture, PVOID* BackTrace,
                                PULONG BackTraceHash) {
    if (BackTrace == nullptr || FramesToSkip >= MaxFrames ||
        FramesToCapture >= MaxFrames - FramesToSkip) {
        return 0;
    }
    // One more frame: this routine itself.
    void* frames[MaxFrames + 1];
    int total = backtrace(frames, static_cast<int>(FramesToSkip + FramesToCapture + 1));
    ULONG hash = 0;
    USHORT captured = 0;
    for (int i = static_cast<int>(FramesToSkip) + 1; i < total; i++) {
        BackTrace[captured++] = frames[i];
        hash += static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(frames[i]));
    }
    if (BackTraceHash != nullptr) {
        *BackTraceHash = hash;
    }
    return captured;
}
