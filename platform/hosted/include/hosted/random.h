// The one seeded random source of the hosted kernel. Tests that randomise
// (fuzzers, races, soaks) and ExUuidCreate draw from it, so a failing run is
// replayed by giving the same seed again (TARVO_SEED=<seed>).
#pragma once

#include <cstdint>

namespace hosted::random {

// Restarts the sequence from Seed.
void Seed(uint64_t Seed);
// The next 64 random bits. Safe to call from any thread.
uint64_t Next();
// A value in [0, Bound) (0 when Bound is 0).
uint64_t Below(uint64_t Bound);
// Seeds from the environment variable TARVO_SEED when it holds a number,
// otherwise from a fresh random value, and returns the seed used so that a
// test can print it for a replay.
uint64_t SeedFromEnvironment();

} // namespace hosted::random
