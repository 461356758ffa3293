// The clock service: on the test clock tick counts, interrupt time and
// system time move only by Advance; a jump moves only the system time; the
// real clock moves by itself.
#include "kernel_fixture.h"
#include "platform/ke.h"

namespace {

class ClockTest : public KernelTest {};

TEST_F(ClockTest, TestClockMovesOnlyWhenAdvanced) {
    LARGE_INTEGER ticks0, ticks1, system0, system1;
    KeQueryTickCount(&ticks0);
    KeQuerySystemTime(&system0);
    ULONGLONG interrupt0 = KeQueryInterruptTime();
    EXPECT_NE(ticks0.QuadPart, 0);
    // Nothing has advanced the clock between the two reads, so they must agree exactly.
    EXPECT_EQ(KeQueryInterruptTime(), interrupt0);

    hosted::clock::AdvanceMs(1000);
    KeQueryTickCount(&ticks1);
    KeQuerySystemTime(&system1);
    // Interrupt and system time count units of 100 ns: 1000 ms * 10,000 = 10,000,000.
    EXPECT_EQ(KeQueryInterruptTime(), interrupt0 + 10'000'000);
    EXPECT_EQ(system1.QuadPart - system0.QuadPart, 10'000'000);
    // 10,000,000 / 156,250 is exactly 64 ticks, so no remainder can make the result depend on
    // where in a tick the test began.
    EXPECT_EQ(ticks1.QuadPart - ticks0.QuadPart, 10'000'000 / LONGLONG(KeQueryTimeIncrement()));
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
}

TEST_F(ClockTest, JumpMovesSystemTimeOnly) {
    LARGE_INTEGER ticks0, ticks1, system0, system1;
    KeQueryTickCount(&ticks0);
    KeQuerySystemTime(&system0);
    // The jump is given in units of 100 ns too: 8 * 10,000,000 is eight seconds.
    hosted::clock::JumpSystemTime(8 * 10'000'000ll);
    KeQueryTickCount(&ticks1);
    KeQuerySystemTime(&system1);
    EXPECT_EQ(ticks1.QuadPart, ticks0.QuadPart);
    EXPECT_EQ(system1.QuadPart - system0.QuadPart, 8 * 10'000'000ll);
}

TEST_F(ClockTest, EveryStartBeginsAtTheSameTestTime) {
    ULONGLONG first = KeQueryInterruptTime();
    // Moves the time away from its start value, so that the restart has something to undo.
    hosted::clock::AdvanceMs(12345);
    // The object manager stops before the kernel layer and starts after it.
    hosted::ob::Stop();
    hosted::ke::Stop();
    hosted::ke::Start();
    hosted::ob::Start();
    hosted::clock::UseTestClock();
    EXPECT_EQ(KeQueryInterruptTime(), first);
}

TEST_F(ClockTest, RealClockMovesByItself) {
    hosted::clock::UseRealClock();
    ULONGLONG a = KeQueryInterruptTime();
    ULONGLONG b;
    // Spins until the reading changes, which ends only because real time passes without Advance.
    do {
        b = KeQueryInterruptTime();
    } while (b == a);
    EXPECT_GT(b, a);
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_GT(system.QuadPart, 133'000'000'000'000'000ll); // after 2022
    // Puts the test clock back, so that time stands still again for whatever runs next.
    hosted::clock::UseTestClock();
}

} // namespace
