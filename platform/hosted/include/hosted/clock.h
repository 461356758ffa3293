// The one time service of the hosted kernel. Real mode follows the OS
// monotonic and wall clocks; test mode stands still until a test advances
// it, and every tick count, system time, timed wait, delay and timer follows
// it, so time-outs are tested in milliseconds and deterministically.
#pragma once

#include <cstdint>

namespace hosted::clock {

void UseRealClock();
void UseTestClock();
bool IsTestClock();

// Interrupt time and system time in 100-ns units.
uint64_t InterruptTime();
int64_t SystemTime();
// 100-ns units per tick (156250: 15.625 ms, as on Windows).
uint32_t TimeIncrement();

// Test clock: moves time forward and wakes every wait, delay and timer that
// falls due, in due order: the clock stands at each due time as it fires,
// and the DPCs of a timer have run before the next one fires. A timer set
// with a due time already reached fires at once, without Advance.
void Advance(uint64_t Units100ns);
inline void AdvanceMs(uint64_t Ms) { Advance(Ms * 10000); }
// Test clock: moves only the system time (a machine that slept: the wall
// clock jumps while the tick count may keep its pace).
void JumpSystemTime(int64_t Units100ns);

// Test clock: blocks until at least N threads are in a timed wait or delay
// on the test clock, or in a wait that includes a timer (so a test advances
// only once they are parked there). A thread that Advance wakes stops
// counting at once, so the next call waits for it to park again. Returns
// false if that does not happen within a real-time safety limit (20 s).
bool WaitForTimedWaiters(unsigned N);
unsigned TimedWaiters();

} // namespace hosted::clock
