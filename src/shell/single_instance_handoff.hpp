#pragma once
// What the running process does when the program is started a second time:
// raise its main window, or, when that window was destroyed while the
// process lingered, record the exit and end so that the new start can take
// over. Runs on the thread that delivers the hand-over and sleeps there.
#include "core/timings.hpp"
#include "shell/window_host.hpp"

namespace velmora::shell {

struct HandoffTimings {
    int attempts = 8;
    core::Millis step{50};  // sleep after attempt k: step × k
};

class SetupRecord;

// `record`: whether the setup step saw the main window (for the log line).
void on_second_launch(WindowHost& host, const SetupRecord& record, const HandoffTimings& timings = {});

}  // namespace velmora::shell
