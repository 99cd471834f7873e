#include "playback/strategy_attempt.hpp"

#include <fmt/core.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/transport_advance_guard.hpp"

namespace velmora::playback {

AdvanceGuardContext load_advance_guard_context(renderers::RendererState& state,
                                               const std::string& renderer_id) {
    AdvanceGuardContext ctx;
    if (auto staged = renderer_track_fields(state, renderer_id))
        ctx.next_track_staged = !staged->renderer_uri.empty();
    if (auto t = state.lock_or_skip()) {
        auto it = (*t)->renderers.find(renderer_id);
        if (it != (*t)->renderers.end()) ctx.last_successful_url = it->second.last_successful_url;
    }
    return ctx;
}

AttemptOutcome StrategyAttempt::execute_strategy(PlaybackStrategy s, const renderers::Renderer& r,
                                                 const PlaybackTrack& track, const PlaybackRequest& req,
                                                 const AdvanceGuardContext& guard) {
    switch (s) {
        case PlaybackStrategy::FullMetadataProxied:
        case PlaybackStrategy::FullMetadataDirectUrl: {
            const std::string& url = strategy_stream_url(s, req);
            return play_via_avtransport(
                url, full_didl_for(track, req, url, "1", req.protocol_info, req.duration_attribute), r, req,
                guard);
        }
        case PlaybackStrategy::SimpleMetadataProxied:
            return play_via_avtransport(
                req.stream_url, build_simple_didl_metadata(track.title, req.stream_url), r, req, guard);
        case PlaybackStrategy::BareUriProxied:
            return play_via_avtransport(req.stream_url, "", r, req, guard);
        case PlaybackStrategy::OpenHomePlaylist: {
            if (r.openhome_playlist_url.empty()) return core::fail("No OpenHome playlist URL");
            const auto metadata =
                full_didl_for(track, req, req.stream_url, "1", "http-get:*:audio/flac:*", "");
            auto st = control_.openhome_play_single_track(r.openhome_playlist_url, req.stream_url, metadata);
            if (!st) return core::fail(fmt::format("OpenHome playback failed: {}", st.error().message));
            return std::optional<std::string>{};
        }
        case PlaybackStrategy::BluesoundHttp: {
            auto st = control_.bluesound_play_url(r.ip, req.stream_url, track.title, track.artist,
                                                  track.album, track.album_art_url);
            if (!st) return std::unexpected(st.error());
            return std::optional<std::string>{};
        }
    }
    return core::fail("unknown playback strategy");
}

bool StrategyAttempt::renderer_holds_track(const renderers::Renderer& r, const std::string& url) {
    auto state = control_.transport_state(r.control_url);
    if (!state || (*state != "PLAYING" && *state != "PAUSED_PLAYBACK" && *state != "TRANSITIONING"))
        return false;
    auto pos = control_.position_info(r.control_url);
    return pos && same_track_uri(pos->track_uri, url);
}

AttemptOutcome StrategyAttempt::play_via_avtransport(const std::string& url, const std::string& metadata,
                                                     const renderers::Renderer& r, const PlaybackRequest& req,
                                                     const AdvanceGuardContext& guard) {
    if (auto reason = advance_guard_same_track(guard.next_track_staged, url, guard.last_successful_url)) {
        // Replaying a stopped or finished track must still reach the renderer.
        if (renderer_holds_track(r, url)) {
            log_set_uri_suppressed(r.id, *reason);
            return std::optional<std::string>{*reason};
        }
    }
    if (auto st = control_.set_av_transport_uri(r.control_url, url, metadata); !st)
        return core::fail(fmt::format("SetAVTransportURI failed: {}", st.error().message));
    control_.wait_for_uri_loaded(r.control_url);
    std::optional<std::uint32_t> previous;
    bool remembered = false;
    if (auto m = resync_formats_.lock_or_error()) {
        auto it = (*m)->find(r.id);
        if (it != (*m)->end()) previous = it->second;
        (**m)[r.id] = req.format_id;
        remembered = true;
    }
    if (remembered && r.resync_delay_ms != 0 && previous && *previous != req.format_id) {
        VLOG_INFO(kStrategyTarget, "[resync] {} format_id {} → {} — waiting {}ms before Play", r.id,
                  *previous, req.format_id, r.resync_delay_ms);
        clock_.sleep_for(core::Millis(r.resync_delay_ms));
    }
    if (auto st = control_.play(r.control_url); !st)
        return core::fail(fmt::format("Play failed: {}", st.error().message));
    if (auto st = control_.play_and_confirm(r.control_url, url, metadata); !st)
        return std::unexpected(st.error());
    return std::optional<std::string>{};
}

struct ThreadedStrategyExecutor::Slot final : PendingAttempt {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<AttemptOutcome> outcome;

    std::optional<AttemptOutcome> wait_until(core::SteadyTime deadline) override {
        std::unique_lock lk(mutex);
        cv.wait_until(lk, deadline, [&] { return outcome.has_value(); });
        return outcome;
    }
    bool done() {
        std::lock_guard lk(mutex);
        return outcome.has_value();
    }
};

ThreadedStrategyExecutor::~ThreadedStrategyExecutor() {
    std::lock_guard lk(mutex_);
    threads_.clear();  // joins
}

std::shared_ptr<PendingAttempt> ThreadedStrategyExecutor::start(PlaybackStrategy s,
                                                                const renderers::Renderer& r,
                                                                const PlaybackTrack& track,
                                                                const PlaybackRequest& req,
                                                                const AdvanceGuardContext& guard) {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lk(mutex_);
    threads_.remove_if([](auto& entry) { return entry.first->done(); });
    auto thread =
        core::spawn_named_thread("strategy-attempt", [this, slot, s, r, track, req, guard](std::stop_token) {
            AttemptOutcome out = core::fail("attempt ended without a result");
            try {
                out = attempt_.execute_strategy(s, r, track, req, guard);
            } catch (const std::exception& e) {
                out = core::fail(e.what());
            }
            {
                std::lock_guard l(slot->mutex);
                slot->outcome = std::move(out);
            }
            slot->cv.notify_all();
        });
    threads_.emplace_back(slot, std::move(thread));
    return slot;
}

}  // namespace velmora::playback
