#pragma once
// The per-user device files (device_names.json, device_settings.json) as
// the renderer subsystems write them: discovery's id remaps, which only log
// a failed write, and the renderer settings commands, which answer it.
#include "discovery/discovery_face.hpp"
#include "transport/renderer_settings.hpp"

namespace velmora::app {

class ShellDeviceStores final : public discovery::DeviceStoreWriter {
  public:
    void save_device_names(const std::unordered_map<std::string, std::string>& names) override;
    void save_device_settings(
        const std::unordered_map<std::string, renderers::DeviceSettings>& settings) override;
};

class ShellSettingsFiles final : public transport::SettingsFiles {
  public:
    core::Status save_device_settings(
        const std::unordered_map<std::string, renderers::DeviceSettings>& settings) override;
    core::Status save_device_names(const std::unordered_map<std::string, std::string>& names) override;
};

}  // namespace velmora::app
