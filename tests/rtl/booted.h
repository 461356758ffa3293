// Fixture of the rtl tests that need a running hosted kernel: boots before
// each test (with the options a test asks for), shuts down after it, and
// ends with the verifier's check.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hosted/kernel.h"
#include "hosted/verifier.h"

class Booted : public ::testing::Test {
  protected:
    void SetUp() override { hosted::Boot(Options()); }
    void TearDown() override {
        hosted::Shutdown();
        EXPECT_EQ(hosted::verifier::Check(), "");
    }
    virtual hosted::BootOptions Options() { return {}; }

    // The verifier's findings so far that mention Text (while booted the
    // kernel's own live objects are findings too, so look for one's own).
    static std::string FindingsAbout(const std::string& Text) {
        std::string out;
        for (const std::string& line : hosted::verifier::Findings()) {
            if (line.find(Text) != std::string::npos) {
                out += line + "\n";
            }
        }
        return out;
    }
};
