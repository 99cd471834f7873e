#pragma once
// The watcher of the machine's own exclusive-mode output while a local-native
// renderer plays: every 3 s it reads the output engine's flags, keeps the
// field report's transport state, and decides the track end (the engine's
// end flag, or the wall clock past the duration once playback had started),
// or reports that playback never started. It ends itself after the output
// has been ended and idle for three ticks.
//
// One task per registration (TransportMonitors keeps at most one), run on
// its own named thread; cancelled through its stop token, after which it
// emits nothing. All its state is private to the task.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "playback/collaborators.hpp"

namespace velmora::playback {

class ExclusiveOutput;
class TrackEndBookkeeping;
class TransportEventEmitter;

struct ExclusiveTimerTimings {
    core::Millis tick{3000};
    core::Seconds never_started{12};
    std::uint32_t end_grace_secs = 2;
    // The task exits when the ended-and-idle ticks in a row exceed this.
    std::uint32_t idle_ticks_before_exit = 2;
};

struct ExclusiveTimerDeps {
    ExclusiveOutput& output;
    TransportEventEmitter& emitter;
    TrackEndBookkeeping& track_end;
    SteadyClock& clock;
    PlaybackFieldReport* field_report = nullptr;
};

inline constexpr const char* kNeverStartedReason =
    "exclusive playback never started — suppressing wall-clock advance";

class ExclusiveAdvanceTimer {
  public:
    explicit ExclusiveAdvanceTimer(const ExclusiveTimerDeps& deps, ExclusiveTimerTimings timings = {})
        : d_(deps), t_(timings) {}
    // The task body; `on_exit` runs when the task ends by itself (it removes
    // the task's registration), before the listening time is closed.
    void run(const std::string& renderer_id, std::uint32_t duration_secs, std::stop_token stop,
             const std::function<void()>& on_exit);

  private:
    ExclusiveTimerDeps d_;
    ExclusiveTimerTimings t_;
};

}  // namespace velmora::playback
