#include "app/device_store_files.hpp"

#include "core/log.hpp"
#include "shell/device_state.hpp"

namespace velmora::app {

namespace {
constexpr const char* kTarget = "velmora::app";
}

void ShellDeviceStores::save_device_names(const std::unordered_map<std::string, std::string>& names) {
    if (auto st = shell::save_device_names(names); !st)
        VLOG_WARN(kTarget, "[Discovery] device names not saved: {}", st.error().text());
}

void ShellDeviceStores::save_device_settings(
    const std::unordered_map<std::string, renderers::DeviceSettings>& settings) {
    if (auto st = shell::save_device_settings(settings); !st)
        VLOG_WARN(kTarget, "[Discovery] device settings not saved: {}", st.error().text());
}

core::Status ShellSettingsFiles::save_device_settings(
    const std::unordered_map<std::string, renderers::DeviceSettings>& settings) {
    return shell::save_device_settings(settings);
}

core::Status ShellSettingsFiles::save_device_names(
    const std::unordered_map<std::string, std::string>& names) {
    return shell::save_device_names(names);
}

}  // namespace velmora::app
