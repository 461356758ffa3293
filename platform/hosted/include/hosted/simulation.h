// The hosted kernel's simulation mode. The threads of a scenario (the ones
// it hands to Run, and every system thread they start) run one at a time,
// on the same code paths as in threaded mode, under a scheduler that holds
// the only baton: a thread runs while it holds it, and at each scheduling
// point (a wait, an event or semaphore signal, a spin lock or resource taken
// or let go, an IRP completed, a thread started or ended) the running thread
// asks the scheduler which thread runs next. The choice comes from a seeded
// generator, so one seed is one interleaving, replayed step for step. The
// test clock moves only when every thread of the scenario is blocked and
// something is due on it, straight to the earliest due time.
//
// In threaded mode each scheduling point costs one relaxed load and a
// branch that is not taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hosted::sim {

// How the next thread is chosen.
enum class Strategy {
    // Random distinct priorities, the highest runnable thread runs, and at a
    // few random steps the running thread drops below all others: finds bugs
    // that need only a few ordering constraints in few schedules.
    Pct,
    // The runnable threads in turn, each for a quantum drawn from the seed.
    RoundRobin,
    // A runnable thread drawn at random at every point.
    RandomWalk,
};
const char* StrategyName(Strategy How);

struct Options {
    uint64_t Seed = 1;
    Strategy How = Strategy::Pct;
    // Pct: the number of priority change points plus one, and the span of
    // steps the change points are drawn from (about a schedule's length).
    unsigned Depth = 3;
    uint64_t ExpectedSteps = 200;
    // A schedule longer than this is reported as a livelock.
    uint64_t StepLimit = 100000;
    // Keep a line per step: which thread ran, at which point, holding what.
    bool Trace = false;
    // Called once, outside the simulation, when the schedule is given up:
    // a test that plants a deadlock or a livelock releases its threads
    // here, so that Run can still see them end.
    std::function<void()> Unstick;
};

struct Result {
    uint64_t Steps = 0;  // scheduling points passed
    std::string Failure; // "" when every thread of the scenario ended
    std::string Trace;   // the steps, when Options::Trace asked for them
};

// Runs each of Threads on an OS thread of its own under the scheduler and
// returns once all of them have ended; the calling thread stays outside the
// simulation meanwhile. System threads they started and that still live
// then leave the simulation and run freely. A deadlock (every thread of the
// scenario blocked, nothing due on the test clock), a livelock (more than
// StepLimit steps) or a thread that keeps the baton without reaching a
// scheduling point (blocked on a host lock that a descheduled thread holds)
// ends the schedule with a Failure naming each thread, where it stopped and
// the locks it holds; the threads then run freely, and those that do not
// end within a second are left behind. Needs the test clock.
Result Run(const Options& Options, const std::vector<std::function<void()>>& Threads);

// True while a simulation runs (any thread may be outside it).
extern std::atomic<bool> Simulating;
inline bool Active() {
    return Simulating.load(std::memory_order_relaxed);
}
bool ControlsSlow();
// The calling thread runs under the scheduler now.
inline bool Controls() {
    return Active() && ControlsSlow();
}

void PointSlow(const char* Where);
// A scheduling point: under the scheduler the running thread may be
// descheduled here; elsewhere nothing happens. Never call it with a host
// mutex held: the thread that runs next may need it.
inline void Point(const char* Where) {
    if (Active()) [[unlikely]] {
        PointSlow(Where);
    }
}

void YieldSlow(const char* Where);
// A scheduling point where the running thread asks to let another run (a
// poller's yield): under the scheduler another runnable thread, if there
// is one, runs next whatever the strategy, so that a poller never starves
// the thread it waits for.
inline void Yield(const char* Where) {
    if (Active()) [[unlikely]] {
        YieldSlow(Where);
    }
}

// Blocks the calling thread under the scheduler until Ready() holds
// (evaluated by the scheduler while every other thread of the scenario is
// stopped). False when the calling thread is not under the scheduler, or
// the schedule was given up meanwhile: the caller then waits its own way.
bool WaitUntil(const char* Where, const std::function<bool()>& Ready);

} // namespace hosted::sim
