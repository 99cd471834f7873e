#include "discovery/renderer_snapshot.hpp"

#include <vector>

#include "discovery/discovery_face.hpp"
#include "discovery/renderer_publisher.hpp"
#include "renderers/renderer_record.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {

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
        for (auto& r : list) renderers::apply_device_settings(r, settings);
        build_discovery_face(list);
        apply_display_names(list);
        return renderers::renderers_indented(list);
    } catch (...) {
        return "[]";
    }
}

}  // namespace velmora::discovery
