/*
 * Keeps at most one session in the slot and replaces it on every start. A start passes the gate,
 * stops the running session, spawns a producer on fresh cells, awaits the render start and only
 * then fills the slot. The cells link producer, render thread and control calls, and teardown
 * raises its stop flags in them. slot_mutex_ guards the session and memory_mutex_ the remembered
 * formats and transition; the two are not held together.
 */
#include "exclusive_audio/exclusive_engine.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "exclusive_audio/dsd_producer.hpp"
#include "exclusive_audio/output_formats.hpp"

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kTarget = "velmora_connector_core::exclusive_audio";

// Doubled braces are fmt escapes, so 44100 Hz at 24 bits prints as ExclusiveFormatSpec {
// sample_rate: 44100, bit_depth: 24 }.
std::string spec_text(const ExclusiveFormat& f) {
    return fmt::format("ExclusiveFormatSpec {{ sample_rate: {}, bit_depth: {} }}", f.sample_rate,
                       f.bit_depth);
}

}  // namespace

// Owns the render thread through its handle, so it has to go through tear_down(), which joins that
// thread, before it is destroyed.
struct ExclusiveEngine::Session {
    std::shared_ptr<EngineCells> cells;
    RenderHandle render;
    std::string dsd_output_mode = "none";
    std::uint32_t source_dsd_rate_hz = 0;
};

// One start at a time: a channel of capacity one used as a semaphore.
struct ExclusiveEngine::StartGate {
    // The first send fits the buffer and completes at once; a second one waits until the holder
    // takes its token out again.
    explicit StartGate(boost::asio::io_context& io) : channel(io.get_executor(), 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

ExclusiveEngine::ExclusiveEngine(core::Runtime& runtime, OutputDevices& devices, DeviceKnowledge& knowledge,
                                 EngineClock& clock, EngineTimings timings, IncidentTrigger incident)
    : runtime_(runtime),
      devices_(devices),
      knowledge_(knowledge),
      clock_(clock),
      timings_(std::move(timings)),
      incident_(std::move(incident)),
      gate_(std::make_unique<StartGate>(runtime.io())) {}

ExclusiveEngine::~ExclusiveEngine() {
    stop();
}

// The stop flags are raised before the interrupt, so a render thread woken by it already finds
// them set, and the join comes last. The producer is not waited for: it is detached and holds its
// own reference to the cells. Takes no lock itself, so it works both under the slot lock and
// outside it.
void ExclusiveEngine::tear_down(Session& s) {
    s.cells->producer_stop.store(true);
    s.cells->render_stop.store(true);
    s.cells->playing.store(false);
    if (s.render.device) s.render.device->interrupt();
    if (s.render.thread.joinable()) s.render.thread.join();
}

void ExclusiveEngine::stop() {
    // Held across the join, so snapshot and pause calls wait until the thread has ended. A second
    // stop finds the slot empty and returns.
    std::lock_guard g(slot_mutex_);
    if (!slot_) return;
    tear_down(*slot_);
    VLOG_INFO(kTarget, "[ExclusiveAudioWin] Stopped and released (full teardown)");
    slot_.reset();
}

core::Status ExclusiveEngine::set_paused(bool paused) {
    std::lock_guard g(slot_mutex_);
    if (!slot_) return core::fail("No active exclusive playback");
    // Both flags are written under the slot lock, so two concurrent pause and resume calls cannot
    // leave them contradicting each other.
    slot_->cells->paused.store(paused);
    slot_->cells->playing.store(!paused);
    VLOG_INFO(kTarget, "[ExclusiveAudioWin] {}", paused ? "Paused" : "Resumed");
    return {};
}

ExclusiveSnapshot ExclusiveEngine::snapshot() {
    std::lock_guard g(slot_mutex_);
    ExclusiveSnapshot s;
    // Without a session the page gets the default snapshot: not playing, all numbers zero, mode
    // "none".
    if (!slot_) return s;
    const auto& c = *slot_->cells;
    s.is_playing = c.playing.load();
    s.sample_rate = c.sample_rate.load();
    s.bit_depth = c.bit_depth.load();
    s.channels = c.channels.load();
    // The sample counters run over all channels together, hence the product: 441000 samples at
    // 44100 Hz stereo are 441000 / 88200 = 5 seconds. The max guards against a zero channel count,
    // and a zero rate is caught in the two lines that divide.
    const double divisor = static_cast<double>(s.sample_rate) * std::max<std::uint32_t>(s.channels, 1);
    const std::uint64_t played = c.samples_played.load(), total = c.total_samples.load();
    s.position_secs = s.sample_rate == 0 ? 0.0 : static_cast<double>(played) / divisor;
    s.duration_secs = total == 0 || s.sample_rate == 0 ? 0.0 : static_cast<double>(total) / divisor;
    s.is_buffering = c.buffering.load();
    s.dsd_output_mode = slot_->dsd_output_mode;
    s.source_dsd_rate_hz = slot_->source_dsd_rate_hz;
    s.ended = c.ended.load();
    s.stream_error = c.error();
    s.playback_started = c.playback_started.load();
    return s;
}

FormatTransition ExclusiveEngine::format_transition(const std::string& device, std::uint32_t rate,
                                                    std::uint32_t bits) {
    FormatTransition t;
    t.settle = timings_.settle;
    // Locks memory_mutex_ inside, so the caller must not hold it.
    t.previous = device_last_format(device);
    // A device with no remembered format counts as unchanged and gets the base settle time. With
    // 44100/16 remembered, a request for 96000/24 gets settle_changed instead.
    if (!t.previous) return t;
    t.changed = t.previous->sample_rate != rate || t.previous->bit_depth != bits;
    if (t.changed) t.settle = timings_.settle_changed;
    return t;
}

std::optional<ExclusiveFormat> ExclusiveEngine::device_last_format(const std::string& device) {
    std::lock_guard g(memory_mutex_);
    auto it = last_formats_.find(device);
    if (it == last_formats_.end()) return std::nullopt;
    return it->second;
}

std::optional<TransitionRecord> ExclusiveEngine::last_transition() {
    std::lock_guard g(memory_mutex_);
    return transition_;
}

void ExclusiveEngine::record_transition(TransitionRecord record) {
    std::lock_guard g(memory_mutex_);
    transition_ = record;
}

boost::asio::awaitable<core::Status> ExclusiveEngine::start(ExclusiveStartRequest request) {
    // Stays outside the try: if the wait itself throws, no token was taken and none may be given
    // back.
    co_await gate_->channel.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    core::Status out;
    try {
        auto serialised = start_serialised(std::move(request));
        out = co_await std::move(serialised);
    } catch (const std::exception& e) {
        // Turning the exception into a status lets control reach the release below; if it escaped,
        // the gate would stay taken and later starts would wait forever.
        out = core::fail(fmt::format("ALSA open task failed: {}", e.what()));
    }
    gate_->channel.try_receive([](boost::system::error_code) {});
    co_return out;
}

boost::asio::awaitable<core::Status> ExclusiveEngine::start_serialised(ExclusiveStartRequest req) {
    // Joining the old render thread blocks: not on a network thread.
    auto stop_old = [this] {
        stop();
        return 0;
    };
    // The old session must have let go of the device before the new one tries to open it
    // exclusively.
    co_await core::on_blocking_pool(runtime_, stop_old);
    const bool dsd = req.dsd || looks_like_dsd_url(req.url);
    // The DoP wish is ignored for a source that is not DSD.
    const bool dop = dsd && req.dop;
    const std::uint32_t out_bits = dop ? 24 : dsd ? 32 : req.bit_depth;
    const FormatTransition t = format_transition(req.device, req.sample_rate, out_bits);
    if (t.previous && t.changed)
        VLOG_INFO(kTarget,
                  "[ExclusiveAudioWin] format_transition device=\"{}\" prev=Some({}) requested={} — extended "
                  "quiesce "
                  "{}ms + resync {}ms before renegotiate",
                  req.device, spec_text(*t.previous), spec_text({req.sample_rate, out_bits}),
                  t.settle.count(), req.resync.count());
    std::uint32_t pcm_rate = req.sample_rate, source_dsd_rate = 0;
    if (dop) {
        source_dsd_rate = req.sample_rate;
        // The request carries the DSD rate, while the device is opened at the derived one: 5644800
        // Hz becomes 352800 Hz here, or 705600 Hz when decimated.
        pcm_rate = req.sample_rate >> 4;
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] DSD over PCM: {}Hz → {}Hz DoP carrier", source_dsd_rate,
                  pcm_rate);
    } else if (dsd) {
        source_dsd_rate = req.sample_rate;
        pcm_rate = req.sample_rate >> 3;
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] DSD decimation: {}Hz → {}Hz PCM", source_dsd_rate, pcm_rate);
    }
    // New cells for each session: a detached producer still winding down keeps writing to its own
    // old set and cannot disturb this one.
    auto cells = std::make_shared<EngineCells>(timings_.ring_capacity);
    // Filled in ahead of the producer, which for DSD publishes its own values only after the
    // download is parsed.
    cells->sample_rate.store(pcm_rate);
    cells->bit_depth.store(out_bits);
    auto producer = dop   ? dop_encoder_producer(runtime_, req.url, cells, timings_.producer)
                    : dsd ? dsd_decimation_producer(runtime_, req.url, cells, timings_.producer)
                          : pcm_fetch_decode_producer(runtime_, req.url, cells, timings_.producer);
    // Producer and render start run side by side from here; nobody awaits the producer, so
    // producer_stop is the way to end it early.
    boost::asio::co_spawn(runtime_.io(), std::move(producer), boost::asio::detached);
    RenderStart rs;
    rs.open = DeviceOpenRequest{req.device, pcm_rate, out_bits, knowledge_.ladder_hints(req.device),
                                knowledge_.verified_format(req.device)};
    rs.format_changed = t.changed;
    rs.quiesce_base = t.settle;
    rs.resync = req.resync;
    RenderEnvironment env{runtime_, devices_, clock_, timings_.render, timings_.open, incident_};
    auto started = start_render_thread(env, cells, std::move(rs));
    auto handle = co_await std::move(started);
    if (!handle) {
        // Nobody will read this ring again: the producer must not wait on it.
        cells->producer_stop.store(true);
        co_return std::unexpected(handle.error());
    }
    {
        std::lock_guard g(memory_mutex_);
        // Reached only after a successful start, so a failed one leaves the device's earlier entry
        // alone. The values come from the cells, not from the request.
        last_formats_[req.device] = ExclusiveFormat{cells->sample_rate.load(), cells->bit_depth.load()};
    }
    auto session = std::make_unique<Session>();
    session->cells = cells;
    session->dsd_output_mode = dop ? "dop" : dsd ? "decimated_pcm" : "none";
    session->source_dsd_rate_hz = source_dsd_rate;
    session->render = std::move(*handle);
    // Declared outside the locked block so that a session found in the slot is torn down after the
    // lock is released; its join then holds up no snapshot. Normally this is null, since the slot
    // was emptied above and the gate keeps other starts out.
    std::unique_ptr<Session> replaced;
    {
        std::lock_guard g(slot_mutex_);
        replaced = std::exchange(slot_, std::move(session));
    }
    if (replaced) tear_down(*replaced);
    co_return core::Status{};
}

}  // namespace velmora::exclusive_audio
