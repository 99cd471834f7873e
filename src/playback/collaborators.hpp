#pragma once
// What the playback subsystem needs from the subsystems around it, as small
// interfaces the application object implements (tests pass fakes). Each
// implementation may be called from any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/timings.hpp"
#include "proxy/sessions.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::playback {

// The page: the web-view shell's event listeners and the main window.
class TransportEventPage {
  public:
    enum class ScriptDelivery { NoWindow, Rejected, Accepted };
    virtual ~TransportEventPage() = default;
    // Emits to every listener of the shell; errors are the shell's concern.
    virtual void emit_to_listeners(std::string_view event, const core::Json& payload) = 0;
    // Evaluates one line of script in the main window's web view.
    virtual ScriptDelivery eval_in_main_window(const std::string& script) = 0;
};

// The background service, which forwards relayed events to its subscribers.
class ServiceRelay {
  public:
    virtual ~ServiceRelay() = default;
    // A service lock file names a live process.
    virtual bool service_running() = 0;
    // Fire and forget: returns at once, failures are logged by the relay.
    virtual void relay_event(std::string event, core::Json payload) = 0;
};

// The field report of playback outcomes per device.
class PlaybackFieldReport {
  public:
    virtual ~PlaybackFieldReport() = default;
    virtual void record_transport_state(const std::string& renderer_id, const std::string& state) = 0;
    virtual void note_track_end(const std::string& renderer_id) = 0;
    virtual void note_user_stop(const std::string& renderer_id) = 0;
    // A transport monitor ended: closes the device's listening time.
    virtual void close_listening(const std::string& renderer_id) = 0;
    // Exhaustion of a strategy chain (success false, detail text).
    virtual void record_outcome(const renderers::Renderer& renderer, bool success,
                                const std::string& detail) = 0;
};

// The renderer list's health fields for a renderer playback lost contact
// with (the page learns it through the list it already shows).
class RendererReachability {
  public:
    virtual ~RendererReachability() = default;
    // The poll's failure, its code kept for the page's failure class.
    virtual void renderer_unreachable(const std::string& renderer_id, const core::Error& error) = 0;
    virtual void renderer_reachable(const std::string& renderer_id) = 0;
    // A poll of it failed, before it counts as unreachable: it may have
    // moved (a new lease, a new port) and can be looked for at once.
    virtual void renderer_poll_failed(const std::string&) {}
};

// The stream proxy as the strategy engine sees it.
class StreamRegistrar {
  public:
    virtual ~StreamRegistrar() = default;
    // The LAN URL the proxy serves `upstream_url` under for that renderer,
    // nullopt when none was given, or the proxy's error.
    virtual core::Result<std::optional<std::string>> register_network_stream(
        std::string_view upstream_url, std::string_view renderer_ip, std::uint16_t proxy_port,
        const proxy::ProxiedStreamSpec& spec) = 0;
    // Blocking, up to `limit`.
    virtual core::Status ensure_stream_proxy_running(core::Millis limit) = 0;
    virtual bool wait_for_live_proxy_port(core::Millis limit) = 0;
    // The bound listener's port, 0 until bound.
    virtual std::uint16_t live_bound_port() = 0;
    // The application state's recorded proxy port.
    virtual std::uint16_t app_state_proxy_port() = 0;
    // A copy of the proxy session under this id, if any.
    virtual std::optional<proxy::ProxySession> session(std::string_view id) = 0;
    // This machine's public tunnel base URL while remote access is on.
    virtual std::optional<std::string> tunnel_url() = 0;
    // The LAN URL of a new local-file session of `path` for a network renderer.
    virtual core::Result<std::string> register_local_file_stream(std::string_view path,
                                                                 std::string_view renderer_ip,
                                                                 std::uint16_t proxy_port) = 0;
};

// Persists the winning strategy text in the live record and device_settings.json.
class StrategyStore {
  public:
    virtual ~StrategyStore() = default;
    virtual core::Status record_last_successful_strategy(const std::string& renderer_id,
                                                         const std::string& strategy_text) = 0;
};

// The machine's keep-awake request, re-evaluated after monitor count changes
// with the number of transport monitors now running.
class KeepAwakePolicy {
  public:
    virtual ~KeepAwakePolicy() = default;
    virtual void apply_keep_awake_policy(std::uint32_t running_transport_monitors) = 0;
};

// Monotonic time and waiting on it; tests drive a fake one.
class SteadyClock {
  public:
    virtual ~SteadyClock() = default;
    virtual core::SteadyTime now() = 0;
    // False when `stop` was requested before `t`.
    virtual bool sleep_until(core::SteadyTime t, std::stop_token stop = {}) = 0;
    bool sleep_for(core::Millis d, std::stop_token stop = {}) {
        return sleep_until(now() + d, std::move(stop));
    }
    // Waits until `t` in a coroutine; by default the sleep above where it is
    // awaited (a fake clock moves at once).
    virtual boost::asio::awaitable<void> wait_until(core::SteadyTime t);
    boost::asio::awaitable<void> wait_for(core::Millis d);
};

// Waits are timers of the awaiting coroutine's executor.
class RealSteadyClock final : public SteadyClock {
  public:
    core::SteadyTime now() override;
    bool sleep_until(core::SteadyTime t, std::stop_token stop = {}) override;
    boost::asio::awaitable<void> wait_until(core::SteadyTime t) override;
};

inline std::uint64_t elapsed_ms(core::SteadyTime since, core::SteadyTime now) {
    if (now <= since) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace velmora::playback
