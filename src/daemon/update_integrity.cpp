#include "daemon/update_integrity.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/blocking_call.hpp"
#include "core/clock.hpp"
#include "core/diagnostic_log.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "daemon/daemon_probe.hpp"
#include "daemon/poll_pause.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_staging.hpp"
#include "daemon/service_watch.hpp"

namespace velmora::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kAuthTarget = "velmora_connector_core::auth";
constexpr const char* kDaemonTgt = "velmora_connector_core::daemon";

fs::path state_path() {
    return core::support_dir() / "update_integrity_state.json";
}

void log_heal_rung(std::uint8_t rung, std::string_view name, std::string_view resident_before,
                   std::string_view outcome, std::string_view error = "none") {
    VLOG_INFO(kUpdateIntegrityTarget,
              "[UpdateIntegrity] heal_rung rung={} name={} resident_before={} outcome={} error={}", rung,
              name, resident_before, outcome, error);
}

bool skip_heal() {
    const char* v = std::getenv("VELMORA_IPC_VERIFY");
    return v && std::string_view(v) == "1";
}

std::int64_t seconds_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}
}  // namespace

UpdateIntegrity::UpdateIntegrity(core::Runtime& runtime, ServiceWatch& watch, ServiceControl& control,
                                 ServiceStaging& staging, UpdateIntegrityConfig config)
    : runtime_(runtime), watch_(watch), control_(control), staging_(staging), config_(std::move(config)) {
    if (config_.build_version.empty()) config_.build_version = std::string(core::kVelmoraVersion);
}

MismatchPersistState UpdateIntegrity::load_mismatch_state() {
    auto text = core::read_file_text(state_path());
    if (!text || !*text) return {};
    auto v = core::parse_json(**text);
    if (!v) return {};
    auto rr = core::RecordReader::open(
        *v, {"mismatch_first_seen_ms", "restarts_since_mismatch", "last_observed_boot_id"});
    if (!rr || rr->positional()) return {};
    auto first = rr->optional<std::int64_t>("mismatch_first_seen_ms");
    auto restarts = rr->required<std::uint32_t>("restarts_since_mismatch");
    auto boot = rr->required<std::string>("last_observed_boot_id");
    if (!first || !restarts || !boot) return {};
    return {*first, *restarts, *boot};
}

void UpdateIntegrity::save_mismatch_state(const MismatchPersistState& s) {
    core::OrderedJson j;
    j["mismatch_first_seen_ms"] =
        s.mismatch_first_seen_ms ? core::OrderedJson(*s.mismatch_first_seen_ms) : nullptr;
    j["restarts_since_mismatch"] = s.restarts_since_mismatch;
    j["last_observed_boot_id"] = s.last_observed_boot_id;
    if (auto st = core::write_file_atomic(state_path(), j.dump(2)); !st)
        VLOG_WARN(kDaemonTgt, "[UpdateIntegrity] cannot save the mismatch state: {}", st.error().text());
}

void UpdateIntegrity::clear_mismatch_state() {
    std::error_code ec;
    fs::remove(state_path(), ec);
}

bool UpdateIntegrity::versions_equal(std::string_view a, std::string_view b) {
    auto norm = [](std::string_view v) {
        v = core::trim_unicode(v);
        if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
        return v;
    };
    return norm(a) == norm(b);
}

asio::awaitable<std::optional<std::string>> UpdateIntegrity::running_service_version() {
    auto pid = watch_.read_service_lock_pid();
    if (!pid || !watch_.is_pid_alive(*pid)) co_return std::nullopt;
    auto v = co_await staging_.installed_service_version();
    if (v == "0.0.0") co_return std::nullopt;
    co_return v;
}

asio::awaitable<bool> UpdateIntegrity::service_version_mismatch() {
    const std::string disk = co_await staging_.installed_service_version();
    auto running = co_await running_service_version();
    if (running) co_return !versions_equal(config_.build_version, *running);
    if (disk == "0.0.0") co_return true;
    co_return !versions_equal(config_.build_version, disk);
}

std::string UpdateIntegrity::current_boot_id() const {
    std::ifstream in(config_.boot_id_file);
    std::string id;
    std::getline(in, id);
    return std::string(core::trim(id));
}

void UpdateIntegrity::record_mismatch_observation(MismatchPersistState& s) const {
    const std::string boot = current_boot_id();
    if (!s.mismatch_first_seen_ms) {
        s.mismatch_first_seen_ms = core::now_unix_millis();
        s.restarts_since_mismatch = 0;
    } else if (!boot.empty() && !s.last_observed_boot_id.empty() && boot != s.last_observed_boot_id &&
               s.restarts_since_mismatch != UINT32_MAX) {
        ++s.restarts_since_mismatch;
    }
    s.last_observed_boot_id = boot;
    save_mismatch_state(s);
}

std::string UpdateIntegrity::update_incomplete_message(const MismatchPersistState& s) const {
    if (s.restarts_since_mismatch == 0)
        return "Update incomplete — quit and restart Velmora to finish installing the update.";
    return "Velmora's background service couldn't update automatically. Music may misbehave until it's fixed "
           "— "
           "download the Velmora package from " +
           config_.installer_host + " and install it with administrator rights (sudo) to repair in one step.";
}

void UpdateIntegrity::notify_update_incomplete(std::string_view detail, const MismatchPersistState& s) {
    const std::string message = update_incomplete_message(s);
    VLOG_ERROR(kUpdateIntegrityTarget, "[UpdateIntegrity] {} — {}", detail, message);
    if (auto* page = page_.load()) {
        core::OrderedJson payload;
        payload["detail"] = detail;
        payload["message"] = message;
        page->emit_ordered("velmora://update-incomplete", payload);
    }
    if (config_.notify) config_.notify(message);
    core::OrderedJson data;
    data["mismatch_first_seen_ms"] =
        s.mismatch_first_seen_ms ? core::OrderedJson(*s.mismatch_first_seen_ms) : core::OrderedJson(nullptr);
    data["restarts_since_mismatch"] = s.restarts_since_mismatch;
    data["user_message"] = message;
    core::write_diagnostic_event("warn", "UpdateIntegrity", detail, core::Json::parse(data.dump()));
}

void UpdateIntegrity::set_outcome(std::uint8_t rung, bool banner) noexcept {
    rung_used_.store(rung);
    banner_shown_.store(banner);
}

LastHealOutcome UpdateIntegrity::last_heal_outcome() const noexcept {
    return {rung_used_.load(), banner_shown_.load()};
}

DiskVersionSnapshot UpdateIntegrity::disk_version_snapshot() const {
    DiskVersionSnapshot s;
    s.gui_version = config_.build_version;
    s.service_version = probe_service_version(installed_service_binary_path());
    s.versions_match = s.service_version != "0.0.0" && versions_equal(s.gui_version, s.service_version);
    return s;
}

asio::awaitable<bool> UpdateIntegrity::wait_for_version_match(std::chrono::milliseconds window) {
    const auto deadline = Clock::now() + window;
    while (Clock::now() < deadline) {
        if (!co_await service_version_mismatch()) co_return false;
        co_await pause_for(config_.timings.verify_poll);
    }
    co_return co_await service_version_mismatch();
}

asio::awaitable<core::Status> UpdateIntegrity::restart_service_serialized() {
    VLOG_INFO(kUpdateIntegrityTarget, "[UpdateIntegrity] restarting background service (serialized handoff)");
    auto& latch = watch_.handoff_latch();
    latch.hold();
    struct Release {
        AuthHandoffLatch& l;
        ~Release() { l.end(true); }
    } release{latch};
    const auto old = watch_.read_service_lock_pid();
    const auto again = watch_.read_service_lock_pid();
    if (old || (again && watch_.is_pid_alive(*again))) {
        VLOG_INFO(kUpdateIntegrityTarget, "[AuthHandoff] phase=graceful_stop_begin result=executing");
        auto out = co_await control_.graceful_stop_daemon();
        VLOG_INFO(kUpdateIntegrityTarget, "[AuthHandoff] phase=graceful_stop result={} held_ms={} forced={}",
                  out.exited ? "ok" : "timeout", out.held_ms, out.forced);
        if (old) {
            if (out.exited) {
                VLOG_INFO(kUpdateIntegrityTarget, "[AuthHandoff] phase=wait_old_pid_exit result=ok");
                std::string result = "ok";
                if (watch_.is_pid_alive(*old)) {
                    VLOG_WARN(kDaemonTgt, "[Daemon] pid={} still alive — refusing lockfile removal", *old);
                    result = "retained";
                } else {
                    watch_.remove_service_lockfile();
                }
                VLOG_INFO(kUpdateIntegrityTarget, "[AuthHandoff] phase=remove_lockfile result={}", result);
            } else {
                VLOG_WARN(kUpdateIntegrityTarget,
                          "[AuthHandoff] phase=wait_old_pid_exit result=timeout held_ms={}", out.held_ms);
            }
        }
    }
    VLOG_INFO(kUpdateIntegrityTarget, "[AuthHandoff] phase=spawn result=executing");
    auto started = co_await control_.start_daemon();
    if (!started) {
        VLOG_WARN(kUpdateIntegrityTarget, "[AuthHandoff] phase=spawn result=failed error={}",
                  started.error().text());
        co_return started;
    }
    VLOG_INFO(kUpdateIntegrityTarget, "[AuthHandoff] phase=spawn result=ok");
    auto fresh = co_await watch_.wait_for_service_lockfile(config_.timings.new_lockfile_wait);
    VLOG_INFO(kUpdateIntegrityTarget, "[AuthHandoff] phase=wait_new_lockfile result={}",
              fresh ? "ok" : "timeout");
    co_return core::Status{};
}

asio::awaitable<bool> UpdateIntegrity::binary_refresh_rung(std::string resident_before, std::uint8_t rung) {
    const bool first = !refresh_attempted_.exchange(true);
    if (!page_.load()) {
        if (first)
            log_heal_rung(rung, "binary_refresh_copy", resident_before, "copy_failed",
                          "APP_HANDLE not initialized");
        co_return false;
    }
    if (!first) {
        log_heal_rung(rung, "binary_refresh_copy", resident_before, "skipped",
                      "already_attempted_this_process");
        co_return false;
    }
    if (auto killed = co_await control_.force_kill_verified_service())
        log_heal_rung(rung, "force_kill_lockfile_clean", resident_before, "executed");
    else
        log_heal_rung(rung, "force_kill_lockfile_clean", resident_before, "execute_failed",
                      killed.error().text());
    if (auto staged = co_await staging_.stage_service(); !staged) {
        log_heal_rung(rung, "binary_refresh_copy", resident_before, "copy_failed", staged.error().text());
        log_heal_rung(rung, "binary_refresh_copy", resident_before, "verify_timeout");
        co_return false;
    }
    log_heal_rung(rung, "binary_refresh_copy", resident_before, "copy_executed");
    if (auto restarted = co_await restart_service_serialized(); !restarted) {
        log_heal_rung(rung, "sanctioned_restart", resident_before, "execute_failed",
                      restarted.error().text());
        log_heal_rung(rung, "binary_refresh_copy", resident_before, "verify_timeout");
        co_return false;
    }
    log_heal_rung(rung, "sanctioned_restart", resident_before, "executed");
    const bool still = co_await wait_for_version_match(config_.timings.verify_window);
    log_heal_rung(rung, "binary_refresh_copy", resident_before, still ? "verify_timeout" : "healed");
    if (still) co_return false;
    set_outcome(rung, false);
    co_return true;
}

asio::awaitable<void> UpdateIntegrity::heal_update_integrity(std::string reason) {
    if (skip_heal()) {
        VLOG_INFO(kUpdateIntegrityTarget,
                  "[UpdateIntegrity] skipping service heal ({}) — VELMORA_IPC_VERIFY=1", reason);
        co_return;
    }
    if (climbing_.exchange(true)) {
        VLOG_INFO(kUpdateIntegrityTarget,
                  "[UpdateIntegrity] heal ({}) skipped — a heal ladder is already running", reason);
        co_return;
    }
    struct Done {
        std::atomic<bool>& f;
        ~Done() { f.store(false); }
    } done{climbing_};
    co_await climb(std::move(reason));
}

asio::awaitable<void> UpdateIntegrity::climb(std::string reason) {
    const std::string& version = config_.build_version;
    if (!co_await service_version_mismatch()) {
        set_outcome(0, false);
        clear_mismatch_state();
        co_return;
    }
    auto state = load_mismatch_state();
    record_mismatch_observation(state);
    std::string resident_before;
    if (auto running = co_await running_service_version())
        resident_before = *running;
    else
        resident_before = co_await staging_.installed_service_version();
    const auto start = Clock::now();
    VLOG_WARN(kUpdateIntegrityTarget,
              "[UpdateIntegrity] {}: gui={} service={} restarts_since_mismatch={} — starting heal ladder",
              reason, version, resident_before, state.restarts_since_mismatch);
    const auto window = config_.timings.verify_window;
    for (std::uint8_t rung = 1; rung <= 4; ++rung) {
        if (seconds_since(start) >= config_.timings.cap.count()) break;
        if (!co_await service_version_mismatch()) {
            if (rung < 4) continue;
            set_outcome(0, false);
            clear_mismatch_state();
            co_return;
        }
        bool healed = false;
        if (rung == 1) {
            auto st = co_await restart_service_serialized();
            if (st)
                log_heal_rung(1, "restart_stop_start", resident_before, "executed");
            else
                log_heal_rung(1, "restart_stop_start", resident_before, "execute_failed", st.error().text());
            healed = !co_await wait_for_version_match(window);
            log_heal_rung(1, "restart_stop_start", resident_before, healed ? "healed" : "verify_timeout");
        } else if (rung == 2) {
            if (auto pid = watch_.graceful_stop_verified_service())
                log_heal_rung(2, "graceful_stop", resident_before, "executed");
            else
                log_heal_rung(2, "graceful_stop", resident_before, "execute_failed", pid.error().text());
            co_await pause_for(config_.timings.graceful_relaunch_pause);
            auto pid = watch_.read_service_lock_pid();
            if (!pid || !watch_.is_pid_alive(*pid)) {
                if (auto st = co_await control_.start_daemon())
                    log_heal_rung(2, "graceful_stop_relaunch", resident_before, "executed");
                else
                    log_heal_rung(2, "graceful_stop_relaunch", resident_before, "execute_failed",
                                  st.error().text());
            }
            healed = !co_await wait_for_version_match(window);
            log_heal_rung(2, "graceful_stop_relaunch", resident_before, healed ? "healed" : "verify_timeout");
        } else if (rung == 3) {
            if (auto st = co_await control_.force_kill_verified_service()) {
                log_heal_rung(3, "force_kill_lockfile_clean", resident_before, "executed");
                if (auto started = co_await control_.start_daemon())
                    log_heal_rung(3, "force_kill_relaunch", resident_before, "executed");
                else
                    log_heal_rung(3, "force_kill_relaunch", resident_before, "execute_failed",
                                  started.error().text());
            } else {
                log_heal_rung(3, "force_kill_lockfile_clean", resident_before, "execute_failed",
                              st.error().text());
            }
            healed = !co_await wait_for_version_match(window);
            log_heal_rung(3, "force_kill_relaunch", resident_before, healed ? "healed" : "verify_timeout");
        } else {
            healed = co_await binary_refresh_rung(resident_before, 4);
        }
        if (healed) {
            if (rung < 4) set_outcome(rung, false);
            VLOG_INFO(kUpdateIntegrityTarget, "[UpdateIntegrity] healed at rung {} ({})", rung, reason);
            clear_mismatch_state();
            co_return;
        }
    }
    std::string detail;
    if (seconds_since(start) <= config_.timings.cap.count() - 1) {
        std::string running = resident_before;
        if (auto r = co_await running_service_version()) running = *r;
        detail = fmt::format("service still mismatched after heal ladder ({}): gui={} running={}", reason,
                             version, running);
    } else {
        detail = fmt::format("heal wall-clock cap ({}s) reached ({})", config_.timings.cap.count(), reason);
    }
    notify_update_incomplete(detail, state);
    set_outcome(5, true);
}

asio::awaitable<void> UpdateIntegrity::run_startup_integrity_check() {
    if (skip_heal())
        VLOG_INFO(kUpdateIntegrityTarget,
                  "[UpdateIntegrity] skipping legacy service layout migration — VELMORA_IPC_VERIFY=1");
    co_await heal_update_integrity("startup");
    const std::string& version = config_.build_version;
    if (!co_await service_version_mismatch()) {
        VLOG_INFO(kUpdateIntegrityTarget, "[UpdateIntegrity] service version OK at startup (v{})", version);
    } else {
        const std::string disk = co_await staging_.installed_service_version();
        VLOG_WARN(
            kUpdateIntegrityTarget,
            "[UpdateIntegrity] service version mismatch at startup gui={} disk={} — one automatic refresh",
            version, disk);
        if (!co_await binary_refresh_rung(disk, 4)) {
            auto state = load_mismatch_state();
            record_mismatch_observation(state);
            notify_update_incomplete(
                fmt::format("service --version still mismatches GUI after automatic refresh (gui={} disk={})",
                            version, disk),
                state);
            set_outcome(5, true);
        }
    }
    if (config_.after_startup) config_.after_startup->check_after_install();
}

void UpdateIntegrity::on_daemon_reply(std::string_view) {
    if (!page_.load()) return;
    const std::int64_t now = core::now_unix_millis();
    const std::int64_t last = last_connect_ms_.load();
    if (now - last < config_.timings.connect_spacing.count()) return;
    last_connect_ms_.store(now);
    asio::co_spawn(runtime_.io(), heal_update_integrity("ipc_connect"), asio::detached);
}

}  // namespace velmora::daemon
