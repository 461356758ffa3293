// Exception guards on Windows: the kernel's structured exception handling.
// The driver writes the same SEH_* macros as on the hosted build (see the
// hosted guard.h for the rules); here they are the compiler's own
// __try/__except/__finally, and GetExceptionCode(), GetExceptionInformation()
// and AbnormalTermination() are the compiler's intrinsics.
//
// mingw's g++, which the Windows compile check uses, has no SEH keywords.
// For that check only, the guards become plain blocks: the guarded body and
// the finally block run in sequence, the filter and the handler are compiled
// (so their types are checked) but never run, and the intrinsics are
// constants. Objects built that way check the interface, not behaviour.
#pragma once

#include "platform/kernel.h"

#if defined(_MSC_VER)

#define SEH_TRY                                                                                    \
    __try {                                                                                        \
        do

#define SEH_EXCEPT(filter)                                                                         \
    while (0)                                                                                      \
        ;                                                                                          \
    }                                                                                              \
    __except (filter) {

#define SEH_END }

#define SEH_TRY_FINALLY                                                                            \
    __try {                                                                                        \
        do

#define SEH_FINALLY                                                                                \
    while (0)                                                                                      \
        ;                                                                                          \
    }                                                                                              \
    __finally {

#define SEH_END_FINALLY }

#else // compile check with a compiler without SEH: plain blocks

// The intrinsics stand for names that exist only where the compiler allows
// the intrinsic: GetExceptionInformation() in the filter, GetExceptionCode()
// in the filter and the handler, AbnormalTermination() in the finally
// block. A use elsewhere fails to compile here, as it does with SEH.
#undef GetExceptionCode
#undef GetExceptionInformation
#undef AbnormalTermination
#define GetExceptionCode() (seh_exception_code_)
#define GetExceptionInformation() (seh_exception_pointers_)
#define AbnormalTermination() (seh_abnormal_termination_)

#define SEH_TRY                                                                                    \
    {                                                                                              \
        do

#define SEH_EXCEPT(filter)                                                                         \
    while (0)                                                                                      \
        ;                                                                                          \
    }                                                                                              \
    if (false && [&](PEXCEPTION_POINTERS seh_exception_pointers_, NTSTATUS seh_exception_code_) {  \
            return (filter);                                                                       \
        }(nullptr, STATUS_SUCCESS) == EXCEPTION_EXECUTE_HANDLER) {                                 \
        const NTSTATUS seh_exception_code_ = STATUS_SUCCESS;                                       \
        (void)seh_exception_code_;

#define SEH_END }

#define SEH_TRY_FINALLY                                                                            \
    {                                                                                              \
        do

#define SEH_FINALLY                                                                                \
    while (0)                                                                                      \
        ;                                                                                          \
    {                                                                                              \
        const BOOLEAN seh_abnormal_termination_ = FALSE;                                           \
        (void)seh_abnormal_termination_;

#define SEH_END_FINALLY                                                                            \
    }                                                                                              \
    }

#endif

// Leaves the guarded body for its handler or finally block: a break out of
// the body's do-while, as on the hosted build.
#define SEH_LEAVE break
