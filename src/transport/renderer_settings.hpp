#pragma once
// The per-renderer settings the user controls (gapless, resync delay, custom
// name): changed in the state and the live record, stored, and the page's
// renderer list pushed again.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "discovery/discovery_event_sink.hpp"
#include "discovery/discovery_face.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::transport {

// The settings files; a failed write answers its error text.
class SettingsFiles {
  public:
    virtual ~SettingsFiles() = default;
    virtual core::Status save_device_settings(
        const std::unordered_map<std::string, renderers::DeviceSettings>& settings) = 0;
    virtual core::Status save_device_names(const std::unordered_map<std::string, std::string>& names) = 0;
};

class RendererSettingsCommands {
  public:
    RendererSettingsCommands(renderers::RendererState& state, SettingsFiles& files,
                             discovery::DeviceStoreWriter& remap_stores, discovery::DiscoveryEventSink& page)
        : state_(state), files_(files), remap_stores_(remap_stores), page_(page) {}

    core::Status set_gapless_enabled(const std::string& id, bool enabled);
    core::Status set_resync_delay(const std::string& id, std::uint32_t delay_ms);
    core::Status rename(const std::string& id, const std::string& custom_name);
    core::Result<std::vector<renderers::Renderer>> get_renderers();

  private:
    void publish(std::vector<renderers::Renderer> list,
                 const std::optional<std::unordered_map<std::string, renderers::DeviceSettings>>& settings);

    renderers::RendererState& state_;
    SettingsFiles& files_;
    discovery::DeviceStoreWriter& remap_stores_;
    discovery::DiscoveryEventSink& page_;
};

}  // namespace velmora::transport
