#pragma once
// The fixture of a test that runs the desktop program of a testing build (for
// its test switches) under a display, with `env_` as its home. Which switches
// a test sets is its own choice: only one that sets none runs the program as
// it ships.
#include <gtest/gtest.h>

#include <string>

#include "gui_harness.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {

class DesktopProgramTest : public ::testing::Test {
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
