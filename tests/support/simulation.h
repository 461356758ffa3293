// The test side of the simulation mode (hosted/simulation.h): a scenario
// stated once and run under many schedules, each in a fresh fixture. Every
// schedule has a seed of its own, which also picks its strategy; the first
// failing one is reported with its seed and length, and TARVO_SEED=<seed>
// runs that schedule alone, step for step as it failed (TARVO_SIM_TRACE=1
// prints the choices it made). Seeds are fixed, so CI runs the same
// schedules every time.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hosted/simulation.h"

namespace tarvo_test {

// One schedule of a scenario: the scenario sets up, calls Run once with its
// racing threads, and checks what they did.
class Schedule {
  public:
    explicit Schedule(const hosted::sim::Options& Options) : Options(Options) {}
    void Run(const std::vector<std::function<void()>>& Threads) {
        Outcome = hosted::sim::Run(Options, Threads);
    }
    const hosted::sim::Options Options;
    hosted::sim::Result Outcome;
};

struct Exploration {
    unsigned Schedules = 0;   // schedules run
    uint64_t FailedSeed = 0;  // the first failing schedule's seed, 0 when none failed
    uint64_t FailedSteps = 0; // and its length
    std::string Failure;      // what went wrong in it
    uint64_t LongestSchedule = 0;
};

struct ExploreOptions {
    unsigned Schedules = 1000;
    uint64_t FirstSeed = 1;
    // Depth, expected length and step limit of every schedule.
    hosted::sim::Options Base;
    // Clear: a failing schedule fails the test (the usual); set: the caller
    // expects one and looks at the Exploration.
    bool FailureExpected = false;
};

// The strategy a seed stands for: random priorities for half of them, the
// other half split between the random walk and round-robin.
inline hosted::sim::Strategy StrategyOf(uint64_t Seed) {
    switch (Seed % 4) {
    case 2:
        return hosted::sim::Strategy::RandomWalk;
    case 3:
        return hosted::sim::Strategy::RoundRobin;
    default:
        return hosted::sim::Strategy::Pct;
    }
}

// Failed assertions of the running test so far.
inline int FailedParts() {
    const ::testing::TestResult* Result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int Failed = 0;
    for (int I = 0; I < Result->total_part_count(); ++I) {
        Failed += Result->GetTestPartResult(I).failed() ? 1 : 0;
    }
    return Failed;
}

// Runs Scenario under O.Schedules schedules (or the one of TARVO_SEED),
// each between Start and Finish (the fixture's set-up and tear-down). The
// scenario returns "" when what the threads did is right, otherwise what
// is wrong; a failed assertion, the scheduler's deadlock and livelock
// reports and the fixture's verifier check count as failures too. Stops at
// the first failing schedule.
inline Exploration Explore(const ExploreOptions& O, const std::function<void()>& Start,
                           const std::function<void()>& Finish,
                           const std::function<std::string(Schedule&)>& Scenario) {
    std::vector<uint64_t> Seeds;
    const char* Replay = std::getenv("TARVO_SEED");
    const char* Tracing = std::getenv("TARVO_SIM_TRACE");
    if (Replay != nullptr && *Replay != '\0') {
        Seeds.push_back(std::strtoull(Replay, nullptr, 0));
    } else {
        for (unsigned I = 0; I < O.Schedules; ++I) {
            Seeds.push_back(O.FirstSeed + I);
        }
    }
    Exploration E;
    for (uint64_t Seed : Seeds) {
        hosted::sim::Options Options = O.Base;
        Options.Seed = Seed;
        Options.How = StrategyOf(Seed);
        Options.Trace = Tracing != nullptr && *Tracing == '1';
        Schedule S(Options);
        int FailedBefore = FailedParts();
        Start();
        std::string Wrong = Scenario(S);
        Finish();
        E.Schedules++;
        E.LongestSchedule = std::max(E.LongestSchedule, S.Outcome.Steps);
        if (!S.Outcome.Trace.empty()) {
            std::fprintf(stderr, "%s", S.Outcome.Trace.c_str());
        }
        if (!S.Outcome.Failure.empty()) {
            Wrong = S.Outcome.Failure + Wrong;
        } else if (Wrong.empty() && FailedParts() != FailedBefore) {
            Wrong = "an assertion failed";
        }
        if (!Wrong.empty()) {
            E.FailedSeed = Seed;
            E.FailedSteps = S.Outcome.Steps;
            E.Failure = Wrong;
            std::string Text = "schedule with seed " + std::to_string(Seed) + " (" +
                               hosted::sim::StrategyName(Options.How) + ", " +
                               std::to_string(S.Outcome.Steps) + " steps) failed: " + Wrong +
                               "\nreplay with TARVO_SEED=" + std::to_string(Seed) +
                               " (TARVO_SIM_TRACE=1 prints its steps)";
            if (O.FailureExpected) {
                std::printf("%s\n", Text.c_str());
            } else {
                ADD_FAILURE() << Text;
            }
            break;
        }
    }
    return E;
}

} // namespace tarvo_test
