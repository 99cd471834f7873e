#pragma once
// Keep-awake during playback. Four inputs (the page's hold with its
// deadline, the count of renderer transport monitors, the radio-session
// waiting flag, the exclusive player's state) decide whether the machine
// must stay awake; the request is a logind "sleep" inhibitor (the display
// may still sleep). Inputs are atomics written from any thread; switching is
// serialised by the request slot's mutex. A watchdog thread re-evaluates
// every second so that a page hold that is not renewed runs out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace velmora::commands {
class CommandBindings;
}

namespace velmora::shell {

inline constexpr const char* kPowerLogTarget = "velmora_connector_core::power";
inline constexpr const char* kKeepAwakeReason = "Velmora — audio playback";

struct PowerTimings {
    std::chrono::milliseconds hold{5000};  // page hold lifetime
    std::chrono::milliseconds watchdog_period{1000};
    std::chrono::milliseconds refusal_log_interval{60000};  // repeated refusals log at most this often
};

// Takes and releases the system's keep-awake request.
class KeepAwakeBackend {
  public:
    virtual ~KeepAwakeBackend() = default;
    virtual core::Status acquire(std::string_view reason) = 0;
    virtual void release() noexcept = 0;
};
// logind inhibitor (what=sleep, mode=block); `bus_address` empty = system bus.
std::unique_ptr<KeepAwakeBackend> make_logind_backend(std::string bus_address = {});

class KeepAwake {
  public:
    // `clock` (wall time) decides when a page hold has run out.
    explicit KeepAwake(std::unique_ptr<KeepAwakeBackend> backend, PowerTimings timings = {},
                       const core::Clock& clock = core::default_clock());
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    void hold_awake();
    void release_awake();
    void set_playback_active(bool active);
    void set_radio_session_waiting(bool active);
    void transport_monitor_started();
    void transport_monitor_ended();
    void transport_monitors_aborted();
    // The playback engine's count of running transport monitors.
    void set_transport_monitor_count(std::uint32_t running) noexcept { monitors_.store(running); }
    // Whether the exclusive-mode player is playing (registered by its owner).
    void set_exclusive_probe(std::function<bool()> probe);

    bool wanted_state();
    void apply_keep_awake_policy();
    void power_manager(bool on);
    // Starts the watchdog thread once; later calls do nothing.
    void start_watchdog();
    // At event-loop exit: every input cleared, request off.
    void shutdown();
    // Ends the watchdog thread and waits for it.
    void stop_watchdog();

    bool assertion_on() const noexcept { return assertion_on_.load(); }
    std::uint32_t transport_monitor_count() const noexcept { return monitors_.load(); }

  private:
    bool page_hold_active();
    bool exclusive_playing();

    std::unique_ptr<KeepAwakeBackend> backend_;
    PowerTimings timings_;
    const core::Clock& clock_;
    std::atomic<bool> page_hold_{false};
    std::atomic<std::uint64_t> hold_deadline_ms_{0};
    std::atomic<std::uint32_t> monitors_{0};
    std::atomic<bool> radio_waiting_{false};
    std::atomic<bool> assertion_on_{false};
    std::atomic<bool> watchdog_started_{false};
    std::mutex probe_mutex_;
    std::function<bool()> exclusive_probe_;
    std::mutex slot_mutex_;  // the request slot
    bool held_ = false;
    std::string last_refusal_;
    std::chrono::steady_clock::time_point last_refusal_log_{};
    std::uint64_t suppressed_refusals_ = 0;
    std::jthread watchdog_;
};

// Binds hold_awake, release_awake, set_playback_active and
// set_radio_session_waiting_cmd over `keep_awake`, which outlives the table.
void bind_keep_awake_commands(commands::CommandBindings& bindings, KeepAwake& keep_awake);

}  // namespace velmora::shell
