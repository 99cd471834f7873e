#include "daemon/service_staging.hpp"

#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_source.hpp"
#include "daemon/service_watch.hpp"

namespace velmora::daemon {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
constexpr const char* kStagingTarget = "velmora_connector_core::service_staging";
constexpr const char* kSetupTarget = "velmora_connector_core";

std::uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Ends the hand-off on every way out of a replacement.
class HandoffScope {
  public:
    explicit HandoffScope(InstanceLiveness& l) : live_(l) {
        live_.begin_instance_handoff(HandoffPhase::Drain, "windows_daemon_replace");
    }
    ~HandoffScope() { live_.end_instance_handoff(); }
    HandoffScope(const HandoffScope&) = delete;
    HandoffScope& operator=(const HandoffScope&) = delete;

  private:
    InstanceLiveness& live_;
};

// Directly in one of the program's shipped folders once links are resolved.
bool lies_inside(const fs::path& file, const fs::path& program_dir) {
    std::error_code ec;
    auto parent = fs::canonical(file, ec).parent_path();
    if (ec) return false;
    for (const auto& dir : shipped_service_folders(program_dir)) {
        std::error_code dec;
        if (auto d = fs::canonical(dir, dec); !dec && d == parent) return true;
    }
    return false;
}
}  // namespace

ServiceStaging::ServiceStaging(core::Runtime& runtime, ServiceWatch& watch, ServiceControl& control,
                               InstanceLiveness& liveness, StagingConfig config)
    : runtime_(runtime), watch_(watch), control_(control), liveness_(liveness), config_(std::move(config)) {
    if (config_.build_version.empty()) config_.build_version = std::string(core::kVelmoraVersion);
}

fs::path ServiceStaging::resource_dir() const {
    if (!config_.resource_dir.empty()) return config_.resource_dir;
    auto exe = core::current_exe();
    return exe.empty() ? fs::path() : exe.parent_path();
}

asio::awaitable<std::string> ServiceStaging::installed_service_version() {
    co_return co_await core::on_blocking_pool(
        runtime_, [this] { return probe_service_version(installed_service_binary_path(), config_.probe); });
}

void ServiceStaging::record_service_staging_outcome(std::string_view disk_version, bool running,
                                                    std::string_view outcome) {
    VLOG_INFO(kStagingTarget,
              "[ServiceStaging] service_staging_outcome disk_version={} running={} outcome={}", disk_version,
              running, outcome);
    core::Json data = core::Json::object();
    data["disk_version"] = disk_version;
    data["event"] = "service_staging_outcome";
    data["outcome"] = outcome;
    data["running"] = running;
    core::write_diagnostic_event("info", "system", "service_staging_outcome", data);
}

asio::awaitable<core::Status> ServiceStaging::stage_service() {
    const fs::path res = resource_dir();
    if (res.empty()) co_return core::fail("resource_dir: the program's folder is unknown");
    auto shipped = find_shipped_service_binary(res);
    if (shipped && !lies_inside(*shipped, res)) shipped.reset();
    if (!shipped) {
        const std::string reason = "no bundled velmora-service found under " + res.string();
        VLOG_ERROR(kDaemonManagerTarget, "[daemon_manager] {}", reason);
        core::Json data = core::Json::object();
        data["outcome"] = "copy_skipped";
        data["reason"] = reason;
        data["resource_dir"] = res.string();
        core::write_diagnostic_event("error", "UpdateIntegrity",
                                     "service staging failed — bundled binary missing", data);
        co_return core::fail(reason);
    }
    VLOG_INFO(kDaemonManagerTarget, "[daemon_manager] found bundled service binary: {} ({} bytes)",
              shipped->string(), size_or_zero(*shipped));
    record_service_source(*shipped);
    const fs::path installed = installed_service_binary_path();
    const std::string& build = config_.build_version;
    std::string version = co_await installed_service_version();
    if (version == build && service_binary_usable(installed)) {
        VLOG_INFO(kDaemonManagerTarget, "[daemon_manager] service copy is current (v{})", build);
        if (!(co_await liveness_.probe_daemon_liveness()).running) {
            VLOG_INFO(kDaemonManagerTarget,
                      "[daemon_manager] daemon not running despite version match — starting service");
            if (auto st = co_await control_.start_daemon(); !st)
                VLOG_WARN(kDaemonManagerTarget, "[daemon_manager] start of current service failed: {}",
                          st.error().text());
        }
        co_return core::Status{};
    }
    // Nothing is stopped for a shipped executable that is not this build.
    const std::string shipped_version = co_await core::on_blocking_pool(
        runtime_, [&] { return probe_service_version(*shipped, config_.probe); });
    if (shipped_version != build) {
        const std::string reason =
            fmt::format("bundled velmora-service answers v{}, expected v{}", shipped_version, build);
        VLOG_ERROR(kDaemonManagerTarget, "[daemon_manager] refresh FAILED reason={}", reason);
        co_return core::fail(reason);
    }
    std::error_code ec;
    const std::string previous = fs::exists(installed, ec) ? version : std::string("missing");
    VLOG_INFO(kDaemonManagerTarget, "[daemon_manager] refreshing service copy v{} -> v{}", previous, build);
    auto pid = watch_.read_service_lock_pid();
    const bool running = pid && watch_.is_pid_alive(*pid);
    HandoffScope handoff(liveness_);
    if (running) {
        VLOG_INFO(kDaemonManagerTarget, "[daemon_manager] graceful stop before service copy refresh");
        auto out = co_await control_.graceful_stop_daemon();
        if (!out.exited)
            VLOG_WARN(kDaemonManagerTarget,
                      "[daemon_manager] service still alive after graceful stop held_ms={} forced={}",
                      out.held_ms, out.forced);
    }
    liveness_.set_handoff_phase(HandoffPhase::Handoff);
    auto copied = co_await core::on_blocking_pool(runtime_, [&] {
        return copy_service_binary_with_retries(*shipped, installed, config_.copy_attempts, config_.probe);
    });
    if (!copied) {
        VLOG_ERROR(kDaemonManagerTarget, "[daemon_manager] refresh FAILED reason={}", copied.error().text());
        core::Json data = core::Json::object();
        data["bundled_path"] = shipped->string();
        data["installed_path"] = installed.string();
        data["outcome"] = "copy_failed";
        data["reason"] = copied.error().text();
        core::write_diagnostic_event("error", "UpdateIntegrity", "service staging copy failed", data);
        co_return copied;
    }
    const std::string fresh = co_await installed_service_version();
    const bool valid = service_binary_usable(installed);
    if (fresh == build && valid) {
        VLOG_INFO(kDaemonManagerTarget, "[daemon_manager] service copy refreshed v{} \u2192 v{}", previous,
                  fresh);
        core::Json data = core::Json::object();
        data["installed_path"] = installed.string();
        data["outcome"] = "copy_ok_probe_ok";
        data["version"] = fresh;
        core::write_diagnostic_event("info", "UpdateIntegrity", "service staging copy and version probe ok",
                                     data);
        liveness_.set_handoff_phase(HandoffPhase::Respawn);
        if (!(co_await liveness_.probe_daemon_liveness()).running) {
            if (auto st = co_await control_.start_daemon(); !st)
                VLOG_WARN(kDaemonManagerTarget, "[daemon_manager] service start after refresh failed: {}",
                          st.error().text());
            (void)co_await liveness_.probe_daemon_liveness();
        }
        co_return core::Status{};
    }
    const std::string reason =
        fmt::format("version mismatch after copy (expected v{}, got v{})", build, fresh);
    VLOG_ERROR(kDaemonManagerTarget, "[daemon_manager] refresh FAILED reason={}", reason);
    core::Json data = core::Json::object();
    data["expected_version"] = build;
    data["installed_bytes"] = size_or_zero(installed);
    data["installed_path"] = installed.string();
    data["outcome"] = valid ? "copy_ok_probe_failed" : "copy_ok_binary_invalid";
    data["probed_version"] = fresh;
    core::write_diagnostic_event("error", "UpdateIntegrity",
                                 valid ? "service staging copy ok — version probe failed"
                                       : "service staging copy ok — installed binary invalid",
                                 data);
    co_return core::fail(reason);
}

asio::awaitable<ServiceSetupResult> ServiceStaging::run_service_setup(core::EventSink* page) {
    ServiceSetupResult out;
    auto staged = co_await stage_service();
    out.disk_version = co_await installed_service_version();
    bool running = (co_await liveness_.probe_daemon_liveness()).running;
    const bool disk_zero = out.disk_version.empty() || out.disk_version == "0.0.0";
    if (staged && !disk_zero && !running) {
        VLOG_INFO(kDaemonManagerTarget,
                  "[daemon_manager] daemon not running despite current install — starting service");
        if (auto st = co_await control_.start_daemon(); !st)
            VLOG_WARN(kDaemonManagerTarget, "[daemon_manager] start after staging failed: {}",
                      st.error().text());
        running = (co_await liveness_.probe_daemon_liveness()).running;
    }
    if (!staged) {
        out.outcome = disk_zero ? "failed_disk_zero" : "failed";
        VLOG_ERROR(kDaemonManagerTarget, "[daemon_manager] stage_service: {}", staged.error().text());
    } else {
        out.outcome = disk_zero ? "disk_zero" : running ? "ok" : "installed_not_running";
    }
    record_service_staging_outcome(out.disk_version, running, out.outcome);
    if (out.disk_version == "0.0.0" && page) {
        core::Json notice = core::Json::object();
        notice["message"] = "Service install incomplete — Repair required";
        notice["phase"] = "service_repair";
        notice["service_repair_required"] = true;
        page->emit("boot-status", notice);
    }
    out.after_staging = co_await liveness_.probe_daemon_liveness();
    VLOG_INFO(kSetupTarget, "[Setup] post-stage daemon probe running={} source={}", out.after_staging.running,
              out.after_staging.source ? liveness_source_name(*out.after_staging.source)
                                       : std::string_view("none"));
    co_return out;
}

}  // namespace velmora::daemon
