// The kernel's time queries, all on the clock service (hosted/clock.h), so
// that tick counts and system time follow the test clock in tests.
#include "hosted/clock.h"
#include "platform/ke.h"

void KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    CurrentCount->QuadPart =
        LONGLONG(hosted::clock::InterruptTime() / hosted::clock::TimeIncrement());
}

ULONG KeQueryTimeIncrement() {
    return hosted::clock::TimeIncrement();
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = hosted::clock::SystemTime();
}

ULONGLONG KeQueryInterruptTime() {
    return hosted::clock::InterruptTime();
}
