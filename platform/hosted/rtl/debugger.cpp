// DbgPrint and DbgPrintEx (dbg.h) and the hosted debugger that keeps their
// output (hosted/debugger.h). Each call formats one piece of 8-bit text with
// the _vsnprintf conventions, cut at DBG_PRINT_MAXIMUM_LENGTH characters.
#include <cstdio>
#include <mutex>

#include "hosted/debugger.h"
#include "platform/dbg.h"
#include "platform/rtl.h"

namespace hosted::debugger {
namespace {

struct State {
    std::mutex Lock;
    std::vector<Line> Lines;
    bool Echo = false;
};

State& TheState() {
    static State* s = new State;
    return *s;
}

// Beyond this many kept lines the oldest go, so a driver printing in a loop
// cannot exhaust memory.
constexpr size_t MaxLines = 100000;

} // namespace

namespace {
void Print(ULONG ComponentId, ULONG Level, PCSTR Format, va_list Arguments) {
    char text[DBG_PRINT_MAXIMUM_LENGTH + 1];
    int n = _vsnprintf(text, DBG_PRINT_MAXIMUM_LENGTH, Format, Arguments);
    if (n < 0) {
        n = Format == nullptr ? 0 : DBG_PRINT_MAXIMUM_LENGTH;
    }
    text[n] = 0;
    State& s = TheState();
    bool echo;
    {
        std::lock_guard guard(s.Lock);
        if (s.Lines.size() >= MaxLines) {
            s.Lines.erase(s.Lines.begin());
        }
        s.Lines.push_back(Line{ComponentId, Level, std::string(text, static_cast<size_t>(n))});
        echo = s.Echo;
    }
    if (echo) {
        std::fputs(text, stderr);
    }
}
} // namespace

std::vector<Line> Output() {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    return s.Lines;
}

void Clear() {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Lines.clear();
}

void SetEcho(bool Echo) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Echo = Echo;
}

} // namespace hosted::debugger

ULONG DbgPrint(PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    hosted::debugger::Print(DPFLTR_DEFAULT_ID, 0, Format, ap);
    va_end(ap);
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    hosted::debugger::Print(ComponentId, Level, Format, ap);
    va_end(ap);
    return STATUS_SUCCESS;
}
