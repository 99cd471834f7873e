#include "shell/app_state.hpp"

#include "core/log.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/update_check.hpp"

namespace velmora::shell {

std::shared_ptr<AppStateLock> load_device_stores(AppStateMembers members) {
    AppState s;
    auto names = load_device_names();
    if (!names.empty()) VLOG_INFO(kStateLogTarget, "Loaded {} custom device name(s) from disk", names.size());
    auto settings = load_device_settings();
    if (!settings.empty())
        VLOG_INFO(kStateLogTarget, "Loaded {} device setting(s) from disk", settings.size());
    renderers::RegistrySettings registry_settings;
    registry_settings.cloud_api_base = default_update_check_config().cloud_api_base;
    s.renderer_state = std::make_shared<renderers::RendererState>(std::move(registry_settings));
    {
        auto t = s.renderer_state->lock_or_terminate();
        t->device_names = std::move(names);
        t->device_settings = std::move(settings);
    }
    auto profiles = load_device_sync_profiles();
    if (!profiles.profiles.empty())
        VLOG_INFO(kStateLogTarget, "Loaded {} device sync profile(s) from disk", profiles.profiles.size());
    s.device_sync_profiles->value = std::move(profiles);
    s.field_reports = std::move(members.field_reports);
    s.control_url_resolver_map = std::move(members.control_url_resolver_map);
    s.stream_signing_secret = draw_stream_signing_secret();
    return std::make_shared<AppStateLock>(std::move(s));
}

core::Status record_last_successful_strategy(AppStateLock& state, const std::string& renderer_id,
                                             const std::string& strategy) {
    std::shared_ptr<renderers::RendererState> registry;
    {
        auto g = state.lock_or_error();
        if (!g) return std::unexpected(g.error());
        registry = (*g)->renderer_state;
    }
    if (!registry) return core::fail("renderer registry not initialised");
    DeviceSettingsMap copy;
    {
        auto t = registry->lock_or_error();
        if (!t) return std::unexpected(t.error());
        auto& tables = **t;
        if (auto it = tables.renderers.find(renderer_id); it != tables.renderers.end())
            it->second.last_successful_strategy = strategy;
        tables.device_settings[renderer_id].last_successful_strategy = strategy;
        copy = tables.device_settings;
    }
    return save_device_settings(copy);
}

}  // namespace velmora::shell
