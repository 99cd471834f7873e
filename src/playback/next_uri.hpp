#pragma once
// Gapless staging: set_next_uri hands a renderer its next track with
// SetNextAVTransportURI (stream URL and metadata chosen by the renderer's
// known-good strategy) and records it as the renderer's armed next track;
// clear_next_uri withdraws it. Renderers without gapless support, or with
// gapless switched off, are skipped without an error.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "playback/collaborators.hpp"
#include "playback/uri_playback.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::playback {

class RendererControl;
class TrackEndBookkeeping;

struct NextUriTimings {
    core::Millis resolve_retry_step{250};  // attempt n waits n x step (n = 2..4)
    std::uint32_t resolve_attempts = 4;
    core::Millis post_play_window{1500};
};

// The next track as the page gives it (a start position is not used here).
using NextUriRequest = PlayUriRequest;

class NextUriStaging {
  public:
    NextUriStaging(renderers::RendererState& registry, StreamRegistrar& proxy, RendererControl& control,
                   TrackEndBookkeeping& track_end, SteadyClock& clock, NextUriTimings timings = {});

    core::Status set_next_uri(const NextUriRequest& req);
    core::Status clear_next_uri(const std::string& renderer_id);

  private:
    renderers::RendererState& registry_;
    StreamRegistrar& proxy_;
    RendererControl& control_;
    TrackEndBookkeeping& track_end_;
    SteadyClock& clock_;
    NextUriTimings timings_;
};

}  // namespace velmora::playback
