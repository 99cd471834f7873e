/*
 * Turns log text into timed transport events, then searches those backwards for a start of
 * playback. Lines without the transport tag or a readable time are skipped, so other output may be
 * mixed in.
 */
#include "support/netns_renderer/renderer_log.hpp"

#include <ctime>
#include <sstream>

namespace velmora::test {

std::vector<RendererEvent> transport_events(const std::string& log) {
    using Clock = std::chrono::system_clock;
    std::vector<RendererEvent> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto tag = line.find(" | transport] ");
        const auto open = line.find('[');
        if (tag == std::string::npos || open == std::string::npos) continue;
        std::tm tm{};
        const std::string stamp = line.substr(open + 1, tag - open - 1);  // date time.micros
        if (!strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) continue;
        // Lets mktime decide on daylight saving; the zero from tm{} would claim standard time and
        // could shift summer stamps by an hour.
        tm.tm_isdst = -1;
        const auto dot = stamp.find('.');
        // The digits count as whole microseconds, so this needs all six: ".450493" is 450493, but
        // ".45" would be 45.
        const long micros = dot == std::string::npos ? 0 : std::stol(stamp.substr(dot + 1));
        const auto at = Clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
        const std::string text = line.substr(tag + 14);
        if (text.starts_with("AVTransportURI: "))
            out.push_back({at, "uri " + text.substr(16)});
        else if (text == "TransportState: PLAYING" || text == "TransportState: STOPPED")
            out.push_back({at, text.substr(16)});
    }
    return out;
}

std::optional<std::chrono::system_clock::time_point> last_start(const std::string& log) {
    std::optional<std::chrono::system_clock::time_point> at;
    const auto events = transport_events(log);
    // Going backwards, each earlier PLAYING replaces the later one: uri, PLAYING, STOPPED, PLAYING
    // gives the first PLAYING.
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
        if (e->what.starts_with("uri ")) break;
        if (e->what == "PLAYING") at = e->at;
    }
    return at;
}

}  // namespace velmora::test
