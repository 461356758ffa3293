// Raising a status and finding its handler, in the kernel's two phases. The
// guard macros of platform/guard.h put each except block on the calling
// thread's list while its body runs; ExRaiseStatus first asks their filters,
// innermost first and at the point of the raise (so a filter still sees what
// the finally blocks of inner frames will undo), and only once one answers
// EXCEPTION_EXECUTE_HANDLER throws the exception that unwinds to it. A raise
// that no filter takes stops the system with a report naming the status,
// the routine that raised it and the stack, as the kernel's bug check does,
// instead of unwinding through the I/O manager to whoever called in.
#include <execinfo.h>

#include <cstdio>

#include "hosted/verifier.h"
#include "internal.h"
#include "platform/ex.h"
#include "platform/guard.h"

using namespace hosted::ke::internal;

namespace {

// Bug-check codes of an exception nobody handled: in a system thread, and
// anywhere else in kernel mode.
constexpr ULONG SystemThreadExceptionNotHandled = 0x7E;
constexpr ULONG KernelModeExceptionNotHandled = 0x1E;

// A search under way in this thread: while a filter runs, a raise inside it
// is searched for in the blocks the filter itself entered and then outward
// of the block whose filter is running, as the kernel does with an
// exception raised while it dispatches another.
struct Search {
    platform::GuardFrame* Top;         // the innermost block when the search began
    platform::GuardFrame* Establisher; // the block whose filter runs now
    Search* Previous;                  // an interrupted outer search
};

thread_local platform::GuardFrame* Innermost = nullptr;
thread_local Search* Searching = nullptr;

// Keeps the search record linked while a filter runs, also when the filter
// raises something that unwinds past it.
struct SearchScope {
    Search Record;
    explicit SearchScope(platform::GuardFrame* Top) : Record{Top, nullptr, Searching} {
        Searching = &Record;
    }
    ~SearchScope() { Searching = Record.Previous; }
    SearchScope(const SearchScope&) = delete;
    SearchScope& operator=(const SearchScope&) = delete;
};

// The callers of the routine that raised (Raised, the return address into
// it), as routine names: where a handler was missing.
std::string CallersText(const void* Raised) {
    void* frames[16];
    int count = backtrace(frames, 16);
    int first = 0;
    while (first < count && frames[first] != Raised) {
        first++;
    }
    std::string text;
    for (int i = first + 1; i < count; i++) {
        text += (text.empty() ? "" : ", ") + DescribeCode(frames[i]);
    }
    return text.empty() ? "none found" : text;
}

[[noreturn]] void StopUnhandled(platform::KernelException& Raised) {
    PKTHREAD t = CurrentThread();
    NTSTATUS code = Raised.Record.ExceptionCode;
    std::string text = "status " + Hex(ULONG(code)) + " raised by " +
                       DescribeCode(Raised.Record.ExceptionAddress) + " in " + DescribeThread(t) +
                       " at " + IrqlName(t->Irql) +
                       " has no handler: no exception filter took it, and the system stops "
                       "(called from " +
                       CallersText(Raised.Record.ExceptionAddress) + ")";
    std::fprintf(stderr, "*** Unhandled exception: %s\n", text.c_str());
    std::fflush(stderr);
    hosted::verifier::Report("ExRaiseStatus", t, "thread", text);
    KeBugCheckEx(t->System ? SystemThreadExceptionNotHandled : KernelModeExceptionNotHandled,
                 ULONG_PTR(ULONG(code)),
                 reinterpret_cast<ULONG_PTR>(Raised.Record.ExceptionAddress), 0, 0);
}

// Asks the filters, innermost first; returns the block whose filter takes
// the exception, nullptr when none does.
platform::GuardFrame* FindHandler(platform::KernelException& Raised) {
    SearchScope scope(Innermost);
    Search* interrupted = scope.Record.Previous;
    for (platform::GuardFrame* f = Innermost; f != nullptr;) {
        // The blocks between an interrupted search's raise and the block
        // whose filter raised again were searched already.
        if (interrupted != nullptr && f == interrupted->Top) {
            f = interrupted->Establisher->Outer;
            interrupted = interrupted->Previous;
            continue;
        }
        scope.Record.Establisher = f;
        f->Raised = &Raised;
        f->Code = Raised.Record.ExceptionCode;
        LONG answer = f->Run(f);
        f->Raised = nullptr;
        if (answer > 0) {
            return f;
        }
        if (answer < 0) {
            hosted::verifier::Report(
                "ExRaiseStatus", f, "exception filter",
                "of the guard in " + DescribeCode(f->Site) +
                    " answered EXCEPTION_CONTINUE_EXECUTION for status " +
                    Hex(ULONG(Raised.Record.ExceptionCode)) + " raised by " +
                    DescribeCode(Raised.Record.ExceptionAddress) +
                    ", which cannot go on where it was raised; the search goes on outward");
        }
        f = f->Outer;
    }
    return nullptr;
}

} // namespace

void platform::PushGuardFrame(GuardFrame* Frame) {
    Frame->Outer = Innermost;
    Innermost = Frame;
}

// Blocks end innermost first: by their body's end, by their handler being
// chosen, or by unwinding.
void platform::PopGuardFrame(GuardFrame* Frame) {
    Innermost = Frame->Outer;
}

void ExRaiseStatus(NTSTATUS Status) {
    platform::KernelException e{};
    e.Record.ExceptionCode = Status;
    e.Record.ExceptionAddress = __builtin_return_address(0);
    e.Context.Rip = reinterpret_cast<ULONG64>(__builtin_return_address(0));
    e.Handler = FindHandler(e);
    if (e.Handler == nullptr) {
        StopUnhandled(e);
    }
    throw e;
}
