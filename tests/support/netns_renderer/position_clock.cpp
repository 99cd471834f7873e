#include "support/netns_renderer/position_clock.hpp"
#include "support/checked_url.hpp"

#include <thread>

namespace velmora::test {

std::optional<ClockStart> playback_start_by_clock(
    const std::string& control_url, std::chrono::milliseconds bound,
    const std::function<bool(const upnp::PositionInfo&)>& counts) {
    using Steady = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;
    // The last read sent before the step, when there is one.
    Steady::time_point before{};
    bool have_before = false;
    const auto give_up = Steady::now() + bound;
    while (Steady::now() < give_up) {
        const auto sent = Steady::now();
        auto p = upnp::get_position_info(checked_url(control_url));
        const auto answered = Steady::now();
        const bool ours = p && (!counts || counts(*p));
        if (!ours) have_before = false;
        if (ours && p->rel_time_ms < 1000) {
            before = sent;
            have_before = true;
        }
        // The step lies between the last read sent before it and the first answered after it.
        if (ours && p->rel_time_ms >= 1000 && have_before) {
            const auto half = (answered - before) / 2;
            return ClockStart{before + half - Ms(p->rel_time_ms), std::chrono::ceil<Ms>(half)};
        }
        std::this_thread::sleep_for(Ms(10));
    }
    return std::nullopt;
}

}  // namespace velmora::test
