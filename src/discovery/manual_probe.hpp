#pragma once
// The manual probe of one typed address: SOOD, a targeted unicast M-SEARCH,
// the usual description URLs and the RAAT TCP ports, one after the other;
// the first that recognises a player registers it, pins the address and
// publishes the list. Owned by the discovery subsystem; its coroutines run
// on the discovery strand, description fetches and RAAT exchanges on the
// blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "core/timings.hpp"
#include "renderers/renderer_record.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::devices {
class RaatClient;
}
namespace velmora::renderers {
class RendererState;
}

namespace velmora::discovery {

class PinnedAddresses;
class RendererPublisher;
class SoodDiscovery;

struct ManualProbeTimings {
    core::Millis sood_listen{3000};
    core::Millis msearch_gap{100};  // after each of the three sends
    core::Millis msearch_listen{3000};
    core::Millis candidate_limit{2000};
    core::Millis raat_connect{500};
};

// Tried in this order by the RAAT step.
inline constexpr std::uint16_t kRaatProbePorts[] = {50505, 38400, 9100,  9101,  9102, 9200,
                                                    34853, 38945, 43397, 42241, 35997};

struct ManualProbeDeps {
    renderers::RendererState& state;
    RendererPublisher& publisher;
    SoodDiscovery& sood;
    PinnedAddresses& pinned;
    devices::RaatClient& raat;
    core::Runtime& runtime;
};

class ManualProbe {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    ManualProbe(ManualProbeDeps deps, Strand strand, upnp::DescriptionFetchOptions fetch,
                ManualProbeTimings timings = {});

    // The registered device's name, or the not-found text.
    boost::asio::awaitable<core::Result<std::string>> manual_device_probe(std::string ip);
    // The distinct LOCATIONs a targeted M-SEARCH draws from `ip` itself.
    boost::asio::awaitable<std::vector<renderers::DeviceUrl>> collect_msearch_locations(
        const std::string& ip);
    // Whether a device description can still be read at `ip`: through the
    // targeted M-SEARCH, else the usual description URLs. Registers nothing.
    // `ip` outlives the call.
    boost::asio::awaitable<bool> unicast_msearch_rediscovery(const std::string& ip);

  private:
    boost::asio::awaitable<core::Result<renderers::Renderer>> fetch_on_pool(
        const renderers::DeviceUrl& url, const upnp::DescriptionFetchOptions& opt);
    struct FoundDescription {
        renderers::Renderer renderer;
        std::optional<std::string> candidate_url;  // none: through the M-SEARCH
    };
    // The device the targeted M-SEARCH or else a usual description URL
    // describes, each step with its outcome line.
    boost::asio::awaitable<std::optional<FoundDescription>> find_description(const std::string& ip,
                                                                             bool note_silence);
    // The device at one description URL on `ip`, with its outcome line.
    boost::asio::awaitable<std::optional<renderers::Renderer>> probe_description_candidate(
        const std::string& ip, const renderers::DeviceUrl& url);
    boost::asio::awaitable<std::optional<std::string>> probe_raat_port(const std::string& ip,
                                                                       std::uint16_t port);
    void register_found(const std::string& ip, const renderers::Renderer& r);

    ManualProbeDeps deps_;
    Strand strand_;
    upnp::DescriptionFetchOptions fetch_;
    ManualProbeTimings t_;
};

}  // namespace velmora::discovery
