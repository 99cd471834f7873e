#pragma once
// gmediarender's own log, read back: the transport changes it recorded
// (the URI it was given, PLAYING, STOPPED) with the wall time of each.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct RendererEvent {
    std::chrono::system_clock::time_point at;
    std::string what;  // "uri <url>", "PLAYING", "STOPPED"
};

// Lines like "INFO  [2026-12-18 08:29:26.450493 | transport] AVTransportURI: http://...".
std::vector<RendererEvent> transport_events(const std::string& log);

// When the renderer last started playing after it was last given a URI;
// nothing when it has not (yet).
std::optional<std::chrono::system_clock::time_point> last_start(const std::string& log);

}  // namespace velmora::test
