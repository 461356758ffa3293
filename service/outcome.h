// The result type of the service library: a value, or a failure that carries
// the NTSTATUS behind it and a sentence for a person (what failed and what to
// do). Every call that can fail returns one, so callers never guess from a
// bare status why a mount or a wait went wrong.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include "platform/ntstatus.h"

namespace tarvo::service {

struct Failure {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    std::string Message;
};

template <class T> class Outcome {
  public:
    Outcome(T Value) : State(std::move(Value)) {}
    Outcome(Failure Why) : State(std::move(Why)) {}

    bool Ok() const { return State.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T& Value() { return std::get<0>(State); }
    const T& Value() const { return std::get<0>(State); }
    T& operator*() { return Value(); }
    const T& operator*() const { return Value(); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }

    const Failure& Error() const { return std::get<1>(State); }

  private:
    std::variant<T, Failure> State;
};

// "0xC0000022": a status (or any 32-bit value) as messages show it.
inline std::string HexText(ULONG Value) {
    char Text[16];
    std::snprintf(Text, sizeof(Text), "0x%08X", Value);
    return Text;
}
inline std::string StatusText(NTSTATUS Status) {
    return HexText(static_cast<ULONG>(Status));
}

// For calls that produce nothing but can fail.
struct Done {};
using Status = Outcome<Done>;
inline Status Succeeded() {
    return Done{};
}

} // namespace tarvo::service
