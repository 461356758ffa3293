// Fixture of the kernel-family tests: starts the ke and ob families on the
// test clock for each test and, unless the test finished them itself to
// read the verifier's findings, stops them and expects a clean check.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hosted/clock.h"
#include "hosted/kernel.h"
#include "hosted/verifier.h"

class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hosted::ke::Start();
        hosted::ob::Start();
        hosted::clock::UseTestClock();
    }

    void TearDown() override {
        if (!Finished) {
            EXPECT_EQ(Finish(), "");
        }
    }

    // Stops the families and returns the verifier's findings.
    std::string Finish() {
        Finished = true;
        hosted::ob::Stop();
        hosted::ke::Stop();
        return hosted::verifier::Check();
    }

    bool Finished = false;
};

// True when Findings names every one of Parts on one line.
inline bool HasFinding(const std::string& Findings, std::initializer_list<const char*> Parts) {
    size_t start = 0;
    while (start < Findings.size()) {
        size_t end = Findings.find('\n', start);
        std::string line = Findings.substr(start, end == std::string::npos ? end : end - start);
        bool all = true;
        for (const char* part : Parts) {
            all = all && line.find(part) != std::string::npos;
        }
        if (all) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

constexpr ULONG TarvTag = 0x56524154; // "TARV" as it stands in memory
