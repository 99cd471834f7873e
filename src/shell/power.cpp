#include "shell/power.hpp"

#include <condition_variable>
#include <limits>

#include "commands/bind_or_warn.hpp"
#include "commands/registry.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/power/logind_inhibit.hpp"

namespace velmora::shell {

namespace {

class LogindBackend final : public KeepAwakeBackend {
  public:
    explicit LogindBackend(std::string address) : address_(std::move(address)) {}
    core::Status acquire(std::string_view reason) override {
        platform::InhibitRequest req;
        req.why = std::string(reason);
        auto lock = platform::logind_inhibit(req, address_);
        if (!lock) return std::unexpected(lock.error());
        lock_ = std::move(*lock);
        return {};
    }
    void release() noexcept override { lock_.release(); }

  private:
    std::string address_;
    platform::InhibitLock lock_;
};

// Milliseconds since the epoch; nullopt before 1970.
std::optional<std::uint64_t> now_epoch_ms(const core::Clock& clock) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

}  // namespace

std::unique_ptr<KeepAwakeBackend> make_logind_backend(std::string bus_address) {
    return std::make_unique<LogindBackend>(std::move(bus_address));
}

KeepAwake::KeepAwake(std::unique_ptr<KeepAwakeBackend> backend, PowerTimings timings,
                     const core::Clock& clock)
    : backend_(std::move(backend)), timings_(timings), clock_(clock) {}

KeepAwake::~KeepAwake() {
    if (watchdog_.joinable()) {
        watchdog_.request_stop();
        watchdog_.join();
    }
    std::lock_guard lk(slot_mutex_);
    if (held_) backend_->release();
}

void KeepAwake::hold_awake() {
    page_hold_.store(true);
    auto now = now_epoch_ms(clock_);
    const std::uint64_t hold = static_cast<std::uint64_t>(timings_.hold.count());
    std::uint64_t deadline = hold;
    if (now)
        deadline = *now > std::numeric_limits<std::uint64_t>::max() - hold
                       ? std::numeric_limits<std::uint64_t>::max()
                       : *now + hold;
    hold_deadline_ms_.store(deadline);
    apply_keep_awake_policy();
}

void KeepAwake::release_awake() {
    page_hold_.store(false);
    hold_deadline_ms_.store(0);
    apply_keep_awake_policy();
}

void KeepAwake::set_playback_active(bool active) {
    if (active)
        hold_awake();
    else
        release_awake();
}

void KeepAwake::set_radio_session_waiting(bool active) {
    bool old = radio_waiting_.exchange(active);
    if (old != active)
        VLOG_INFO("velmora_connector_core::radio_session",
                  "[RadioSession] waiting={} — holding transport monitor + power assertion", active);
    apply_keep_awake_policy();
}

void KeepAwake::transport_monitor_started() {
    monitors_.fetch_add(1);
    apply_keep_awake_policy();
}

void KeepAwake::transport_monitor_ended() {
    std::uint32_t cur = monitors_.load();
    while (cur > 0 && !monitors_.compare_exchange_weak(cur, cur - 1)) {
    }
    apply_keep_awake_policy();
}

void KeepAwake::transport_monitors_aborted() {
    monitors_.store(0);
    apply_keep_awake_policy();
}

void KeepAwake::set_exclusive_probe(std::function<bool()> probe) {
    std::lock_guard lk(probe_mutex_);
    exclusive_probe_ = std::move(probe);
}

bool KeepAwake::exclusive_playing() {
    std::function<bool()> probe;
    {
        std::lock_guard lk(probe_mutex_);
        probe = exclusive_probe_;
    }
    try {
        return probe && probe();
    } catch (...) {
        VLOG_DEBUG(kPowerLogTarget,
                   "[PowerManager] exclusive playback probe failed — treated as not playing");
        return false;
    }
}

bool KeepAwake::page_hold_active() {
    if (!page_hold_.load()) return false;
    const std::uint64_t deadline = hold_deadline_ms_.load();
    if (deadline != 0) {
        auto now = now_epoch_ms(clock_);
        if (!now || *now <= deadline) return true;
    }
    page_hold_.store(false);
    return false;
}

bool KeepAwake::wanted_state() {
    if (page_hold_active()) return true;
    if (monitors_.load() > 0) return true;
    if (exclusive_playing()) return true;
    return radio_waiting_.load();
}

void KeepAwake::apply_keep_awake_policy() {
    bool wanted = wanted_state();
    if (wanted != assertion_on_.load()) power_manager(wanted);
}

void KeepAwake::power_manager(bool on) {
    std::lock_guard lk(slot_mutex_);
    if (on) {
        if (held_) return;
        core::Status st;
        try {
            st = backend_->acquire(kKeepAwakeReason);
        } catch (const std::exception& e) {
            st = core::fail(e.what());
        }
        if (!st) {
            // No logind (containers) would otherwise log every watchdog tick.
            auto now = std::chrono::steady_clock::now();
            const auto& text = st.error().text();
            if (text != last_refusal_ || now - last_refusal_log_ >= timings_.refusal_log_interval) {
                if (suppressed_refusals_ > 0)
                    VLOG_WARN(kPowerLogTarget,
                              "[PowerManager] keepawake failed (non-fatal): {} (repeated {} time(s))", text,
                              suppressed_refusals_);
                else
                    VLOG_WARN(kPowerLogTarget, "[PowerManager] keepawake failed (non-fatal): {}", text);
                last_refusal_ = text;
                last_refusal_log_ = now;
                suppressed_refusals_ = 0;
            } else {
                ++suppressed_refusals_;
            }
            return;
        }
        last_refusal_.clear();
        suppressed_refusals_ = 0;
        VLOG_INFO(kPowerLogTarget, "[PowerManager] assertion ON — web={} native_monitors={} exclusive={}",
                  page_hold_active(), monitors_.load(), exclusive_playing());
        VLOG_INFO(kPowerLogTarget, "[PowerManager] logind sleep inhibitor held (display sleep allowed)");
        held_ = true;
        assertion_on_.store(true);
    } else {
        if (!held_) return;
        backend_->release();
        held_ = false;
        VLOG_INFO(kPowerLogTarget, "[PowerManager] assertion OFF");
        assertion_on_.store(false);
    }
}

void KeepAwake::start_watchdog() {
    if (watchdog_started_.exchange(true)) return;
    watchdog_ = core::spawn_named_thread("keep-awake", [this](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        while (!st.stop_requested()) {
            {
                std::unique_lock lk(m);
                cv.wait_for(lk, st, timings_.watchdog_period, [] { return false; });
            }
            if (st.stop_requested()) break;
            bool wanted = wanted_state();
            if (wanted != assertion_on_.load()) power_manager(wanted);
        }
    });
}

void KeepAwake::shutdown() {
    page_hold_.store(false);
    hold_deadline_ms_.store(0);
    monitors_.store(0);
    radio_waiting_.store(false);
    power_manager(false);
}

void KeepAwake::stop_watchdog() {
    if (!watchdog_.joinable()) return;
    watchdog_.request_stop();
    watchdog_.join();
}

void bind_keep_awake_commands(commands::CommandBindings& bindings, KeepAwake& keep_awake) {
    using commands::CallArgs;
    using commands::CallContext;
    using R = core::Result<core::OrderedJson>;
    bind_or_warn(bindings, "hold_awake", [&keep_awake](const CallArgs&, CallContext&) -> R {
        keep_awake.hold_awake();
        return nullptr;
    });
    bind_or_warn(bindings, "release_awake", [&keep_awake](const CallArgs&, CallContext&) -> R {
        keep_awake.release_awake();
        return nullptr;
    });
    bind_or_warn(bindings, "set_playback_active", [&keep_awake](const CallArgs& a, CallContext&) -> R {
        keep_awake.set_playback_active(a.get<bool>("active"));
        return nullptr;
    });
    bind_or_warn(bindings, "set_radio_session_waiting_cmd",
                 [&keep_awake](const CallArgs& a, CallContext&) -> R {
                     keep_awake.set_radio_session_waiting(a.get<bool>("active"));
                     return nullptr;
                 });
}

}  // namespace velmora::shell
