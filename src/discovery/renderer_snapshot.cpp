/*
 * Builds the support export from copies: registry and settings are taken together under one lock,
 * so they match, and nothing is written back or published.
 */
#include "discovery/renderer_snapshot.hpp"

#include <vector>

#include "core/log.hpp"
#include "discovery/discovery_face.hpp"
#include "discovery/renderer_publisher.hpp"
#include "renderers/renderer_record.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {
namespace {
constexpr const char* kTarget = "velmora_connector_core::upnp";
}  // namespace

std::string renderer_snapshot_json(renderers::RendererState& state) noexcept {
    try {
        std::vector<renderers::Renderer> list;
        std::unordered_map<std::string, renderers::DeviceSettings> settings;
        {
            auto g = state.lock_or_error();
            if (!g) return "[]";
            list.reserve((*g)->renderers.size());
            for (const auto& [id, r] : (*g)->renderers) list.push_back(r);
            settings = (*g)->device_settings;
        }
        // Display names come last: the address suffix depends on which names are still shared once
        // settings are applied and faces folded.
        for (auto& r : list) renderers::apply_device_settings(r, settings);
        build_discovery_face(list);
        apply_display_names(list);
        return renderers::renderers_indented(list);
    } catch (...) {
        // Nothing may escape, as an exception leaving a noexcept function ends the program.
        VLOG_DEBUG(kTarget, "renderer snapshot failed — exporting an empty list");
        return "[]";
    }
}

}  // namespace velmora::discovery
