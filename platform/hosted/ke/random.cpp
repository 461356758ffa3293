// The seeded random source (hosted/random.h): splitmix64 under a small lock,
// good enough for test inputs and UUIDs and fully reproducible from its seed.
#include "hosted/random.h"

#include <cstdlib>
#include <mutex>
#include <random>

namespace hosted::random {
namespace {

struct State {
    std::mutex Lock;
    uint64_t Value = 0x9E3779B97F4A7C15ull;
};

State& TheState() {
    static State* s = new State;
    return *s;
}

} // namespace

void Seed(uint64_t SeedValue) {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    s.Value = SeedValue;
}

uint64_t Next() {
    State& s = TheState();
    std::lock_guard guard(s.Lock);
    uint64_t z = (s.Value += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t Below(uint64_t Bound) {
    return Bound == 0 ? 0 : Next() % Bound;
}

uint64_t SeedFromEnvironment() {
    uint64_t seed = 0;
    const char* text = std::getenv("TARVO_SEED");
    char* end = nullptr;
    if (text != nullptr && *text != '\0') {
        seed = std::strtoull(text, &end, 0);
    }
    if (text == nullptr || *text == '\0' || end == nullptr || *end != '\0') {
        std::random_device device;
        seed = (uint64_t(device()) << 32) ^ device();
    }
    Seed(seed);
    return seed;
}

} // namespace hosted::random
