/*
 * Runs the Bluesound discovery loop as a coroutine on a strand of the runtime, and gives the
 * blocking play paths plain calls over the BluOS client's coroutines. start_bluesound_discovery()
 * builds the discovery object and spawns its loop; from then on other threads reach the loop by
 * posting to its strand, be it a back-off reset or the cancel. The shared Loop record ties the two
 * sides together: the loop's end fulfils its promise, and stop() waits on that promise before it
 * stops the poll monitors.
 */
#include "app/desktop_devices.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "devices/run_here.hpp"
#include "discovery/page_events.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::app {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::bluesound";
// stop() waits this long for a sweep's requests to end.
constexpr auto kLoopStopWait = std::chrono::seconds(10);

// An unset variable and one set to nothing both count as absent. The view points into the process
// environment, so it is good only until that variable is changed.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string_view(v);
}

}  // namespace

// A port of 0 parses as a number but is refused like text that does not parse, so in both cases
// the default port stays.
DeviceSettings device_settings_from_env() {
    DeviceSettings s;
    if (auto p = env("VELMORA_BLUOS_PORT"))
        if (auto n = core::parse_int<std::uint16_t>(*p); n && *n != 0) s.bluos_port = *n;
    return s;
}

renderers::ProbeOptions bluos_probe_options(const devices::BluesoundClient& client) {
    renderers::ProbeOptions o;
    o.bluesound_status = [&client](const std::string& ip) {
        return devices::run_here(client.probe_bluesound_status(ip));
    };
    return o;
}

// Held by shared pointer from the member, the loop's completion handler and each posted handler.
// The strand, signal and promise therefore last until the final one of these has run, even when
// stop() has already given up waiting.
struct DesktopDevices::Loop {
    explicit Loop(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;  // emitted on the strand only
    std::promise<void> ended;
};

DesktopDevices::DesktopDevices(core::Runtime& runtime, DeviceSettings settings,
                               discovery::BluesoundDiscoverySettings sweep)
    : runtime_(runtime),
      settings_(std::move(settings)),
      sweep_(std::move(sweep)),
      bluos_(settings_.bluos_port, settings_.bluos) {}

// Without a renderer state, or while a loop is already held, the call does nothing. The state and
// the event sink are stored before the discovery object is made, because that object is built over
// them.
void DesktopDevices::start_bluesound_discovery(core::EventSink& page,
                                               std::shared_ptr<renderers::RendererState> state,
                                               discovery::LanInterfaces& lan,
                                               discovery::BluesoundDiscoveryTimings timings) {
    if (!state) return;
    std::lock_guard lk(loop_mutex_);
    if (loop_) return;
    state_ = std::move(state);
    events_ = std::make_unique<discovery::PageDiscoveryEvents>(page);
    discovery_ = std::make_unique<discovery::BluesoundDiscovery>(*state_, *events_, lan, bluos_, monitors_,
                                                                 page, sweep_, std::move(timings));
    if (!sweep_.sweep_enabled)
        VLOG_INFO(kTarget, "[BluOS] subnet sweep turned off (VELMORA_BLUOS_SWEEP); health checks only");
    loop_ = std::make_shared<Loop>(runtime_.io());
    auto loop = loop_;
    asio::co_spawn(loop->strand, discovery_->bluesound_discovery_loop(),
                   asio::bind_cancellation_slot(loop->cancel.slot(), [loop](std::exception_ptr e) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const boost::system::system_error& err) {
                               // An aborted operation is how a cancelled loop normally ends, so it
                               // is not reported as a panic.
                               if (err.code() != asio::error::operation_aborted)
                                   core::report_panic("bluesound_discovery", err.what());
                           } catch (const std::exception& err) {
                               core::report_panic("bluesound_discovery", err.what());
                           }
                       }
                       // Reached on a normal end, a cancel and a failure alike; without it stop()
                       // would sit out its full wait.
                       loop->ended.set_value();
                   }));
}

// The state of the first call is the one the probe keeps; later calls return the same probe and
// ignore their argument.
discovery::RaatCapabilityProbe& DesktopDevices::raat_capability_probe(renderers::RendererState& state) {
    if (!raat_probe_)
        raat_probe_ = std::make_unique<discovery::RaatCapabilityProbe>(runtime_, raat_, raat_backoff_, &state,
                                                                       settings_.raat_search);
    return *raat_probe_;
}

// The pointers are copied under the lock and the reset is posted after it is released. On the
// strand the reset cannot run at the same moment as a step of the loop.
void DesktopDevices::reset_bluesound_backoff() {
    std::shared_ptr<Loop> loop;
    discovery::BluesoundDiscovery* sweep = nullptr;
    {
        std::lock_guard lk(loop_mutex_);
        loop = loop_;
        sweep = discovery_.get();
    }
    if (!loop) return;
    asio::post(loop->strand, [sweep, loop] { sweep->reset_sweep_backoff(); });
}

// Taking loop_ out under the lock means one caller gets it, which matters because a promise hands
// out its future once. When the destructor calls this again after an explicit stop, it finds no
// loop and goes straight to the monitors.
void DesktopDevices::stop() {
    std::shared_ptr<Loop> stopping;
    {
        std::lock_guard lk(loop_mutex_);
        stopping = std::exchange(loop_, nullptr);
    }
    if (auto loop = stopping) {
        auto ended = loop->ended.get_future();
        asio::post(loop->strand, [loop] { loop->cancel.emit(asio::cancellation_type::all); });
        ended.wait_for(kLoopStopWait);
    }
    monitors_.stop();
}

core::Status BluosPlayback::stop(const std::string& ip) {
    return devices::run_here(client_.bluesound_stop(ip));
}

core::Status BluosPlayback::clear_queue(const std::string& ip) {
    return devices::run_here(client_.bluesound_clear_queue(ip));
}

core::Status BluosPlayback::play_url(const std::string& ip, const std::string& url, const std::string& title,
                                     const std::string& artist, const std::string& album,
                                     const std::optional<std::string>& image_url) {
    return devices::run_here(client_.play_url(ip, url, title, artist, album, image_url));
}

core::Status BluosPlayback::seek(const std::string& ip, std::uint32_t seconds) {
    return devices::run_here(client_.bluesound_seek(ip, seconds));
}

}  // namespace velmora::app
