// Session lines for `tarvo` on standard error.
#include "tarvo/output.h"

#include <cstdarg>
#include <cstdio>

#include "tarvo/exit_codes.h"

namespace tarvo::cli {
namespace {

// Works on a va_list its caller has started and must still end, which lets both variadic functions
// share it.
void Line(const char* Prefix, const char* Format, va_list Arguments) {
    std::fflush(stdout);
    std::fputs(Prefix, stderr);
    std::vfprintf(stderr, Format, Arguments);
    std::fputc('\n', stderr);
}

} // namespace

void Note(const char* Format, ...) {
    va_list Arguments;
    va_start(Arguments, Format);
    Line("", Format, Arguments);
    va_end(Arguments);
}

// Format is read as a printf format, so operator text belongs in the arguments.
int Fail(const char* Format, ...) {
    va_list Arguments;
    va_start(Arguments, Format);
    Line("tarvo: ", Format, Arguments);
    va_end(Arguments);
    return ExitFailure;
}

} // namespace tarvo::cli
