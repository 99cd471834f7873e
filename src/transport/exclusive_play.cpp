/*
 * Starts exclusive local playback and reports the state changes of the local-native controls.
 * ExclusivePlay::run works in a fixed order: stop a network renderer that is active, abort the
 * transport monitors, settle format and rate, then start the engine, whose status is the result.
 * LocalNativeControls drives the same kind of engine and records a state after its calls.
 */
#include "transport/exclusive_play.hpp"

#include <fmt/format.h>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "exclusive_audio/output_formats.hpp"
#include "playback/collaborators.hpp"
#include "playback/device_clients.hpp"
#include "playback/transport_monitors.hpp"
#include "proxy/sessions.hpp"
#include "renderers/renderer_registry.hpp"

namespace velmora::transport {
namespace {

constexpr const char* kTarget = "velmora_connector_core::commands";

}  // namespace

// The result is either the caller's rate, when that has a DSD index, or 2822400. The session
// lookup only adds a log line and does not change the rate.
std::uint32_t dsd_rate_for_exclusive_play(std::uint32_t rate, std::string_view url,
                                          playback::StreamRegistrar& proxy) {
    if (exclusive_audio::dsd_rate_index(rate)) return rate;
    if (const auto id = proxy::session_id_from_proxy_url(url)) {
        if (const auto s = proxy.session(*id)) {
            if (auto path = proxy::strip_file_url_prefix(s->source_url); path && proxy::is_dsd_path(*path))
                VLOG_INFO(kTarget,
                          "[ExclusivePlay] proxy session {} is DSD file — caller sample_rate {} ignored", *id,
                          rate);
        }
    }
    VLOG_WARN(kTarget,
              "[ExclusivePlay] DSD track sample_rate {} is not a DSD rate — defaulting DSD64 (2822400 Hz)",
              rate);
    return 2822400;
}

boost::asio::awaitable<core::Status> ExclusivePlay::run(ExclusivePlayArgs a) {
    // The id is copied out so that the registry guard is released before the coroutine suspends.
    // Without a guard, or with a LocalNative renderer active, owner stays empty and no stop is
    // sent.
    std::optional<std::string> owner;
    if (auto g = registry_.lock_or_skip()) {
        const auto& active = (*g)->active_renderer_id;
        if (active) {
            auto it = (*g)->renderers.find(*active);
            if (it != (*g)->renderers.end() && it->second.transport_type != renderers::Family::LocalNative)
                owner = *active;
        }
    }
    if (owner) {
        VLOG_INFO(kTarget, "[ownership] stopping active network renderer {} before local exclusive play",
                  *owner);
        // Best effort: the stop's outcome does not decide anything here.
        auto stop_owner = [&] { return transport_.stop(*owner); };
        // The lambda captures by reference, which holds because this frame stays alive until the
        // await completes.
        co_await core::on_blocking_pool(runtime_, stop_owner);
    }
    monitors_.abort_transport_monitors("exclusive_play ownership transfer");
    const bool force_pcm = dsd_.force_pcm_for_dsd();
    bool proxy_dsd = false;
    if (const auto id = proxy::session_id_from_proxy_url(a.url))
        if (const auto s = proxy_.session(*id)) proxy_dsd = s->is_dsd;
    // One sign is enough: the caller's flag, the proxy session or the look of the address. A false
    // is_dsd from the caller therefore does not force PCM.
    const bool dsd =
        a.is_dsd || proxy_dsd || exclusive_audio::looks_like_dsd_url(a.url) || proxy::is_dsd_path(a.url);
    std::uint32_t rate = a.sample_rate;
    bool dop = false;
    if (dsd) {
        rate = dsd_rate_for_exclusive_play(a.sample_rate, a.url, proxy_);
        constexpr const char* kClasses[] = {"DSD64", "DSD128", "DSD256", "DSD512"};
        // Dereferenced without a check, so the rate returned above must have an index, and that
        // index must lie within kClasses.
        const std::size_t idx = *exclusive_audio::dsd_rate_index(rate);
        if (force_pcm) {
            VLOG_INFO(kTarget, "[ExclusivePlay] track_start dsd force_pcm=true routing decimation");
        } else if (engine_.knowledge().dop_supported(a.device_name, idx)) {
            // The carrier rate is for the log only: DSD64 gives 2822400 / 16 = 176400, while the
            // request below still carries 2822400 with dop set.
            VLOG_INFO(kTarget,
                      "[ExclusivePlay] track_start dsd source_rate {} dac_capability dop_supported routing "
                      "dop_encoder "
                      "carrier_rate {}",
                      kClasses[idx], rate / 16);
            dop = true;
        } else {
            VLOG_INFO(
                kTarget,
                "[ExclusivePlay] track_start dsd source_rate {} dac_capability pcm_only routing decimation",
                kClasses[idx]);
        }
    } else if (const auto tone = playback::parse_test_tone_uri(a.url)) {
        VLOG_INFO(kTarget, "[ExclusivePlay] test-tone URL rate {} overrides caller sample_rate {}", *tone,
                  a.sample_rate);
        // A test tone is looked for only when the source is not DSD, and its own rate replaces the
        // caller's.
        rate = *tone;
    }
    exclusive_audio::ExclusiveStartRequest request{
        a.url, a.device_name, rate, a.bit_depth, dsd, std::chrono::milliseconds(0), dop};
    auto starting = engine_.start(std::move(request));
    auto st = co_await std::move(starting);
    co_return st;
}

// Records nothing without a field report or when no listening renderer is active.
void LocalNativeControls::record(const char* state) {
    if (!field_report_) return;
    if (auto id = renderers::active_listening_renderer(registry_))
        field_report_->record_transport_state(*id, state);
}

// STOPPED is recorded unconditionally, unlike pause and resume, which record only after the engine
// reports success.
core::Status LocalNativeControls::stop() {
    engine_.stop();
    record("STOPPED");
    return {};
}

core::Status LocalNativeControls::pause() {
    auto st = engine_.pause();
    if (st) record("PAUSED_PLAYBACK");
    return st;
}

core::Status LocalNativeControls::resume() {
    auto st = engine_.resume();
    if (st) record("PLAYING");
    return st;
}

}  // namespace velmora::transport
