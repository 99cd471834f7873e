#include "shell/app_state.hpp"

#include "core/log.hpp"
#include "shell/app_state_lock.hpp"

namespace velmora::shell {

AppStateFactories& app_state_factories() {
    static AppStateFactories f;
    return f;
}

std::shared_ptr<AppStateLock> load_device_stores() {
    AppState s;
    s.device_names = load_device_names();
    if (!s.device_names.empty())
        VLOG_INFO(kStateLogTarget, "Loaded {} custom device name(s) from disk", s.device_names.size());
    s.device_settings = load_device_settings();
    if (!s.device_settings.empty())
        VLOG_INFO(kStateLogTarget, "Loaded {} device setting(s) from disk", s.device_settings.size());
    auto profiles = load_device_sync_profiles();
    if (!profiles.profiles.empty())
        VLOG_INFO(kStateLogTarget, "Loaded {} device sync profile(s) from disk", profiles.profiles.size());
    s.device_sync_profiles->value = std::move(profiles);
    const auto& f = app_state_factories();
    if (f.field_reports) s.field_reports = f.field_reports();
    if (f.control_url_resolver_map) s.control_url_resolver_map = f.control_url_resolver_map();
    s.stream_signing_secret = draw_stream_signing_secret();
    return std::make_shared<AppStateLock>(std::move(s));
}

core::Status record_last_successful_strategy(AppStateLock& state, const std::string& renderer_id,
                                             const std::string& strategy) {
    DeviceSettingsMap copy;
    {
        auto g = state.lock_or_error();
        if (!g) return std::unexpected(g.error());
        auto& st = **g;
        if (auto it = st.renderers.find(renderer_id); it != st.renderers.end())
            it->second.last_successful_strategy = strategy;
        st.device_settings[renderer_id].last_successful_strategy = strategy;
        copy = st.device_settings;
    }
    return save_device_settings(copy);
}

}  // namespace velmora::shell
