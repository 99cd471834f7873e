#include "app/renderer_reachability.hpp"

#include "discovery/discovery.hpp"
#include "discovery/renderer_publisher.hpp"

namespace velmora::app {

void DiscoveryReachability::renderer_unreachable(const std::string& renderer_id, const core::Error& error) {
    with_([&](discovery::Discovery& d) {
        d.stability().record_unreachable(renderer_id, error);
        d.publisher().publish_renderers();
    });
}

void DiscoveryReachability::renderer_poll_failed(const std::string& renderer_id) {
    with_([&](discovery::Discovery& d) { d.search_again(renderer_id); });
}

void DiscoveryReachability::renderer_reachable(const std::string& renderer_id) {
    with_([&](discovery::Discovery& d) {
        d.stability().record_keepalive_success(renderer_id);
        d.publisher().publish_renderers();
    });
}

}  // namespace velmora::app
