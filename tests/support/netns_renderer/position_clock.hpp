#pragma once
// When a renderer's playback started, read from its own position clock: its
// position is polled every 10 ms and the step to 1 s, less that second, is
// the start. A stopped renderer may still report where it stopped until the
// next track loads, so only a step from below 1 s counts, and only while the
// renderer reports a track `counts` accepts (a calibration track played
// before the real one is skipped).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "upnp/avtransport.hpp"

namespace velmora::test {

struct ClockStart {
    std::chrono::steady_clock::time_point at;
    // Half the time between the read sent before the step and the one
    // answered after it: how far `at` may be off. It grows with the
    // machine's load.
    std::chrono::milliseconds uncertainty{0};
};

std::optional<ClockStart> playback_start_by_clock(
    const std::string& control_url, std::chrono::milliseconds bound,
    const std::function<bool(const upnp::PositionInfo&)>& counts = {});

}  // namespace velmora::test
