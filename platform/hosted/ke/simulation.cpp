// The scheduler of the simulation mode (hosted/simulation.h). One world at a
// time: the threads of the running scenario, each with a condition variable
// it sleeps on while another holds the baton. Every decision is made under
// the world's lock by the thread that holds the baton, so the threads that
// wait for it never run hosted code; a blocked thread names what it waits
// for as a predicate, which the deciding thread evaluates. When no thread
// can run, the clock moves to the earliest due time; when nothing is due,
// threads outside the scenario (the timer thread, the I/O manager's worker)
// get a short grace in real time to wake someone before the schedule is
// called a deadlock.
#include "hosted/simulation.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "hosted/clock.h"
#include "internal.h"

namespace hosted::sim {

std::atomic<bool> Simulating{false};

namespace internal {

struct Thread {
    uint64_t Generation = 0;
    unsigned Index = 0;
    std::string Name;
    bool Scenario = false; // one of the threads handed to Run
    enum { Runnable, Blocked, Ended } State = Runnable;
    const char* Where = "start";
    std::function<bool()> Ready; // while Blocked
    PKTHREAD Record = nullptr;   // set when it starts
    uint64_t Priority = 0;
    std::condition_variable Turn;
};

} // namespace internal

namespace {

using internal::Thread;
using namespace hosted::ke::internal;

// Real time a thread may keep the baton without reaching a scheduling
// point, and the grace given to threads outside the scenario.
constexpr auto StuckLimit = std::chrono::seconds(10);
constexpr auto OutsideGrace = std::chrono::milliseconds(200);
// Real time the threads of a given-up schedule get to end freely.
constexpr auto GiveUpLimit = std::chrono::seconds(1);

struct World {
    std::mutex Lock;
    std::condition_variable Finished;
    bool Running = false;
    bool Free = false; // the schedule is over or given up: everyone runs freely
    uint64_t Generation = 0;
    Options O;
    uint64_t Random = 0;
    std::vector<std::unique_ptr<Thread>> Threads;
    std::vector<std::unique_ptr<Thread>> Retired; // records of earlier runs, kept for stale threads
    Thread* Current = nullptr;
    unsigned ScenarioLive = 0;
    uint64_t Steps = 0;
    std::vector<uint64_t> ChangePoints; // Pct, ascending
    size_t NextChange = 0;
    unsigned Quantum = 1; // RoundRobin
    unsigned QuantumLeft = 0;
    std::string Failure;
    std::string Trace;
};

World& TheWorld() {
    static World* w = new World;
    return *w;
}

thread_local Thread* Self = nullptr;

uint64_t NextRandom(World& w) {
    uint64_t z = (w.Random += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t Below(World& w, uint64_t Bound) {
    return Bound == 0 ? 0 : NextRandom(w) % Bound;
}

// The calling thread's record when it belongs to the running world.
Thread* Mine(World& w) {
    Thread* t = Self;
    return t != nullptr && t->Generation == w.Generation && w.Running && !w.Free ? t : nullptr;
}

std::string Describe(const Thread* t) {
    std::string Text = t->Name;
    if (t->Record != nullptr) {
        Text += " (" + DescribeThread(t->Record) + ")";
    }
    return Text;
}

std::string HeldBy(const Thread* t) {
    std::string Held = t->Record != nullptr ? DescribeHeldLocks(t->Record) : "";
    return Held.empty() ? "holds nothing" : "holds " + Held;
}

// Every thread of the world, where it stopped and what it holds.
std::string ThreadList(World& w) {
    std::string Text;
    for (auto& t : w.Threads) {
        const char* State = t->State == Thread::Ended     ? "ended"
                            : t->State == Thread::Blocked ? "blocked in "
                                                          : "runnable at ";
        Text += "  " + Describe(t.get()) + ": " + State;
        if (t->State != Thread::Ended) {
            Text += std::string(t->Where) + ", " + HeldBy(t.get());
        }
        Text += "\n";
    }
    return Text;
}

void Release(World& w) {
    w.Free = true;
    for (auto& t : w.Threads) {
        t->Turn.notify_all();
    }
    w.Finished.notify_all();
}

void GiveUp(World& w, const std::string& Why) {
    if (w.Failure.empty()) {
        w.Failure = Why + " (seed " + std::to_string(w.O.Seed) + ", " + StrategyName(w.O.How) +
                    ", " + std::to_string(w.Steps) + " steps):\n" + ThreadList(w);
    }
    Release(w);
}

bool CanRun(Thread* t) {
    if (t->State == Thread::Runnable) {
        return true;
    }
    return t->State == Thread::Blocked && t->Ready && t->Ready();
}

Thread* Pick(World& w, Thread* Running, const std::vector<Thread*>& Candidates) {
    switch (w.O.How) {
    case Strategy::RandomWalk:
        return Candidates[Below(w, Candidates.size())];
    case Strategy::RoundRobin: {
        bool Stays = Running != nullptr && CanRun(Running) && w.QuantumLeft > 0;
        if (Stays) {
            w.QuantumLeft--;
            return Running;
        }
        w.QuantumLeft = w.Quantum - 1;
        unsigned After = Running != nullptr ? Running->Index : 0;
        for (Thread* t : Candidates) {
            if (t->Index > After) {
                return t;
            }
        }
        return Candidates.front();
    }
    case Strategy::Pct:
        if (Running != nullptr && w.NextChange < w.ChangePoints.size() &&
            w.Steps >= w.ChangePoints[w.NextChange]) {
            // Below every initial priority, later changes lower still.
            Running->Priority = w.ChangePoints.size() - w.NextChange;
            w.NextChange++;
        }
        Thread* Best = Candidates.front();
        for (Thread* t : Candidates) {
            if (t->Priority > Best->Priority) {
                Best = t;
            }
        }
        return Best;
    }
    return Candidates.front();
}

// The thread to run next, nullptr when none can. A yielding thread runs
// again only when no other can.
Thread* Choose(World& w, Thread* Running, const char* Where, bool Yielding) {
    std::vector<Thread*> Candidates;
    for (auto& t : w.Threads) {
        if (CanRun(t.get())) {
            Candidates.push_back(t.get());
        }
    }
    if (Yielding && Candidates.size() > 1) {
        std::erase(Candidates, Running);
    }
    if (Candidates.empty()) {
        return nullptr;
    }
    Thread* Next = Pick(w, Running, Candidates);
    if (w.O.Trace) {
        w.Trace += "step " + std::to_string(w.Steps) + ": " +
                   (Running != nullptr ? Running->Name : std::string("start")) + " at " + Where +
                   " -> " + Next->Name + " at " + Next->Where + ", " + HeldBy(Next) + "\n";
    }
    Next->State = Thread::Runnable;
    Next->Ready = nullptr;
    return Next;
}

// With nothing to run: moves the test clock to the earliest due time.
bool AdvanceClock(World& w, std::unique_lock<std::mutex>& Lock) {
    uint64_t Due = 0;
    if (!hosted::clock::IsTestClock() || !EarliestDue(&Due)) {
        return false;
    }
    Lock.unlock();
    uint64_t Now = hosted::clock::InterruptTime();
    hosted::clock::Advance(Due > Now ? Due - Now : 0);
    Lock.lock();
    return true;
}

// With nothing to run and nothing due: lets threads outside the scenario
// wake one of ours for a short while.
bool OutsideWakes(World& w, std::unique_lock<std::mutex>& Lock) {
    auto Until = std::chrono::steady_clock::now() + OutsideGrace;
    while (std::chrono::steady_clock::now() < Until) {
        for (auto& t : w.Threads) {
            if (CanRun(t.get())) {
                return true;
            }
        }
        Lock.unlock();
        std::this_thread::yield();
        Lock.lock();
        if (w.Free) {
            return true;
        }
    }
    return false;
}

// The running thread Running (nullptr at the start) has reached a
// scheduling point in its current state; hands the baton to the next
// thread and, unless Running has ended, waits until it comes back.
void Schedule(World& w, std::unique_lock<std::mutex>& Lock, Thread* Running, const char* Where,
              bool Yielding = false) {
    unsigned Stalls = 0;
    for (;;) {
        if (w.Free) {
            return;
        }
        if (w.ScenarioLive == 0) {
            // The scenario is over: threads it left behind run freely.
            Release(w);
            return;
        }
        if (++w.Steps > w.O.StepLimit) {
            GiveUp(w, "livelock: the scenario did not end within " + std::to_string(w.O.StepLimit) +
                          " steps");
            return;
        }
        Thread* Next = Choose(w, Running, Where, Yielding);
        if (Next == nullptr) {
            w.Steps--;
            bool Moved = Stalls++ < 1000 && (AdvanceClock(w, Lock) || OutsideWakes(w, Lock));
            if (!Moved) {
                GiveUp(w, "deadlock: every thread is blocked and nothing is due on the clock");
                return;
            }
            continue;
        }
        w.Current = Next;
        if (Next != Running) {
            Next->Turn.notify_one();
        }
        break;
    }
    if (Running != nullptr && Running->State != Thread::Ended) {
        Running->Turn.wait(Lock, [&] { return w.Current == Running || w.Free; });
    }
}

// A scheduling point of the calling thread, if it is under the scheduler.
void Reach(const char* Where, bool Yielding) {
    World& w = TheWorld();
    std::unique_lock Lock(w.Lock);
    Thread* t = Mine(w);
    if (t == nullptr) {
        return;
    }
    t->Where = Where;
    Schedule(w, Lock, t, Where, Yielding);
}

} // namespace

const char* StrategyName(Strategy How) {
    switch (How) {
    case Strategy::Pct:
        return "pct";
    case Strategy::RoundRobin:
        return "round-robin";
    case Strategy::RandomWalk:
        return "random walk";
    }
    return "?";
}

bool ControlsSlow() {
    World& w = TheWorld();
    std::lock_guard Guard(w.Lock);
    return Mine(w) != nullptr;
}

void PointSlow(const char* Where) {
    Reach(Where, false);
}

void YieldSlow(const char* Where) {
    Reach(Where, true);
}

bool WaitUntil(const char* Where, const std::function<bool()>& Ready) {
    World& w = TheWorld();
    std::unique_lock Lock(w.Lock);
    Thread* t = Mine(w);
    if (t == nullptr) {
        return false;
    }
    t->Where = Where;
    if (!Ready()) {
        t->State = Thread::Blocked;
        t->Ready = Ready;
    }
    Schedule(w, Lock, t, Where);
    if (t->State == Thread::Blocked) {
        // Given up while blocked: the caller waits for real.
        t->State = Thread::Runnable;
        t->Ready = nullptr;
        return false;
    }
    return true;
}

namespace internal {

Thread* Adopt(const std::string& Name) {
    if (!Active()) {
        return nullptr;
    }
    World& w = TheWorld();
    std::lock_guard Guard(w.Lock);
    if (Mine(w) == nullptr) {
        return nullptr;
    }
    auto t = std::make_unique<Thread>();
    t->Generation = w.Generation;
    t->Index = unsigned(w.Threads.size());
    t->Name = Name + " T" + std::to_string(t->Index);
    t->Priority = (uint64_t(1) << 32) + Below(w, uint64_t(1) << 32);
    w.Threads.push_back(std::move(t));
    return w.Threads.back().get();
}

void Enter(Thread* t) {
    if (t == nullptr) {
        return;
    }
    World& w = TheWorld();
    std::unique_lock Lock(w.Lock);
    Self = t;
    t->Record = CurrentThread();
    t->Turn.wait(Lock, [&] { return w.Current == t || w.Free || t->Generation != w.Generation; });
}

void Leave() {
    World& w = TheWorld();
    std::unique_lock Lock(w.Lock);
    Thread* t = Self;
    Self = nullptr;
    if (t == nullptr || t->Generation != w.Generation || !w.Running) {
        return;
    }
    t->State = Thread::Ended;
    t->Where = "end";
    t->Record = nullptr;
    if (t->Scenario && --w.ScenarioLive == 0) {
        w.Finished.notify_all();
    }
    Schedule(w, Lock, t, "thread end");
}

} // namespace internal

Result Run(const Options& O, const std::vector<std::function<void()>>& Threads) {
    World& w = TheWorld();
    std::vector<std::thread> Os;
    {
        std::unique_lock Lock(w.Lock);
        if (w.Running || !hosted::clock::IsTestClock()) {
            std::fprintf(stderr, "hosted::sim::Run: %s\n",
                         w.Running ? "a simulation is already running"
                                   : "the simulation needs the test clock");
            std::abort();
        }
        for (auto& t : w.Threads) {
            w.Retired.push_back(std::move(t));
        }
        w.Threads.clear();
        w.Generation++;
        w.Running = true;
        w.Free = false;
        w.O = O;
        w.Random = O.Seed;
        w.Current = nullptr;
        w.Steps = 0;
        w.Failure.clear();
        w.Trace.clear();
        w.ChangePoints.clear();
        for (unsigned I = 1; I < O.Depth; ++I) {
            w.ChangePoints.push_back(1 + Below(w, O.ExpectedSteps));
        }
        std::sort(w.ChangePoints.begin(), w.ChangePoints.end());
        w.NextChange = 0;
        w.Quantum = 1 + unsigned(Below(w, 3));
        w.QuantumLeft = w.Quantum;
        w.ScenarioLive = unsigned(Threads.size());
        for (size_t I = 0; I < Threads.size(); ++I) {
            auto t = std::make_unique<Thread>();
            t->Generation = w.Generation;
            t->Index = unsigned(I);
            t->Name = "T" + std::to_string(I);
            t->Scenario = true;
            t->Priority = (uint64_t(1) << 32) + Below(w, uint64_t(1) << 32);
            w.Threads.push_back(std::move(t));
        }
        Simulating.store(true);
    }
    for (size_t I = 0; I < Threads.size(); ++I) {
        Thread* t = w.Threads[I].get();
        Os.emplace_back([t, Action = Threads[I]] {
            internal::Enter(t);
            Action();
            EndForeignThread();
            internal::Leave();
        });
    }
    Result R;
    {
        std::unique_lock Lock(w.Lock);
        Schedule(w, Lock, nullptr, "start");
        // Waits for the end, watching that the baton keeps moving.
        uint64_t Seen = w.Steps;
        auto Since = std::chrono::steady_clock::now();
        bool GaveUp = false;
        while (w.ScenarioLive != 0) {
            w.Finished.wait_for(Lock, std::chrono::milliseconds(500));
            auto Now = std::chrono::steady_clock::now();
            if (!w.Failure.empty()) {
                // Given up: the threads run freely now and may hang for
                // real; they get a while to end, then are left behind.
                if (!GaveUp) {
                    GaveUp = true;
                    Since = Now;
                    if (w.O.Unstick) {
                        Lock.unlock();
                        w.O.Unstick();
                        Lock.lock();
                    }
                } else if (Now - Since > GiveUpLimit) {
                    break;
                }
            } else if (w.Steps != Seen || w.Free) {
                Seen = w.Steps;
                Since = Now;
            } else if (Now - Since > StuckLimit) {
                GiveUp(w, w.Current->Name + " keeps the baton without reaching a scheduling "
                                            "point: it waits for a host lock that another "
                                            "thread holds across a scheduling point");
            }
        }
        Release(w);
        R.Steps = w.Steps;
        R.Failure = w.Failure;
        R.Trace = w.Trace;
    }
    for (size_t I = 0; I < Os.size(); ++I) {
        bool Ended;
        {
            std::lock_guard Guard(w.Lock);
            Ended = w.Threads[I]->State == Thread::Ended;
        }
        if (Ended) {
            Os[I].join();
        } else {
            Os[I].detach();
        }
    }
    {
        std::lock_guard Guard(w.Lock);
        w.Running = false;
        Simulating.store(false);
    }
    return R;
}

} // namespace hosted::sim

namespace hosted::ke::internal {

std::string DescribeHeldLocks(PKTHREAD Thread) {
    std::string Text;
    auto Add = [&](const std::string& What) { Text += (Text.empty() ? "" : ", ") + What; };
    for (ULONG I = 0; I < Thread->HeldCount; ++I) {
        Add(DescribeObject("spin lock", Thread->Held[I]));
    }
    for (ULONG I = 0; I < Thread->FastMutexCount; ++I) {
        Add(DescribeObject("fast mutex", Thread->FastMutexes[I].Mutex) + " (taken by " +
            DescribeCode(Thread->FastMutexes[I].Caller) + ")");
    }
    for (PERESOURCE Resource : ResourcesHeldBy(Thread)) {
        Add(DescribeObject("ERESOURCE", Resource));
    }
    return Text;
}

} // namespace hosted::ke::internal
