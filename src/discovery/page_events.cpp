/*
 * Hands each discovery event straight to the page's event sink under a fixed name; only the
 * renderer list is converted to JSON here and emitted ordered.
 */
#include "discovery/page_events.hpp"

namespace velmora::discovery {

void PageDiscoveryEvents::renderers_updated(std::span<const renderers::Renderer> list) {
    page_.emit_ordered("renderers-updated", renderers::renderers_to_json(list));
}
void PageDiscoveryEvents::discovery_status(const core::Json& payload) {
    page_.emit("discovery-status", payload);
}
void PageDiscoveryEvents::discovery_degraded(const core::Json& payload) {
    page_.emit("velmora://discovery-degraded", payload);
}

}  // namespace velmora::discovery
