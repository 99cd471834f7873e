#pragma once
// What the renderer picker shows of the registry: per address, the entries
// this program can play stay, Roon-only endpoints of the same device fold
// into the entry that plays it, duplicates are hidden, and what cannot be
// played from here is shown but not selectable. Also carries id changes into
// the application state, and rebinds a device found under a new id.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "renderers/renderer_record.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {

using renderers::Renderer;

inline constexpr std::string_view kRoonOnlyReason = "Roon-only endpoint — not controllable by Velmora";

struct DiscoveryFace {
    std::vector<std::string> suppressed_ids;
    std::vector<std::string> disabled_ids;
    std::map<std::string, std::string> remaps;
};

// Writes the per-renderer names and settings files (the shell implements it).
class DeviceStoreWriter {
  public:
    virtual ~DeviceStoreWriter() = default;
    virtual void save_device_names(const std::unordered_map<std::string, std::string>& names) = 0;
    virtual void save_device_settings(
        const std::unordered_map<std::string, renderers::DeviceSettings>& settings) = 0;
};

bool has_control_endpoint(const Renderer& r);
bool is_controllable(const Renderer& r);
bool is_roon_only(const Renderer& r);
bool is_upnp_identity(const Renderer& r);

// Changes `list` in place (picker fields, folded entries removed).
DiscoveryFace build_discovery_face(std::vector<Renderer>& list);
// Takes the state lock itself; must not be called with it held.
void apply_renderer_id_remaps(renderers::RendererState& state, DeviceStoreWriter& stores,
                              const DiscoveryFace& face);
// Removes older registrations of the same physical device and moves their
// zone to `fresh`'s id, which it returns. An entry that has a UDN of its own
// (a second player of the same make, model and default name) is rebound only
// when it stands at `fresh`'s address or `fresh` has no UDN.
std::string hardware_rebind(renderers::RendererState& state, const Renderer& fresh);

}  // namespace velmora::discovery
