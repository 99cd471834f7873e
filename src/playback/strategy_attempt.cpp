/*
 * Carries out one strategy against a renderer and reports the result to whoever still waits for
 * it. The executor copies the arguments, spawns the attempt on the playback loop and returns a
 * slot shared by the attempt and its waiters. The AVTransport strategies share one sequence: guard
 * check, set the URI, wait for it to load, an optional resync pause, Play, then confirmation. When
 * the attempt ends, by result or by exception, the outcome is stored in the slot and the waiters'
 * timers are cancelled to wake them.
 */
#include "playback/strategy_attempt.hpp"

#include <mutex>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/transport_advance_guard.hpp"
#include "upnp/failure_code.hpp"

namespace velmora::playback {

// A renderer that is not found, or a lock that is not obtained, leaves the defaults: nothing
// staged and no last URL. The registry can change between the two lookups, so the fields are not
// one snapshot.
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

boost::asio::awaitable<AttemptOutcome> StrategyAttempt::execute_strategy(PlaybackStrategy s,
                                                                         const renderers::Renderer& r,
                                                                         const PlaybackTrack& track,
                                                                         const PlaybackRequest& req,
                                                                         const AdvanceGuardContext& guard) {
    switch (s) {
        case PlaybackStrategy::FullMetadataProxied:
        case PlaybackStrategy::FullMetadataDirectUrl: {
            // The metadata is built from the same URL that is sent, so both name one resource for
            // the proxied and the direct form alike.
            const std::string& url = strategy_stream_url(s, req);
            const std::string metadata =
                full_didl_for(track, req, url, "1", req.protocol_info, req.duration_attribute);
            co_return co_await play_via_avtransport(url, metadata, r, req, guard);
        }
        case PlaybackStrategy::SimpleMetadataProxied: {
            const std::string metadata = build_simple_didl_metadata(track.title, req.stream_url);
            co_return co_await play_via_avtransport(req.stream_url, metadata, r, req, guard);
        }
        case PlaybackStrategy::BareUriProxied: {
            // A named empty string, because the awaited call takes its metadata by reference and
            // this local lives in the coroutine frame until that call is done.
            const std::string none;
            co_return co_await play_via_avtransport(req.stream_url, none, r, req, guard);
        }
        case PlaybackStrategy::OpenHomePlaylist: {
            // Can happen although the ladder checks endpoints: a known-good strategy is put in
            // front without any check.
            if (!r.openhome_playlist_url)
                co_return core::fail("No OpenHome playlist URL",
                                     upnp::with_step(upnp::kOpenHomeStep, "no_url"));
            const std::string metadata =
                full_didl_for(track, req, req.stream_url, "1", "http-get:*:audio/flac:*", "");
            auto st = co_await control_.awaited_openhome_play_single_track(r.openhome_playlist_url,
                                                                           req.stream_url, metadata);
            if (!st)
                co_return core::fail(fmt::format("OpenHome playback failed: {}", st.error().message),
                                     upnp::with_step(upnp::kOpenHomeStep, st.error().code));
            // An empty optional inside a success means the track was sent; a filled one would mean
            // the advance guard held it back.
            co_return std::optional<std::string>{};
        }
        case PlaybackStrategy::BluesoundHttp: {
            auto st = co_await control_.awaited_bluesound_play_url(
                r.ip, req.stream_url, track.title, track.artist, track.album, track.album_art_url);
            // Passed on unchanged, without the step prefix that the OpenHome and AVTransport
            // errors get.
            if (!st) co_return std::unexpected(st.error());
            co_return std::optional<std::string>{};
        }
    }
    // Each of the cases above returns, so only a value outside the enum arrives here.
    co_return core::fail("unknown playback strategy");
}

// A failed query counts as "not held", so in doubt the track is sent again. A stopped renderer is
// also "not held", even if it still reports this URL, and the position is asked for only once the
// state fits.
boost::asio::awaitable<bool> StrategyAttempt::renderer_holds_track(const renderers::Renderer& r,
                                                                   const std::string& url) {
    auto state = co_await control_.awaited_transport_state(r.control_url);
    if (!state || (*state != "PLAYING" && *state != "PAUSED_PLAYBACK" && *state != "TRANSITIONING"))
        co_return false;
    auto pos = co_await control_.awaited_position_info(r.control_url);
    co_return pos.has_value() && same_track_uri(pos->track_uri, url);
}

boost::asio::awaitable<AttemptOutcome> StrategyAttempt::play_via_avtransport(
    const std::string& url, const std::string& metadata, const renderers::Renderer& r,
    const PlaybackRequest& req, const AdvanceGuardContext& guard) {
    // The guard judges from remembered data only, so its reason is confirmed with the renderer
    // before anything is skipped. The extra queries are made only when the guard gives a reason.
    if (auto reason = advance_guard_same_track(guard.next_track_staged, url, guard.last_successful_url)) {
        // Replaying a stopped or finished track must still reach the renderer.
        // One await per statement, none in a condition: g++ 12 miscompiles those.
        const bool held = co_await renderer_holds_track(r, url);
        if (held) {
            log_set_uri_suppressed(r.id, *reason);
            co_return std::optional<std::string>{*reason};
        }
    }
    const auto loaded = co_await control_.awaited_set_av_transport_uri(r.control_url, url, metadata);
    if (!loaded)
        co_return core::fail(fmt::format("SetAVTransportURI failed: {}", loaded.error().message),
                             upnp::with_step(upnp::kSetUriStep, loaded.error().code));
    // Play must not overtake the loading of the URI. No result is taken from this wait; Play is
    // tried once it returns.
    co_await control_.awaited_wait_for_uri_loaded(r.control_url);
    std::optional<std::uint32_t> previous;
    bool remembered = false;
    // Reads the old format id and stores the new one under a single lock, which is released before
    // the wait below so that it is not held across a suspension. The new id is stored before Play,
    // so it stays remembered even if Play fails.
    if (auto m = resync_formats_.lock_or_error()) {
        auto it = (*m)->find(r.id);
        if (it != (*m)->end()) previous = it->second;
        (**m)[r.id] = req.format_id;
        remembered = true;
    }
    // Waits only on a change of format. With a delay of 300 ms, going from id 6 to id 7 pauses 300
    // ms before Play; 6 to 6 does not, nor does a renderer's first track, which has no previous
    // id.
    if (remembered && r.resync_delay_ms != 0 && previous && *previous != req.format_id) {
        VLOG_INFO(kStrategyTarget, "[resync] {} format_id {} → {} — waiting {}ms before Play", r.id,
                  *previous, req.format_id, r.resync_delay_ms);
        co_await clock_.wait_for(core::Millis(r.resync_delay_ms));
    }
    const auto played = co_await control_.awaited_play(r.control_url);
    if (!played)
        co_return core::fail(fmt::format("Play failed: {}", played.error().message),
                             upnp::with_step(upnp::kPlayStep, played.error().code));
    const auto confirmed = co_await control_.awaited_play_and_confirm(r.control_url, url, metadata);
    if (!confirmed) co_return std::unexpected(confirmed.error());
    co_return std::optional<std::string>{};
}

// Held by shared pointer from both the completion handler and the caller, so an attempt whose
// caller has gone can still store its outcome. The mutex guards the outcome and the waiter list.
struct CoroutineStrategyExecutor::Slot final : PendingAttempt {
    std::mutex mutex;
    std::optional<AttemptOutcome> outcome;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;

    boost::asio::awaitable<std::optional<AttemptOutcome>> wait_until(core::SteadyTime deadline) override {
        namespace asio = boost::asio;
        auto ex = co_await asio::this_coro::executor;
        // Each waiter has its own timer on its own executor, set to the deadline. Waking a waiter
        // early means cancelling that timer.
        auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
        {
            // Checking the outcome and joining the list must happen under one lock; otherwise
            // finish could run in between and the waiter would sleep until its deadline. An
            // outcome already present is returned even if the deadline has passed.
            std::lock_guard lk(mutex);
            if (outcome) co_return outcome;
            waiters.push_back(timer);
        }
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // Expiry and cancellation both continue here without an exception, as as_tuple returns the
        // error code. The outcome alone tells them apart, so an attempt finishing just as the
        // deadline passes still counts.
        std::lock_guard lk(mutex);
        // After a timeout this takes the timer off the list, so finish will not post to an
        // executor that may have ended. After a finish the list is already empty and nothing
        // happens.
        std::erase(waiters, timer);
        // A copy, not a move, so that several waiters can each receive the outcome.
        co_return outcome;
    }
    void finish(AttemptOutcome out) {
        // Under the lock: a waiter resumed by its deadline takes the lock
        // before it goes on, so its executor still runs while this posts,
        // and runs the posted cancel before it can end.
        std::lock_guard lk(mutex);
        outcome = std::move(out);
        // Posted rather than called directly, since a timer object must not be used from two
        // threads at once and the waiter may be running elsewhere.
        for (auto& t : waiters) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
        waiters.clear();
    }
};

// The completion handlers use this object and its attempt, so it must not go away while one is
// still to run.
CoroutineStrategyExecutor::~CoroutineStrategyExecutor() {
    in_flight_.wait_idle();
}

std::shared_ptr<PendingAttempt> CoroutineStrategyExecutor::start(PlaybackStrategy s,
                                                                 const renderers::Renderer& r,
                                                                 const PlaybackTrack& track,
                                                                 const PlaybackRequest& req,
                                                                 const AdvanceGuardContext& guard) {
    auto slot = std::make_shared<Slot>();
    // Counted before the spawn, so that the destructor cannot see an idle executor while an
    // attempt is about to start.
    in_flight_.enter();
    // The lambda captures nothing and takes its data by value: parameters are copied into the
    // coroutine frame, whereas captures would die with the temporary lambda. The caller's
    // arguments may therefore end as soon as start returns.
    boost::asio::co_spawn(
        loop_.io(),
        [](StrategyAttempt& attempt, PlaybackStrategy s, renderers::Renderer r, PlaybackTrack track,
           PlaybackRequest req, AdvanceGuardContext guard) -> boost::asio::awaitable<AttemptOutcome> {
            co_return co_await attempt.execute_strategy(s, r, track, req, guard);
        }(attempt_, s, r, track, req, guard),
        [this, slot](std::exception_ptr e, AttemptOutcome out) {
            // An exception becomes an ordinary failure, so a waiter always gets an outcome and
            // never has to catch anything from the attempt.
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    out = core::fail(ex.what());
                } catch (...) {
                    // Passed on as the attempt's failure.
                    VLOG_DEBUG(kStrategyTarget,
                               "[strategy] attempt threw a failure that is no std::exception");
                    out = core::fail("attempt ended without a result");
                }
            }
            // The order matters: after leave the destructor may return and this object be gone.
            // The slot is kept alive by the handler's own pointer.
            slot->finish(std::move(out));
            in_flight_.leave();
        });
    return slot;
}

}  // namespace velmora::playback
