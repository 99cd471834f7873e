#include "shell/setup_tasks.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include "commands/app_handle.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmora::shell {

namespace {
constexpr const char* kTarget = "velmora_connector_core";

}  // namespace

std::string_view setup_task_name(SetupTask task) noexcept {
    switch (task) {
        case SetupTask::ServiceStart:
            return "service_start";
        case SetupTask::BluesoundDiscovery:
            return "bluesound_discovery";
        case SetupTask::MdnsBrowser:
            return "mdns_browser";
        case SetupTask::KeepAlive:
            return "keep_alive";
        case SetupTask::FleetDiagnostics:
            return "fleet_diagnostics";
        case SetupTask::Discovery:
            return "discovery";
        case SetupTask::StartupManifestCheck:
            return "startup_manifest_check";
        case SetupTask::SourceHealthMonitor:
            return "source_health_monitor";
        case SetupTask::UpdateIntegrityCheck:
            return "update_integrity_check";
        case SetupTask::LibraryHealthCheck:
            return "library_health_check";
        case SetupTask::PeriodicManifestCheck:
            return "periodic_manifest_check";
        case SetupTask::WebviewCache:
            return "webview_cache";
        case SetupTask::WebviewBootWatchdog:
            return "webview_boot_watchdog";
        case SetupTask::ScriptBootHeal:
            return "script_boot_heal";
        case SetupTask::WebviewEnvTelemetry:
            return "webview_env_telemetry";
    }
    return "unknown";
}

void RendererEventSink::emit_renderers_updated(std::span<const renderers::Renderer> list) const {
    // The list keeps the record's declared key order on its way to the page.
    if (auto payload = core::parse_ordered_json(renderers::renderers_compact(list)))
        app_.emit_ordered("renderers-updated", *payload);
}
void RendererEventSink::emit_volume_changed(const core::Json& payload) const {
    app_.emit("volume-changed", payload);
}
void RendererEventSink::emit_discovery_status(const core::Json& payload) const {
    app_.emit("discovery-status", payload);
}
void RendererEventSink::emit_discovery_degraded(const core::Json& payload) const {
    app_.emit("velmora://discovery-degraded", payload);
}

FingerprintWatch::Receiver::Receiver(std::shared_ptr<FingerprintWatch> w) : w_(std::move(w)) {
    std::lock_guard lk(w_->mutex_);
    ++w_->receivers_;
}
FingerprintWatch::Receiver::~Receiver() {
    std::lock_guard lk(w_->mutex_);
    --w_->receivers_;
}
std::optional<std::uint64_t> FingerprintWatch::Receiver::value() const {
    std::lock_guard lk(w_->mutex_);
    return w_->value_;
}
bool FingerprintWatch::send(std::uint64_t fingerprint) {
    std::lock_guard lk(mutex_);
    if (receivers_ == 0) return false;
    value_ = fingerprint;
    return true;
}
std::size_t FingerprintWatch::receiver_count() const {
    std::lock_guard lk(mutex_);
    return receivers_;
}

std::function<void(std::uint64_t)> make_sources_change_callback(commands::AppHandle& app, SetupHost& host,
                                                                std::shared_ptr<FingerprintWatch> watch) {
    return [&app, &host, watch = std::move(watch)](std::uint64_t fingerprint) {
        watch->send(fingerprint);
        host.trigger_boot_catalog_scan(app);
    };
}

std::function<void(const std::string&)> make_tunnel_url_callback(commands::AppHandle& app) {
    return [&app](const std::string& url) {
        try {
            app.emit("tunnel-url-changed", core::Json(url));
        } catch (...) {
            // A page that cannot take the notice keeps its old address; the tunnel goes on.
            VLOG_DEBUG(kTarget, "[Remote] page threw on tunnel-url-changed; the tunnel goes on");
        }
    };
}

void spawn_source_mount_refresh(core::Runtime& runtime, SetupHost& host) {
    runtime.post_blocking([&host] {
        core::Result<std::size_t> r;
        try {
            auto answer = host.refresh_source_mount_status();
            if (!answer) {
                host.subsystems().note_absent("refresh_source_mount_status");
                return;
            }
            r = std::move(*answer);
        } catch (const std::exception& e) {
            VLOG_WARN(kTarget, "[Sources] startup prune task failed: {}", e.what());
            return;
        } catch (...) {
            VLOG_WARN(kTarget, "[Sources] startup prune task failed: task panicked");
            return;
        }
        if (!r)
            VLOG_WARN(kTarget, "[Sources] startup prune failed: {}", r.error().text());
        else if (*r > 0)
            VLOG_INFO(kTarget, "[Sources] startup mount status refresh updated {} source(s)", *r);
    });
}

}  // namespace velmora::shell
