#pragma once
// Private to the discovery subsystem: what its parts (the SSDP pass, the
// probes, the keep-alives, the recovery) share. Each part holds a
// DiscoveryShared; the Impl of Discovery owns everything it points to and
// outlives the parts.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/discovery.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::discovery {
namespace detail {

inline constexpr const char* kLoopTarget = "velmora_connector_core::discovery_logic";
inline constexpr const char* kUpnpTarget = "velmora_connector_core::upnp";

inline std::string quoted_list(const std::vector<std::string>& items) {
    std::vector<std::string> q;
    for (const auto& i : items) q.push_back(fmt::format("\"{}\"", i));
    return fmt::format("[{}]", fmt::join(q, ", "));
}

}  // namespace detail

namespace asio = boost::asio;
using udp = asio::ip::udp;
using renderers::Renderer;

// The description at `location`, fetched on the calling thread (the
// blocking pool); a bonded satellite is a value beside the renderer.
asio::awaitable<core::Result<upnp::Description>> fetch_on_pool(renderers::DeviceUrl location,
                                                               std::shared_ptr<upnp::RejectionLog> rej,
                                                               upnp::DescriptionFetchOptions opt);

class DiscoveryTasks;
class RendererRegistration;

struct DiscoveryShared {
    const DiscoveryDeps& deps;
    const DiscoveryTimings& timings;
    const upnp::DescriptionFetchOptions& fetch;
    DiscoveryTasks& tasks;
    RendererRegistration& registry;
    RendererPublisher& publisher;
    DiscoveryStability& stability;
};

}  // namespace velmora::discovery
