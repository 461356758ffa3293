// Interlocked operations on 32-bit, 64-bit and pointer values, full barriers
// as on the kernel. Used for flag words, counters and reference counts.
#pragma once

#include "platform/types.h"

// Wraps the compiler's atomic built-ins in the kernel's interlocked names, so that code can change
// shared counters, flag words and pointers without a lock. The read-modify-write calls are
// sequentially consistent; the Read... helpers are acquire loads, which keep later memory accesses
// from moving ahead of them. Return values differ by call: increments, decrements and
// InterlockedAdd64 give the new value, while the exchanges, InterlockedExchangeAdd and the And/Or
// forms give the old one.
inline LONG InterlockedIncrement(volatile LONG* Target) {
    return __atomic_add_fetch(Target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* Target) {
    return __atomic_sub_fetch(Target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition: with 5 in Target and Value 3 it stores 8 and returns 5,
// where InterlockedAdd64 returns the sum.
inline LONG InterlockedExchangeAdd(volatile LONG* Target, LONG Value) {
    return __atomic_fetch_add(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* Target, LONG Exchange, LONG Comparand) {
    // On a mismatch the built-in writes the value it found into the local Comparand; on a match
    // Comparand already equals the old value. Either way the function returns what Target held
    // before. The false argument asks for the strong form, which does not fail spuriously, so a
    // result equal to the caller's comparand proves that the swap happened. With 7 in Target and
    // Comparand 5, nothing is stored and 7 comes back.
    __atomic_compare_exchange_n(Target, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
// Return the value before the operation, as the kernel's do.
inline LONG InterlockedOr(volatile LONG* Target, LONG Value) {
    return __atomic_fetch_or(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(volatile LONG* Target, LONG Value) {
    return __atomic_fetch_and(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedIncrement64(volatile LONGLONG* Target) {
    return __atomic_add_fetch(Target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedDecrement64(volatile LONGLONG* Target) {
    return __atomic_sub_fetch(Target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedAdd64(volatile LONGLONG* Target, LONGLONG Value) {
    return __atomic_add_fetch(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedAnd64(volatile LONGLONG* Target, LONGLONG Value) {
    return __atomic_fetch_and(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedOr64(volatile LONGLONG* Target, LONGLONG Value) {
    return __atomic_fetch_or(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(volatile LONGLONG* Target, LONGLONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(volatile LONGLONG* Target, LONGLONG Exchange,
                                             LONGLONG Comparand) {
    __atomic_compare_exchange_n(Target, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Succeeded if the result equals Comparand; to claim an empty slot, pass nullptr as Comparand and
// check for a nullptr result.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Target, PVOID Exchange,
                                               PVOID Comparand) {
    __atomic_compare_exchange_n(Target, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
// Byte flags (BOOLEAN fields several threads set at once).
inline CHAR InterlockedExchange8(volatile CHAR* Target, CHAR Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

// Plain reads of values that other threads change only by the calls above.
inline LONG ReadAcquire(const volatile LONG* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
inline LONGLONG ReadAcquire64(const volatile LONGLONG* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
inline BOOLEAN ReadBooleanAcquire(const volatile BOOLEAN* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
inline CHAR ReadAcquire8(const volatile CHAR* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
inline PVOID ReadPointerAcquire(PVOID const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
