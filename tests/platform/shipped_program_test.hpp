#pragma once
// The fixture of a test that runs the desktop program as it ships: a testing
// build (for the page switches) and a display, with `env_` as its home.
#include <gtest/gtest.h>

#include <string>

#include "gui_harness.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {

class ShippedProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef VELMORA_TESTING_BUILD
        GTEST_FAIL() << "the program's test switches exist in testing builds only";
#endif
        if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
    }
    // The desktop program's current text log.
    std::string log() const {
        return read_text(env_.root() / "data" / "Velmora" / "logs" / "VelmoraConnector_rCURRENT.log");
    }
    TempEnv env_;
};

}  // namespace velmora::test
