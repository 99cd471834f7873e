/*
 * Chooses which playback strategies to try on a renderer and in what order. A strategy known to
 * have worked goes in front, then one branch adds its entries according to the transport type, the
 * discovered endpoints and the stored guidance text, and repeats are dropped at the end. The 501
 * counter feeds back into this: once a renderer has failed OpenHome often enough, later ladders
 * leave that strategy out unless it is the known-good one.
 */
#include "playback/strategy.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/log.hpp"
#include "renderers/intelligence.hpp"
#include "upnp/description.hpp"

namespace velmora::playback {
std::optional<PlaybackStrategy> parse_strategy_json_text(std::string_view text) {
    auto s = parse_strategy_text(text);
    if (!s) return std::nullopt;
    return *s;
}

bool is_full_metadata(PlaybackStrategy s) noexcept {
    return s == PlaybackStrategy::FullMetadataProxied || s == PlaybackStrategy::FullMetadataDirectUrl;
}

// An unknown renderer and a lock that cannot be had both read as 0, so neither demotes OpenHome.
std::uint32_t OpenHome501Counter::count(const std::string& renderer_id) {
    auto lk = counts_.lock_or_error();
    if (!lk) return 0;
    auto it = (*lk)->find(renderer_id);
    return it == (*lk)->end() ? 0 : it->second;
}

void OpenHome501Counter::record_openhome_501(const std::string& renderer_id, std::string_view renderer_name) {
    std::uint32_t now = 0;
    {
        auto lk = counts_.lock_or_error();
        if (!lk) return;
        // A first failure creates the entry at zero and makes it 1. The copy lets the log line be
        // written after the lock is released.
        now = ++(**lk)[renderer_id];
    }
    // The same threshold as in prefers_upnp_av_over_openhome; keep the two equal, or the log will
    // announce a choice that is not being made.
    if (now >= 2)
        VLOG_INFO(kStrategyTarget,
                  "[upnp] transport_preference device='{}' choice=upnp_av reason=openhome_501 count={}",
                  renderer_name, now);
}

bool prefers_upnp_av_over_openhome(const renderers::Renderer& r, OpenHome501Counter& counter) {
    if (counter.count(r.id) >= 2) return true;
    // A known playlist URL needs only a control URL beside it. Without one, a non-empty
    // oh_playlist_detected must stand in for it.
    const bool usable = r.openhome_playlist_url.has_value()
                            ? r.control_url.has_value()
                            : (r.control_url.has_value() && !r.oh_playlist_detected.empty());
    if (!usable) return false;
    return upnp::is_dual_stack_player(r.manufacturer, r.model, r.name);
}

void append_endpoint_strategy_ladder(StrategyLadder& ladder, const renderers::Renderer& r,
                                     OpenHome501Counter& counter) {
    ladder.insert(ladder.end(),
                  {PlaybackStrategy::FullMetadataProxied, PlaybackStrategy::FullMetadataDirectUrl,
                   PlaybackStrategy::SimpleMetadataProxied, PlaybackStrategy::BareUriProxied});
    if (r.openhome_playlist_url.has_value() && !prefers_upnp_av_over_openhome(r, counter))
        ladder.push_back(PlaybackStrategy::OpenHomePlaylist);
}

namespace {

// Does not check the playlist URL itself, so callers must have done so. After two recorded 501s
// the result is just FullMetadataProxied, then SimpleMetadataProxied.
void append_openhome_first(StrategyLadder& ladder, const renderers::Renderer& r,
                           OpenHome501Counter& counter) {
    if (!prefers_upnp_av_over_openhome(r, counter)) ladder.push_back(PlaybackStrategy::OpenHomePlaylist);
    ladder.push_back(PlaybackStrategy::FullMetadataProxied);
    ladder.push_back(PlaybackStrategy::SimpleMetadataProxied);
}

void build_body(StrategyLadder& ladder, const renderers::Renderer& r, OpenHome501Counter& counter) {
    if (r.transport_type == renderers::Family::Bluesound) {
        ladder.push_back(PlaybackStrategy::BluesoundHttp);
        return;
    }
    if (r.openhome_playlist_url.has_value() && !r.control_url) {
        append_openhome_first(ladder, r, counter);
        return;
    }
    // Must come before the guidance text is read below, because here that text is judged unusable
    // and only logged.
    if (renderers::intelligence_suggests_upgrade(r)) {
        VLOG_INFO(kStrategyTarget,
                  "[retry] intelligence guidance {} unusable for '{}' (discovered transport_type={}) — using "
                  "endpoint-based strategy ladder",
                  r.intelligence_transport.value_or(""), r.name, r.transport_type.text());
        append_endpoint_strategy_ladder(ladder, r, counter);
        return;
    }
    if (!r.intelligence_transport || r.intelligence_transport->empty()) {
        append_endpoint_strategy_ladder(ladder, r, counter);
        return;
    }
    const std::string& t = *r.intelligence_transport;
    if (t == "openhome") {
        if (r.openhome_playlist_url.has_value())
            append_openhome_first(ladder, r, counter);
        else
            append_endpoint_strategy_ladder(ladder, r, counter);
    } else if (t == "bluesound" || t == "bluesound_http") {
        ladder.push_back(PlaybackStrategy::BluesoundHttp);
        ladder.push_back(PlaybackStrategy::FullMetadataProxied);
    } else {
        // Guidance text that matches none of the names above is treated like no guidance.
        append_endpoint_strategy_ladder(ladder, r, counter);
    }
}

}  // namespace

StrategyLadder build_strategy_ladder(const renderers::Renderer& r, std::optional<PlaybackStrategy> known_good,
                                     OpenHome501Counter& counter) {
    StrategyLadder raw;
    if (known_good) raw.push_back(*known_good);
    build_body(raw, r, counter);
    StrategyLadder out;
    // Keeps the first of each repeat, so the known-good strategy stays in front. With
    // SimpleMetadataProxied known good, the plain endpoint ladder becomes Simple, FullProxied,
    // FullDirectUrl, BareUri.
    for (auto s : raw)
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
}

}  // namespace velmora::playback
