#pragma once
// Finding a control endpoint for a renderer that was registered without one:
// the cloud device match (cached per IP for the life of the process), the
// description probes on likely ports it guides, and the background task that
// upgrades a registered renderer with what they find. Blocking: run on the
// blocking pool or a worker thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/timings.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::renderers {

// What a probe of one IP found. The URLs are checked against that IP when
// read: one a description gives on another host is absent.
struct ProbeEndpoints {
    std::optional<DeviceUrl> avt_control_url;
    std::optional<DeviceUrl> openhome_playlist_url;
    // The BluOS status answered: the device is driven over its HTTP API.
    bool bluesound = false;
    bool operator==(const ProbeEndpoints&) const = default;
};

struct IntelligenceTimings {
    core::Millis probe_request{2000};
    core::Millis cloud_request{3000};
};

struct ProbeOptions {
    IntelligenceTimings timings;
    // The Bluesound status check, made by the program's BluOS client (its
    // port is a setting); empty: no device is taken for a Bluesound player.
    std::function<bool(const std::string& ip)> bluesound_status;
};

std::vector<std::uint16_t> merge_probe_ports(std::span<const std::uint16_t> known,
                                             std::span<const std::uint16_t> fixed);
std::string absolute_control_url(std::string_view ip, std::uint16_t port, std::string_view control_url);
std::optional<std::string> extract_avtransport_control_url(std::string_view description, std::string_view ip,
                                                           std::uint16_t port);
std::optional<std::string> extract_openhome_playlist_control_url(std::string_view description,
                                                                 std::string_view ip, std::uint16_t port);

std::optional<ProbeEndpoints> probe_upnp_avtransport(const std::string& ip,
                                                     std::span<const std::uint16_t> known,
                                                     const ProbeOptions& opt = {});
ProbeEndpoints probe_bluesound_then_openhome(const std::string& ip,
                                             const std::optional<std::string>& transport,
                                             std::span<const std::uint16_t> known,
                                             const ProbeOptions& opt = {});
bool probe_bluesound_status(const std::string& ip, const ProbeOptions& opt = {});

void apply_intelligence_match(Renderer& r, const DeviceMatch& m);
bool intelligence_suggests_upgrade(const Renderer& r);

// Octets outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view s);
// The match answer read from the cloud's JSON text (absent = no usable match).
std::optional<DeviceMatch> read_device_match(std::string_view body);
std::optional<DeviceMatch> fetch_device_match(const Renderer& r, DeviceMatchCache& cache,
                                              std::string_view cloud_api_base,
                                              const IntelligenceTimings& timings = {});
void run_background_intelligence_probe(RendererState& state, const std::string& id,
                                       const ProbeOptions& opt = {});

}  // namespace velmora::renderers
