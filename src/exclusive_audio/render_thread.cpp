/*
 * Runs one exclusive playback session on its own thread and reports its progress through the
 * shared EngineCells. start_render_thread opens the device, spawns the thread and then polls flags
 * in the cells in two phases, while RenderLoop::run on that thread sets them: start_reached or
 * start_failed, then playback_started, and render_finished last. loop() handles one device wakeup
 * per pass and returns a StopReason, which run() turns into flags and a release. Error text goes
 * into the cells before the flag that announces it, so the polling side can read it as soon as it
 * sees the flag.
 */
#include "exclusive_audio/render_thread.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kTarget = "velmora_connector_core::exclusive_audio";

const char* format_name(OutputSampleKind f) noexcept {
    switch (f) {
        case OutputSampleKind::Float32:
            return "Float32";
        case OutputSampleKind::Int16:
            return "PcmInt16";
        case OutputSampleKind::Int24Packed:
            return "PcmInt24Packed";
        case OutputSampleKind::Int24In32:
            return "PcmInt24In32";
        case OutputSampleKind::Int32:
            return "PcmInt32";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "PcmInt16";
}

std::string stopped_responding(const std::string& device) {
    return fmt::format("Playback stopped — {} stopped responding. Reconnect it or pick another output.",
                       device);
}

// Running totals for the whole session, never reset, so each log line and event shows the count so
// far. Plain integers are enough because only the render thread touches them.
struct Glitches {
    std::uint32_t padding_failures = 0;
    std::uint32_t get_buffer_failures = 0;
    std::uint32_t release_buffer_failures = 0;
    std::uint32_t event_timeouts = 0;
    std::uint32_t event_wait_failed = 0;

    void put(core::Json& data) const {
        data["padding_failures"] = padding_failures;
        data["get_buffer_failures"] = get_buffer_failures;
        data["release_buffer_failures"] = release_buffer_failures;
        data["event_timeouts"] = event_timeouts;
        data["event_wait_failed"] = event_wait_failed;
    }
    void log(std::string_view label) const {
        VLOG_INFO(
            kTarget,
            "[ExclusiveAudioWin] {} padding={} get_buffer={} release={} event_timeout={} wait_failed={}",
            label, padding_failures, get_buffer_failures, release_buffer_failures, event_timeouts,
            event_wait_failed);
    }
};

// Real-time priority within the user's limit; without it the thread plays on.
void raise_priority() {
    rlimit limit{};
    // Root, an unlimited rlimit or a failed getrlimit keeps the scheduler's maximum here;
    // otherwise the user's soft limit replaces it.
    int allowed = sched_get_priority_max(SCHED_FIFO);
    if (::geteuid() != 0 && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        allowed = static_cast<int>(limit.rlim_cur);
    sched_param p{};
    // The priority is capped at 10: a limit of 99 gives 10, a limit of 5 gives 5, and a limit of 0
    // skips the call and takes the warning branch. The log texts speak of MMCSS, but what they
    // report is SCHED_FIFO.
    p.sched_priority = std::min(allowed, 10);
    if (p.sched_priority > 0 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0)
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] MMCSS registered (Pro Audio, index={})", p.sched_priority);
    else
        VLOG_WARN(kTarget,
                  "[ExclusiveAudioWin] AvSetMmThreadCharacteristicsW(\"Pro Audio\") failed — continuing "
                  "without MMCSS");
}

enum class StopReason { Abort, Complete, DeviceError };

// Lives on the render thread for one session: run() is called once, and its outcome is seen
// through the cells, not a return value. The clock is held by reference and must outlive the
// thread.
class RenderLoop {
  public:
    RenderLoop(std::shared_ptr<EngineCells> cells, std::shared_ptr<OutputDevice> device, std::string name,
               OpenedDevice info, EngineClock& clock, RenderTimings timings, IncidentTrigger incident)
        : c_(std::move(cells)),
          dev_(std::move(device)),
          name_(std::move(name)),
          info_(std::move(info)),
          clock_(clock),
          t_(timings),
          incident_(std::move(incident)),
          format_text_(describe_render_format(info_.format, info_.sample_rate)) {}

    void run() {
        VLOG_INFO(kTarget,
                  "[ExclusiveAudioWin] WASAPI exclusive initialized: device={}, rate={}Hz, bits={}, "
                  "buffer_frames={}, "
                  "render={}",
                  name_, info_.sample_rate, info_.bit_depth, info_.buffer_frames, format_name(info_.format));
        if (const int rc = dev_->start(); rc < 0) {
            VLOG_ERROR(kTarget, "[ExclusiveAudioWin] IAudioClient::Start failed: 0x{:08x}",
                       code_of_errno(rc));
            // The text must be in place before start_failed is set, because start_render_thread
            // reads the error once that flag ends its polling.
            c_->set_error(stopped_responding(name_));
            c_->start_failed.store(true);
            release();
            return;
        }
        c_->start_reached.store(true);
        c_->playing.store(true);
        VLOG_INFO(kTarget,
                  "[ExclusiveAudioWin] IAudioClient::Start ok — exclusive WASAPI pumping, negotiated={} "
                  "pipeline={}",
                  format_text_,
                  info_.format == OutputSampleKind::Float32
                      ? "f32 passthrough (golden-tested pipeline)"
                      : "f32 → integer requantize (golden-tested pipeline)");
        // Both buffers are sized once for a full device buffer, so loop() never has to grow them.
        // With 4096 frames and a block_align of 8, that is 32768 bytes and 8192 stereo float
        // samples.
        bytes_.assign(static_cast<std::size_t>(info_.buffer_frames) * info_.block_align, 0);
        scratch_.assign(static_cast<std::size_t>(info_.buffer_frames) * 2, 0.0f);
        started_ = last_glitch_log_ = clock_.now();
        const StopReason reason = loop();
        g_.log("render_thread_stop glitches");
        // Only a stream played to its end sets ended; an abort or a device error leaves it false.
        if (reason == StopReason::Complete) c_->ended.store(true);
        release();
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] render_thread_stop reason={}",
                  reason == StopReason::Abort      ? "abort"
                  : reason == StopReason::Complete ? "complete (device released)"
                                                   : "device_error (device released)");
    }

  private:
    StopReason loop() {
        std::uint32_t consecutive_timeouts = 0, consecutive_wait_failures = 0;
        for (;;) {
            if (c_->render_stop.load()) return StopReason::Abort;
            // A negative result is a failed wait, zero a timeout, and a positive one means the
            // device may take data.
            const int w = dev_->wait(t_.wait_timeout_ms);
            // A stop may arrive during the wait, and interrupt() may be what cut it short, so the
            // flag is read again before the result is counted as a glitch.
            if (w <= 0 && c_->render_stop.load()) return StopReason::Abort;
            if (w < 0) {
                ++g_.event_wait_failed;
                starvation("event_wait_failed", "WaitForSingleObject returned WAIT_FAILED");
                VLOG_WARN(kTarget, "[ExclusiveAudioWin] WaitForSingleObject failed (WAIT_FAILED)");
                // A wait that keeps failing would spin: it ends the session
                // like events that stop coming.
                if (++consecutive_wait_failures >= t_.max_wait_timeouts)
                    return device_timeout(consecutive_timeouts);
                continue;
            }
            if (w == 0) {
                ++g_.event_timeouts;
                ++consecutive_timeouts;
                starvation("event_timeout", fmt::format("consecutive={}", consecutive_timeouts));
                VLOG_WARN(kTarget, "[ExclusiveAudioWin] WaitForSingleObject timeout ({}/{})",
                          consecutive_timeouts, t_.max_wait_timeouts);
                // With the defaults the third timeout in a row ends the session, after about 6
                // seconds. A failed wait in between does not reset the count; only a successful
                // wait does.
                if (consecutive_timeouts >= t_.max_wait_timeouts) return device_timeout(consecutive_timeouts);
                continue;
            }
            consecutive_timeouts = 0;
            consecutive_wait_failures = 0;
            // Read once per pass, so the choice of silence, the error labels and the end-of-stream
            // test agree even if the flag flips meanwhile.
            const bool paused = c_->paused.load();
            const long avail = dev_->avail();
            if (avail < 0) {
                ++g_.padding_failures;
                starvation("padding_anomaly",
                           fmt::format("GetCurrentPadding {} hr=0x{:08x}", paused ? "paused" : "active",
                                       code_of_errno(static_cast<int>(avail))));
                if (call_failed(static_cast<int>(avail),
                                paused ? "GetCurrentPadding failed (paused)" : "GetCurrentPadding failed"))
                    return StopReason::DeviceError;
                continue;
            }
            // The clamp keeps a larger answer from the device inside bytes_ and scratch_, which
            // hold buffer_frames frames: 5000 available with a 4096-frame buffer gives 4096.
            const std::uint32_t free = static_cast<std::uint32_t>(std::min<long>(avail, info_.buffer_frames));
            // A full buffer is a healthy answer, so it clears the failure streak and the loop goes
            // back to waiting.
            if (free == 0) {
                failures_ = 0;
                continue;
            }
            const std::span<std::uint8_t> out(bytes_.data(),
                                              static_cast<std::size_t>(free) * info_.block_align);
            std::uint64_t n = 0;
            if (paused) {
                // Zero bytes are silence in the float and signed integer formats alike. The ring
                // is not read here, so playback resumes at the sample where it paused.
                std::memset(out.data(), 0, out.size());
            } else {
                // Scratch gets two floats per free frame, one for each stereo channel. The Float32
                // path bypasses it and reads straight into out.
                const auto [taken, frames] = fill_device_buffer(
                    out, c_->ring, info_.format,
                    std::span<float>(scratch_).first(std::min<std::size_t>(scratch_.size(), 2 * free)),
                    info_.block_align, 2);
                n = taken;
                // Counts only a partly filled pass: 480 frames want 960 samples, so 900 is an
                // underrun, while 0 from an empty ring is not. Just the first three are logged.
                if (n > 0 && n < 2 * frames && ++underruns_ <= 3)
                    VLOG_DEBUG(kTarget, "[ExclusiveAudioWin] render_thread_underrun count={}", underruns_);
                // samples_played counts single interleaved samples, two per frame. frames_written_
                // also includes the silence that pads a short read, while source_frames_ counts
                // only frames that came from the ring.
                c_->samples_played.fetch_add(n);
                frames_written_ += frames;
                source_frames_ += n / 2;
                // Set once, when the first real samples leave the ring. Silence does not count,
                // and phase 2 of start_render_thread waits for this flag.
                if (n > 0 && !c_->playback_started.load()) {
                    c_->playback_started.store(true);
                    VLOG_INFO(
                        kTarget,
                        "[ExclusiveAudioWin] playback_started device=\"{}\" format={} source_samples={}",
                        name_, format_text_, n);
                }
            }
            const long wrote = dev_->write(out, free);
            if (wrote < 0) {
                ++g_.release_buffer_failures;
                if (call_failed(static_cast<int>(wrote),
                                paused ? "ReleaseBuffer failed (paused)" : "ReleaseBuffer failed"))
                    return StopReason::DeviceError;
                continue;
            }
            // Reset only after a successful write or a full buffer, so failures of avail() and
            // write() add up in one streak until one of these happens.
            failures_ = 0;
            // producer_done is tested before the fill on purpose. In the other order the ring
            // could look empty just before a last push and done be seen right after it, cutting
            // off the tail. A paused session does not end here.
            if (!paused && c_->producer_done.load() && c_->ring.fill() == 0) return end_of_stream();
            if (c_->playing.load() && clock_.now() - last_glitch_log_ >= t_.glitch_log) {
                g_.log("render_glitches");
                last_glitch_log_ = clock_.now();
            }
        }
    }

    StopReason end_of_stream() {
        const std::uint64_t total = c_->total_samples.load();
        // The total counts both channels, hence the 2: 19,200,000 samples at 96000 Hz are 100
        // seconds. An unknown total or rate gives 0, which also keeps the ratio below from
        // dividing by zero.
        const double content = total == 0 || info_.sample_rate == 0
                                   ? 0.0
                                   : static_cast<double>(total) / (2.0 * info_.sample_rate);
        // Wall time runs from the start of the loop and includes pauses, so a ratio near 1 is to
        // be expected only for a session that was not paused.
        const double wall = std::chrono::duration<double>(clock_.now() - started_).count();
        VLOG_INFO(kTarget,
                  "[ExclusiveAudioWin] rate_truth content_duration_s={:.3f} wall_playback_s={:.3f} "
                  "frames_written={} "
                  "source_frames={} rate_ratio={:.4f} block_align={} render={}",
                  content, wall, frames_written_, source_frames_, content == 0 ? 0.0 : wall / content,
                  info_.block_align, format_name(info_.format));
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] render_thread_stop reason=end_of_stream");
        c_->playing.store(false);
        return StopReason::Complete;
    }

    // Shared end for repeated timeouts and repeated wait failures; in the second case the count
    // passed in can be 0.
    StopReason device_timeout(std::uint32_t consecutive) {
        const std::string text = stopped_responding(name_);
        c_->set_error(text);
        c_->playing.store(false);
        g_.log("render_thread_stop glitches");
        // The 6s is fixed text that matches the default 3 waits of 2000 ms; it does not follow a
        // change in RenderTimings.
        constexpr const char* kDetail = "no device events for 6s while session active";
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] render_thread_stop reason=device_timeout hr=0x00000000 {}",
                  kDetail);
        core::Json data = core::Json::object();
        data["device_name"] = name_;
        data["detail"] = kDetail;
        data["user_message"] = text;
        data["consecutive_timeouts"] = consecutive;
        data["event_timeouts"] = g_.event_timeouts;
        core::write_diagnostic_event("error", "exclusive",
                                     fmt::format("WASAPI exclusive render timeout on \"{}\"", name_), data);
        render_failure(0, kDetail);
        return StopReason::DeviceError;
    }

    // True when the session must stop.
    bool call_failed(int err, std::string_view label) {
        const std::uint32_t hr = code_of_errno(err);
        std::string detail(label);
        // An invalidated device stops the session at once. Any other error is tolerated until the
        // streak reaches max_call_failures: with 50, the first 49 return false and the 50th stops.
        if (hr != kDeviceInvalidated && ++failures_ < t_.max_call_failures) return false;
        if (hr != kDeviceInvalidated) detail = fmt::format("{} consecutive render failures", failures_);
        // The page parses the code before the colon; the rest is ALSA's own account.
        c_->set_error(fmt::format("exclusive_render_failed: {} (ALSA: {})", detail,
                                  std::strerror(err < 0 ? -err : err)));
        c_->playing.store(false);
        g_.log("render_thread_stop glitches");
        VLOG_INFO(kTarget, "[ExclusiveAudioWin] render_thread_stop reason=device_error hr=0x{:08x} {}", hr,
                  detail);
        render_failure(hr, detail);
        return true;
    }

    // Callers raise their counter first, so the totals put into the event include the glitch being
    // reported.
    void starvation(std::string_view kind, const std::string& detail) {
        VLOG_WARN(kTarget, "[ExclusiveAudioWin] exclusive_starvation kind={} device={} format={} detail={}",
                  kind, name_, format_text_, detail);
        core::Json data = core::Json::object();
        data["event"] = "exclusive_starvation";
        data["device_id"] = name_;
        data["format"] = format_text_;
        data["kind"] = kind;
        data["detail"] = detail;
        g_.put(data);
        core::write_diagnostic_event("warn", "exclusive", "exclusive_starvation", data);
    }

    void render_failure(std::uint32_t hr, std::string_view detail) {
        core::Json data = core::Json::object();
        data["device_name"] = name_;
        data["hr"] = fmt::format("0x{:08x}", hr);
        data["detail"] = detail;
        g_.put(data);
        core::write_diagnostic_event("error", "exclusive",
                                     fmt::format("WASAPI exclusive render failure on \"{}\"", name_), data);
        // The trigger is optional; an empty one is skipped.
        if (incident_) incident_("exclusive_render_failed");
    }

    void release() {
        // The exchange lets just the first call through, so the device is stopped once per
        // session.
        if (c_->device_released.exchange(true)) return;
        dev_->stop();
    }

    std::shared_ptr<EngineCells> c_;
    std::shared_ptr<OutputDevice> dev_;
    std::string name_;
    OpenedDevice info_;
    EngineClock& clock_;
    RenderTimings t_;
    IncidentTrigger incident_;
    std::string format_text_;
    Glitches g_;
    std::vector<std::uint8_t> bytes_;
    std::vector<float> scratch_;
    std::uint32_t failures_ = 0;
    std::uint64_t underruns_ = 0;
    std::uint64_t frames_written_ = 0;
    std::uint64_t source_frames_ = 0;
    core::SteadyTime started_{};
    core::SteadyTime last_glitch_log_{};
};

}  // namespace

// Both 24-bit layouts give the same text, so packed and 32-bit containers cannot be told apart
// here; format_name does that.
std::string describe_render_format(OutputSampleKind format, std::uint32_t rate) {
    const char* kind = format == OutputSampleKind::Float32 ? "32-bit float"
                       : format == OutputSampleKind::Int16 ? "16-bit int"
                       : format == OutputSampleKind::Int32 ? "32-bit int"
                                                           : "24-bit int";
    return fmt::format("{} @{:.3f}kHz", kind, rate / 1000.0);
}

boost::asio::awaitable<core::Result<RenderHandle>> start_render_thread(RenderEnvironment env,
                                                                       std::shared_ptr<EngineCells> cells,
                                                                       RenderStart start) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto quiesce = start.quiesce_base + start.resync;
    if (quiesce.count() > 0) {
        timer.expires_after(quiesce);
        co_await timer.async_wait(boost::asio::use_awaitable);
        VLOG_DEBUG(
            kTarget,
            "[ExclusiveAudioWin] quiesce {}ms (base {} + resync {}) on render thread before exclusive open",
            quiesce.count(), start.quiesce_base.count(), start.resync.count());
    }
    const std::string name = start.open.device;
    auto opening =
        open_exclusive_device(env.runtime, env.devices, start.open, env.open_timings, env.incident);
    auto opened = co_await std::move(opening);
    // Nothing has been spawned yet, so an open error needs no cleanup of a thread.
    if (!opened) co_return std::unexpected(opened.error());
    cells->sample_rate.store(opened->sample_rate);
    cells->bit_depth.store(opened->bit_depth);
    RenderHandle handle;
    handle.device = std::shared_ptr<OutputDevice>(std::move(opened->device));
    VLOG_INFO(kTarget, "[ExclusiveAudioWin] render_thread_start buffer_frames={} format={}",
              opened->buffer_frames, format_name(opened->format));
    auto info = std::make_shared<OpenedDevice>(std::move(*opened));
    // The stop_token is ignored: a jthread's own stop request does not end the loop, so
    // render_stop must be set before the handle is joined or destroyed. The clock capture binds to
    // the object behind env.clock, not to this coroutine's frame.
    handle.thread = core::spawn_named_thread(
        "wasapi-render", [cells, device = handle.device, name, info, &clock = env.clock,
                          timings = env.timings, incident = env.incident](std::stop_token) {
            raise_priority();
            RenderLoop(cells, device, name, std::move(*info), clock, timings, incident).run();
            // Stored after run() has returned on every path, so the polling below also ends when
            // the thread exits early.
            cells->render_finished.store(true);
        });

    const auto window = start.format_changed ? env.timings.confirm_changed : env.timings.confirm;
    // Stays empty on success; a value leads to the shared teardown below.
    std::optional<std::string> failure;
    // Phase 1: the device started (or will not).
    for (const auto deadline = env.clock.now() + window + env.timings.start_extra;;) {
        if (cells->start_reached.load() || cells->start_failed.load() || cells->render_finished.load()) break;
        if (env.clock.now() >= deadline) break;
        timer.expires_after(env.timings.poll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (!cells->start_reached.load()) {
        failure = cells->error().value_or(
            "Exclusive playback did not start on the ALSA device after it was opened.");
    } else {
        // Phase 2: audio reached the device (or will not).
        for (const auto deadline = env.clock.now() + window;;) {
            if (cells->playback_started.load() || cells->start_failed.load() ||
                cells->render_finished.load() || cells->producer_failed.load())
                break;
            if (env.clock.now() >= deadline) break;
            timer.expires_after(env.timings.poll);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Judged by playback_started alone, so a very short track that has already finished still
        // counts as started.
        if (!cells->playback_started.load())
            failure = cells->error().value_or(
                "Exclusive playback did not start — no audio reached the DAC within the confirmation "
                "window.");
    }
    if (failure) {
        VLOG_ERROR(kTarget, "[ExclusiveAudioWin] playback_start_failed device=\"{}\" {}", name, *failure);
        // The stop flag goes up before interrupt(), so the woken loop sees it and returns Abort
        // instead of counting a failure.
        cells->render_stop.store(true);
        handle.device->interrupt();
        auto join = [&] {
            handle.thread.join();
            return 0;
        };
        // join() blocks until the render thread is gone, so it runs on the blocking pool and not
        // on this coroutine's executor.
        co_await core::on_blocking_pool(env.runtime, join);
        co_return core::fail(*failure);
    }
    co_return handle;
}

}  // namespace velmora::exclusive_audio
