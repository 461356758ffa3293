// Exception guards with the meaning of the kernel's try/except and
// try/finally. Driver code uses only these macros; on the hosted kernel they
// are C++ exceptions underneath: ExRaiseStatus and failed buffer probes throw
// a KernelException, an except block's filter decides whether it is handled,
// and a finally block runs both on normal exit and while an exception unwinds.
//
//   SEH_TRY {
//       ...
//   } SEH_EXCEPT(TarvoExceptionFilter(GetExceptionInformation())) {
//       Status = GetExceptionCode();
//   } SEH_END;
//
//   SEH_TRY_FINALLY {
//       ...
//       if (failed) SEH_LEAVE;
//   } SEH_FINALLY {
//       if (acquired) ExReleaseResourceLite(...);
//   } SEH_END_FINALLY;
//
// Rules that keep the hosted meaning equal to the kernel's:
// - never `return` from inside a guarded body (the finally block would be
//   skipped); set the status and SEH_LEAVE instead;
// - SEH_LEAVE is a `break` out of the body: use it outside of loops and
//   switch statements of the body;
// - GetExceptionInformation() is valid in the filter expression of
//   SEH_EXCEPT only, GetExceptionCode() in the filter and the handler,
//   AbnormalTermination() inside SEH_FINALLY: where the kernel's compiler
//   allows its intrinsics (the Windows compile check enforces it).
#pragma once

#include <exception>

#include "platform/types.h"

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#define EXCEPTION_MAXIMUM_PARAMETERS 15

typedef struct _EXCEPTION_RECORD {
    NTSTATUS ExceptionCode;
    ULONG ExceptionFlags;
    struct _EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    ULONG NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

// The hosted kernel has no processor context to save; the record exists so
// that addresses can be printed the way a debugger would take them.
typedef struct _CONTEXT {
    ULONG64 Rip;
    ULONG64 Rsp;
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

namespace platform {

// What a raised status travels as. Thrown by value, caught by reference;
// Info() fixes the pointers to the caught copy.
struct KernelException {
    EXCEPTION_RECORD Record;
    CONTEXT Context;
    EXCEPTION_POINTERS Pointers;

    PEXCEPTION_POINTERS Info() {
        Pointers.ExceptionRecord = &Record;
        Pointers.ContextRecord = &Context;
        return &Pointers;
    }
};

} // namespace platform

#define SEH_TRY                                                                                    \
    try {                                                                                          \
        do

#define SEH_EXCEPT(filter)                                                                         \
    while (0)                                                                                      \
        ;                                                                                          \
    }                                                                                              \
    catch (::platform::KernelException & seh_exception_) {                                         \
        if ((filter) != EXCEPTION_EXECUTE_HANDLER)                                                 \
            throw;

#define SEH_END }

#define GetExceptionCode() (seh_exception_.Record.ExceptionCode)
#define GetExceptionInformation() (seh_exception_.Info())

#define SEH_TRY_FINALLY                                                                            \
    {                                                                                              \
        std::exception_ptr seh_unwinding_;                                                         \
        try {                                                                                      \
            do

#define SEH_FINALLY                                                                                \
    while (0)                                                                                      \
        ;                                                                                          \
    }                                                                                              \
    catch (...) {                                                                                  \
        seh_unwinding_ = std::current_exception();                                                 \
    }                                                                                              \
    {

#define SEH_END_FINALLY                                                                            \
    }                                                                                              \
    if (seh_unwinding_)                                                                            \
        std::rethrow_exception(seh_unwinding_);                                                    \
    }

#define AbnormalTermination() ((bool)seh_unwinding_)

#define SEH_LEAVE break
