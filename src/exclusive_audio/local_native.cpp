/*
 * Starts a stream on the exclusive engine for a renderer record and hands the engine's state back
 * in playback's own types. A start settles device, rate, DoP and resync delay, records the format
 * transition, and then awaits the engine. The blocking entry runs the same coroutine on the
 * runtime's io context and waits for its future.
 */
#include "exclusive_audio/local_native.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "renderers/renderer_registry.hpp"

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kTarget = "velmora_connector_core::exclusive_audio";

}  // namespace

// The match must be exact: 5644800 gives 1, while a carrier rate such as 176400 gives nullopt.
std::optional<std::size_t> dsd_rate_index(std::uint32_t rate) noexcept {
    constexpr std::uint32_t kRates[] = {2822400, 5644800, 11289600, 22579200};
    for (std::size_t i = 0; i < 4; ++i)
        if (kRates[i] == rate) return i;
    return std::nullopt;
}

// Strings and renderer are taken by value, so the coroutine frame owns them and they outlive the
// caller's arguments across the await.
boost::asio::awaitable<core::Status> LocalNativeOutput::start_async(std::string url, renderers::Renderer r,
                                                                    std::uint32_t rate, std::uint32_t bits,
                                                                    bool dsd) {
    std::string device = !r.audio_device_id.empty() ? r.audio_device_id : r.name;
    if (device.empty())
        co_return core::fail(fmt::format("USB DAC \"{}\" has no audio device identifier", r.id));
    VLOG_INFO(kTarget, "[local-native] exclusive_play device=\"{}\" display=\"{}\" rate={} bits={} dsd={}",
              device, r.name, rate, bits, dsd);
    auto wrap = [&](const std::string& e) {
        return core::fail(fmt::format("Could not open \"{}\" in exclusive mode. {}", r.name, e));
    };
    if (dsd && !dsd_rate_index(rate)) {
        // The page's rate of a DSD file is a PCM one: the file is taken as DSD64, as exclusive_play does.
        VLOG_WARN(kTarget,
                  "[local-native] DSD source rate {} is not a DSD rate — defaulting DSD64 (2822400 Hz)",
                  rate);
        // From here a DSD source has one of the four known rates, so the index lookup below
        // succeeds; 44100 becomes 2822400, index 0.
        rate = 2822400;
    }
    // ALSA carries DoP to a DAC that takes it; every other DSD source is decimated.
    bool dop = false;
    if (dsd && !dsd_.force_pcm_for_dsd())
        if (auto idx = dsd_rate_index(rate); idx && engine_.knowledge().dop_supported(device, *idx))
            dop = true;
    std::uint32_t effective = rate;
    if (!dsd)
        if (auto tone = playback::parse_test_tone_uri(url)) effective = *tone;
    const auto t = engine_.format_transition(device, effective, bits);
    std::chrono::milliseconds resync{0};
    // Only the listed delays are honoured, and only on a format change: 250 is kept, 300 leaves
    // the delay at 0.
    if (t.changed) {
        for (std::uint32_t ok : {0u, 100u, 250u, 500u, 1000u})
            if (r.resync_delay_ms == ok) resync = std::chrono::milliseconds(ok);
    }
    // Recorded before the engine is awaited, and not taken back here if the start then fails.
    engine_.record_transition({effective, bits, t.changed});
    ExclusiveStartRequest request{url, device, effective, bits, dsd, resync, dop};
    auto starting = engine_.start(std::move(request));
    auto st = co_await std::move(starting);
    if (!st) co_return wrap(st.error().message);
    // Reached only after a successful start, so a failed one leaves the active listening renderer
    // as it was.
    renderers::set_active_listening_renderer(registry_, r.id);
    co_return core::Status{};
}

core::Status LocalNativeOutput::start_local_native_exclusive(const std::string& url,
                                                             const renderers::Renderer& r, std::uint32_t rate,
                                                             std::uint32_t bits, bool dsd) {
    // get() rethrows an exception that escapes the coroutine. Called on the only thread running
    // this io context, it would wait for work that thread can no longer do.
    return boost::asio::co_spawn(runtime_.io(), start_async(url, r, rate, bits, dsd), boost::asio::use_future)
        .get();
}

playback::ExclusivePlaybackFlags LocalNativeOutput::snapshot_exclusive_state() {
    const auto s = engine_.snapshot();
    // Filled by position, so the order here must follow the field order of ExclusivePlaybackFlags.
    return {s.is_playing, s.is_buffering, s.ended, s.playback_started};
}

std::optional<playback::ExclusiveFormatTransition> LocalNativeOutput::last_exclusive_transition() {
    const auto t = engine_.last_transition();
    if (!t) return std::nullopt;
    return playback::ExclusiveFormatTransition{t->sample_rate, t->bit_depth, t->changed};
}

}  // namespace velmora::exclusive_audio
