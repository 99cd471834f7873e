#pragma once
// The one step every discovery path ends in: the registry becomes the list
// the page shows (settings applied, stability marks, faces folded, display
// names) and leaves as `renderers-updated`. Also the SSDP byebye handling,
// which removes the renderers an announcement names and publishes.
//
// Owned by the discovery subsystem. Any task may publish; each publication
// works on its own copy. Locks: the state lock only to copy the registry;
// `previous_ids_` before the stability lock; never the state lock while
// `mark_renderer_lost` or a publication runs.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "renderers/renderer_record.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {

class DiscoveryEventSink;
class DiscoveryStability;
class DeviceStoreWriter;

// Custom names, "Network Player ({ip})" for RAAT names, and " ({ip})" after
// names that several entries share.
void apply_display_names(std::vector<renderers::Renderer>& list);

// The page's renderer list from a registry snapshot: settings applied (when
// given), faces folded with their id remaps, display names.
std::vector<renderers::Renderer> build_page_renderer_list(
    renderers::RendererState& state, DeviceStoreWriter& stores, std::vector<renderers::Renderer> list,
    const std::optional<std::unordered_map<std::string, renderers::DeviceSettings>>& settings);

class RendererPublisher {
  public:
    RendererPublisher(renderers::RendererState& state, DiscoveryEventSink& sink,
                      DiscoveryStability& stability, DeviceStoreWriter& stores)
        : state_(state), sink_(sink), stability_(stability), stores_(stores) {}

    void publish_renderers();
    // Removes the upnp/openhome renderers a MediaRenderer byebye names (after
    // the grace window of the maker's devices) and publishes when any went.
    void handle_ssdp_byebye(const std::optional<std::string>& usn,
                            const std::optional<std::string>& location);
    // Warn the first time a location is skipped, debug afterwards.
    void log_skipped_device(std::string_view location, std::string_view reason);
    // The RAAT answer already held for a device, if any.
    std::optional<std::pair<std::optional<std::uint16_t>, bool>> cached_raat_probe_result(
        std::string_view id, std::string_view ip);

  private:
    renderers::RendererState& state_;
    DiscoveryEventSink& sink_;
    DiscoveryStability& stability_;
    DeviceStoreWriter& stores_;
    core::Guarded<std::set<std::string>> previous_ids_;
    core::Guarded<std::set<std::string>> skipped_locations_;
};

// The id a byebye USN names: the field after "uuid:" up to "::", normalised
// (trimmed, lower-cased, "uuid:" dropped); nullopt when empty.
std::optional<std::string> usn_device_id(std::string_view usn);

}  // namespace velmora::discovery
