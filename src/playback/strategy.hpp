#pragma once
// The six ways a network renderer is made to play, their text forms, and the
// ladder of strategies worth trying for one renderer. The OpenHome 501
// counter demotes OpenHome playback on renderers that also speak UPnP AV;
// one counter exists per application (owned by the playback engine) and
// its lock is held for one lookup or increment only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.hpp"
#include "playback/playback_strategy.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::playback {

inline constexpr const char* kStrategyTarget = "velmora_connector_core::playback_strategy";

// The stored form: the name as a JSON string, quote characters included.
inline std::string strategy_json_text(PlaybackStrategy s) {
    return strategy_text(s);
}
// Parses the stored form; a bare name or trailing text is no strategy.
std::optional<PlaybackStrategy> parse_strategy_json_text(std::string_view text);
bool is_full_metadata(PlaybackStrategy s) noexcept;

using StrategyLadder = std::vector<PlaybackStrategy>;

class OpenHome501Counter {
  public:
    std::uint32_t count(const std::string& renderer_id);
    // After a failed OpenHome attempt whose error mentions 501.
    void record_openhome_501(const std::string& renderer_id, std::string_view renderer_name);

  private:
    core::Guarded<std::unordered_map<std::string, std::uint32_t>> counts_;
};

bool prefers_upnp_av_over_openhome(const renderers::Renderer& r, OpenHome501Counter& counter);
void append_endpoint_strategy_ladder(StrategyLadder& ladder, const renderers::Renderer& r,
                                     OpenHome501Counter& counter);
StrategyLadder build_strategy_ladder(const renderers::Renderer& r, std::optional<PlaybackStrategy> known_good,
                                     OpenHome501Counter& counter);

}  // namespace velmora::playback
