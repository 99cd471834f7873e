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

constexpr std::string_view kKnownTasks[] = {
    kTaskServiceStart,         kTaskBluesoundDiscovery, kTaskMdnsBrowser,           kTaskKeepAlive,
    kTaskFleetDiagnostics,     kTaskDiscovery,          kTaskStartupManifestCheck,  kTaskSourceHealthMonitor,
    kTaskUpdateIntegrityCheck, kTaskLibraryHealthCheck, kTaskPeriodicManifestCheck, kTaskWebviewCache,
    kTaskWebviewBootWatchdog,  kTaskScriptBootHeal,     kTaskWebviewEnvTelemetry,
};

std::mutex g_tasks_mutex;
std::map<std::string, SetupTask, std::less<>>& tasks() {
    static std::map<std::string, SetupTask, std::less<>> t;
    return t;
}
}  // namespace

SetupHooks& setup_hooks() {
    static SetupHooks h;
    return h;
}

core::Status register_setup_task(std::string_view name, SetupTask task) {
    if (std::find(std::begin(kKnownTasks), std::end(kKnownTasks), name) == std::end(kKnownTasks))
        return core::fail(fmt::format("unknown setup task `{}`", name));
    std::lock_guard lk(g_tasks_mutex);
    tasks().try_emplace(std::string(name), std::move(task));
    return {};
}

// Used by setup.cpp.
SetupTask find_setup_task(std::string_view name) {
    std::lock_guard lk(g_tasks_mutex);
    auto it = tasks().find(name);
    return it == tasks().end() ? SetupTask{} : it->second;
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

std::function<void(std::uint64_t)> make_sources_change_callback(commands::AppHandle& app,
                                                                std::shared_ptr<FingerprintWatch> watch) {
    return [&app, watch = std::move(watch)](std::uint64_t fingerprint) {
        watch->send(fingerprint);
        if (auto& trigger = setup_hooks().trigger_boot_catalog_scan) trigger(app);
    };
}

std::function<void(const std::string&)> make_tunnel_url_callback(commands::AppHandle& app) {
    return [&app](const std::string& url) {
        try {
            app.emit("tunnel-url-changed", core::Json(url));
        } catch (...) {
        }
    };
}

void spawn_source_mount_refresh(core::Runtime& runtime) {
    auto refresh = setup_hooks().refresh_source_mount_status;
    if (!refresh) {
        VLOG_DEBUG(kTarget, "[Setup] no handler for refresh_source_mount_status");
        return;
    }
    runtime.post_blocking([refresh] {
        core::Result<std::size_t> r;
        try {
            r = refresh();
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
