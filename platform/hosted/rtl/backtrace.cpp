// RtlCaptureStackBackTrace of rtl.h: return addresses of the caller's stack,
// which the driver prints to say where a bad release came from.
#include <execinfo.h>

#include <algorithm>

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
    // The caller's frames start at the return address into it. Above it
    // stand this routine and, in sanitizer builds, the runtime's own frame
    // around backtrace: look for it rather than assume one frame.
    constexpr int Above = 4;
    void* caller = __builtin_return_address(0);
    void* frames[MaxFrames + Above];
    int total = backtrace(frames, static_cast<int>(FramesToSkip + FramesToCapture + Above));
    int first = 1;
    for (int i = 0; i < Above && i < total; i++) {
        if (frames[i] == caller) {
            first = i;
            break;
        }
    }
    int end = std::min(total, first + static_cast<int>(FramesToSkip + FramesToCapture));
    ULONG hash = 0;
    USHORT captured = 0;
    for (int i = first + static_cast<int>(FramesToSkip); i < end; i++) {
        BackTrace[captured++] = frames[i];
        hash += static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(frames[i]));
    }
    if (BackTraceHash != nullptr) {
        *BackTraceHash = hash;
    }
    return captured;
}
