// Exception guards with the meaning of the kernel's try/except and
// try/finally. Driver code uses only these macros; on the hosted kernel they
// are C++ exceptions underneath, dispatched in the kernel's two phases. When
// ExRaiseStatus or a failed buffer probe raises, the filters of the
// enclosing except blocks run first, innermost first, at the point of the
// raise and before any finally block: the search stops at the first filter
// that answers EXCEPTION_EXECUTE_HANDLER. Only then does the exception (a
// KernelException) unwind to that block, running the finally blocks in
// between, and its handler runs. A raise that no filter takes stops the
// system with a report (the kernel's bug check) instead of unwinding.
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
//   allows its intrinsics (the Windows compile check enforces it);
// - a filter is an expression over a few locals (it is kept, by reference,
//   for the search), and it may run on a deeper stack than its block: at
//   the raise, while the routines in between still hold what they hold.
#pragma once

#include <exception>
#include <new>
#include <type_traits>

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

struct GuardFrame;

// What a raised status travels as. Thrown by value, caught by reference;
// Info() fixes the pointers to the caught copy.
struct KernelException {
    EXCEPTION_RECORD Record;
    CONTEXT Context;
    EXCEPTION_POINTERS Pointers;
    GuardFrame* Handler; // the except block whose filter took it in the search

    PEXCEPTION_POINTERS Info() {
        Pointers.ExceptionRecord = &Record;
        Pointers.ContextRecord = &Context;
        return &Pointers;
    }
};

// The hosted kernel's list of the calling thread's except blocks, innermost
// first (platform/hosted/ke/exception_dispatch.cpp): a block is on it while
// its guarded body runs.
void PushGuardFrame(GuardFrame* Frame);
void PopGuardFrame(GuardFrame* Frame);

// One except block. Its filter is kept as a copy of the lambda the macros
// make of the filter expression (which only holds references), so that the
// search can call it from the point of the raise. Only the thread that runs
// the block touches it.
struct GuardFrame {
    enum Stage { Start, Filter, Body, Handler, Done };

    GuardFrame* Outer = nullptr;           // the next except block outward
    LONG (*Run)(GuardFrame*) = nullptr;    // calls the stored filter
    const void* Site = nullptr;            // code of the routine the block is in, for reports
    alignas(void*) unsigned char Kept[64]; // the filter lambda
    KernelException* Raised = nullptr;     // the exception the filter is asked about
    NTSTATUS Code = 0;                     // its code, for the filter and the handler
    Stage At = Start;
    bool Pushed = false;

    GuardFrame() = default;
    GuardFrame(const GuardFrame&) = delete;
    GuardFrame& operator=(const GuardFrame&) = delete;
    ~GuardFrame() { Leave(); }

    // Each pass of the macros' loop: keep the filter, run the body (the
    // block on the thread's list meanwhile), then, if the search chose this
    // block, leave the loop for the handler.
    bool Step() {
        switch (At) {
        case Start:
            At = Filter;
            return true;
        case Filter:
            At = Body;
            PushGuardFrame(this);
            Pushed = true;
            return true;
        default:
            Leave();
            return false;
        }
    }
    bool InBody() const { return At == Body; }
    bool Handles() const { return At == Handler; }

    // Not inlined, so that its return address lies in the guarded routine.
    template <typename F> [[gnu::noinline]] void Keep(const F& FilterLambda) {
        static_assert(sizeof(F) <= sizeof(Kept), "an exception filter refers to too many locals");
        static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>);
        Site = __builtin_return_address(0);
        new (Kept) F(FilterLambda);
        Run = [](GuardFrame* Frame) -> LONG {
            return (*std::launder(reinterpret_cast<F*>(Frame->Kept)))();
        };
    }

    // In the catch of the body: an exception that the search gave to another
    // block goes on unwinding; this block's own is handled after the loop.
    void Caught(KernelException& Exception) {
        if (Exception.Handler != this) {
            throw;
        }
        Code = Exception.Record.ExceptionCode;
        Leave();
        At = Handler;
    }

    void Leave() {
        if (Pushed) {
            Pushed = false;
            PopGuardFrame(this);
        }
    }

    PEXCEPTION_POINTERS Information() { return Raised->Info(); }
};

} // namespace platform

// A guarded statement is a loop of three passes (keep the filter, run the
// body, leave) followed by the handler, so that the filter, written after
// the body, is known before the body runs; the handler sits outside the
// loop, where `break` and `continue` mean what they mean around the block.
#define SEH_TRY                                                                                    \
    {                                                                                              \
        ::platform::GuardFrame seh_frame_;                                                         \
        while (seh_frame_.Step())                                                                  \
            if (seh_frame_.InBody()) {                                                             \
                try {                                                                              \
                    do

#define SEH_EXCEPT(filter)                                                                         \
    while (0)                                                                                      \
        ;                                                                                          \
    }                                                                                              \
    catch (::platform::KernelException & seh_raised_) {                                            \
        seh_frame_.Caught(seh_raised_);                                                            \
    }                                                                                              \
    }                                                                                              \
    else seh_frame_.Keep([&]() -> LONG { return (filter); });                                      \
    if (seh_frame_.Handles())

#define SEH_END }

#define GetExceptionCode() (seh_frame_.Code)
#define GetExceptionInformation() (seh_frame_.Information())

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
